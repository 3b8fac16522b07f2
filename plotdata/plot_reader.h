// Turns received lines into the store's rows: which series each value
// belongs to, and the names a line of names gives the columns.
#pragma once

#include "line_parser.h"
#include "series_store.h"

#include <string>
#include <string_view>
#include <vector>

namespace plotdata {

// Reads lines one at a time, in the order they came:
// - a line with numbers gives a row: `name:value` to the series of that
//   name, a bare number to its column's series (named by the column's name
//   once the columns have names); other fields in it are passed over;
// - a line of labels only (`teplota:;vlhkost:`, `Label 1:`) names the
//   columns, at any time;
// - a line of words only before the first line with numbers (a CSV header,
//   `teplota;vlhkost`) names the columns when it has as many words as that
//   line has columns; of several, the last counts;
// - any other line holds no number and is skipped, and counted.
// Values of a 17th series and beyond are dropped, and counted.
class PlotReader {
public:
    explicit PlotReader(SeriesStore &store) : store_(&store) {}

    // Without `store`, the line's values are not stored, but the line
    // counts as it would for the names (a history's prelude, history.h).
    void take(std::string_view line, Micros time, bool store = true);
    // Whether a line with numbers has come: before it, a words line may be
    // the header.
    bool numbersSeen() const { return numbersSeen_; }

    // Lines without a number that named nothing (a words line still waiting
    // to be the header counts until it is).
    std::size_t skippedLines() const { return skipped_ + (header_.empty() || headerCounted_ ? 0 : 1); }
    std::size_t droppedValues() const { return dropped_; }
    // The columns' names as the lines gave them, column 1 first.
    const std::vector<std::string> &columnNames() const { return columnNames_; }
    void clear();

    // For a history read in two parts (history.h): the lines before the
    // first with numbers set the names, then their counts are forgotten, as
    // the part with them counts them; a reader goes on into another store
    // (the two parts joined), with the other part's counts added.
    void forgetCounts(bool waitingHeaderCountedThere) {
        skipped_ = dropped_ = 0;
        headerCounted_ = waitingHeaderCountedThere && !header_.empty();
    }
    void addCounts(const PlotReader &other, bool withWaitingHeader = true) {
        skipped_ += other.skippedLines() - (withWaitingHeader || !other.headerWaiting() ? 0 : 1);
        dropped_ += other.dropped_;
    }
    bool headerWaiting() const { return !header_.empty() && !headerCounted_; }
    void addDropped(std::size_t values) { dropped_ += values; }
    void moveTo(SeriesStore &store) {
        store_ = &store;
        lastSeries_.clear();
    }

private:
    int seriesFor(const Field &field, std::size_t index);

    SeriesStore *store_;
    ParsedLine parsed_;
    std::vector<std::string> columnNames_;
    std::vector<std::string> header_; // the words line waiting for the first line with numbers
    bool numbersSeen_ = false;
    bool headerCounted_ = false; // the waiting words line is counted by the other part's reader
    // The series each field of the last line went to, tried first: lines
    // mostly repeat their layout.
    std::vector<int> lastSeries_;
    std::size_t skipped_ = 0, dropped_ = 0;
};

} // namespace plotdata
