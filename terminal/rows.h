// A view of the receive pane, as the pane sees it: rows over the received
// bytes, each with its bytes, its drawing and its hit-testing. The pane
// scrolls, selects, paints and copies through this face alone, so that a new
// view is one new file.
#pragma once

#include "ink.h"
#include "store.h"

#include <QColor>
#include <QString>
#include <QVarLengthArray>

#include <cstddef>
#include <functional>
#include <optional>

class QPainter;

namespace terminal {

// The pane's state a view reads.
struct Pane {
    const received::Store *store = nullptr; // the current generation
    Ink *ink = nullptr;
};

// The arrival stamp of a byte as copied, "HH:MM:SS.mmm ", or empty.
using StampText = std::function<QString(std::size_t offset)>;

class Rows {
public:
    virtual ~Rows() = default;

    virtual std::size_t count() const = 0;
    // The bytes row `row` shows, [begin, end), and where the next row starts
    // (end, for the last row).
    struct Span {
        std::size_t begin, end, next;
    };
    virtual Span span(std::size_t row) const = 0;
    virtual std::size_t rowOf(std::size_t offset) const = 0;
    // The widest row, in pixels.
    virtual qreal width() const = 0;

    // Draws the row with its left edge at x; only [clipLeft, clipRight) need
    // be drawn.
    struct Colours {
        QColor ink, paper, faint;
    };
    virtual void draw(QPainter &painter, std::size_t row, qreal x, int top, qreal clipLeft, qreal clipRight,
                      const Colours &colours) const = 0;
    // The offset nearest x (from the row's left edge), and the x of an offset.
    virtual std::size_t offsetAt(std::size_t row, qreal x) const = 0;
    virtual qreal xOf(std::size_t row, std::size_t offset) const = 0;
    // The parts of a row that show the selected bytes [from, to), as ranges
    // of x from the row's left edge.
    using Bands = QVarLengthArray<std::pair<qreal, qreal>, 2>;
    virtual Bands bands(std::size_t row, std::size_t from, std::size_t to) const = 0;
    // The bytes a double click selects.
    virtual std::pair<std::size_t, std::size_t> wordAt(std::size_t offset) const = 0;

    // The byte whose arrival a row's stamp shows; nothing for a row that has
    // none (an empty last line).
    virtual std::optional<std::size_t> stampedByte(std::size_t row) const = 0;
    // Whether a copy carries the rows' stamps.
    virtual bool copiesStamps() const = 0;

    // The text a copy of [from, to) gives, with the stamps of the rows it
    // starts when `stamps` is set.
    virtual QString copied(std::size_t from, std::size_t to, const StampText &stamps) const = 0;
    // Where a copy of [from, to) ends when it may take only about `limit`
    // bytes: at a row's end within them.
    virtual std::size_t copyEnd(std::size_t from, std::size_t to, std::size_t limit) const = 0;
};

} // namespace terminal
