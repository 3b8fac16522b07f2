/*
 * Shows received bytes as rows of text or hex and lets the user scroll, select and copy them while
 * more arrive. The bytes go into a shared store and a line index for the text rows; painting,
 * hit-testing and copying then go through whichever Rows is current. An arrival updates store,
 * index and bars at once, but its repaint waits until a frame's time has passed since the last
 * one. A new font or line-end rule needs a new index, which a worker builds when the store is
 * large and the window's thread installs.
 */
#include "receive_view.h"

#include "let_go.h"
#include "quiet_scroll_bar.h"
#include "search_bar.h"
#include "text.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <cmath>
#include <system_error>

namespace terminal {

namespace {
constexpr int kMargin = 3; // pixels left of the text, as in a text box
// The horizontal range, in pixels, at most: a line of 94 MiB of control
// bytes is wider than an int holds.
constexpr double kWidestRange = INT_MAX / 2;
// A pane this small is indexed anew at once; a larger one on a worker.
constexpr std::size_t kIndexAtOnce = std::size_t(4) << 20;
// The worker hands over once what is left for the window is this little.
constexpr std::size_t kCatchUp = std::size_t(1) << 20;
// A primary selection up to this size is made at once; a larger one when a
// program asks for it (a gigabyte's Ctrl+A would otherwise hold the window).
constexpr std::size_t kPrimaryAtOnce = std::size_t(1) << 20;

// Text made only when a program asks for it: the primary selection of a
// large selection.
class LazyText : public QMimeData {
public:
    // The closure runs at the first request for text and not here, so it must check for itself
    // that what it reads still exists.
    explicit LazyText(std::function<QString()> make) : make_(std::move(make)) {}
    QStringList formats() const override { return {QStringLiteral("text/plain")}; }
    bool hasFormat(const QString &mimeType) const override { return mimeType == QLatin1String("text/plain"); }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType) const override {
        if (mimeType != QLatin1String("text/plain"))
            return {};
        // The flag marks the work as done, so that an empty result is kept too and not made again.
        if (!made_) {
            text_ = make_();
            made_ = true;
        }
        return text_;
    }

private:
    std::function<QString()> make_;
    mutable QString text_;
    mutable bool made_ = false;
};

// The whole combination has to match: Ctrl+Shift+H passes for kHexKey, while Ctrl+H or
// Ctrl+Alt+Shift+H does not.
bool isKey(const QKeyEvent *event, QKeyCombination key) { return event->keyCombination() == key; }
constexpr QKeyCombination kHexKey = Qt::CTRL | Qt::SHIFT | Qt::Key_H;
constexpr QKeyCombination kStampsKey = Qt::CTRL | Qt::SHIFT | Qt::Key_T;

} // namespace

// pane_ holds a bare pointer to the store that store_ owns, so the two have to change together, as
// they do in clear.
ReceiveView::ReceiveView(QWidget *parent)
    : QAbstractScrollArea(parent), store_(std::make_shared<received::Store>()),
      pane_{store_.get(), &ink_}, text_(pane_), hex_(pane_) {
    text_.setLines(std::make_unique<received::Lines>(rule_, widths()));
    setFocusPolicy(Qt::StrongFocus);
    // Both bars must be of this class, since take casts them to it without a check.
    setVerticalScrollBar(new QuietScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new QuietScrollBar(Qt::Horizontal, this));
    // The bars' containers fill their background too, so that nothing
    // beneath is repainted when a bar is.
    // The area lays its bars out again at every change of range, which
    // repaints both bars and their containers; with bars always shown there
    // is nothing to lay out (a resize still does it).
    for (QScrollBar *bar : {verticalScrollBar(), horizontalScrollBar()}) {
        // This cuts every connection from the bar's rangeChanged to the pane, so one that is
        // wanted has to be made after it.
        disconnect(bar, &QAbstractSlider::rangeChanged, this, nullptr);
        if (QWidget *container = bar->parentWidget(); container && container != this)
            container->setAutoFillBackground(true);
    }
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    framePaint_ = new QTimer(this);
    framePaint_->setSingleShot(true);
    framePaint_->setTimerType(Qt::PreciseTimer);
    connect(framePaint_, &QTimer::timeout, this, &ReceiveView::updateChanged);
    // The user's scrolling decides whether the view follows the end.
    connect(verticalScrollBar(), &QAbstractSlider::valueChanged, this, [this] {
        if (quietScroll_)
            return;
        // Standing at the maximum is what counts as the end: with a range of 0 to 100, a value of
        // 100 follows and 99 does not. The pane's own moves set quietScroll_ and never get here.
        follow_ = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
        if (follow_)
            holdForSelection_ = false;
    });
    buildActions();
    search_ = new SearchBar(this);
}

ReceiveView::~ReceiveView() {
    delete search_; // its search ends before the store does
    // The worker fills the job's lines through a bare pointer, so it is joined before the members
    // go.
    stopReindex();
}

// The pane's own choices. They are not the widget's actions (those are what
// the window gives the menu); their keys are handled while the pane has the
// focus.
void ReceiveView::buildActions() {
    copyAction_ = new QAction(QStringLiteral("Kopírovat"), this);
    copyAction_->setShortcut(QKeySequence::Copy);
    connect(copyAction_, &QAction::triggered, this, &ReceiveView::copy);
    allAction_ = new QAction(QStringLiteral("Vybrat vše"), this);
    allAction_->setShortcut(QKeySequence::SelectAll);
    connect(allAction_, &QAction::triggered, this, &ReceiveView::selectAll);

    // A QActionGroup is exclusive by default, so checking one view unchecks the others, including
    // those that addViewChoice puts in later.
    viewGroup_ = new QActionGroup(this);
    textAction_ = viewGroup_->addAction(QStringLiteral("Text"));
    hexAction_ = viewGroup_->addAction(QStringLiteral("Šestnáctkově (hex)"));
    hexAction_->setShortcut(QKeySequence(kHexKey));
    for (QAction *a : viewGroup_->actions())
        a->setCheckable(true);
    textAction_->setChecked(true);
    // triggered comes from a choice by the user and not from setChecked, so setView can set the
    // mark itself without being called again.
    connect(textAction_, &QAction::triggered, this, [this] { setView(View::Text); });
    connect(hexAction_, &QAction::triggered, this, [this] { setView(View::Hex); });

    stampsAction_ = new QAction(QStringLiteral("Časové značky"), this);
    stampsAction_->setCheckable(true);
    stampsAction_->setShortcut(QKeySequence(kStampsKey));
    connect(stampsAction_, &QAction::triggered, this, &ReceiveView::setTimeStamps);

    eolGroup_ = new QActionGroup(this);
    const std::pair<const char *, received::LineEnd> rules[] = {
        {"CR", received::LineEnd::Cr},
        {"LF", received::LineEnd::Lf},
        {"CR LF", received::LineEnd::CrLf},
        {"CR, LF i CR LF", received::LineEnd::Any},
    };
    for (const auto &[name, rule] : rules) {
        QAction *a = eolGroup_->addAction(QString::fromUtf8(name));
        a->setCheckable(true);
        a->setChecked(rule == rule_);
        // The rule is kept with its action so that setLineEnd can find the action to mark when the
        // rule is set from code.
        a->setData(int(rule));
        connect(a, &QAction::triggered, this, [this, rule] { setLineEnd(rule); });
    }
}

received::Widths ReceiveView::widths() const {
    received::Widths w;
    // A copy and not a view of the table in ink_, so that measuring another font does not alter
    // widths already handed out.
    std::copy(ink_.advances().begin(), ink_.advances().end(), w.begin());
    return w;
}

void ReceiveView::take(const received::Slice &slice) {
    if (slice.bytes.empty())
        return;
    // Stale metrics make this rebuild the index from the store. It has to come before the append:
    // between append and add, the rebuilt index would already hold the new bytes and add would
    // count them twice.
    ensureMetrics();
    const bool follow = followsNow();
    // The smallest row since the last update is kept, as several appends may share one repaint:
    // with 120 rows the first gives 119, and a later one at 130 rows leaves it there.
    changedFrom_ = std::min(changedFrom_, rows().count() - 1); // the last row grows
    store_->append(slice);
    text_.lines().add(slice.bytes.data(), slice.bytes.size());

    appending_ = true;
    QScrollBar *v = verticalScrollBar();
    QuietScrollBar *const bars[] = {static_cast<QuietScrollBar *>(v), static_cast<QuietScrollBar *>(horizontalScrollBar())};
    for (QuietScrollBar *bar : bars)
        bar->hold();
    // The range grows before the scroll, because setValue clamps to the range and would stop at
    // the old maximum.
    updateScrollBars();
    if (follow)
        scrollQuietly(v, v->maximum());
    for (QuietScrollBar *bar : bars)
        bar->release();
    appending_ = false;
    updateWithinFrame();
}

void ReceiveView::append(std::string_view bytes, received::Micros when) {
    // One arrival at offset 0 gives all of these bytes the same time. The span points at this
    // local, so it is good only during the call.
    const received::Arrival arrival{0, when};
    take(received::Slice{bytes, std::span(&arrival, 1)});
}

void ReceiveView::scrollQuietly(QScrollBar *bar, int value) {
    // The former value is put back rather than false, so that a call made while the flag is
    // already set does not clear it too early.
    const bool was = std::exchange(quietScroll_, true);
    bar->setValue(value);
    quietScroll_ = was;
}

void ReceiveView::updateWithinFrame() {
    // A timer already running covers this append too, since updateChanged reads the bars and
    // changedFrom_ only when it fires.
    if (framePaint_->isActive())
        return;
    // Before the first paint a full frame counts as passed, so the first bytes are shown at once.
    // Were kFrameMs 16 and the last paint 5 ms ago, the timer would be set for 11 ms.
    const qint64 since = sincePaint_.isValid() ? sincePaint_.elapsed() : kFrameMs;
    if (since >= kFrameMs)
        updateChanged();
    else
        framePaint_->start(int(kFrameMs - since));
}

// What an append changed: the rows on screen from the first that grew, with
// what was above them moved up by a blit when the view followed the end.
void ReceiveView::updateChanged() {
    const std::size_t first = std::size_t(verticalScrollBar()->value());
    const std::size_t rowsShown = std::size_t(visibleRows()) + 1; // a partly shown last row too
    if (first != shownFirst_) {
        // A move down by less than a screen is a blit: from row 100 to 103 at 16 pixels a line,
        // the picture goes up 48 pixels and Qt repaints the strip uncovered below. A move up, or
        // by a screen or more, repaints everything.
        if (first > shownFirst_ && first - shownFirst_ < rowsShown)
            viewport()->scroll(0, -int(first - shownFirst_) * ink_.lineHeight());
        else
            viewport()->update();
        // Set here as well as in paintEvent, because the paint comes later and a second call
        // before it would blit the same distance again.
        shownFirst_ = first;
    }
    const std::size_t from = std::max(changedFrom_, first);
    // The max above keeps this difference from wrapping. When nothing has changed, changedFrom_ is
    // SIZE_MAX, the difference is huge and no row is repainted.
    if (from - first < rowsShown) {
        const int top = int(from - first) * ink_.lineHeight();
        viewport()->update(0, top, viewport()->width(), viewport()->height() - top);
    }
    changedFrom_ = SIZE_MAX;
}

void ReceiveView::scrollContentsBy(int, int) {
    if (appending_)
        return; // append repaints, within the frame
    viewport()->update();
}

void ReceiveView::clear() {
    // A worker still running is indexing the old store, and its lines would describe bytes that
    // are gone.
    stopReindex();
    if (primary_ && QApplication::clipboard()->mimeData(QClipboard::Selection) == primary_)
        QApplication::clipboard()->clear(QClipboard::Selection); // it would keep the old bytes alive
    // Read before the exchange, as the new store is empty.
    const bool large = store_->size() > kLargeToFree;
    auto oldStore = std::exchange(store_, std::make_shared<received::Store>());
    // The rows read through this pointer, so it moves to the new store before the old one is let
    // go.
    pane_.store = store_.get();
    // bytes tells a current copy by its size alone, so a copy left here would pass for new data of
    // the same length. Clearing keeps the capacity, hence the shrink.
    copy_.clear();
    copy_.shrink_to_fit();
    letGo(large, std::move(oldStore), text_.setLines(std::make_unique<received::Lines>(rule_, widths())));
    anchor_ = cursor_ = 0;
    changedFrom_ = SIZE_MAX;
    updateScrollBars();
    viewport()->update();
    emit cleared();
}

std::string_view ReceiveView::bytes() const {
    const received::Extents<char> &b = store_->bytes();
    if (b.size() == 0)
        return {};
    if (b.contiguous())
        return {&b[0], b.size()};
    // Between clears the store only grows, so an equal size means the copy is up to date. The view
    // returned lasts until the copy is made again or cleared.
    if (copy_.size() != b.size())
        copy_ = snapshot().copy(0, b.size());
    return copy_;
}

std::function<std::string_view()> ReceiveView::textSource(std::size_t pieceBytes) const {
    // Copies of the returned function share one TextPieces and so one position: a piece given to
    // one is not given again to another.
    auto pieces = std::make_shared<received::TextPieces>(snapshot(), rule_, pieceBytes);
    return [pieces] { return pieces->next(); };
}

QString ReceiveView::text() const {
    const std::string bytes = received::textOf(snapshot(), rule_);
    // One QChar for each byte is exactly enough, because a CR LF pair takes two and any other byte
    // one: A, CR, LF, B are four bytes and four characters. A CR or LF outside such a pair is
    // shown by its glyph.
    QString out(qsizetype(bytes.size()), Qt::Uninitialized);
    QChar *dst = out.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') { // a line break
            *dst++ = QChar('\r');
            *dst++ = QChar('\n');
            ++i;
        } else {
            *dst++ = Ink::shownAs(b);
        }
    }
    return out;
}

// The views.

void ReceiveView::addViewChoice(QAction *choice) {
    choice->setCheckable(true);
    // Being in the group makes the choice exclusive with text and hex and also puts it into the
    // context menu.
    viewGroup_->addAction(choice);
}

QList<QAction *> ReceiveView::viewChoices() const { return viewGroup_->actions(); }
QList<QAction *> ReceiveView::lineEndChoices() const { return eolGroup_->actions(); }

void ReceiveView::setView(View view) {
    if (standIn_)
        setStandIn(nullptr);
    // The mark is set even when the view stays the same, since a choice added by the window may
    // have held it until now.
    if (view == view_) {
        (view == View::Hex ? hexAction_ : textAction_)->setChecked(true);
        return;
    }
    ensureMetrics();
    // Taken before view_ changes, while the bar's value still counts rows of the old view.
    const std::size_t top = rows().span(std::size_t(verticalScrollBar()->value())).begin;
    view_ = view;
    (view == View::Hex ? hexAction_ : textAction_)->setChecked(true);
    keepTopByte(top);
}

// After the rows changed: the same bytes at the top as before, or the end
// when the view follows it.
void ReceiveView::keepTopByte(std::size_t topByte) {
    // The row number kept here belongs to the old rows, and the whole viewport is repainted below
    // anyway.
    changedFrom_ = SIZE_MAX;
    updateScrollBars();
    QScrollBar *v = verticalScrollBar();
    if (follow_)
        scrollQuietly(v, v->maximum());
    else
        scrollQuietly(v, int(std::min<std::size_t>(rows().rowOf(topByte), std::size_t(v->maximum()))));
    viewport()->update();
}

void ReceiveView::setTimeStamps(bool shown) {
    stampsAction_->setChecked(shown);
    // Nothing is emitted when the state stays the same, so a listener that sets it back to the
    // same value starts no loop.
    if (shown == stamps_)
        return;
    stamps_ = shown;
    updateScrollBars();
    viewport()->update();
    emit timeStampsChanged(shown);
}

void ReceiveView::setLineEnd(received::LineEnd rule) {
    for (QAction *a : eolGroup_->actions())
        if (a->data().toInt() == int(rule))
            a->setChecked(true);
    if (rule == rule_)
        return;
    // Set first, because rebuildLines reads it. With a large store the rows on screen keep the old
    // rule until the worker's index is installed.
    rule_ = rule;
    rebuildLines();
}

void ReceiveView::rebuildLines() {
    // At most one rebuild runs at a time; an earlier one was started with a rule or widths that
    // may no longer hold.
    stopReindex();
    auto lines = std::make_unique<received::Lines>(rule_, widths());
    if (store_->size() <= kIndexAtOnce) {
        lines->addFrom(snapshot(), store_->size());
        return installLines(std::move(lines));
    }
    auto job = std::make_unique<Reindex>();
    job->lines = std::move(lines);
    job->id = ++reindexSerial_;
    try {
        // The worker gets the job's address, which stays the same when reindex_ takes ownership
        // below, and its own share of the store. The handover is queued to this thread, so it
        // cannot run before reindex_ is set.
        job->worker = std::thread([this, job = job.get(), store = std::shared_ptr<const received::Store>(store_)] {
            for (;;) {
                // Each round indexes what the store held at its start. If 10 MiB arrive during a
                // round another follows; with half a MiB left, under kCatchUp, the window does the
                // rest. addFrom returns false when cancelled.
                const received::Snapshot snap(store);
                if (!job->lines->addFrom(snap, snap.size(), &job->cancel))
                    return;
                if (store->size() - snap.size() < kCatchUp)
                    break;
            }
            QMetaObject::invokeMethod(this, [this, id = job->id] { reindexDone(id); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error &) { // no thread to be had: the index is made here
        // The thread never started, so nothing else holds these lines.
        job->lines->addFrom(snapshot(), store_->size());
        return installLines(std::move(job->lines));
    }
    reindex_ = std::move(job);
}

void ReceiveView::reindexDone(unsigned id) {
    // A call queued before its job was stopped can still arrive; it then finds no job, or one with
    // another id, and must not touch it.
    if (!reindex_ || reindex_->id != id)
        return;
    // Posting this call was the worker's last act, so the join hardly waits.
    reindex_->worker.join();
    std::unique_ptr<received::Lines> lines = std::move(reindex_->lines);
    reindex_.reset();
    lines->addFrom(snapshot(), store_->size()); // what came since
    installLines(std::move(lines));
}

void ReceiveView::installLines(std::unique_ptr<received::Lines> lines) {
    // The top byte is looked up in the old rows, since the same row number may stand for other
    // bytes in the new ones.
    const std::size_t top = rows().span(std::size_t(verticalScrollBar()->value())).begin;
    letGo(store_->size() > kLargeToFree, text_.setLines(std::move(lines)));
    keepTopByte(top);
    emit linesChanged();
}

void ReceiveView::stopReindex() {
    if (!reindex_)
        return;
    // addFrom is given this flag and gives up when it is set. After the join no thread writes to
    // the lines, so they can be let go.
    reindex_->cancel = true;
    reindex_->worker.join();
    letGo(store_->size() > kLargeToFree, std::move(reindex_->lines));
    reindex_.reset();
}

// The focus goes with the view: to the stand-in when the pane had it, back
// to the pane when the stand-in had it.
void ReceiveView::setStandIn(QWidget *widget) {
    const QWidget *focused = QApplication::focusWidget();
    // Asked before anything is hidden, because hiding a focused widget moves the focus away.
    const bool hadFocus = focused == this || (standIn_ && (focused == standIn_ || standIn_->isAncestorOf(focused)));
    if (standIn_ && standIn_ != widget)
        standIn_->hide();
    standIn_ = widget;
    if (widget) {
        // setParent hides a widget, hence the show below; raise puts it above the viewport and the
        // bars.
        widget->setParent(this);
        widget->setGeometry(contentsRect());
        widget->show();
        widget->raise();
    }
    if (hadFocus)
        (widget ? widget : this)->setFocus();
}

// Selection and copying.

QString ReceiveView::stampText(std::size_t offset) const {
    const auto when = store_->arrivalOf(offset);
    // Bytes with no known arrival get no stamp, not even the space.
    if (!when)
        return {};
    const std::string_view s = stamper_(*when);
    return QString::fromLatin1(s.data(), qsizetype(s.size())) + QChar(' ');
}

QString ReceiveView::copiedText(std::size_t from, std::size_t to) const {
    StampText stamps;
    // Left empty, the function tells copied to put in no stamps.
    if (stamps_ && rows().copiesStamps())
        stamps = [this](std::size_t offset) { return stampText(offset); };
    return rows().copied(from, to, stamps);
}

QString ReceiveView::selectedText() const {
    const auto [from, to] = selection();
    return copiedText(from, to);
}

void ReceiveView::selectAll() {
    anchor_ = 0;
    cursor_ = store_->size();
    selectionMade();
}

void ReceiveView::select(std::size_t from, std::size_t to) {
    ensureMetrics();
    anchor_ = std::min(from, store_->size());
    // Both ends are kept inside the store and in order: with 100 bytes, 90 to 200 becomes 90 to
    // 100, and 90 to 50 becomes the empty 90 to 90.
    cursor_ = std::clamp(to, anchor_, store_->size());
    // Into view: the first row a third down unless it is on screen, and its
    // start sideways.
    QScrollBar *v = verticalScrollBar(), *h = horizontalScrollBar();
    const std::size_t row = rows().rowOf(anchor_);
    const auto first = std::size_t(v->value());
    // With 30 rows visible, row 500 is shown with row 490 at the top. For row 5 the inner min
    // subtracts 5 and not 10, so the unsigned difference stops at 0.
    if (row < first || row >= first + std::size_t(visibleRows()))
        v->setValue(int(std::min<std::size_t>(INT_MAX, row - std::min<std::size_t>(row, std::size_t(visibleRows() / 3)))));
    const qreal x = kMargin + stampWidth() + rows().xOf(row, anchor_);
    if (x < h->value() || x >= h->value() + viewport()->width())
        h->setValue(int(std::clamp<qreal>(x - viewport()->width() / 4.0, 0, h->maximum())));
    // Comes last, because the scrolling above may reach the end and drop holdForSelection_, which
    // this sets again.
    selectionMade();
}

// A new selection holds the view until it is cleared or the user goes to
// the end, and is what a middle click pastes elsewhere.
void ReceiveView::selectionMade() {
    holdForSelection_ = true;
    publishSelection();
    viewport()->update();
}

void ReceiveView::publishSelection() {
    QClipboard *clipboard = QApplication::clipboard();
    // An empty selection leaves the primary selection as it was. Platforms without one, such as
    // Windows, stop here too.
    if (!hasSelection() || !clipboard->supportsSelection())
        return;
    const auto [from, to] = selection();
    const std::size_t end = rows().copyEnd(from, to, kCopyLimit);
    if (end - from <= kPrimaryAtOnce) {
        clipboard->setText(copiedText(from, end), QClipboard::Selection);
        return;
    }
    // The closure holds the store weakly, so a waiting selection does not keep its bytes alive.
    // After clear the store is another one and the offsets mean nothing, so the text is empty.
    auto *data = new LazyText([view = QPointer<ReceiveView>(this), generation = std::weak_ptr<received::Store>(store_),
                               from, end]() -> QString {
        if (!view || view->store_ != generation.lock())
            return {};
        return view->copiedText(from, end);
    });
    // Kept so that clear can recognise its own data; the clipboard owns the object.
    primary_ = data;
    clipboard->setMimeData(data, QClipboard::Selection);
}

void ReceiveView::copy() {
    if (!hasSelection())
        return;
    const auto [from, to] = selection();
    const std::size_t end = rows().copyEnd(from, to, kCopyLimit);
    QApplication::clipboard()->setText(copiedText(from, end));
    if (end == to)
        return;
    // A huge selection would hold the window for seconds and take two bytes
    // a byte on the clipboard: its start is copied, to a row's end.
    const auto mib = [](std::size_t bytes) { return QLocale(QLocale::Czech).toString(double(bytes) / (1 << 20), 'f', 0); };
    QToolTip::showText(mapToGlobal(rect().center()),
                       QStringLiteral("Zkopírováno jen prvních %1 MiB výběru (celý má %2 MiB). Celé pole uloží do "
                                      "DATA.TXT tlačítko uložit zápis/čtení.")
                           .arg(mib(end - from), mib(to - from)),
                       this, rect(), 10000);
}

// Painting.

void ReceiveView::ensureMetrics() {
    if (!metricsStale_)
        return;
    // Cleared before the work, since updateScrollBars, reached through rebuildLines, does nothing
    // while the metrics are stale.
    metricsStale_ = false;
    ink_.measure(font());
    // A stamp's twelve characters and the space after it: at 8 pixels each, 104 in all.
    stampWidth_ = ink_.advance(' ');
    for (const char c : std::string_view("00:00:00.000"))
        stampWidth_ += ink_.advance(static_cast<unsigned char>(c));
    text_.remeasure();
    rebuildLines(); // the widths of the lines
}

// Whole rows only: 100 pixels at 16 a line give 6. The lower limit of 1 keeps a very low pane from
// having a page of no rows.
int ReceiveView::visibleRows() const { return std::max(1, viewport()->height() / ink_.lineHeight()); }

void ReceiveView::updateScrollBars() {
    if (metricsStale_)
        return; // done when the metrics are made
    // setRange may clamp the value and so report a change, which must not pass for the user's
    // scrolling.
    const bool was = std::exchange(quietScroll_, true);
    const int visible = visibleRows();
    const auto count = static_cast<long long>(rows().count());
    QScrollBar *v = verticalScrollBar();
    // With 1000 rows and 40 visible the range ends at 960; with fewer rows than fit it is 0 to 0.
    // Signed arithmetic lets the difference go below zero before it is clamped.
    v->setRange(0, int(std::min<long long>(INT32_MAX, std::max<long long>(0, count - visible))));
    v->setPageStep(visible);
    v->setSingleStep(1);
    QScrollBar *h = horizontalScrollBar();
    const double content = std::ceil(rows().width() + stampWidth()) + 2 * kMargin;
    // Clamped as a double, before the conversion, because a value too large for an int could not
    // be converted.
    h->setRange(0, int(std::clamp(content - viewport()->width(), 0.0, kWidestRange)));
    h->setPageStep(viewport()->width());
    h->setSingleStep(std::max(1, ink_.lineHeight()));
    quietScroll_ = was;
}

void ReceiveView::drawStamp(QPainter &painter, std::size_t row, qreal x, int top, const QColor &ink) {
    const auto byte = rows().stampedByte(row);
    const auto when = byte ? store_->arrivalOf(*byte) : std::nullopt;
    if (!when)
        return;
    Ink::Placed placed[received::Stamper::kLength];
    std::size_t n = 0;
    for (const char c : stamper_(*when)) {
        placed[n++] = {static_cast<unsigned char>(c), x};
        x += ink_.advance(static_cast<unsigned char>(c));
    }
    ink_.drawGlyphs(painter, placed, n, top, ink);
}

void ReceiveView::paintEvent(QPaintEvent *event) {
    sincePaint_.start();
    // Done before the bars are read, since new metrics change the line height and may move the
    // bars.
    ensureMetrics();
    QPainter painter(viewport());
    const QPalette &pal = palette();
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    const int width = viewport()->width();
    const int lineHeight = ink_.lineHeight();
    const qreal left = kMargin - horizontalScrollBar()->value();
    const qreal prefix = stampWidth();
    const std::size_t first = std::size_t(verticalScrollBar()->value());
    shownFirst_ = first;
    const auto [selFrom, selTo] = selection();
    QColor faint = pal.color(QPalette::Text);
    faint.setAlpha(150);
    const Rows::Colours plain{pal.color(QPalette::Text), pal.color(QPalette::Base), faint};
    const Rows::Colours marked{pal.color(group, QPalette::HighlightedText), pal.color(group, QPalette::Highlight),
                               pal.color(group, QPalette::HighlightedText)};
    Rows &r = rows();
    // Only the rows the event asks for are drawn.
    const std::size_t fromRow = std::size_t(std::max(0, event->rect().top()) / lineHeight);
    // QRect's bottom is the last pixel inside, hence the 1. At 20 pixels a line, an event for
    // pixels 35 to 79 starts at row 1 and ends at 80, so rows 1, 2 and 3 are drawn.
    const int bottom = std::min(viewport()->height(), event->rect().bottom() + 1);
    for (std::size_t row = fromRow; first + row < r.count() && int(row) * lineHeight < bottom; ++row) {
        const std::size_t index = first + row;
        const int top = int(row) * lineHeight;
        if (prefix > 0)
            drawStamp(painter, index, left, top, plain.faint);
        r.draw(painter, index, left + prefix, top, 0, width, plain);
        if (selFrom >= selTo)
            continue;
        Rows::Bands bands = r.bands(index, selFrom, selTo);
        const Rows::Span span = r.span(index);
        const bool stampSelected = prefix > 0 && r.copiesStamps() && selFrom <= span.begin && span.begin < selTo;
        // Bands are measured from the start of the text, so the stamp lies below zero. Its band
        // runs to the first text band, or to 0 in a row without one: a prefix of 104 and a band
        // from 0 to 40 give -104 to 0, then 0 to 40.
        if (stampSelected)
            bands.insert(bands.cbegin(), {-prefix, bands.isEmpty() ? 0 : bands.front().first});
        for (const auto &[a, b] : bands) {
            const QRectF band(left + prefix + a, top, b - a, lineHeight);
            painter.fillRect(band, pal.brush(group, QPalette::Highlight));
            painter.save();
            // The row is drawn a second time in the marked colours, and the clip cuts a glyph that
            // crosses the band's edge. The save and restore keep the clip from the next band.
            painter.setClipRect(band);
            if (stampSelected && a < 0)
                drawStamp(painter, index, left, top, marked.ink);
            r.draw(painter, index, left + prefix, top, band.left(), band.right(), marked);
            painter.restore();
        }
    }
}

bool ReceiveView::event(QEvent *event) {
    const bool handled = QAbstractScrollArea::event(event);
    // With the focus, the frame's outer line takes the highlight colour, as a
    // focused text field's does; there is no caret to show it otherwise.
    if (event->type() == QEvent::Paint && hasFocus()) {
        // The frame belongs to the pane itself, while paintEvent draws on the viewport. Coming
        // after the base class puts the line on top of its frame; the 1 is taken off because
        // drawRect's outline reaches one pixel past the given size.
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Active, QPalette::Highlight));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    return handled;
}

void ReceiveView::focusInEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusInEvent(event);
    // The frame's line depends on the focus, so it is drawn anew here and when the focus goes.
    update();
}

void ReceiveView::focusOutEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusOutEvent(event);
    update();
}

void ReceiveView::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    if (standIn_)
        standIn_->setGeometry(contentsRect());
    updateScrollBars();
}

void ReceiveView::changeEvent(QEvent *event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Only marked here: the measuring and the new index wait until metrics are next needed, so
        // several font changes in a row cost one rebuild.
        metricsStale_ = true;
        viewport()->update();
    }
}

// The mouse and the keys.

std::size_t ReceiveView::offsetAt(QPoint pos) {
    ensureMetrics();
    const Rows &r = rows();
    // Division rounds towards zero, so -5 / 16 would give the top row; anything above the viewport
    // is made row -1 instead.
    const long long row = pos.y() < 0 ? -1 : pos.y() / ink_.lineHeight();
    const long long index = std::clamp<long long>(verticalScrollBar()->value() + row, 0,
                                                  static_cast<long long>(r.count()) - 1);
    // Undoes the shift used in painting: at pixel 120, scrolled by 50 and with a stamp of 104, x
    // is 120 + 47 - 104 = 63.
    const qreal x = pos.x() - (kMargin - horizontalScrollBar()->value()) - stampWidth();
    return r.offsetAt(std::size_t(index), x);
}

void ReceiveView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(event);
    const std::size_t at = offsetAt(event->position().toPoint());
    // With Shift the anchor stays, so the click extends the selection from where it began.
    if (!(event->modifiers() & Qt::ShiftModifier))
        anchor_ = at;
    cursor_ = at;
    selecting_ = true;
    holdForSelection_ = true;
    viewport()->update();
}

void ReceiveView::mouseMoveEvent(QMouseEvent *event) {
    if (!selecting_)
        return;
    const QPoint pos = event->position().toPoint();
    // Dragging past an edge scrolls that way.
    if (pos.y() < 0)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (pos.y() > viewport()->height())
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    if (pos.x() < 0)
        horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (pos.x() > viewport()->width())
        horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // Found after the scrolling, so that the selection reaches into what has just come into view.
    cursor_ = offsetAt(pos);
    viewport()->update();
}

// A click that leaves no selection lets the view follow the end again, at
// once, when the user was there.
void ReceiveView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        if (hasSelection()) {
            // Published on release and not during the drag, so that the text is made once.
            publishSelection();
        } else if (follow_) {
            QScrollBar *v = verticalScrollBar();
            scrollQuietly(v, v->maximum());
        }
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void ReceiveView::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return;
    // selecting_ has been false since the first click's release, so the moves and the release that
    // follow leave the word as it is.
    const auto [from, to] = rows().wordAt(offsetAt(event->position().toPoint()));
    anchor_ = from;
    cursor_ = to;
    selectionMade();
}

void ReceiveView::keyPressEvent(QKeyEvent *event) {
    if (event->matches(QKeySequence::Copy))
        return copy();
    if (event->matches(QKeySequence::SelectAll))
        return selectAll();
    if (isKey(event, kHexKey)) // from another view (its widget passes the key on): to hex
        return setView(view_ == View::Hex && !standIn_ ? View::Text : View::Hex);
    if (isKey(event, kStampsKey))
        return setTimeStamps(!stamps_);
    QScrollBar *v = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Home:
        // Not a quiet scroll: when the bar moves, Home stops following the end and End takes it up
        // again.
        v->setValue(v->minimum());
        return;
    case Qt::Key_End:
        v->setValue(v->maximum());
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

// The pane's own entries, then those the window gave it (its actions).
void ReceiveView::contextMenuEvent(QContextMenuEvent *event) {
    // The menu only borrows the actions, which belong to the pane, the search bar or the window
    // and outlive it.
    QMenu menu(this);
    copyAction_->setEnabled(hasSelection());
    menu.addAction(copyAction_);
    menu.addAction(allAction_);
    menu.addAction(search_->openAction());
    menu.addSeparator();
    menu.addActions(viewGroup_->actions());
    menu.addAction(stampsAction_);
    menu.addMenu(QStringLiteral("Konec řádku při příjmu"))->addActions(eolGroup_->actions());
    if (!actions().isEmpty()) {
        menu.addSeparator();
        menu.addActions(actions());
    }
    menu.exec(event->globalPos());
}

} // namespace terminal
