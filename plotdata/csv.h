// The series as CSV the way a Czech spreadsheet reads it: a header of
// "čas" and the series' names, then one line a row, fields between
// semicolons, numbers with a decimal comma, UTF-8, lines ended by CR LF.
#pragma once

#include "series_store.h"

#include <string>
#include <vector>

namespace plotdata {

// Writes a store's first `rows` rows in pieces, so that a large store need
// not be written in one go. The time is the row's arrival time in local time,
// ISO 8601 with the comma ISO prefers before the fraction
// (`2026-12-20 14:03:27,123456`); a series without a value in a row leaves
// its field empty. Values are written in the fewest digits that read back as
// the same double.
class CsvWriter {
public:
    CsvWriter(const SeriesStore &store, std::vector<std::string> names, std::size_t rows);
    // Appends the header (first) and up to `maxRows` rows to `out`; false
    // once nothing is left.
    bool next(std::string &out, std::size_t maxRows);
    std::size_t rowsWritten() const { return row_; }
    std::size_t rows() const { return rows_; }

private:
    void time(std::string &out, Micros t);

    const SeriesStore &store_;
    std::vector<std::string> names_;
    std::size_t rows_, row_ = 0;
    bool headerDone_ = false;
    std::vector<std::size_t> cursor_; // each series' next value
    std::int64_t cachedSecond_ = -1;  // the second whose text is cached
    char secondText_[32] = {};
};

// A field as CSV has it: quoted, with quotes doubled, when it holds a
// semicolon, a quote or a line break.
std::string csvField(const std::string &text);

} // namespace plotdata
