// The capture's second form: received bytes as the text view's lines, each
// with the arrival time of its first byte, in UTF-8 for the tools that read
// the file.
#pragma once

#include "lines.h"
#include "stamp.h"
#include "store.h"

#include <string>

namespace capture {

// Breaks received bytes into lines under a line end, as the text view does,
// and writes each line whole once its break has come:
//   HH:MM:SS.mmm <the line's shown bytes>\n
// The stamp is the arrival of the line's first byte (local time). The bytes
// go out as UTF-8 from Windows-1250, as a copy of the pane gives them (a
// control byte as the character it is, the five undefined bytes as C1
// controls, NUL as U+2400), except that a CR or LF the line end shows rather
// than breaks at (a lone one under CR LF) is written as its picture (U+240D,
// U+240A), so that every LF in the file ends a line. Qt-free.
class LineForm {
public:
    explicit LineForm(received::LineEnd rule) : rule_(rule) {}

    // The line end for the bytes that follow.
    void setRule(received::LineEnd rule);
    // Appends to `out` the lines that the slice's bytes complete; the rest
    // waits for its break.
    void add(const received::Slice &slice, std::string &out);
    // Appends the line still open, if it shows anything, as the last one:
    // at the capture's stop.
    void finish(std::string &out);

private:
    void byte(unsigned char b, received::Micros when, std::string &out);
    void shown(unsigned char b, received::Micros when);
    void endLine(std::string &out);
    void begin(received::Micros when);

    received::LineEnd rule_;
    received::Stamper stamper_;
    std::string line_;           // the open line: its stamp and the text so far
    bool begun_ = false;         // the open line has its first byte (and stamp)
    bool shows_ = false;         // and something shown
    bool heldCr_ = false;        // CR LF: a CR whose pair is not yet known
    received::Micros heldCrWhen_ = 0;
    bool afterCr_ = false;       // Any: an LF right after a CR is its pair
};

} // namespace capture
