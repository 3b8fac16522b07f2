// The text view: one row per line under the chosen line end, each byte its
// Windows-1250 character or its named box.
#pragma once

#include "lines.h"
#include "rows.h"

#include <array>
#include <memory>

namespace terminal {

class TextRows final : public Rows {
public:
    explicit TextRows(const Pane &pane) : pane_(pane) {}

    // The index the rows follow: a new one for a cleared pane, another line
    // end or other widths. Gives the one it replaces (which a reader on
    // another thread may still hold).
    std::shared_ptr<received::Lines> setLines(std::unique_ptr<received::Lines> lines);
    std::shared_ptr<const received::Lines> sharedLines() const { return lines_; }
    // The ink's advances taken again (another font), until a new index has
    // the widths too.
    void remeasure();
    received::Lines &lines() { return *lines_; }
    const received::Lines &lines() const { return *lines_; }

    std::size_t count() const override { return lines_->count(); }
    Span span(std::size_t row) const override;
    std::size_t rowOf(std::size_t offset) const override { return lines_->lineOf(offset); }
    qreal width() const override { return lines_->widest(); }
    void draw(QPainter &painter, std::size_t row, qreal x, int top, qreal clipLeft, qreal clipRight,
              const Colours &colours) const override;
    std::size_t offsetAt(std::size_t row, qreal x) const override;
    qreal xOf(std::size_t row, std::size_t offset) const override;
    Bands bands(std::size_t row, std::size_t from, std::size_t to) const override;
    std::pair<std::size_t, std::size_t> wordAt(std::size_t offset) const override;
    std::optional<std::size_t> stampedByte(std::size_t row) const override;
    bool copiesStamps() const override { return true; }
    QString copied(std::size_t from, std::size_t to, const StampText &stamps) const override;
    std::size_t copyEnd(std::size_t from, std::size_t to, std::size_t limit) const override;

private:
    unsigned char at(std::size_t i) const { return (*pane_.store)[i]; }
    qreal widthOf(std::size_t begin, std::size_t end) const;

    const Pane &pane_;
    std::shared_ptr<received::Lines> lines_;
    std::array<qreal, 256> advance_{}; // the ink's, 0 for what the line end hides
    enum class Kind : unsigned char { Glyph, Box, Hidden };
    std::array<Kind, 256> kind_{};     // how each byte is drawn
};

} // namespace terminal
