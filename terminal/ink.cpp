// The receive pane's fonts, advances, glyphs and boxes.
#include "ink.h"

#include "cp1250.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>

namespace terminal {

bool Ink::isMarked(unsigned char byte) { return byte < 0x20 || byte == 0x7F || !cp1250::isDefined(byte); }

QString Ink::markName(unsigned char byte) {
    static const char *const kControls[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                              "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                              "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                              "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    if (byte < 0x20)
        return QString::fromLatin1(kControls[byte]);
    if (byte == 0x7F)
        return QStringLiteral("DEL");
    return QStringLiteral("%1").arg(byte, 2, 16, QChar('0')).toUpper(); // undefined in the code page
}

QChar Ink::shownAs(unsigned char byte) {
    if (byte < 0x20)
        return QChar(0x2400 + byte);
    if (byte == 0x7F)
        return QChar(0x2421);
    return QChar(cp1250::toUnicode(byte)); // kUndefined is U+FFFD
}

QChar Ink::copiedAs(unsigned char byte) { return QChar(cp1250::copiedAs(byte)); }

void Ink::measure(const QFont &font) {
    glyphsStale_ = true;
    textFont_ = font;
    textFont_.setKerning(false); // so that a run is as wide as the sum of its characters
    markFont_ = textFont_;
    markFont_.setPointSizeF(textFont_.pointSizeF() * 0.7);
    const QFontMetricsF fm(textFont_), marks(markFont_);
    widestChar_ = 1;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        // The soft hyphen, a format character, is drawn as text draws it
        // within a line: not at all, taking no room.
        advance_[b] = isMarked(byte)                                   ? std::ceil(marks.horizontalAdvance(markName(byte))) + 4
                      : shownAs(byte).category() == QChar::Other_Format ? 0
                                                                       : fm.horizontalAdvance(shownAs(byte));
        if (!isMarked(byte))
            widestChar_ = std::max(widestChar_, advance_[b]);
    }
    digitWidth_ = 1;
    for (const char c : std::string_view("0123456789ABCDEF"))
        digitWidth_ = std::max(digitWidth_, advance_[static_cast<unsigned char>(c)]);
    lineHeight_ = std::max(1, int(std::ceil(fm.lineSpacing())));
    ascent_ = int(std::ceil(fm.ascent()));
}

// The glyphs are the text font's own for each character, as drawing the text
// would shape them (no kerning, and the font has no ligatures among these
// characters), placed by the same advances.
void Ink::ensureGlyphs() {
    if (!glyphsStale_)
        return;
    glyphsStale_ = false;
    rawFont_ = QRawFont::fromFont(textFont_);
    QString chars(256, QChar(' '));
    for (int b = 0; b < 256; ++b)
        if (!isMarked(static_cast<unsigned char>(b)))
            chars[b] = shownAs(static_cast<unsigned char>(b));
    const QList<quint32> indexes = rawFont_.isValid() ? rawFont_.glyphIndexesForString(chars) : QList<quint32>();
    glyph_.fill(0);
    if (indexes.size() == 256)
        std::copy(indexes.begin(), indexes.end(), glyph_.begin());
    // The soft hyphen is not drawn; spaces draw nothing.
    for (int b = 0; b < 256; ++b)
        if (chars[b].category() == QChar::Other_Format || chars[b].category() == QChar::Separator_Space)
            glyph_[b] = kNoGlyph;
}

void Ink::drawGlyphs(QPainter &painter, const Placed *items, std::size_t count, int top, const QColor &ink) {
    if (count == 0)
        return;
    ensureGlyphs();
    painter.setPen(ink);
    QVarLengthArray<quint32, 256> glyphs;
    QVarLengthArray<QPointF, 256> positions;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = items[i].byte;
        if (const quint32 g = glyph_[b]; g != 0 && g != kNoGlyph) {
            glyphs.append(g);
            positions.append(QPointF(items[i].x, 0));
        } else if (g == 0) { // not in the text font: a fallback font draws it
            painter.setFont(textFont_);
            painter.drawText(QPointF(items[i].x, top + ascent_), QString(shownAs(b)));
        }
    }
    if (!glyphs.isEmpty()) {
        QGlyphRun run;
        run.setRawFont(rawFont_);
        run.setRawData(glyphs.constData(), positions.constData(), int(glyphs.size()));
        painter.drawGlyphRun(QPointF(0, top + ascent_), run);
    }
}

void Ink::drawBox(QPainter &painter, unsigned char byte, qreal x, int top, const QColor &ink,
                  const QColor &paper) const {
    const QRectF box(x + 1, top + 2, advance_[byte] - 2, lineHeight_ - 4);
    painter.fillRect(box, ink);
    painter.setFont(markFont_);
    painter.setPen(paper);
    painter.drawText(box, Qt::AlignCenter, markName(byte));
}

} // namespace terminal
