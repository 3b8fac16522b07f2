// The receive pane: a read-only text view for an ever-growing stream.
//
// It keeps the received bytes as they are (Windows-1250, CR LF line breaks)
// with an index of line starts, and decodes only the lines on screen when it
// paints. Appending costs the same per byte however long the pane grows, the
// pane holds about one byte per received byte, and a save writes back exactly
// the bytes that came in.
#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QFont>
#include <QRawFont>

class QTimer;

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace terminal {

// A growable byte buffer that moves its pages when it grows instead of
// copying them.
class ByteStore {
public:
    ByteStore() = default;
    ~ByteStore();
    ByteStore(const ByteStore &) = delete;
    ByteStore &operator=(const ByteStore &) = delete;
    void append(const char *data, std::size_t n);
    void release(); // empties and gives the memory back
    const char *data() const { return data_; }
    std::size_t size() const { return size_; }
    unsigned char operator[](std::size_t i) const { return static_cast<unsigned char>(data_[i]); }

private:
    char *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// The line starts: a list that grows by fixed blocks, so that no append
// copies what is already there (a vector doubling at 2^23 lines copies 64 MB
// within one append) and a block is never more than a little unused.
class LineIndex {
public:
    static constexpr std::size_t kBlock = std::size_t(1) << 16; // entries per block, 512 KiB

    LineIndex() { push_back(0); }
    void push_back(std::size_t start) {
        if (size_ % kBlock == 0)
            blocks_.emplace_back(new std::size_t[kBlock]);
        blocks_[size_ / kBlock][size_ % kBlock] = start;
        ++size_;
    }
    std::size_t operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    std::size_t size() const { return size_; }
    // Back to one line at 0, the memory given back.
    void reset();
    // The last entry at or before offset (the first is 0, so there is one).
    std::size_t lastAtOrBefore(std::size_t offset) const;

private:
    std::vector<std::unique_ptr<std::size_t[]>> blocks_;
    std::size_t size_ = 0;
};

class ReceiveView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit ReceiveView(QWidget *parent = nullptr);

    // Adds Windows-1250 text at the end; line breaks are CR LF. The pane is
    // repainted for it at most once a frame (kFrameMs): a flood's appends
    // within a frame are shown together, by the frame's end at the latest.
    void append(std::string_view bytes);
    static constexpr int kFrameMs = 16;
    void clear();

    std::string_view bytes() const { return {store_.data(), store_.size()}; }
    QString text() const; // the whole pane as shown
    std::size_t lineCount() const { return lineStarts_.size(); }
    bool isReadOnly() const { return true; }

    bool hasSelection() const { return anchor_ != cursor_; }
    QString selectedText() const;
    void selectAll();
    // Copies the selection; of a selection over kCopyLimit bytes only its
    // first kCopyLimit bytes (to the last line break within them), and a note
    // by the pane says so.
    void copy();
    static constexpr std::size_t kCopyLimit = std::size_t(64) << 20;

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

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    struct Line {
        std::size_t begin, end; // the text, without its line break
    };
    Line line(std::size_t index) const;
    QString decode(std::size_t begin, std::size_t end) const;
    QString copiedText(std::size_t from, std::size_t to) const;
    void drawRun(QPainter &painter, std::size_t from, std::size_t to, qreal x, int top, const QColor &ink,
                 const QColor &paper);
    void ensureGlyphs();
    qreal widthOf(std::size_t begin, std::size_t end) const;
    std::size_t offsetAt(QPoint pos);
    // The font's widths are measured when first needed, not at every change
    // of font while the window is built.
    void ensureMetrics();
    void updateScrollBars();
    int visibleLines() const;
    void updateWithinFrame(); // a repaint now, or at the frame's end when one was made in this frame
    void updateChanged();

    ByteStore store_;
    LineIndex lineStarts_;
    bool metricsStale_ = true;
    QFont textFont_, markFont_;
    std::array<qreal, 256> advance_{};
    // Each byte's glyph in the text font, so that a paint places glyphs by
    // advance_ instead of shaping its text again; 0 where the font has none
    // (drawn as text, which finds a font that has it), kNoGlyph for what is
    // not drawn.
    bool glyphsStale_ = true;
    QRawFont rawFont_;
    std::array<quint32, 256> glyph_{};
    static constexpr quint32 kNoGlyph = 0xFFFFFFFF;
    qreal lastLineWidth_ = 0, maxLineWidth_ = 0;
    int lineHeight_ = 1, ascent_ = 0;
    std::size_t anchor_ = 0, cursor_ = 0;
    bool selecting_ = false;
    bool appending_ = false;     // the append's own scrolling repaints within the frame
    QElapsedTimer sincePaint_;   // since the last paint
    QTimer *framePaint_ = nullptr; // the repaint held back to the frame's end
    std::size_t shownFirst_ = 0;   // the first line on screen, as last painted or scrolled
    std::size_t changedFrom_ = SIZE_MAX; // the first line appends changed since
};

} // namespace terminal
