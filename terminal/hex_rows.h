// The hex view: each row an offset, sixteen bytes as hex pairs, and the same
// bytes as characters, straight from the received bytes (no index).
#pragma once

#include "rows.h"

namespace terminal {

class HexRows final : public Rows {
public:
    static constexpr std::size_t kPerRow = 16;
    // A hex copy takes three characters a byte: it is bounded to a third of
    // what a text copy may take.
    static std::size_t copyLimit(std::size_t textLimit) { return textLimit / 3 / kPerRow * kPerRow; }

    explicit HexRows(const Pane &pane) : pane_(pane) {}

    std::size_t count() const override;
    Span span(std::size_t row) const override;
    std::size_t rowOf(std::size_t offset) const override;
    qreal width() const override;
    void draw(QPainter &painter, std::size_t row, qreal x, int top, qreal clipLeft, qreal clipRight,
              const Colours &colours) const override;
    std::size_t offsetAt(std::size_t row, qreal x) const override;
    qreal xOf(std::size_t row, std::size_t offset) const override;
    Bands bands(std::size_t row, std::size_t from, std::size_t to) const override;
    std::pair<std::size_t, std::size_t> wordAt(std::size_t offset) const override;
    std::optional<std::size_t> stampedByte(std::size_t row) const override;
    bool copiesStamps() const override { return false; }
    // Upper-case hex pairs separated by spaces, sixteen to a line (counted
    // from the first byte copied), and nothing else.
    QString copied(std::size_t from, std::size_t to, const StampText &stamps) const override;
    std::size_t copyEnd(std::size_t from, std::size_t to, std::size_t limit) const override;

private:
    std::size_t size() const { return pane_.store->size(); }
    // Where the parts of a row begin, from its left edge: a cell is the
    // widest hex digit, a pair two cells and half a cell between pairs (a
    // whole one between the eighth and the ninth), so that the pairs of a row
    // fit in the stacked edition's pane.
    struct Layout {
        int digits;                // of the offset
        qreal cell, hexLeft, charLeft, charCell, end;
        qreal pairX(std::size_t i) const { return hexLeft + qreal(i) * 2.5 * cell + (i >= 8 ? cell / 2 : 0); }
    };
    Layout layout() const;

    const Pane &pane_;
};

} // namespace terminal
