// Lines into rows, with the columns' names from labels and a CSV header.
#include "plot_reader.h"

namespace plotdata {

// Gives the store's index for a field, or -1 when the store takes no more series. A key has either
// a name and column 0, or no name and the real column: a bare number in column 2 is {"", 2} until
// columnNames_[1] is `t`, then {"t", 0}, the same series as `t:21.5`.
int PlotReader::seriesFor(const Field &field, std::size_t index) {
    // A bare number goes by its column's name once the column has one.
    std::string_view name = field.name;
    int column = 0;
    if (name.empty()) {
        const std::size_t c = std::size_t(field.column);
        if (c <= columnNames_.size() && !columnNames_[c - 1].empty())
            name = columnNames_[c - 1];
        else
            column = field.column;
    }
    auto matches = [&](int s) {
        const SeriesKey &key = store_->key(s);
        return key.column == column && key.name == name;
    };
    // The remembered index is checked against the key, as a line of another layout may have left a
    // different series at this place.
    if (index < lastSeries_.size() && lastSeries_[index] >= 0 && matches(lastSeries_[index]))
        return lastSeries_[index];
    int s = -1;
    for (int k = 0; k < store_->seriesCount() && s < 0; ++k)
        if (matches(k))
            s = k;
    if (s < 0)
        s = store_->add(SeriesKey{std::string(name), column});
    if (index >= lastSeries_.size())
        lastSeries_.resize(index + 1, -1);
    lastSeries_[index] = s;
    return s;
}

void PlotReader::take(std::string_view line, Micros time, bool store) {
    parseLine(line, parsed_);
    if (parsed_.values == 0) {
        if (parsed_.labels > 0 && parsed_.words == 0) {
            // Relies on the last field having the highest column. Columns without a field keep an
            // empty name, so their numbers go on by column.
            columnNames_.assign(std::size_t(parsed_.fields.back().column), std::string());
            for (const Field &f : parsed_.fields)
                columnNames_[std::size_t(f.column) - 1] = std::string(f.name);
        } else if (parsed_.words > 0 && parsed_.labels == 0 && !numbersSeen_) {
            if (!header_.empty() && !headerCounted_)
                ++skipped_; // an earlier words line, not the header after all
            headerCounted_ = false;
            header_.assign(std::size_t(parsed_.fields.back().column), std::string());
            for (const Field &f : parsed_.fields)
                header_[std::size_t(f.column) - 1] = std::string(f.name);
        } else {
            ++skipped_;
        }
        return;
    }
    if (!numbersSeen_) {
        numbersSeen_ = true;
        if (!header_.empty()) {
            // `a;b` before `1;2` names both columns; before `1;2;3` it names none and counts as
            // skipped.
            if (header_.size() == std::size_t(parsed_.fields.back().column))
                columnNames_ = std::move(header_);
            else if (!headerCounted_)
                ++skipped_;
            // A moved-from vector has no certain content, and headerWaiting() and skippedLines()
            // test whether this one is empty.
            header_.clear();
            headerCounted_ = false;
        }
    }
    if (!store)
        return;
    bool rowAdded = false;
    for (std::size_t i = 0; i < parsed_.fields.size(); ++i) {
        const Field &f = parsed_.fields[i];
        if (f.kind != Field::Value)
            continue;
        const int s = seriesFor(f, i);
        if (s < 0) {
            ++dropped_;
            continue;
        }
        // The row waits for the first value that has a series, so a line whose values are all
        // dropped leaves no empty row.
        if (!rowAdded) {
            if (!store_->addRow(time)) {
                ++dropped_;
                continue;
            }
            rowAdded = true;
        }
        store_->put(s, f.value);
    }
}

// The store itself is untouched. The remembered indexes must go when the store is emptied, as
// seriesFor reads keys at them without a range check.
void PlotReader::clear() {
    columnNames_.clear();
    header_.clear();
    numbersSeen_ = headerCounted_ = false;
    lastSeries_.clear();
    skipped_ = dropped_ = 0;
}

} // namespace plotdata
