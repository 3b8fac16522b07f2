// The plot's widget: following, zoom and pan in time, the value axis
// scaled to what is shown unless fixed, the pause, the legend with the latest
// values, and the saves to CSV and PNG.
#include "plot_view.h"

#include "cp1250.h"
#include "csv.h"
#include "save_file.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace plot {

namespace {

using plotdata::Micros;

// Sixteen colours told apart on white, one a series in the order the series
// came.
constexpr std::array<QRgb, plotdata::SeriesStore::kMaxSeries> kPalette = {
    0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd, 0x8c564b, 0xe377c2, 0x17becf,
    0x7f7f7f, 0xbcbd22, 0x393b79, 0xad494a, 0x637939, 0xe6550d, 0x7b4173, 0x3182bd};

// Both ends of the clamp in zoomTime, in microseconds. Micros(31) comes first so that the whole
// product is worked out in Micros: 31 days are 2 678 400 000 000 µs, more than an int holds.
constexpr Micros kMinSpan = 1000;                         // 1 ms
constexpr Micros kMaxSpan = Micros(31) * 24 * 3600 * 1000000; // a month
constexpr double kWheelStep = 0.8; // the span a wheel notch forward leaves

Micros nowMicros() { return QDateTime::currentMSecsSinceEpoch() * 1000; }
// QCustomPlot's time axis counts in seconds since the epoch as a double, the store in whole
// microseconds; zoomTime goes the other way with * 1e6.
double seconds(Micros t) { return double(t) / 1e6; }

QLocale czech() { return QLocale(QLocale::Czech, QLocale::CzechRepublic); }

} // namespace

// A CSV being written a piece at a time.
struct PlotView::CsvSave {
    // The row count is settled when the save starts, so it is the end of the file and the base of
    // the percentage in updateNote, even while new lines go on coming into the store.
    CsvSave(const plotdata::SeriesStore &store, std::vector<std::string> names, std::size_t rows)
        : writer(store, std::move(names), rows) {}
    plotdata::CsvWriter writer;
    AtomicFile file;
    std::string buffer;
    // Called with an empty text when the file is in place, else with the reason. Both clear() and
    // csvStep() move it out before the save is destroyed, since it lives in here.
    std::function<void(const QString &)> done;
    QTimer step;
};

PlotView::PlotView(QWidget *parent) : QCustomPlot(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setLocale(czech());
    // 1-pixel lines without antialiasing, each drawn as one polyline: a line
    // per segment (QCP::phFastPolylines) took 1.5 to 2 times as long for a
    // line of more points than pixels.
    setNotAntialiasedElements(QCP::aeAll);
    setInteractions({}); // zoom and pan are this view's own: in time, and following
    QFont small = font();
    small.setPointSizeF(8);
    xAxis->setTickLabelFont(small);
    yAxis->setTickLabelFont(small);
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setDateTimeFormat(QStringLiteral("HH:mm:ss"));
    xAxis->setTicker(ticker);
    yAxis->setNumberFormat(QStringLiteral("gb"));

    // The legend in a row of its own above the plot, filling across.
    axisRect()->insetLayout()->take(legend);
    // Inserting row 0 pushes the axis rect down to row 1. The tiny stretch factor leaves the
    // legend only the height it needs, and the plot gets the rest.
    plotLayout()->insertRow(0);
    plotLayout()->addElement(0, 0, legend);
    plotLayout()->setRowStretchFactor(0, 0.001);
    plotLayout()->setRowSpacing(0);
    legend->setFillOrder(QCPLayoutGrid::foColumnsFirst);
    legend->setFont(small);
    legend->setBorderPen(Qt::NoPen);
    legend->setIconSize(14, 8);
    legend->setMargins(QMargins(4, 2, 4, 0));
    legend->setRowSpacing(0);
    legend->setVisible(false);

    empty_ = new QCPItemText(this);
    empty_->setPositionAlignment(Qt::AlignCenter);
    // Placed by a ratio of the axis rect, (0.5, 0.5) being its middle, so the text stays centred
    // whatever the ranges and the window's size.
    empty_->position->setType(QCPItemPosition::ptAxisRectRatio);
    empty_->position->setCoords(0.5, 0.5);
    empty_->setText(QStringLiteral("Zatím žádná čísla k zobrazení"));
    empty_->setColor(palette().color(QPalette::PlaceholderText));
    empty_->setClipToAxisRect(false);

    followButton_ = new QToolButton(this);
    followButton_->setText(QStringLiteral("Sledovat"));
    followButton_->setToolTip(QStringLiteral("Ukazovat nejnovější data (End)"));
    // A click on the button must not take the keyboard from the plot, whose keys (End, Space,
    // arrows) are read in keyPressEvent.
    followButton_->setFocusPolicy(Qt::NoFocus);
    followButton_->hide();
    connect(followButton_, &QToolButton::clicked, this, &PlotView::follow);
    pausedLabel_ = new QLabel(QStringLiteral("POZASTAVENO"), this);
    pausedLabel_->setStyleSheet(QStringLiteral("QLabel { color: white; background: #a33; padding: 1px 4px; }"));
    pausedLabel_->hide();
    note_ = new QLabel(this);
    note_->setFont(small);
    // Lets the wheel and drags that start over the note through to the plot beneath it.
    note_->setAttribute(Qt::WA_TransparentForMouseEvents);
    note_->setStyleSheet(QStringLiteral("QLabel { background: rgba(255, 255, 255, 210); padding: 0 2px; }"));
    note_->hide();

    // Keeps the percentage moving while the history is read, when there may be no new frame to
    // call updateNote. It runs from readHistory until the head is joined or the data cleared.
    historyNote_ = new QTimer(this);
    historyNote_->setInterval(250);
    connect(historyNote_, &QTimer::timeout, this, &PlotView::updateNote);
    // The one timer that paints: replotWithinFrame sets it, so many changes before it fires make a
    // single frame. The time measured covers the rebuild, the drawing and the overlay, and spaces
    // out the next frames for new data.
    framePaint_ = new QTimer(this);
    framePaint_->setSingleShot(true);
    framePaint_->setTimerType(Qt::PreciseTimer);
    connect(framePaint_, &QTimer::timeout, this, [this] {
        QElapsedTimer took;
        took.start();
        rebuild();
        replot(rpImmediateRefresh);
        placeOverlay(); // after the replot, which lays the plot out
        frameMs_ = double(took.nsecsElapsed()) / 1e6;
        sincePaint_.start();
    });
    // Sets the ranges, the legend and the text for an empty plot before anything is painted.
    rebuild();
}

PlotView::~PlotView() = default;

QColor PlotView::seriesColour(int series) const { return QColor(kPalette[std::size_t(series) % kPalette.size()]); }

// While the tail of the history is still being read, live lines are copied aside, as they must
// come after it. Once the tail is in, they go straight to the data, even if the head is still to
// come: the head is put in front and does not disturb their order.
void PlotView::take(std::string_view line, std::int64_t micros) {
    if (history_ && !tailTaken_)
        waiting_.emplace_back(std::string(line), micros);
    else
        data_->reader.take(line, micros);
}

// Starts from an empty plot: clear() also drops an earlier read and breaks off a CSV save. The
// callback only queues historyReady, which so runs in the event loop of the view's thread,
// whichever thread the callback is called from.
void PlotView::readHistory(std::shared_ptr<const plotdata::LineSource> lines) {
    clear();
    tailTaken_ = false;
    history_ = std::make_unique<plotdata::HistoryRead>(std::move(lines), kDefaultSpan, kTailLines, [this] {
        QMetaObject::invokeMethod(this, &PlotView::historyReady, Qt::QueuedConnection);
    });
    historyNote_->start();
    updateNote();
}

// A part of the history is there: the tail becomes the plot's data (with
// the lines that waited for it), the head goes before it.
void PlotView::historyReady() {
    // A queued call can still arrive after clear() has dropped the read.
    if (!history_)
        return;
    if (auto tail = history_->takeTail()) {
        for (const auto &[line, micros] : waiting_)
            tail->reader.take(line, micros);
        waiting_.clear();
        data_ = std::move(tail);
        tailTaken_ = true;
    }
    // The head is taken only once the tail is the plot's data, for join needs both. One call may
    // do both steps, or the head may wait for a later call.
    if (tailTaken_) {
        if (auto head = history_->takeHead()) {
            data_ = plotdata::join(std::move(head), std::move(data_), history_->preludeTookHead());
            history_.reset();
            historyNote_->stop();
        }
    }
    // The store has been replaced or grown at the front, so counts noted at the pause no longer
    // fit it. A paused view is frozen anew at what the store holds now, and the graphs are made
    // again by the next rebuild.
    pausedCounts_.clear();
    if (paused_)
        for (int s = 0; s < data_->store.seriesCount(); ++s)
            pausedCounts_.push_back(data_->store.valueCount(s));
    pausedRows_ = data_->store.rows();
    clearGraphs();
    replotWithinFrame();
}

// Lines that come during a pause are still stored; only the picture stands still.
void PlotView::refresh() {
    if (!paused_)
        replotWithinFrame(kNewData);
}

// The CSV save goes first, since its writer was made over the store that is replaced below. Its
// owner is told, so that an unfinished save does not end in silence.
void PlotView::clear() {
    if (csv_) {
        auto done = std::move(csv_->done);
        csv_.reset(); // the temporary file goes with it
        if (done)
            done(QStringLiteral("ukládání CSV přerušeno: data grafu byla smazána"));
    }
    history_.reset();
    historyNote_->stop();
    waiting_.clear();
    data_ = std::make_unique<plotdata::PlotData>();
    clearGraphs();
    pausedCounts_.clear();
    pausedRows_ = 0;
    replotWithinFrame();
}

// A frame at most every kFrameMs; for new data also no sooner than
// kDataShare times the last frame's cost after it, so that following takes
// at most 1/kDataShare of the window's thread however large the picture.
void PlotView::replotWithinFrame(Cause cause) {
    // The cause decides the spacing: a user's change waits kFrameMs at most, however dear the last
    // frame was. Before the first frame the full gap counts as gone by, so the wait is 0.
    const double gap = cause == kNewData ? std::max<double>(kFrameMs, frameMs_ * kDataShare) : kFrameMs;
    const qint64 since = sincePaint_.isValid() ? sincePaint_.elapsed() : qint64(gap);
    const int wait = int(std::max<double>(0, gap - double(since)));
    // A frame already set serves new data as it is. A user's change only ever brings it forward:
    // with 80 ms left and a wait of 10 ms the timer starts again at 10; with 5 ms left it is kept.
    if (framePaint_->isActive()) {
        if (cause == kNewData || framePaint_->remainingTime() <= wait)
            return;
        framePaint_->stop(); // the user's change comes sooner than the data's frame
    }
    framePaint_->start(wait);
}

// How many values of a series may be drawn. A series that first appeared after the pause has no
// count noted and gives 0.
std::size_t PlotView::shownCount(int s) const {
    if (!paused_)
        return data_->store.valueCount(s);
    return std::size_t(s) < pausedCounts_.size() ? pausedCounts_[std::size_t(s)] : 0;
}

// The time of the newest row shown, at a pause the newest one then. An empty store gives the
// present, so the time axis still has a sensible range.
Micros PlotView::shownEnd() const {
    const std::size_t rows = paused_ ? pausedRows_ : data_->store.rows();
    return rows > 0 ? data_->store.rowTime(rows - 1) : nowMicros();
}

// Names are turned from CP1250 into Unicode here, for the legend and the CSV header alike; a
// series without a name goes by its column number.
QString PlotView::seriesName(int s) const {
    const plotdata::SeriesKey &key = data_->store.key(s);
    if (!key.name.empty())
        return QString::fromStdString(cp1250::toUtf8(key.name));
    return QStringLiteral("řada %1").arg(key.column);
}

// Graph number s is series s, which rebuild relies on. Graphs are only added here; when the data
// is replaced, clearGraphs must come first.
void PlotView::addGraphs() {
    const int shown = paused_ ? int(pausedCounts_.size()) : data_->store.seriesCount();
    while (graphCount() < shown) {
        const int s = graphCount();
        QCPGraph *g = addGraph();
        g->setPen(QPen(seriesColour(s), 1));
        g->setAdaptiveSampling(false); // the store already gives a pixel column's extremes
    }
}

void PlotView::rebuild() {
    addGraphs();
    const int columns = std::max(1, axisRect()->width());
    Micros t0, t1;
    // The window is half open, t0 <= time < t1, so 1 µs is added to let the newest row in. With
    // that row at 10 000 000 and a span of 5 000 000, it runs from 5 000 001 to 10 000 001.
    if (following_) {
        t1 = shownEnd() + 1;
        t0 = t1 - span_;
    } else {
        t1 = end_;
        t0 = end_ - span_;
    }
    // Infinities the wrong way round: if no value falls in the window, lo <= hi stays false below
    // and the value axis keeps its range.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    const QLocale locale = czech();
    for (int s = 0; s < graphCount(); ++s) {
        columns_.clear();
        const std::size_t count = shownCount(s);
        data_->store.decimate(s, t0, t1, columns, count, columns_, false);
        QVector<QCPGraphData> data(qsizetype(columns_.size()));
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const auto &p = columns_[i];
            data[qsizetype(i)] = QCPGraphData(seconds(p.time), p.value);
            // Points outside the window may be handed to the graph, but must not stretch the value
            // axis.
            if (p.time >= t0 && p.time < t1) {
                lo = std::min(lo, p.value);
                hi = std::max(hi, p.value);
            }
        }
        // The true tells QCustomPlot that the points are already sorted by time, so it does not
        // sort them; decimate must give them in that order.
        graph(s)->data()->set(data, true);
        QString name = seriesName(s);
        // The last value of the series as shown, not the last one in the window: scrolling back
        // leaves the legend at the latest values, a pause holds them.
        if (count > 0)
            name += QStringLiteral(": ") + locale.toString(data_->store.value(s, count - 1), 'g', QLocale::FloatingPointShortest);
        graph(s)->setName(name);
    }
    xAxis->setRange(seconds(t0), seconds(t1));
    auto ticker = xAxis->ticker().staticCast<QCPAxisTickerDateTime>();
    ticker->setDateTimeFormat(span_ <= 5'000'000 ? QStringLiteral("HH:mm:ss.zzz")
                              : span_ <= Micros(2) * 24 * 3600 * 1000000 ? QStringLiteral("HH:mm:ss")
                                                                         : QStringLiteral("d. M. HH:mm"));
    if (autoValues_ && lo <= hi) {
        // A twentieth of the range on each side: values from 10 to 30 give 9 to 31. A flat line
        // has no range, so its own size serves, with at least 1: a steady 40 gives 38 to 42, a
        // steady 0 gives -1 to 1.
        const double margin = hi > lo ? (hi - lo) * 0.05 : std::max(std::abs(hi) * 0.05, 1.0);
        yAxis->setRange(lo - margin, hi + margin);
    }
    empty_->setVisible(data_->store.rows() == 0);
    layOutLegend();
    updateNote();
}

void PlotView::layOutLegend() {
    legend->setVisible(graphCount() > 0);
    if (graphCount() == 0)
        return;
    const QFontMetrics metrics(legend->font());
    int widest = 0;
    for (int s = 0; s < graphCount(); ++s)
        widest = std::max(widest, metrics.horizontalAdvance(graph(s)->name()));
    // Columns are counted by the widest name, so that no item is cut: in a view 808 pixels wide,
    // items of 200 make 800 / 200 = 4 across. The early return above keeps the clamp's upper end
    // at 1 or more.
    const int item = widest + legend->iconSize().width() + legend->iconTextPadding() + 12;
    const int across = std::clamp((width() - 8) / std::max(1, item), 1, graphCount());
    if (legend->wrap() != across)
        legend->setWrap(across);
}

void PlotView::updateNote() {
    QStringList parts;
    if (history_)
        parts << QStringLiteral("načítám starší data… %1 %").arg(int(history_->progress() * 100));
    if (csv_)
        parts << QStringLiteral("ukládám CSV… %1 %").arg(csv_->writer.rowsWritten() * 100 / std::max<std::size_t>(1, csv_->writer.rows()));
    if (data_->reader.skippedLines() > 0)
        parts << QStringLiteral("řádků bez čísel: %1").arg(data_->reader.skippedLines());
    if (data_->reader.droppedValues() > 0)
        parts << QStringLiteral("hodnot nad 16 řad: %1").arg(data_->reader.droppedValues());
    const QString text = parts.join(QStringLiteral(" · "));
    // Called several times a second, so the label is touched only when its text differs. Its place
    // is set by placeOverlay after a frame.
    if (text != note_->text()) {
        note_->setText(text);
        note_->adjustSize();
    }
    note_->setVisible(!text.isEmpty());
}

void PlotView::placeOverlay() {
    const QRect plotArea = axisRect()->rect();
    // Laid out from the right edge leftwards: each widget shown moves the edge for the next, so
    // the pause label takes the corner when the button is hidden.
    int right = plotArea.right() - 2;
    for (QWidget *w : {static_cast<QWidget *>(followButton_), static_cast<QWidget *>(pausedLabel_)}) {
        const bool shown = w == followButton_ ? !following_ : paused_;
        w->setVisible(shown);
        if (!shown)
            continue;
        w->adjustSize();
        w->move(right - w->width(), plotArea.top() + 2);
        right -= w->width() + 4;
    }
    note_->move(plotArea.right() - note_->width() - 2, plotArea.bottom() - note_->height() - 2);
}

// The number of pixel columns and the legend's wrap depend on the width, so a new size needs a
// rebuild, not just a repaint.
void PlotView::resizeEvent(QResizeEvent *event) {
    QCustomPlot::resizeEvent(event);
    replotWithinFrame();
}

void PlotView::follow() {
    following_ = true;
    replotWithinFrame();
}

// Only the counts are noted, not the data, which goes on growing underneath. The check above them
// matters: pausing a paused view would otherwise move the picture on to the newest rows.
void PlotView::setPaused(bool on) {
    if (on == paused_)
        return;
    paused_ = on;
    pausedCounts_.clear();
    if (on) {
        for (int s = 0; s < data_->store.seriesCount(); ++s)
            pausedCounts_.push_back(data_->store.valueCount(s));
        pausedRows_ = data_->store.rows();
    }
    replotWithinFrame();
}

void PlotView::setAutoValues(bool on) {
    autoValues_ = on;
    replotWithinFrame();
}

void PlotView::zoomTime(double factor, std::optional<double> anchorPixel) {
    const Micros span = std::clamp(Micros(std::llround(double(span_) * factor)), kMinSpan, kMaxSpan);
    // When following, the newest row stays at the right edge and only the span changes. Otherwise
    // the anchor keeps its share of the width: for a window of 0 to 10 s, anchor 4 s and factor
    // 0.8, the span is 8 s and from = 4 - 4 * 8 / 10 = 0.8 s, so the anchor is still at 40 %.
    if (!following_) {
        const Micros t0 = end_ - span_;
        const Micros anchor = anchorPixel ? Micros(std::llround(xAxis->pixelToCoord(*anchorPixel) * 1e6)) : t0 + span_ / 2;
        const Micros from = anchor - Micros(std::llround(double(anchor - t0) * double(span) / double(span_)));
        end_ = from + span;
    }
    span_ = span;
    replotWithinFrame();
}

void PlotView::panTime(Micros by) {
    if (following_) {
        if (by >= 0)
            return; // nothing newer to see
        // end_ is not kept up while following, so it has to be taken from the newest row before
        // the shift.
        end_ = shownEnd() + 1;
        following_ = false;
    }
    end_ += by;
    replotWithinFrame();
}

void PlotView::wheelEvent(QWheelEvent *event) {
    const double notches = event->angleDelta().y() / 120.0;
    if (notches == 0)
        return;
    // One notch forward leaves 0.8 of the span, two leave 0.64, one back gives 1.25; fractions of
    // a notch from fine wheels and touchpads work too.
    const double factor = std::pow(kWheelStep, notches);
    const QPointF at = event->position();
    if (event->modifiers() & Qt::ControlModifier || at.x() < axisRect()->left()) {
        // The value axis, about the value under the pointer: fixed from now on.
        autoValues_ = false;
        yAxis->scaleRange(factor, yAxis->pixelToCoord(at.y()));
        replotWithinFrame();
    } else {
        zoomTime(factor, at.x());
    }
    event->accept();
}

void PlotView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QCustomPlot::mousePressEvent(event);
        return;
    }
    // The drag is measured from the state at the press, not from the last move, so rounding does
    // not add up and new rows coming in meanwhile do not shift the picture under the pointer.
    dragging_ = true;
    dragFrom_ = event->pos();
    dragEnd_ = following_ ? shownEnd() + 1 : end_;
    dragValues_ = yAxis->range();
    setCursor(Qt::ClosedHandCursor);
}

void PlotView::mouseMoveEvent(QMouseEvent *event) {
    if (!dragging_) {
        QCustomPlot::mouseMoveEvent(event);
        return;
    }
    const QPoint moved = event->pos() - dragFrom_;
    // Where the drag began decides what it moves, even if the pointer has since left the value
    // axis.
    const bool onValueAxis = dragFrom_.x() < axisRect()->left();
    if (!onValueAxis && moved.x() != 0) {
        // Dragging right shows older data, hence the minus: 100 pixels right in a plot 1000 wide
        // with a 10 s span moves the end back by 1 s.
        const Micros by = -Micros(std::llround(double(moved.x()) * double(span_) / std::max(1, axisRect()->width())));
        if (following_ && by >= 0) {
            // Forward from the newest: nothing to show.
        } else {
            following_ = false;
            end_ = dragEnd_ + by;
        }
    }
    // With automatic scaling on, an up or down movement in the plot itself is ignored, so a
    // slightly slanted drag in time does not fix the value axis.
    if ((onValueAxis || !autoValues_) && moved.y() != 0) {
        autoValues_ = false;
        const double perPixel = dragValues_.size() / std::max(1, axisRect()->height());
        // Pixels grow downwards, so dragging down raises the range and the curve goes with the
        // pointer: 20 pixels down in a plot 200 high turns 0 to 100 into 10 to 110.
        yAxis->setRange(dragValues_ + moved.y() * perPixel);
    }
    replotWithinFrame();
}

void PlotView::mouseReleaseEvent(QMouseEvent *event) {
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        unsetCursor();
        return;
    }
    QCustomPlot::mouseReleaseEvent(event);
}

// Keeps the event from QCustomPlot; the second press of a double click comes here instead of
// mousePressEvent, so it starts no drag.
void PlotView::mouseDoubleClickEvent(QMouseEvent *event) { event->accept(); }

void PlotView::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_End:
        follow();
        break;
    case Qt::Key_Home:
        if (data_->store.rows() > 0) {
            following_ = false;
            // Puts the first row exactly at the left edge, which belongs to the window.
            end_ = data_->store.rowTime(0) + span_;
            replotWithinFrame();
        }
        break;
    case Qt::Key_Space:
    case Qt::Key_Pause:
        setPaused(!paused_);
        break;
    case Qt::Key_Left:
        panTime(-span_ / 10);
        break;
    case Qt::Key_Right:
        panTime(span_ / 10);
        break;
    case Qt::Key_Plus:
        zoomTime(kWheelStep, std::nullopt);
        break;
    case Qt::Key_Minus:
        zoomTime(1 / kWheelStep, std::nullopt);
        break;
    default:
        QCustomPlot::keyPressEvent(event);
        return;
    }
    event->accept();
}

void PlotView::contextMenuEvent(QContextMenuEvent *event) {
    QMenu menu(this);
    QAction *followAction = menu.addAction(QStringLiteral("Sledovat"), this, &PlotView::follow);
    followAction->setShortcut(Qt::Key_End);
    followAction->setEnabled(!following_);
    QAction *pause = menu.addAction(QStringLiteral("Pozastavit"));
    pause->setShortcut(Qt::Key_Space);
    pause->setCheckable(true);
    pause->setChecked(paused_);
    // Connected after setChecked, so that setting the initial tick does not itself call the slot;
    // the same goes for the scale action below.
    connect(pause, &QAction::toggled, this, &PlotView::setPaused);
    QAction *autoAction = menu.addAction(QStringLiteral("Automatické měřítko hodnot"));
    autoAction->setCheckable(true);
    autoAction->setChecked(autoValues_);
    connect(autoAction, &QAction::toggled, this, &PlotView::setAutoValues);
    menu.addSeparator();
    QAction *csvAction = menu.addAction(QStringLiteral("Uložit data jako CSV…"), this, &PlotView::askCsv);
    csvAction->setEnabled(data_->store.rows() > 0 && !csv_ && !history_); // the store is replaced once the history is read
    menu.addAction(QStringLiteral("Uložit obrázek jako PNG…"), this, &PlotView::askPng);
    if (!menuActions_.isEmpty()) {
        menu.addSeparator();
        menu.addActions(menuActions_);
    }
    menu.exec(event->globalPos());
}

namespace {
QString defaultName(const char *suffix) {
    return QStringLiteral("graf-%1.%2")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss")), QLatin1String(suffix));
}
} // namespace

void PlotView::askCsv() {
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Uložit data grafu jako CSV"),
                                                      defaultName("csv"), QStringLiteral("Soubory CSV (*.csv)"));
    if (file.isEmpty())
        return;
    // The file dialog runs its own event loop, so things may have changed since the menu was
    // opened; saveCsv checks for a running save or read again.
    saveCsv(file, [this, file](const QString &reason) {
        if (!reason.isEmpty())
            QMessageBox::warning(this, QStringLiteral("Graf"), reason);
    });
}

void PlotView::askPng() {
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Uložit obrázek grafu jako PNG"),
                                                      defaultName("png"), QStringLiteral("Obrázky PNG (*.png)"));
    if (file.isEmpty())
        return;
    if (const QString reason = savePng(file); !reason.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Graf"), reason);
}

QString PlotView::savePng(const QString &file) {
    // Drawn at once rather than by the frame timer, so the picture holds the present state. The
    // button and the labels are separate widgets and do not get into it.
    rebuild();
    replot(rpImmediateRefresh);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!toPixmap().save(&buffer, "PNG"))
        return QStringLiteral("Obrázek grafu nelze vytvořit");
    // The file is opened only when the whole PNG is in memory, and committed only when every byte
    // was written; the first failure's reason is returned, an empty text means success.
    AtomicFile out;
    QString reason = out.open(file);
    if (reason.isEmpty())
        reason = out.write(png.constData(), std::size_t(png.size()));
    if (reason.isEmpty())
        reason = out.commit();
    return reason;
}

void PlotView::saveCsv(const QString &file, std::function<void(const QString &reason)> done) {
    // One save at a time, and none while the history is read, as historyReady would replace the
    // store under the writer. Refusals call done before this returns; a save that starts reports
    // later, from csvStep or clear().
    if (csv_ || history_) {
        done(csv_ ? QStringLiteral("Data grafu se už ukládají") : QStringLiteral("Starší data grafu se ještě načítají"));
        return;
    }
    std::vector<std::string> names;
    for (int s = 0; s < data_->store.seriesCount(); ++s)
        names.push_back(seriesName(s).toStdString());
    auto save = std::make_unique<CsvSave>(data_->store, std::move(names), data_->store.rows());
    if (const QString reason = save->file.open(file); !reason.isEmpty()) {
        done(reason);
        return;
    }
    // Moved only now, because a failed open above still needs to call it.
    save->done = std::move(done);
    save->step.setSingleShot(true);
    connect(&save->step, &QTimer::timeout, this, &PlotView::csvStep);
    csv_ = std::move(save);
    csv_->step.start(0);
    updateNote();
}

// One piece of the CSV: rows for about 5 ms, then the event loop's turn.
void PlotView::csvStep() {
    QElapsedTimer took;
    took.start();
    bool more = true;
    QString reason;
    // Stops at the first write error, at the last piece or when the time is up; at least one piece
    // is written a turn, so the save always moves on.
    while (more && reason.isEmpty() && took.elapsed() < 5) {
        csv_->buffer.clear();
        more = csv_->writer.next(csv_->buffer, 4096);
        reason = csv_->file.write(csv_->buffer.data(), csv_->buffer.size());
    }
    // Committed only after the last piece was written without an error, so a broken save never
    // takes the place of the file chosen.
    if (reason.isEmpty() && !more)
        reason = csv_->file.commit();
    if (!reason.isEmpty() || !more) {
        // Taken out and the save dropped before the call, since done may show a message box with
        // its own event loop; by then the view no longer counts as saving.
        auto done = std::move(csv_->done);
        csv_.reset();
        updateNote();
        done(reason);
        return;
    }
    updateNote();
    // The timer is single-shot and started again only here, after the piece is done, so pieces
    // never overlap and input and painting get their turn in between.
    csv_->step.start(0);
}

} // namespace plot

// C linkage keeps the name unmangled, so that it can be looked up by that name in the built
// library. The caller gets the view as a terminal::PlotFace; a parent, when given, deletes it as
// Qt does with child widgets.
extern "C" Q_DECL_EXPORT terminal::PlotFace *rsterm_create_plot(QWidget *parent) { return new plot::PlotView(parent); }
