// The text view's rows: lines of the index, drawn by the advances.
#include "text_rows.h"

#include <QPainter>

#include <algorithm>

namespace terminal {

std::shared_ptr<received::Lines> TextRows::setLines(std::unique_ptr<received::Lines> lines) {
    std::shared_ptr<received::Lines> old = std::exchange(lines_, std::move(lines));
    remeasure();
    return old;
}

void TextRows::remeasure() {
    for (int b = 0; b < 256; ++b)
        kind_[b] = lines_->hides(static_cast<unsigned char>(b))  ? Kind::Hidden
                   : Ink::isMarked(static_cast<unsigned char>(b)) ? Kind::Box
                                                                  : Kind::Glyph;
    for (int b = 0; b < 256; ++b)
        advance_[b] = lines_->hides(static_cast<unsigned char>(b)) ? 0 : pane_.ink->advance(static_cast<unsigned char>(b));
}

Rows::Span TextRows::span(std::size_t row) const {
    const received::Lines::Span s = lines_->span(row, *pane_.store);
    const std::size_t next = row + 1 < lines_->count() ? lines_->start(row + 1) : s.end;
    return {s.begin, s.end, next};
}

qreal TextRows::widthOf(std::size_t begin, std::size_t end) const {
    qreal w = 0;
    for (std::size_t i = begin; i < end; ++i)
        w += advance_[at(i)];
    return w;
}

void TextRows::draw(QPainter &painter, std::size_t row, qreal x, int top, qreal clipLeft, qreal clipRight,
                    const Colours &colours) const {
    // Only the bytes that are on screen are drawn.
    const Span s = span(row);
    std::size_t from = s.begin;
    qreal skipped = 0;
    while (from < s.end && x + skipped + advance_[at(from)] < clipLeft)
        skipped += advance_[at(from++)];
    // Printable characters go out in runs of glyphs; a marked byte is its
    // name in a small box of its own, drawn after the run before it.
    Ink &ink = *pane_.ink;
    QVarLengthArray<Ink::Placed, 256> run;
    qreal at_ = x + skipped;
    pane_.store->bytes().pieces(from, s.end, [&](const char *p, std::size_t n) {
        for (std::size_t i = 0; i < n && at_ < clipRight; ++i) {
            const auto b = static_cast<unsigned char>(p[i]);
            switch (kind_[b]) {
            case Kind::Hidden:
                continue;
            case Kind::Box:
                ink.drawGlyphs(painter, run.constData(), std::size_t(run.size()), top, colours.ink);
                run.clear();
                ink.drawBox(painter, b, at_, top, colours.ink, colours.paper);
                break;
            case Kind::Glyph:
                run.append({b, at_});
                break;
            }
            at_ += advance_[b];
        }
    });
    ink.drawGlyphs(painter, run.constData(), std::size_t(run.size()), top, colours.ink);
}

std::size_t TextRows::offsetAt(std::size_t row, qreal x) const {
    const Span s = span(row);
    qreal acc = 0;
    for (std::size_t i = s.begin; i < s.end; ++i) {
        const qreal a = advance_[at(i)];
        if (x < acc + a / 2)
            return i;
        acc += a;
    }
    return s.end;
}

qreal TextRows::xOf(std::size_t row, std::size_t offset) const {
    const Span s = span(row);
    return widthOf(s.begin, std::clamp(offset, s.begin, s.end));
}

// The selected part of the line, its line break shown as a little room.
Rows::Bands TextRows::bands(std::size_t row, std::size_t from, std::size_t to) const {
    const Span s = span(row);
    Bands out;
    if (from >= to || from >= s.next || to <= s.begin)
        return out;
    const std::size_t a = std::max(from, s.begin), b = std::min(to, s.end);
    const qreal xa = widthOf(s.begin, a);
    qreal xb = xa + widthOf(a, std::max(a, b));
    if (to > s.end && s.next > s.end)
        xb += pane_.ink->advance(' ');
    out.append({xa, xb});
    return out;
}

// A word: the run of non-blank characters around the offset.
std::pair<std::size_t, std::size_t> TextRows::wordAt(std::size_t offset) const {
    const Span s = span(rowOf(offset));
    std::size_t from = std::clamp(offset, s.begin, s.end), to = from;
    while (from > s.begin && at(from - 1) != ' ')
        --from;
    while (to < s.end && at(to) != ' ')
        ++to;
    return {from, to};
}

// A line's stamp is the arrival of its first byte that is not hidden (a CR
// LF device's LF that starts the next line under CR came with the line
// before), or of its break when it shows nothing.
std::optional<std::size_t> TextRows::stampedByte(std::size_t row) const {
    const Span s = span(row);
    std::size_t i = s.begin;
    while (i < s.end && lines_->hides(at(i)))
        ++i;
    if (i < s.end)
        return i;
    if (s.next > s.end)
        return s.end;
    return std::nullopt;
}

// The text of [from, to) as copied: a line break a line feed, the bytes the
// line end hides left out, each other byte its character; filled through a
// pointer into a string of its final size at most.
QString TextRows::copied(std::size_t from, std::size_t to, const StampText &stamps) const {
    if (from >= to)
        return {};
    const std::size_t first = rowOf(from), last = rowOf(to);
    const std::size_t stampChars = stamps ? 13 * (last - first + 1) : 0;
    QString out(qsizetype(to - from + stampChars + 1), Qt::Uninitialized);
    QChar *dst = out.data();
    for (std::size_t row = first; row < count(); ++row) {
        const Span s = span(row);
        if (row > first && s.begin >= to)
            break;
        if (stamps && from <= s.begin)
            if (const auto byte = stampedByte(row))
                for (const QChar c : stamps(*byte))
                    *dst++ = c;
        for (std::size_t i = std::max(from, s.begin), end = std::min(to, s.end); i < end; ++i)
            if (const unsigned char b = at(i); !lines_->hides(b))
                *dst++ = Ink::copiedAs(b);
        if (to > s.end && s.next > s.end)
            *dst++ = QChar('\n');
    }
    out.truncate(dst - out.constData());
    return out;
}

std::size_t TextRows::copyEnd(std::size_t from, std::size_t to, std::size_t limit) const {
    if (to - from <= limit)
        return to;
    const std::size_t cut = from + limit;
    const std::size_t lineStart = lines_->start(lines_->lineOf(cut));
    return lineStart > from ? lineStart : cut;
}

} // namespace terminal
