// The plot's values: up to 16 series, each value at its line's arrival
// time, in blocks that cost about 8 bytes a value and that know their least
// and greatest values, so that a picture of any span reads little more than
// what it draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plotdata {

using Micros = std::int64_t; // microseconds since the Unix epoch

// Which series a value belongs to: a name, or, for a value that came with
// none, its column in the line (from 1).
struct SeriesKey {
    std::string name;
    int column = 0;
    bool operator==(const SeriesKey &) const = default;
};

// Rows are the lines that gave values, in the order they came, each with its
// time; a series has at most one value in a row. A row's time is kept as an
// offset from its block's first (4 bytes), a value as a double (8 bytes) with
// its row implied while the series has a value in every row (a row offset
// of 4 bytes otherwise).
class SeriesStore {
public:
    static constexpr int kMaxSeries = 16;
    static constexpr std::size_t kBlock = 256;          // rows or values a block
    static constexpr std::size_t kMaxRows = 0xFFFFFFFF; // rows past this are not taken

    SeriesStore();
    ~SeriesStore();
    SeriesStore(SeriesStore &&) noexcept;
    SeriesStore &operator=(SeriesStore &&) noexcept;

    // Rows.
    std::size_t rows() const { return rows_; }
    Micros rowTime(std::size_t row) const;
    // Adds a row at `time`; a time before the last row's (a clock set back)
    // is taken as the last row's, so that rows stay in the order of time.
    // False, and nothing added, past kMaxRows.
    bool addRow(Micros time);

    // Series, in the order they were added.
    int seriesCount() const { return int(series_.size()); }
    const SeriesKey &key(int s) const { return series_[std::size_t(s)].key; }
    int find(const SeriesKey &key) const; // -1 when there is none
    int add(SeriesKey key);               // -1 when there are kMaxSeries already
    // Puts a value of series `s` into the last row; a second value for the
    // same row replaces the first.
    void put(int s, double value);

    std::size_t valueCount(int s) const { return series_[std::size_t(s)].count; }
    double value(int s, std::size_t i) const;
    std::size_t valueRow(int s, std::size_t i) const;
    Micros valueTime(int s, std::size_t i) const { return rowTime(valueRow(s, i)); }
    // The first of the series' first `count` values whose time is at least
    // `t`; `count` when there is none.
    std::size_t lowerBound(int s, Micros t, std::size_t count) const;

    struct Point {
        Micros time;
        double value;
    };
    // What a line through the series' first `count` values over [from, to)
    // drawn `columns` pixels wide shows: per column, the first, least,
    // greatest and last value in it, in the order they came (each once),
    // and the value before `from` and after `to`, so that the line reaches
    // the edges. Without `ends`, only each column's least and greatest: the
    // same column's pixels for a line one pixel wide, only the joins between
    // columns may differ by a pixel, with half the points. Appends to `out`.
    void decimate(int s, Micros from, Micros to, int columns, std::size_t count, std::vector<Point> &out,
                  bool ends = true) const;

    // Appends `later`'s rows after these, each value to the series of its
    // key (added when new); gives the values that found no series, as there
    // were kMaxSeries already.
    std::size_t append(const SeriesStore &later);

    std::size_t bytes() const; // memory held, its bookkeeping included
    void clear();

private:
    struct TimeBlock;
    struct ValueBlock;
    struct Series {
        SeriesKey key;
        std::vector<std::unique_ptr<ValueBlock>> blocks;
        std::size_t count = 0;
        std::size_t lastRow = 0; // of the last value, when count > 0
    };
    const ValueBlock &block(int s, std::size_t i) const;

    std::vector<TimeBlock> times_;
    std::size_t rows_ = 0;
    Micros lastTime_ = 0;
    std::vector<Series> series_;
};

} // namespace plotdata
