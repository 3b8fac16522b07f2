// The send pane's text as the bytes that go out: Windows-1250, each line
// break as the chosen line end, escapes turned into their bytes when asked,
// and one more line end after the text when asked; and where those bytes end
// a line, for a pause after each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sendtext {

// What a line break of the pane becomes: CR LF (the default), CR or LF.
enum class LineEnd { CrLf, Cr, Lf };

struct Options {
    LineEnd lineEnd = LineEnd::CrLf;
    bool appendLineEnd = false; // one more line end after the text
    // \r, \n, \t, \\ and \xHH (two hex digits, either case) go out as those
    // bytes; a backslash that starts none of them goes out as typed, and so
    // does what follows it.
    bool escapes = false;
};

// `text` is UTF-16 as a text box holds it; its line breaks are U+2029 (between
// paragraphs), U+2028 (a line break within one) or LF. A character the code
// page has no place for goes out as '?', and so does NUL: only an escape
// (\x00) puts a NUL byte into the result.
std::string toBytes(std::u16string_view text, const Options &options = {});

// Whether `byte` ends a line on the wire, for a pause after it: an LF does,
// and a CR that no LF follows. `next` is the byte after it, or -1 when there
// is none.
constexpr bool endsLine(std::uint8_t byte, int next) { return byte == '\n' || (byte == '\r' && next != '\n'); }

} // namespace sendtext
