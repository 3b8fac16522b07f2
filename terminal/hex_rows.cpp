// The hex view's rows: fixed cells, so that the columns line up in the
// pane's own font.
#include "hex_rows.h"

#include <QPainter>

#include <algorithm>
#include <bit>
#include <cmath>

namespace terminal {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}

// Rounds up, and an empty store still has one row: 0 and 16 bytes give 1, 17 give 2.
std::size_t HexRows::count() const { return std::max<std::size_t>(1, (size() + kPerRow - 1) / kPerRow); }

Rows::Span HexRows::span(std::size_t row) const {
    const std::size_t begin = std::min(row * kPerRow, size()), end = std::min(begin + kPerRow, size());
    return {begin, end, end};
}

// The end of the data is a valid offset too: with 32 bytes, offset 32 would fall in row 2 and is
// held to row 1, the last.
std::size_t HexRows::rowOf(std::size_t offset) const { return std::min(offset / kPerRow, count() - 1); }

HexRows::Layout HexRows::layout() const {
    const Ink &ink = *pane_.ink;
    Layout l;
    // One digit for each four bits of the size, rounded up, and at least eight; a ninth appears at
    // 2^32 bytes, whose bit width is 33.
    l.digits = std::max(8, int(std::bit_width(size()) + 3) / 4);
    l.cell = ink.digitWidth();
    l.hexLeft = (l.digits + 1) * l.cell;
    // The last pair's two cells and a blank one. With 8 digits and a cell of 10, hexLeft is 90,
    // the last pair starts at 470 and the characters at 500.
    l.charLeft = l.pairX(kPerRow - 1) + 3 * l.cell;
    l.charCell = ink.widestChar();
    l.end = l.charLeft + kPerRow * l.charCell;
    return l;
}

qreal HexRows::width() const { return layout().end; }

void HexRows::draw(QPainter &painter, std::size_t row, qreal x, int top, qreal, qreal,
                   const Colours &colours) const {
    const Span s = span(row);
    const Layout l = layout();
    Ink &ink = *pane_.ink;
    const received::Store &store = *pane_.store;
    // Each character centred in its cell.
    auto centred = [&](unsigned char b, qreal cellX, qreal cellWidth) {
        return Ink::Placed{b, x + cellX + (cellWidth - ink.advance(b)) / 2};
    };
    // Glyphs are gathered by colour, so a row takes two drawing calls.
    QVarLengthArray<Ink::Placed, 64> faint, text;
    for (int d = 0; d < l.digits; ++d) {
        const auto digit = static_cast<unsigned char>(kDigits[(s.begin >> (4 * (l.digits - 1 - d))) & 15]);
        faint.append(centred(digit, d * l.cell, l.cell));
    }
    for (std::size_t i = 0; i < s.end - s.begin; ++i) {
        const unsigned char b = store[s.begin + i];
        text.append(centred(static_cast<unsigned char>(kDigits[b >> 4]), l.pairX(i), l.cell));
        text.append(centred(static_cast<unsigned char>(kDigits[b & 15]), l.pairX(i) + l.cell, l.cell));
        const qreal cellX = l.charLeft + qreal(i) * l.charCell;
        // A marked byte gets a faint dot, which its colour tells apart from a received full stop;
        // its named box might not fit, as widestChar() leaves marked bytes out.
        if (Ink::isMarked(b))
            faint.append(centred('.', cellX, l.charCell));
        else
            text.append(centred(b, cellX, l.charCell));
    }
    ink.drawGlyphs(painter, faint.constData(), std::size_t(faint.size()), top, colours.faint);
    ink.drawGlyphs(painter, text.constData(), std::size_t(text.size()), top, colours.ink);
}

std::size_t HexRows::offsetAt(std::size_t row, qreal x) const {
    const Span s = span(row);
    const Layout l = layout();
    const std::size_t len = s.end - s.begin;
    if (x < l.charLeft - l.cell / 2) { // the offset and the pairs: the boundary nearest x
        std::size_t k = 0;
        // The test is against the middle of a pair: with the first pair at 90 and a cell of 10, x
        // = 99 gives the boundary before it and x = 100 the one after.
        while (k < len && l.pairX(k) + l.cell <= x)
            ++k;
        return s.begin + k;
    }
    const qreal cells = std::round((x - l.charLeft) / l.charCell);
    // Clamped while still a qreal, because a negative value does not convert to std::size_t.
    return s.begin + std::size_t(std::clamp<qreal>(cells, 0, qreal(len)));
}

qreal HexRows::xOf(std::size_t row, std::size_t offset) const {
    const Span s = span(row);
    return layout().pairX(std::clamp(offset, s.begin, s.end) - s.begin);
}

Rows::Bands HexRows::bands(std::size_t row, std::size_t from, std::size_t to) const {
    const Span s = span(row);
    Bands out;
    const std::size_t a = std::max(from, s.begin), b = std::min(to, s.end);
    // Besides skipping rows outside the range, this keeps j - 1 below from wrapping round.
    if (a >= b)
        return out;
    const Layout l = layout();
    const std::size_t i = a - s.begin, j = b - s.begin; // cells [i, j)
    // Ends at the last pair's right edge, not at the next pair, so the gap after the selection
    // stays clear. For bytes 10 to 20, row 1 marks its cells 0 to 3.
    out.append({l.pairX(i), l.pairX(j - 1) + 2 * l.cell});
    out.append({l.charLeft + qreal(i) * l.charCell, l.charLeft + qreal(j) * l.charCell});
    return out;
}

std::pair<std::size_t, std::size_t> HexRows::wordAt(std::size_t offset) const {
    const std::size_t at = std::min(offset, size());
    return {at, std::min(at + 1, size())};
}

std::optional<std::size_t> HexRows::stampedByte(std::size_t row) const {
    const Span s = span(row);
    return s.begin < s.end ? std::optional<std::size_t>(s.begin) : std::nullopt;
}

QString HexRows::copied(std::size_t from, std::size_t to, const StampText &) const {
    if (from >= to)
        return {};
    const std::size_t n = to - from;
    // Two digits a byte and a separator between bytes: 17 bytes take 50 characters. The buffer
    // starts uninitialized, so the loop must fill exactly this many, and the empty range has to
    // return earlier.
    QString out(qsizetype(3 * n - 1), Qt::Uninitialized);
    QChar *dst = out.data();
    const received::Store &store = *pane_.store;
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0)
            *dst++ = QChar(k % kPerRow == 0 ? '\n' : ' ');
        const unsigned char b = store[from + k];
        *dst++ = QChar(kDigits[b >> 4]);
        *dst++ = QChar(kDigits[b & 15]);
    }
    return out;
}

std::size_t HexRows::copyEnd(std::size_t from, std::size_t to, std::size_t limit) const {
    // The bound is a whole number of lines: a limit of 1000 gives 333 bytes, cut to 320, or 959
    // characters. A limit under 48 leaves nothing to copy.
    return std::min(to, from + copyLimit(limit));
}

} // namespace terminal
