#include "receive_view.h"

#include "cp1250.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolTip>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace terminal {

namespace {
constexpr int kMargin = 3; // pixels left of the text, as in a text box

// A scroll bar that repaints for a change of range, value or step only when
// what it draws changes: the handle's place and size, and whether it is at an
// end. Lines arriving at the bottom grow the range with every append, and most
// appends move the handle by less than a pixel. While held (an append sets
// range and value one after the other), it looks only when released, so that
// the step between the two does not count.
class QuietScrollBar : public QScrollBar {
public:
    QuietScrollBar(Qt::Orientation orientation, QWidget *parent) : QScrollBar(orientation, parent) {
        setAutoFillBackground(true); // opaque, so that its parent is not repainted under it
    }
    void hold() { held_ = true; }
    void release() {
        held_ = false;
        if (const Look now = look(); now != drawn_) {
            drawn_ = now;
            update();
        }
    }

protected:
    void sliderChange(SliderChange change) override {
        if (change != SliderOrientationChange) { // Qt reports a set step even when it is the same
            if (held_)
                return;
            const Look now = look();
            if (now == drawn_)
                return;
            drawn_ = now;
        }
        QScrollBar::sliderChange(change);
    }
    void resizeEvent(QResizeEvent *event) override {
        drawn_ = {};
        QScrollBar::resizeEvent(event);
    }

private:
    struct Look {
        QRect handle;
        bool atMinimum = false, atMaximum = false;
        bool operator==(const Look &) const = default;
    };
    Look look() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum()};
    }
    Look drawn_;
    bool held_ = false;
};
} // namespace

// The store is mapped memory of its own, grown with mremap, which moves the
// pages rather than copying them. realloc does so only for blocks above
// malloc's mapping threshold, which rises (up to 32 MiB) as large blocks are
// freed: after a cleared pane, growing to 32 MiB copied it within one append.
ByteStore::~ByteStore() { release(); }

void ByteStore::append(const char *data, std::size_t n) {
    if (n == 0)
        return;
    if (size_ + n > capacity_) {
        constexpr std::size_t kPage = 4096;
        const std::size_t wanted = (std::max({size_ + n, capacity_ * 2, kPage}) + kPage - 1) / kPage * kPage;
        void *grown = data_ ? ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                            : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<char *>(grown);
        capacity_ = wanted;
    }
    std::memcpy(data_ + size_, data, n);
    size_ += n;
}

void ByteStore::release() {
    if (data_)
        ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void LineIndex::reset() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
    push_back(0);
}

std::size_t LineIndex::lastAtOrBefore(std::size_t offset) const {
    std::size_t lo = 0, hi = size_; // the answer is in [lo, hi)
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid] <= offset)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

bool ReceiveView::isMarked(unsigned char byte) { return byte < 0x20 || byte == 0x7F || !cp1250::isDefined(byte); }

QString ReceiveView::markName(unsigned char byte) {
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

QChar ReceiveView::shownAs(unsigned char byte) {
    if (byte < 0x20)
        return QChar(0x2400 + byte);
    if (byte == 0x7F)
        return QChar(0x2421);
    return QChar(cp1250::toUnicode(byte)); // kUndefined is U+FFFD
}

QChar ReceiveView::copiedAs(unsigned char byte) {
    if (byte == 0)
        return QChar(0x2400);
    return cp1250::isDefined(byte) ? QChar(cp1250::toUnicode(byte)) : QChar(byte);
}

ReceiveView::ReceiveView(QWidget *parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBar(new QuietScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new QuietScrollBar(Qt::Horizontal, this));
    // The bars' containers fill their background too, so that nothing
    // beneath is repainted when a bar is.
    // The area lays its bars out again at every change of range, which
    // repaints both bars and their containers; with bars always shown there
    // is nothing to lay out (a resize still does it).
    for (QScrollBar *bar : {verticalScrollBar(), horizontalScrollBar()}) {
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
}

void ReceiveView::append(std::string_view bytes) {
    if (bytes.empty())
        return;
    ensureMetrics();
    QScrollBar *v = verticalScrollBar();
    const bool follow = v->value() >= v->maximum() && !selecting_ && !hasSelection();

    const std::size_t base = store_.size();
    changedFrom_ = std::min(changedFrom_, lineStarts_.size() - 1); // the last line grows
    store_.append(bytes.data(), bytes.size());
    // One pass: line starts and the width of the widest line.
    qreal width = lastLineWidth_;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = p[i];
        if (c == '\n') {
            maxLineWidth_ = std::max(maxLineWidth_, width);
            width = 0;
            lineStarts_.push_back(base + i + 1);
        } else {
            width += advance_[c];
        }
    }
    lastLineWidth_ = width;
    maxLineWidth_ = std::max(maxLineWidth_, width);

    appending_ = true;
    QuietScrollBar *const bars[] = {static_cast<QuietScrollBar *>(v), static_cast<QuietScrollBar *>(horizontalScrollBar())};
    for (QuietScrollBar *bar : bars)
        bar->hold();
    updateScrollBars();
    if (follow)
        v->setValue(v->maximum());
    for (QuietScrollBar *bar : bars)
        bar->release();
    appending_ = false;
    updateWithinFrame();
}

void ReceiveView::updateWithinFrame() {
    if (framePaint_->isActive())
        return;
    const qint64 since = sincePaint_.isValid() ? sincePaint_.elapsed() : kFrameMs;
    if (since >= kFrameMs)
        updateChanged();
    else
        framePaint_->start(int(kFrameMs - since));
}

// What an append changed: the lines on screen from the first that grew, with
// what was above them moved up by a blit when the view followed the end.
void ReceiveView::updateChanged() {
    const std::size_t first = std::size_t(verticalScrollBar()->value());
    const std::size_t rows = std::size_t(visibleLines()) + 1; // a partly shown last row too
    if (first != shownFirst_) {
        if (first > shownFirst_ && first - shownFirst_ < rows)
            viewport()->scroll(0, -int(first - shownFirst_) * lineHeight_);
        else
            viewport()->update();
        shownFirst_ = first;
    }
    const std::size_t from = std::max(changedFrom_, first);
    if (from - first < rows) {
        const int top = int(from - first) * lineHeight_;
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
    store_.release();
    lineStarts_.reset();
    lastLineWidth_ = maxLineWidth_ = 0;
    anchor_ = cursor_ = 0;
    updateScrollBars();
    viewport()->update();
}

ReceiveView::Line ReceiveView::line(std::size_t index) const {
    const std::size_t begin = lineStarts_[index];
    if (index + 1 >= lineStarts_.size())
        return {begin, store_.size()};
    std::size_t end = lineStarts_[index + 1] - 1; // the LF
    if (end > begin && store_[end - 1] == '\r')
        --end;
    return {begin, end};
}

QString ReceiveView::decode(std::size_t begin, std::size_t end) const {
    QString out(static_cast<qsizetype>(end - begin), Qt::Uninitialized);
    QChar *dst = out.data();
    for (std::size_t i = begin; i < end; ++i)
        *dst++ = shownAs(store_[i]);
    return out;
}

QString ReceiveView::text() const {
    QString out;
    out.reserve(static_cast<qsizetype>(store_.size()));
    for (std::size_t i = 0; i < lineStarts_.size(); ++i) {
        const Line l = line(i);
        out += decode(l.begin, l.end);
        if (i + 1 < lineStarts_.size())
            out += QStringLiteral("\r\n");
    }
    return out;
}

QString ReceiveView::selectedText() const {
    return copiedText(std::min(anchor_, cursor_), std::max(anchor_, cursor_));
}

// The text of [from, to) as copied: CR LF a line feed, each other byte its
// character; filled through a pointer into a string of its final size at most.
QString ReceiveView::copiedText(std::size_t from, std::size_t to) const {
    QString out(static_cast<qsizetype>(to - from), Qt::Uninitialized);
    QChar *dst = out.data();
    for (std::size_t i = from; i < to; ++i) {
        const unsigned char c = store_[i];
        if (c == '\r' && i + 1 < store_.size() && store_[i + 1] == '\n')
            continue;
        *dst++ = c == '\n' ? QChar('\n') : copiedAs(c);
    }
    out.truncate(dst - out.constData());
    return out;
}

void ReceiveView::selectAll() {
    anchor_ = 0;
    cursor_ = store_.size();
    viewport()->update();
}

void ReceiveView::copy() {
    if (!hasSelection())
        return;
    const std::size_t from = std::min(anchor_, cursor_), to = std::max(anchor_, cursor_);
    if (to - from <= kCopyLimit) {
        QApplication::clipboard()->setText(copiedText(from, to));
        return;
    }
    // A huge selection would hold the window for seconds and take two bytes
    // a byte on the clipboard: its start is copied, to a line's end.
    const char *begin = store_.data() + from;
    const void *lf = memrchr(begin, '\n', kCopyLimit);
    const std::size_t end = lf ? std::size_t(static_cast<const char *>(lf) - store_.data()) + 1 : from + kCopyLimit;
    QApplication::clipboard()->setText(copiedText(from, end));
    const auto mib = [](std::size_t bytes) { return QLocale(QLocale::Czech).toString(double(bytes) / (1 << 20), 'f', 0); };
    QToolTip::showText(mapToGlobal(rect().center()),
                       QStringLiteral("Zkopírováno jen prvních %1 MiB výběru (celý má %2 MiB). Celé pole uloží do "
                                      "DATA.TXT tlačítko uložit zápis/čtení.")
                           .arg(mib(end - from), mib(to - from)),
                       this, rect(), 10000);
}

qreal ReceiveView::widthOf(std::size_t begin, std::size_t end) const {
    qreal w = 0;
    for (std::size_t i = begin; i < end; ++i)
        w += advance_[store_[i]];
    return w;
}

void ReceiveView::ensureMetrics() {
    if (!metricsStale_)
        return;
    metricsStale_ = false;
    glyphsStale_ = true;
    textFont_ = font();
    textFont_.setKerning(false); // so that a line is as wide as the sum of its characters
    markFont_ = textFont_;
    markFont_.setPointSizeF(textFont_.pointSizeF() * 0.7);
    const QFontMetricsF fm(textFont_), marks(markFont_);
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        // The soft hyphen, a format character, is drawn as text draws it
        // within a line: not at all, taking no room.
        advance_[b] = (b == '\n' || b == '\r')                     ? 0
                      : isMarked(byte)                              ? std::ceil(marks.horizontalAdvance(markName(byte))) + 4
                      : shownAs(byte).category() == QChar::Other_Format ? 0
                                                                    : fm.horizontalAdvance(shownAs(byte));
    }
    lineHeight_ = std::max(1, int(std::ceil(fm.lineSpacing())));
    ascent_ = int(std::ceil(fm.ascent()));
    maxLineWidth_ = lastLineWidth_ = 0;
    for (std::size_t i = 0; i < lineStarts_.size(); ++i) {
        const Line l = line(i);
        lastLineWidth_ = widthOf(l.begin, l.end);
        maxLineWidth_ = std::max(maxLineWidth_, lastLineWidth_);
    }
    updateScrollBars();
}

int ReceiveView::visibleLines() const { return std::max(1, viewport()->height() / lineHeight_); }

void ReceiveView::updateScrollBars() {
    if (metricsStale_)
        return; // done when the metrics are made
    const int visible = visibleLines();
    const auto lines = static_cast<long long>(lineStarts_.size());
    QScrollBar *v = verticalScrollBar();
    v->setRange(0, int(std::min<long long>(INT32_MAX, std::max<long long>(0, lines - visible))));
    v->setPageStep(visible);
    v->setSingleStep(1);
    QScrollBar *h = horizontalScrollBar();
    const int contentWidth = int(std::ceil(maxLineWidth_)) + 2 * kMargin;
    h->setRange(0, std::max(0, contentWidth - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(std::max(1, lineHeight_));
}

// The glyphs are the text font's own for each character, as drawing the text
// would shape them (no kerning, and the font has no ligatures among these
// characters), placed by the same advances.
void ReceiveView::ensureGlyphs() {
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

void ReceiveView::drawRun(QPainter &painter, std::size_t from, std::size_t to, qreal x, int top,
                          const QColor &ink, const QColor &paper) {
    // Printable characters go out in runs of glyphs; a marked byte is its
    // name in a small box of its own.
    ensureGlyphs();
    std::size_t runStart = from;
    qreal runX = x;
    auto flush = [&](std::size_t end) {
        if (end <= runStart)
            return;
        painter.setPen(ink);
        QVarLengthArray<quint32, 256> glyphs;
        QVarLengthArray<QPointF, 256> positions;
        qreal at = runX;
        for (std::size_t i = runStart; i < end; ++i) {
            const unsigned char b = store_[i];
            if (const quint32 g = glyph_[b]; g != 0 && g != kNoGlyph) {
                glyphs.append(g);
                positions.append(QPointF(at, 0));
            } else if (g == 0) { // not in the text font: a fallback font draws it
                painter.setFont(textFont_);
                painter.drawText(QPointF(at, top + ascent_), QString(shownAs(b)));
            }
            at += advance_[b];
        }
        if (!glyphs.isEmpty()) {
            QGlyphRun run;
            run.setRawFont(rawFont_);
            run.setRawData(glyphs.constData(), positions.constData(), int(glyphs.size()));
            painter.drawGlyphRun(QPointF(0, top + ascent_), run);
        }
    };
    for (std::size_t i = from; i < to; ++i) {
        const unsigned char b = store_[i];
        if (!isMarked(b)) {
            x += advance_[b];
            continue;
        }
        flush(i);
        const QRectF box(x + 1, top + 2, advance_[b] - 2, lineHeight_ - 4);
        painter.fillRect(box, ink);
        painter.setFont(markFont_);
        painter.setPen(paper);
        painter.drawText(box, Qt::AlignCenter, markName(b));
        x += advance_[b];
        runStart = i + 1;
        runX = x;
    }
    flush(to);
}

void ReceiveView::paintEvent(QPaintEvent *event) {
    sincePaint_.start();
    ensureMetrics();
    QPainter painter(viewport());
    const QPalette &pal = palette();
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    const int width = viewport()->width();
    const qreal left = kMargin - horizontalScrollBar()->value();
    const std::size_t first = std::size_t(verticalScrollBar()->value());
    shownFirst_ = first;
    const std::size_t selFrom = std::min(anchor_, cursor_), selTo = std::max(anchor_, cursor_);
    // Only the rows the event asks for are drawn.
    const std::size_t fromRow = std::size_t(std::max(0, event->rect().top()) / lineHeight_);
    const int bottom = std::min(viewport()->height(), event->rect().bottom() + 1);

    for (std::size_t row = fromRow; first + row < lineStarts_.size() && int(row) * lineHeight_ < bottom; ++row) {
        const Line l = line(first + row);
        const int top = int(row) * lineHeight_;
        // Only the characters that are on screen are decoded and drawn.
        std::size_t from = l.begin;
        qreal x = 0;
        while (from < l.end && left + x + advance_[store_[from]] < 0)
            x += advance_[store_[from++]];
        std::size_t to = from;
        qreal xEnd = x;
        while (to < l.end && left + xEnd < width)
            xEnd += advance_[store_[to++]];
        drawRun(painter, from, to, left + x, top, pal.color(QPalette::Text), pal.color(QPalette::Base));

        // The selected part of the line, its line break shown as a little room.
        const std::size_t next = first + row + 1 < lineStarts_.size() ? lineStarts_[first + row + 1] : l.end;
        if (selFrom < selTo && selFrom < next && selTo > l.begin) {
            const std::size_t a = std::max(selFrom, l.begin), b = std::min(selTo, l.end);
            const qreal xa = left + widthOf(l.begin, a);
            qreal xb = left + widthOf(l.begin, std::max(a, b));
            if (selTo > l.end && next > l.end)
                xb += advance_[' '];
            const QRectF band(xa, top, xb - xa, lineHeight_);
            painter.fillRect(band, pal.brush(group, QPalette::Highlight));
            painter.save();
            painter.setClipRect(band);
            drawRun(painter, from, to, left + x, top, pal.color(group, QPalette::HighlightedText),
                    pal.color(group, QPalette::Highlight));
            painter.restore();
        }
    }
}

bool ReceiveView::event(QEvent *event) {
    const bool handled = QAbstractScrollArea::event(event);
    // With the focus, the frame's outer line takes the highlight colour, as a
    // focused text field's does; there is no caret to show it otherwise.
    if (event->type() == QEvent::Paint && hasFocus()) {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Active, QPalette::Highlight));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    return handled;
}

void ReceiveView::focusInEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusInEvent(event);
    update();
}

void ReceiveView::focusOutEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusOutEvent(event);
    update();
}

void ReceiveView::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

void ReceiveView::changeEvent(QEvent *event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        metricsStale_ = true;
        viewport()->update();
    }
}

std::size_t ReceiveView::offsetAt(QPoint pos) {
    ensureMetrics();
    const long long row = pos.y() < 0 ? -1 : pos.y() / lineHeight_;
    const long long index = std::clamp<long long>(verticalScrollBar()->value() + row, 0,
                                                  static_cast<long long>(lineStarts_.size()) - 1);
    const Line l = line(std::size_t(index));
    const qreal x = pos.x() - (kMargin - horizontalScrollBar()->value());
    qreal acc = 0;
    for (std::size_t i = l.begin; i < l.end; ++i) {
        const qreal a = advance_[store_[i]];
        if (x < acc + a / 2)
            return i;
        acc += a;
    }
    return l.end;
}

void ReceiveView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(event);
    const std::size_t at = offsetAt(event->position().toPoint());
    if (!(event->modifiers() & Qt::ShiftModifier))
        anchor_ = at;
    cursor_ = at;
    selecting_ = true;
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
    cursor_ = offsetAt(pos);
    viewport()->update();
}

void ReceiveView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton)
        selecting_ = false;
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void ReceiveView::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return;
    // A word: the run of non-blank characters under the pointer.
    const std::size_t at = offsetAt(event->position().toPoint());
    const Line l = line(lineStarts_.lastAtOrBefore(at));
    auto blank = [this](std::size_t i) { return store_[i] == ' '; };
    std::size_t from = at, to = at;
    while (from > l.begin && !blank(from - 1))
        --from;
    while (to < l.end && !blank(to))
        ++to;
    anchor_ = from;
    cursor_ = to;
    viewport()->update();
}

void ReceiveView::keyPressEvent(QKeyEvent *event) {
    if (event->matches(QKeySequence::Copy))
        return copy();
    if (event->matches(QKeySequence::SelectAll))
        return selectAll();
    QScrollBar *v = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Home:
        v->setValue(v->minimum());
        return;
    case Qt::Key_End:
        v->setValue(v->maximum());
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void ReceiveView::contextMenuEvent(QContextMenuEvent *event) {
    QMenu menu(this);
    QAction *copyAction = menu.addAction(QStringLiteral("Kopírovat"), this, &ReceiveView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    QAction *allAction = menu.addAction(QStringLiteral("Vybrat vše"), this, &ReceiveView::selectAll);
    allAction->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}

} // namespace terminal
