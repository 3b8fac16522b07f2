// The receive pane: a read-only view of an ever-growing stream.
//
// The bytes are kept exactly as they came, with the arrival time of each
// read, in a store of their own (received/) that readers on other threads
// (a save, a search, a capture) use while the pane appends. The pane shows
// them through one of its views, each a layout of rows behind a small face
// (rows.h): the text view, by the chosen line end, and the hex view. Only the
// rows on screen are decoded when it paints. Appending costs the same per
// byte however long the pane grows, and the pane holds about one byte per
// received byte.
#pragma once

#include "hex_rows.h"
#include "ink.h"
#include "lines.h"
#include "stamp.h"
#include "store.h"
#include "text.h"
#include "text_rows.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QPointer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

class QAction;
class QActionGroup;
class QMimeData;
class QTimer;

namespace terminal {

class SearchBar;

class ReceiveView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit ReceiveView(QWidget *parent = nullptr);
    ~ReceiveView() override;

    // Adds received bytes at the end, with the arrival of each read among
    // them. The pane is repainted for it at most once a frame (kFrameMs): a
    // flood's appends within a frame are shown together, by the frame's end
    // at the latest.
    void take(const received::Slice &slice);
    void append(std::string_view bytes, received::Micros when);
    void append(std::string_view bytes) { append(bytes, received::now()); }
    static constexpr int kFrameMs = 16;
    // Empties the pane: a new generation of the store (a reader keeps the old).
    void clear();

    std::size_t size() const { return store_->size(); }
    // Every byte received, as it came: the store itself when it is one piece
    // (always, unless the address space is limited), else a copy. For tests
    // and the benchmark; the program reads through snapshots.
    std::string_view bytes() const;
    received::Snapshot snapshot() const { return received::Snapshot(store_); }
    // The pane's text as the data log takes it, piece by piece, from a
    // snapshot taken now: the text view's lines under the chosen line end,
    // Windows-1250, CR LF between them, no time stamps. Each call gives the
    // next piece (of about pieceBytes), valid until the next call; an empty
    // piece ends it. Safe to call on another thread.
    std::function<std::string_view()> textSource(std::size_t pieceBytes = received::TextPieces::kPiece) const;
    QString text() const; // the whole text as shown, CR LF between lines (tests)
    std::size_t lineCount() const { return text_.count(); }
    bool isReadOnly() const { return true; }

    // The pane's choices, from its context menu and keys while it has the
    // focus; each holds until changed.
    enum class View { Text, Hex };
    void setView(View view);
    View view() const { return view_; }
    // Shows and saves what was received under another line end, at once. A
    // large pane is indexed anew on a worker thread while the old index is
    // shown; the pane switches when it is done.
    void setLineEnd(received::LineEnd rule);
    received::LineEnd lineEnd() const { return rule_; }
    bool reindexing() const { return reindex_ != nullptr; }
    void setTimeStamps(bool shown);
    bool timeStamps() const { return stamps_; }
    // A widget shown in the rows' place (over the rows and their scroll
    // bars), as another view of the pane; nullptr brings the rows back, and
    // so does choosing Text or Hex.
    void setStandIn(QWidget *widget);
    // Another view's choice (checkable), ticked with Text and Hex, one of
    // them at a time, in the menu.
    void addViewChoice(QAction *choice);
    QWidget *standIn() const { return standIn_; }
    // The search through the pane (Ctrl+F).
    SearchBar *searchBar() const { return search_; }
    // The view choices and the line end's, for another view's own menu.
    QList<QAction *> viewChoices() const;
    QList<QAction *> lineEndChoices() const;
    // The text view's line index, which a reader on another thread may hold
    // with a snapshot: its first count() - 1 lines are complete and stay.
    std::shared_ptr<const received::Lines> lineIndex() const { return text_.sharedLines(); }

    bool hasSelection() const { return anchor_ != cursor_; }
    std::pair<std::size_t, std::size_t> selection() const {
        return {std::min(anchor_, cursor_), std::max(anchor_, cursor_)};
    }
    QString selectedText() const;
    void selectAll();
    // Makes [from, to) the selection and scrolls it into view.
    void select(std::size_t from, std::size_t to);
    // Copies the selection; of a selection over kCopyLimit bytes only its
    // first kCopyLimit bytes (to the last row's end within them; in the hex
    // view a third of that), and a note by the pane says so. A selection
    // also becomes the X11 primary selection, bounded the same way.
    void copy();
    static constexpr std::size_t kCopyLimit = std::size_t(64) << 20;

    static bool isMarked(unsigned char byte) { return Ink::isMarked(byte); }
    static QString markName(unsigned char byte) { return Ink::markName(byte); }
    static QChar shownAs(unsigned char byte) { return Ink::shownAs(byte); }
    static QChar copiedAs(unsigned char byte) { return Ink::copiedAs(byte); }

signals:
    // Time stamps were shown or hidden: the window asks the library for
    // exact arrivals meanwhile.
    void timeStampsChanged(bool shown);
    // The pane was emptied; the line index was made anew (another line end).
    void cleared();
    void linesChanged();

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
    Rows &rows() { return view_ == View::Hex ? static_cast<Rows &>(hex_) : text_; }
    const Rows &rows() const { return view_ == View::Hex ? static_cast<const Rows &>(hex_) : text_; }
    qreal stampWidth() const { return stamps_ ? stampWidth_ : 0; }
    QString copiedText(std::size_t from, std::size_t to) const;
    QString stampText(std::size_t offset) const;
    void drawStamp(QPainter &painter, std::size_t row, qreal x, int top, const QColor &ink);
    std::size_t offsetAt(QPoint pos);
    // The font's widths are measured when first needed, not at every change
    // of font while the window is built.
    void ensureMetrics();
    received::Widths widths() const;
    void updateScrollBars();
    int visibleRows() const;
    void updateWithinFrame(); // a repaint now, or at the frame's end when one was made in this frame
    void updateChanged();
    // Following the end: the view moves to new rows while the user is at the
    // end, pausing while a selection is held, as terminals do.
    bool followsNow() const { return follow_ && !selecting_ && !(hasSelection() && holdForSelection_); }
    void scrollQuietly(QScrollBar *bar, int value);
    void keepTopByte(std::size_t topByte);
    void selectionMade();
    void publishSelection();
    void buildActions();

    // The line index for the chosen line end: at once for a small pane,
    // else on a worker thread that reads the store while the pane appends.
    void rebuildLines();
    void installLines(std::unique_ptr<received::Lines> lines);
    void reindexDone(unsigned id);
    void stopReindex();
    struct Reindex {
        std::thread worker;
        std::atomic<bool> cancel{false};
        std::unique_ptr<received::Lines> lines;
        unsigned id = 0;
    };
    std::unique_ptr<Reindex> reindex_;
    unsigned reindexSerial_ = 0;

    std::shared_ptr<received::Store> store_;
    mutable std::string copy_; // bytes() of a store in several pieces
    Ink ink_;
    Pane pane_;
    TextRows text_;
    HexRows hex_;
    View view_ = View::Text;
    received::LineEnd rule_ = received::LineEnd::Cr;
    bool stamps_ = false;
    qreal stampWidth_ = 0;
    mutable received::Stamper stamper_;
    bool metricsStale_ = true;
    QWidget *standIn_ = nullptr;
    SearchBar *search_ = nullptr;

    std::size_t anchor_ = 0, cursor_ = 0;
    bool selecting_ = false;
    bool follow_ = true;           // the user is at the end
    bool holdForSelection_ = false; // a selection made since then holds the view
    bool quietScroll_ = false;     // the pane's own scrolling, not the user's
    bool appending_ = false;       // the append's own scrolling repaints within the frame
    QPointer<QMimeData> primary_;  // the primary selection's text, made when asked for
    QElapsedTimer sincePaint_;     // since the last paint
    QTimer *framePaint_ = nullptr; // the repaint held back to the frame's end
    std::size_t shownFirst_ = 0;   // the first row on screen, as last painted or scrolled
    std::size_t changedFrom_ = SIZE_MAX; // the first row appends changed since

    QAction *copyAction_ = nullptr, *allAction_ = nullptr;
    QAction *textAction_ = nullptr, *hexAction_ = nullptr, *stampsAction_ = nullptr;
    QActionGroup *viewGroup_ = nullptr, *eolGroup_ = nullptr;
};

} // namespace terminal
