// How the receive pane draws bytes: its fonts, each byte's advance and
// glyph, and the named boxes of control bytes; shared by every view's rows.
#pragma once

#include <QColor>
#include <QFont>
#include <QRawFont>
#include <QString>

#include <array>
#include <cstddef>

class QPainter;

namespace terminal {

class Ink {
public:
    // Control bytes and the five bytes Windows-1250 leaves undefined are
    // drawn as their name in a small box ("NUL", "ESC", "81"), so that
    // nothing received is invisible; every other byte is its character.
    static bool isMarked(unsigned char byte);
    static QString markName(unsigned char byte);
    // The character a byte stands for in the pane's text: its Windows-1250
    // character, a control byte's Unicode control picture, U+FFFD for the
    // undefined five.
    static QChar shownAs(unsigned char byte);
    // The character a byte stands for in copied text, which pasted into the
    // send pane goes out as the same byte: its Windows-1250 character, a
    // control byte as itself (TAB a tab, ESC U+001B), the undefined five as
    // the C1 control of their value (U+0081); only NUL, which text cannot
    // carry, becomes its picture, U+2400.
    static QChar copiedAs(unsigned char byte);

    // Measures the font: widths come from a table of advances (kerning off),
    // so that a run is as wide as the sum of its bytes' and hit-testing needs
    // no layout.
    void measure(const QFont &font);
    qreal advance(unsigned char byte) const { return advance_[byte]; }
    const std::array<qreal, 256> &advances() const { return advance_; }
    int lineHeight() const { return lineHeight_; }
    int ascent() const { return ascent_; }
    // The widest hexadecimal digit, and the widest character that is drawn
    // as itself: the cells of the hex view.
    qreal digitWidth() const { return digitWidth_; }
    qreal widestChar() const { return widestChar_; }

    // Draws bytes as glyphs of the text font at the given x (their left
    // edges), as one run: text is drawn from a table of each byte's glyph
    // (QRawFont), so that no paint shapes its text again. A character the
    // font lacks is drawn as text, which finds a font that has it; spaces
    // and the soft hyphen draw nothing.
    struct Placed {
        unsigned char byte;
        qreal x;
    };
    void drawGlyphs(QPainter &painter, const Placed *items, std::size_t count, int top, const QColor &ink);
    // A marked byte's named box, as wide as its advance.
    void drawBox(QPainter &painter, unsigned char byte, qreal x, int top, const QColor &ink, const QColor &paper) const;

private:
    void ensureGlyphs();

    QFont textFont_, markFont_;
    std::array<qreal, 256> advance_{};
    int lineHeight_ = 1, ascent_ = 0;
    qreal digitWidth_ = 1, widestChar_ = 1;
    // Each byte's glyph in the text font; 0 where the font has none,
    // kNoGlyph for what is not drawn.
    bool glyphsStale_ = true;
    QRawFont rawFont_;
    std::array<quint32, 256> glyph_{};
    static constexpr quint32 kNoGlyph = 0xFFFFFFFF;
};

} // namespace terminal
