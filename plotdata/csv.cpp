// Writes the series as CSV, a piece at a time.
#include "csv.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace plotdata {

// Turns the stored series into CSV text through repeated calls of next, each appending to the
// caller's string. row_ and cursor_ carry the position from one call to the next and only move
// forward, so no row needs a search. Names go through csvField; times and numbers need no quoting,
// as neither can hold a semicolon.
std::string csvField(const std::string &text) {
    if (text.find_first_of(";\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// The row count is fixed here, so rows the store gains later are not written.
CsvWriter::CsvWriter(const SeriesStore &store, std::vector<std::string> names, std::size_t rows)
    : store_(store), names_(std::move(names)), rows_(std::min(rows, store.rows())),
      cursor_(std::size_t(store.seriesCount()), 0) {}

void CsvWriter::time(std::string &out, Micros t) {
    // Floor division, so that a time before 1970 still splits right.
    std::int64_t second = t / 1000000, micros = t % 1000000;
    // For t = -1500000 the division gives -1 and -500000, corrected to second -2 and 500000
    // micros.
    if (micros < 0)
        micros += 1000000, --second;
    if (second != cachedSecond_) {
        const std::time_t s = std::time_t(second);
        std::tm local{};
        localtime_r(&s, &local);
        std::strftime(secondText_, sizeof secondText_, "%Y-%m-%d %H:%M:%S", &local);
        cachedSecond_ = second;
    }
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ",%06lld", static_cast<long long>(micros));
    out += secondText_;
    out += fraction;
}

bool CsvWriter::next(std::string &out, std::size_t maxRows) {
    if (!headerDone_) {
        out += "čas";
        for (const std::string &name : names_)
            out += ';' + csvField(name);
        out += "\r\n";
        headerDone_ = true;
    }
    const int series = int(cursor_.size());
    const std::size_t end = std::min(rows_, row_ + maxRows);
    char number[32];
    for (; row_ < end; ++row_) {
        time(out, store_.rowTime(row_));
        for (int s = 0; s < series; ++s) {
            out += ';';
            std::size_t &i = cursor_[std::size_t(s)];
            // A series' values are taken in row order, so a next value of a later row leaves this
            // field empty and the cursor waiting.
            if (i >= store_.valueCount(s) || store_.valueRow(s, i) != row_)
                continue;
            const auto r = std::to_chars(number, number + sizeof number, store_.value(s, i));
            for (char *p = number; p < r.ptr; ++p)
                if (*p == '.')
                    *p = ',';
            out.append(number, r.ptr);
            ++i;
        }
        out += "\r\n";
    }
    // The call that returns false may itself have appended the last rows.
    return row_ < rows_;
}

} // namespace plotdata
