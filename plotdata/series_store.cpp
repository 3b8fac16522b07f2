// The plot's series in blocks: row times as offsets, values with their
// blocks' extremes, and the per-pixel reading that drawing needs.
#include "series_store.h"

#include <algorithm>
#include <limits>

namespace plotdata {

// kBlock rows: the first row's time and each row's offset from it in
// microseconds (71 minutes at most); a block whose rows spread wider keeps
// whole times instead.
struct SeriesStore::TimeBlock {
    // Once a row is in, only one of the two arrays is held; readers test `wide` to choose.
    Micros base = 0;
    std::unique_ptr<std::uint32_t[]> offset;
    std::unique_ptr<Micros[]> wide;
};

// kBlock values of one series. Their rows are firstRow, firstRow + 1, …
// while `offset` is empty; once the series skips a row within the block,
// each value's row is firstRow + offset[i].
struct SeriesStore::ValueBlock {
    double value[kBlock];
    std::size_t firstRow = 0;
    std::unique_ptr<std::uint32_t[]> offset;
    // The extremes cover the first `count` values, and minAt and maxAt are places within the
    // block. decimate relies on them to pass over whole blocks.
    double min = 0, max = 0;
    std::uint16_t minAt = 0, maxAt = 0, count = 0;

    std::size_t row(std::size_t i) const { return firstRow + (offset ? offset[i] : i); }
    void findExtremes() {
        minAt = maxAt = 0;
        // Strict comparisons keep the earliest of equal extremes, as put does.
        for (std::uint16_t i = 1; i < count; ++i) {
            if (value[i] < value[minAt])
                minAt = i;
            if (value[i] > value[maxAt])
                maxAt = i;
        }
        min = value[minAt];
        max = value[maxAt];
    }
};

// These are defined here because the header only declares TimeBlock and ValueBlock, and destroying
// their containers needs the complete types.
SeriesStore::SeriesStore() = default;
SeriesStore::~SeriesStore() = default;
SeriesStore::SeriesStore(SeriesStore &&) noexcept = default;
SeriesStore &SeriesStore::operator=(SeriesStore &&) noexcept = default;

// `row` must be below rows(). Row 300 is place 44 of block 1.
Micros SeriesStore::rowTime(std::size_t row) const {
    const TimeBlock &b = times_[row / kBlock];
    const std::size_t i = row % kBlock;
    return b.wide ? b.wide[i] : b.base + Micros(b.offset[i]);
}

bool SeriesStore::addRow(Micros time) {
    if (rows_ >= kMaxRows)
        return false;
    // Keeps times from going back, which lowerBound's search needs, and keeps the offset below
    // from being negative.
    if (rows_ > 0)
        time = std::max(time, lastTime_);
    const std::size_t i = rows_ % kBlock;
    if (i == 0) {
        TimeBlock b;
        b.base = time;
        b.offset.reset(new std::uint32_t[kBlock]);
        times_.push_back(std::move(b));
    }
    TimeBlock &b = times_.back();
    const Micros offset = time - b.base;
    // The limit is 4294967295 microseconds from the block's first row. The rows already in the
    // block are turned into whole times before their offsets are freed; later blocks start with
    // offsets again.
    if (!b.wide && offset > Micros(std::numeric_limits<std::uint32_t>::max())) {
        b.wide.reset(new Micros[kBlock]);
        for (std::size_t k = 0; k < i; ++k)
            b.wide[k] = b.base + Micros(b.offset[k]);
        b.offset.reset();
    }
    if (b.wide)
        b.wide[i] = time;
    else
        b.offset[i] = std::uint32_t(offset);
    lastTime_ = time;
    ++rows_;
    return true;
}

int SeriesStore::find(const SeriesKey &key) const {
    for (std::size_t s = 0; s < series_.size(); ++s)
        if (series_[s].key == key)
            return int(s);
    return -1;
}

// The key is not looked up here, so callers search first; a second series with an equal key would
// never be given by find.
int SeriesStore::add(SeriesKey key) {
    if (series_.size() >= std::size_t(kMaxSeries))
        return -1;
    series_.push_back(Series{std::move(key), {}, 0, 0});
    return int(series_.size()) - 1;
}

// Needs a successful addRow before it, since with no rows `rows_ - 1` wraps around. `s` must be a
// valid index.
void SeriesStore::put(int s, double value) {
    Series &series = series_[std::size_t(s)];
    const std::size_t row = rows_ - 1;
    // The count is tested too because lastRow starts at 0, which is also a real row.
    if (series.count > 0 && series.lastRow == row) {
        ValueBlock &b = *series.blocks.back();
        b.value[b.count - 1] = value;
        // The replaced value may have been the block's least or greatest, so the extremes are
        // found anew.
        b.findExtremes();
        return;
    }
    const std::size_t i = series.count % kBlock;
    if (i == 0) {
        series.blocks.push_back(std::make_unique<ValueBlock>());
        series.blocks.back()->firstRow = row;
    }
    ValueBlock &b = *series.blocks.back();
    // With firstRow 10 and values in rows 10 and 11, a value in row 13 has i = 2 and 13 is not 12:
    // the offsets become 0, 1 and then 3.
    if (!b.offset && row != b.firstRow + i) {
        b.offset.reset(new std::uint32_t[kBlock]);
        for (std::size_t k = 0; k < i; ++k)
            b.offset[k] = std::uint32_t(k);
    }
    if (b.offset)
        b.offset[i] = std::uint32_t(row - b.firstRow);
    b.value[i] = value;
    // The first value sets both extremes whatever it is; otherwise the initial 0 would stay as the
    // least of a block of positive values.
    if (i == 0 || value < b.min) {
        b.min = value;
        b.minAt = std::uint16_t(i);
    }
    if (i == 0 || value > b.max) {
        b.max = value;
        b.maxAt = std::uint16_t(i);
    }
    b.count = std::uint16_t(i + 1);
    ++series.count;
    series.lastRow = row;
}

// Blocks are filled to kBlock before the next one starts, so division finds the block. `i` must be
// below the series' count.
const SeriesStore::ValueBlock &SeriesStore::block(int s, std::size_t i) const {
    return *series_[std::size_t(s)].blocks[i / kBlock];
}

double SeriesStore::value(int s, std::size_t i) const { return block(s, i).value[i % kBlock]; }

std::size_t SeriesStore::valueRow(int s, std::size_t i) const { return block(s, i).row(i % kBlock); }

// A binary search, valid because a series' rows only rise and row times never fall. `count` must
// not exceed the series' own count.
std::size_t SeriesStore::lowerBound(int s, Micros t, std::size_t count) const {
    std::size_t lo = 0, hi = count; // the answer is in [lo, hi]
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (valueTime(s, mid) < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Walks the values in [from, to) once, gathering one column at a time and emitting it when a value
// passes into a later one. Full blocks that lie within one column are taken from their stored
// extremes without reading their values.
void SeriesStore::decimate(int s, Micros from, Micros to, int columns, std::size_t count,
                           std::vector<Point> &out, bool ends) const {
    count = std::min(count, valueCount(s));
    if (count == 0 || to <= from || columns <= 0)
        return;
    const std::size_t first = lowerBound(s, from, count);
    const std::size_t end = lowerBound(s, to, count);
    auto point = [&](std::size_t i) { out.push_back({valueTime(s, i), value(s, i)}); };
    if (first > 0)
        point(first - 1);
    const Micros span = to - from;
    // Column c holds the times from edge(c) on; a value's column is worked
    // out only when it passes the next edge.
    auto columnOf = [&](Micros t) { return (t - from) * columns / span; };
    // Rounded up to agree with columnOf's rounding down. For a span of 10 from 0 in 4 columns,
    // edge(1) is 3: time 2 gives 8 / 10 = 0 and time 3 gives 12 / 10 = 1.
    auto edge = [&](Micros c) { return from + (c * span + columns - 1) / columns; };

    // The column being gathered: its first, least, greatest and last value.
    Micros column = -1, nextEdge = from;
    std::size_t a = 0, lo = 0, hi = 0, z = 0;
    double loValue = 0, hiValue = 0;
    auto emit = [&] {
        // The least and greatest come first so that n = 2 takes just those. Sorting restores the
        // order of arrival and puts equal indexes side by side: 7, 5, 5, 7 gives points 5 and 7.
        std::size_t at[4] = {lo, hi, a, z};
        const int n = ends ? 4 : 2;
        std::sort(at, at + n);
        for (int k = 0; k < n; ++k)
            if (k == 0 || at[k] != at[k - 1])
                point(at[k]);
    };
    auto startColumn = [&](Micros c, std::size_t at, std::size_t loAt, double loV, std::size_t hiAt, double hiV) {
        // The previous column must go out before its indexes are overwritten; -1 means there is
        // none yet.
        if (column >= 0)
            emit();
        column = c;
        nextEdge = edge(c + 1);
        a = at;
        lo = loAt, loValue = loV;
        hi = hiAt, hiValue = hiV;
    };
    // Row times read through the block last used.
    std::size_t timeBlockAt = SIZE_MAX;
    const TimeBlock *tb = nullptr;
    auto timeOf = [&](std::size_t row) {
        // SIZE_MAX matches no block, so the first call sets `tb`. Neighbouring values mostly share
        // a block, which spares looking it up each time.
        if (row / kBlock != timeBlockAt) {
            timeBlockAt = row / kBlock;
            tb = &times_[timeBlockAt];
        }
        const std::size_t k = row % kBlock;
        return tb->wide ? tb->wide[k] : tb->base + Micros(tb->offset[k]);
    };
    std::size_t i = first;
    while (i < end) {
        const ValueBlock &b = block(s, i);
        const std::size_t blockStart = i - i % kBlock;
        // A whole block within one column is taken from its extremes.
        if (i == blockStart && i + kBlock <= end) {
            // Times do not fall within a block, so its first and last times are enough to place
            // all of it.
            const Micros t0 = timeOf(b.row(0)), t1 = timeOf(b.row(kBlock - 1));
            const bool inThisColumn = t1 < nextEdge; // (the first value starts a column: nextEdge is `from`)
            const bool inANewColumn = t0 >= nextEdge && columnOf(t0) == columnOf(t1);
            if (inThisColumn || inANewColumn) {
                if (inANewColumn)
                    startColumn(columnOf(t0), i, i + b.minAt, b.min, i + b.maxAt, b.max);
                else {
                    if (b.min < loValue)
                        lo = i + b.minAt, loValue = b.min;
                    if (b.max > hiValue)
                        hi = i + b.maxAt, hiValue = b.max;
                }
                // The block's last value is the latest in the column so far; the first, `a`, is
                // set only by startColumn.
                z = i + kBlock - 1;
                i += kBlock;
                continue;
            }
        }
        // Stops at the block's end, so that the next block may again be taken whole.
        const std::size_t stop = std::min(end, blockStart + b.count);
        for (; i < stop; ++i) {
            const std::size_t k = i - blockStart;
            const double v = b.value[k];
            const Micros t = timeOf(b.row(k));
            if (t >= nextEdge) {
                startColumn(columnOf(t), i, i, v, i, v);
            } else {
                if (v < loValue)
                    lo = i, loValue = v;
                if (v > hiValue)
                    hi = i, hiValue = v;
            }
            z = i;
        }
    }
    // No later value comes to push out the last column. With no value in the span there is none,
    // and only the neighbours outside it are given.
    if (column >= 0)
        emit();
    if (end < count)
        point(end);
}

// Maps each of the later store's series to one here, then replays its rows in order through addRow
// and put. `later` must be another store, as rows are added here while its rows are being counted.
std::size_t SeriesStore::append(const SeriesStore &later) {
    std::vector<int> to;
    for (int s = 0; s < later.seriesCount(); ++s) {
        int mine = find(later.key(s));
        if (mine < 0)
            mine = add(later.key(s));
        to.push_back(mine);
    }
    // The next unread value of each of the later series; it moves on only when its row is reached.
    std::vector<std::size_t> next(to.size(), 0);
    std::size_t dropped = 0;
    for (std::size_t row = 0; row < later.rows(); ++row) {
        bool added = false;
        for (int s = 0; s < later.seriesCount(); ++s) {
            std::size_t &i = next[std::size_t(s)];
            if (i >= later.valueCount(s) || later.valueRow(s, i) != row)
                continue;
            const double v = later.value(s, i++);
            // The series is tested first, so a value without one adds no row. A refused row drops
            // the value too, so the result also counts values past kMaxRows.
            if (to[std::size_t(s)] < 0 || (!added && !addRow(later.rowTime(row)))) {
                ++dropped;
                continue;
            }
            added = true;
            put(to[std::size_t(s)], v);
        }
    }
    return dropped;
}

// Vectors count by capacity, and a block's arrays only where they are held.
std::size_t SeriesStore::bytes() const {
    std::size_t total = sizeof *this + times_.capacity() * sizeof(TimeBlock) + series_.capacity() * sizeof(Series);
    for (const TimeBlock &b : times_)
        total += b.wide ? kBlock * sizeof(Micros) : kBlock * sizeof(std::uint32_t);
    for (const Series &series : series_) {
        total += series.key.name.capacity() + series.blocks.capacity() * sizeof(void *);
        for (const auto &b : series.blocks)
            total += sizeof(ValueBlock) + (b->offset ? kBlock * sizeof(std::uint32_t) : 0);
    }
    return total;
}

// Assigning a new store frees the blocks and also resets lastTime_, so that the next row may have
// an earlier time than the old ones.
void SeriesStore::clear() { *this = SeriesStore(); }

} // namespace plotdata
