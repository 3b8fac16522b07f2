// The plot's library, chosen by measurement: QCustomPlot against Qt Charts
// on the plot's figures. 8 series at 1,000 lines a second, followed at a 10 s
// span for 20 s (frames and the window thread's CPU), and an hour of them
// (28.8 million values): memory per value and the first picture. Each library
// is measured keeping every value itself, and drawing what the plot's own
// store (plotdata) gives it per pixel column.
//   rsterm_plotlib_bench [--quick]
#include "series_store.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSeries = 8;
constexpr int kRate = 1000;      // lines a second
constexpr double kSpan = 10;     // seconds shown while following
constexpr int kTickMs = 100;     // the window's tick
constexpr double kHour = 3600;
const double kEpoch = 1.7e9;     // the data's first second

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The heap in use: what malloc has handed out, whether or not it came back
// from freed memory.
double heapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
}

// Series s at row r: a sine of its own period, offset, with a little noise.
double valueAt(int s, std::size_t r) {
    const double period = 700.0 + 450.0 * s;
    const std::uint32_t h = std::uint32_t(r * 2654435761u) ^ std::uint32_t(s * 40503u);
    return 10.0 * s + 4.0 * std::sin(2 * M_PI * double(r) / period) + double(h % 1000) / 1000.0;
}
double timeAt(std::size_t r) { return kEpoch + double(r) / kRate; }

// What the comparison asks of a library.
class Library {
public:
    virtual ~Library() = default;
    virtual const char *name() const = 0;
    virtual QWidget *widget() = 0;
    // The library keeps every value: rows [from, to) of all series.
    virtual void append(std::size_t from, std::size_t to) = 0;
    // The library draws only these points of series s, in place of what it had.
    virtual void setPoints(int s, const std::vector<plotdata::SeriesStore::Point> &points) = 0;
    virtual void setRange(double t0, double t1, double v0, double v1) = 0;
    virtual void draw() = 0; // paints now, with what the changes before asked
    virtual void clear() = 0;
};

const QColor kColours[kSeries] = {QColor(31, 119, 180), QColor(255, 127, 14), QColor(44, 160, 44),
                                  QColor(214, 39, 40),  QColor(148, 103, 189), QColor(140, 86, 75),
                                  QColor(227, 119, 194), QColor(127, 127, 127)};

class CustomPlot final : public Library {
public:
    CustomPlot() {
        plot_.setLocale(QLocale(QLocale::Czech, QLocale::CzechRepublic));
        // As the plot sets it: no antialiasing, and polylines drawn whole
        // (QCP::phFastPolylines, a line per segment, took 1.5 to 2 times as
        // long for lines of more points than pixels).
        plot_.setNotAntialiasedElements(QCP::aeAll);
        auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
        ticker->setDateTimeFormat(QStringLiteral("HH:mm:ss"));
        plot_.xAxis->setTicker(ticker);
        plot_.legend->setVisible(true);
        for (int s = 0; s < kSeries; ++s) {
            QCPGraph *g = plot_.addGraph();
            g->setPen(QPen(kColours[s], 1));
            g->setName(QStringLiteral("řada %1").arg(s + 1));
        }
    }
    const char *name() const override { return "QCustomPlot 2.1.0"; }
    QWidget *widget() override { return &plot_; }
    void append(std::size_t from, std::size_t to) override {
        QVector<double> keys(qsizetype(to - from)), values(qsizetype(to - from));
        for (std::size_t r = from; r < to; ++r)
            keys[qsizetype(r - from)] = timeAt(r);
        for (int s = 0; s < kSeries; ++s) {
            for (std::size_t r = from; r < to; ++r)
                values[qsizetype(r - from)] = valueAt(s, r);
            plot_.graph(s)->addData(keys, values, true);
        }
    }
    void setPoints(int s, const std::vector<plotdata::SeriesStore::Point> &points) override {
        QVector<QCPGraphData> data(qsizetype(points.size()));
        for (std::size_t i = 0; i < points.size(); ++i)
            data[qsizetype(i)] = QCPGraphData(double(points[i].time) / 1e6, points[i].value);
        plot_.graph(s)->data()->set(data, true);
    }
    void setRange(double t0, double t1, double v0, double v1) override {
        plot_.xAxis->setRange(t0, t1);
        plot_.yAxis->setRange(v0, v1);
    }
    void draw() override { plot_.replot(QCustomPlot::rpImmediateRefresh); }
    void clear() override {
        for (int s = 0; s < kSeries; ++s)
            plot_.graph(s)->data()->clear();
    }

private:
    QCustomPlot plot_;
};

class Charts final : public Library {
public:
    Charts() {
        chart_ = new QChart;
        view_.setChart(chart_);
        view_.setRenderHint(QPainter::Antialiasing, false);
        x_ = new QDateTimeAxis;
        x_->setFormat(QStringLiteral("HH:mm:ss"));
        y_ = new QValueAxis;
        chart_->addAxis(x_, Qt::AlignBottom);
        chart_->addAxis(y_, Qt::AlignLeft);
        for (int s = 0; s < kSeries; ++s) {
            auto *line = new QLineSeries;
            line->setName(QStringLiteral("řada %1").arg(s + 1));
            line->setPen(QPen(kColours[s], 1));
            chart_->addSeries(line);
            line->attachAxis(x_);
            line->attachAxis(y_);
            series_.push_back(line);
        }
    }
    const char *name() const override { return "Qt Charts 6.4.2"; }
    QWidget *widget() override { return &view_; }
    // A tick's lines go in by append, the library's own way to add points;
    // it redraws the whole series for each point it adds, so larger amounts
    // go in by one replace of the whole list.
    void append(std::size_t from, std::size_t to) override {
        for (int s = 0; s < kSeries; ++s) {
            QLineSeries *line = series_[std::size_t(s)];
            QList<QPointF> points = to - from > 1000 ? line->points() : QList<QPointF>();
            points.reserve(points.size() + qsizetype(to - from));
            for (std::size_t r = from; r < to; ++r)
                points.append(QPointF(timeAt(r) * 1000, valueAt(s, r)));
            if (to - from > 1000)
                line->replace(points);
            else
                line->append(points);
        }
    }
    void setPoints(int s, const std::vector<plotdata::SeriesStore::Point> &points) override {
        QList<QPointF> list(qsizetype(points.size()));
        for (std::size_t i = 0; i < points.size(); ++i)
            list[qsizetype(i)] = QPointF(double(points[i].time) / 1e3, points[i].value);
        series_[std::size_t(s)]->replace(list);
    }
    void setRange(double t0, double t1, double v0, double v1) override {
        x_->setRange(QDateTime::fromMSecsSinceEpoch(qint64(t0 * 1000)), QDateTime::fromMSecsSinceEpoch(qint64(t1 * 1000)));
        y_->setRange(v0, v1);
    }
    void draw() override {
        QApplication::processEvents();
        view_.viewport()->repaint();
        QApplication::processEvents();
    }
    void clear() override {
        for (QLineSeries *s : series_)
            s->clear();
    }

private:
    QChartView view_;
    QChart *chart_;
    QDateTimeAxis *x_;
    QValueAxis *y_;
    std::vector<QLineSeries *> series_;
};

struct Frames {
    std::vector<double> ms;
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double p99() const {
        if (ms.empty())
            return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
};

// The plot's store with rows [0, rows), as the plot's reader would leave it.
void fill(plotdata::SeriesStore &store, std::size_t from, std::size_t to) {
    if (store.seriesCount() == 0)
        for (int s = 0; s < kSeries; ++s)
            store.add({"", s + 1});
    for (std::size_t r = from; r < to; ++r) {
        store.addRow(plotdata::Micros(std::llround(timeAt(r) * 1e6)));
        for (int s = 0; s < kSeries; ++s)
            store.put(s, valueAt(s, r));
    }
}

// Hands the library the store's pixel columns over [t0, t1) and draws.
void feed(Library &lib, const plotdata::SeriesStore &store, double t0, double t1, int width) {
    std::vector<plotdata::SeriesStore::Point> points;
    double lo = INFINITY, hi = -INFINITY;
    const auto from = plotdata::Micros(t0 * 1e6), to = plotdata::Micros(t1 * 1e6);
    for (int s = 0; s < kSeries; ++s) {
        points.clear();
        store.decimate(s, from, to, width, store.valueCount(s), points, false); // as the plot reads it
        for (const auto &p : points)
            if (p.time >= from && p.time < to)
                lo = std::min(lo, p.value), hi = std::max(hi, p.value);
        lib.setPoints(s, points);
    }
    lib.setRange(t0, t1, lo, hi);
    lib.draw();
}

// The value range of rows [from, to), as a plot that scales itself needs it.
std::pair<double, double> valueRange(std::size_t from, std::size_t to) {
    double lo = INFINITY, hi = -INFINITY;
    for (int s = 0; s < kSeries; ++s)
        for (std::size_t r = from; r < to; ++r) {
            const double v = valueAt(s, r);
            lo = std::min(lo, v), hi = std::max(hi, v);
        }
    return {lo, hi};
}

void row(const std::string &what, const std::string &result) {
    std::printf("| %s | %s |\n", what.c_str(), result.c_str());
    std::fflush(stdout);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list a;
    va_start(a, f);
    std::vsnprintf(buf, sizeof buf, f, a);
    va_end(a);
    return buf;
}

// Follows for `seconds` of real time: each tick brings 100 lines, the span
// moves to the newest 10 s, and the picture is drawn. `rows` lines were there
// before. Gives the frames and the window thread's share of a core.
std::pair<Frames, double> follow(Library &lib, plotdata::SeriesStore *store, std::size_t rows, double seconds,
                                 int width) {
    Frames frames;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    const double cpu0 = threadCpu();
    QElapsedTimer wall;
    wall.start();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const std::size_t next = rows + kRate * kTickMs / 1000;
        QElapsedTimer t;
        t.start();
        const double t1 = timeAt(next), t0 = t1 - kSpan;
        if (store) {
            fill(*store, rows, next);
            feed(lib, *store, t0, t1, width);
        } else {
            lib.append(rows, next);
            const auto [lo, hi] = valueRange(next - std::size_t(kSpan * kRate), next);
            lib.setRange(t0, t1, lo, hi);
            lib.draw();
        }
        frames.ms.push_back(double(t.nsecsElapsed()) / 1e6);
        rows = next;
        if (wall.elapsed() >= seconds * 1000 || frames.ms.back() > 1000)
            loop.quit(); // a frame over a second ends the run: the figure is clear
    });
    tick.start(kTickMs);
    loop.exec();
    const double share = (threadCpu() - cpu0) / (double(wall.nsecsElapsed()) / 1e9) * 100;
    return {frames, share};
}

// `ownRows` caps the hour the library keeps itself (Qt Charts takes some
// 200 bytes a value: the whole hour would be 6 GB).
void measure(Library &lib, int width, int height, double followSeconds, std::size_t hourRows, std::size_t ownRows) {
    QWidget *w = lib.widget();
    w->resize(width, height);
    w->show();
    QApplication::processEvents();
    const std::string where = fmt("%s, %d×%d px", lib.name(), width, height);
    const std::size_t values = hourRows * kSeries, ownValues = ownRows * kSeries;

    // The library keeps every value: a minute of history, then following.
    lib.clear();
    lib.append(0, 60 * kRate);
    {
        const auto [frames, share] = follow(lib, nullptr, 60 * kRate, followSeconds, width);
        row(where + ", the library keeps every value: following 10 s after a minute",
            fmt("frames worst %.1f ms, 99th percentile %.1f ms; the window's thread %.1f %% of a core%s",
                frames.worst(), frames.p99(), share,
                frames.worst() > 1000 ? fmt(" (ended after %zu frames)", frames.ms.size()).c_str() : ""));
    }
    // An hour into the library, then its first picture.
    lib.clear();
    QApplication::processEvents();
    const double heap0 = heapBytes();
    QElapsedTimer t;
    t.start();
    lib.append(0, ownRows); // in one go: Qt Charts redraws the whole series at each hand-over
    const double loadMs = double(t.nsecsElapsed()) / 1e6;
    const double heap1 = heapBytes();
    t.restart();
    const double ownEnd = timeAt(ownRows);
    const auto [lo, hi] = valueRange(ownRows - std::size_t(kSpan * kRate), ownRows);
    lib.setRange(ownEnd - kSpan, ownEnd, lo, hi);
    lib.draw();
    const double firstMs = double(t.nsecsElapsed()) / 1e6;
    t.restart();
    lib.setRange(timeAt(0), ownEnd, -1, 80);
    lib.draw();
    const double wholeMs = double(t.nsecsElapsed()) / 1e6;
    row(where + fmt(", the library keeps every value: %.1f million values", double(ownValues) / 1e6),
        fmt("handing them over %.0f ms, %.1f bytes a value; first picture (last 10 s) %.0f ms, all of them %.0f ms",
            loadMs, (heap1 - heap0) / double(ownValues), firstMs, wholeMs));
    lib.clear();
    QApplication::processEvents();

    // The plot's store keeps the values; the library draws its pixel columns.
    plotdata::SeriesStore store;
    const double heap2 = heapBytes();
    fill(store, 0, hourRows);
    const double heap3 = heapBytes();
    const double end = timeAt(hourRows);
    t.restart();
    feed(lib, store, end - kSpan, end, width);
    const double storeFirst = double(t.nsecsElapsed()) / 1e6;
    t.restart();
    feed(lib, store, timeAt(0), end, width);
    const double storeWhole = double(t.nsecsElapsed()) / 1e6;
    row(where + fmt(", the store keeps the values, the library draws pixel columns: %.1f million values",
                    double(values) / 1e6),
        fmt("store %.2f bytes a value (heap %.2f); first picture (last 10 s) %.1f ms, the whole hour %.1f ms",
            double(store.bytes()) / double(values), (heap3 - heap2) / double(values), storeFirst,
            storeWhole));
    {
        const auto [frames, share] = follow(lib, &store, hourRows, followSeconds, width);
        row(where + ", the store keeps the values: following 10 s after the hour",
            fmt("frames worst %.1f ms, 99th percentile %.1f ms; the window's thread %.1f %% of a core",
                frames.worst(), frames.p99(), share));
    }
    w->hide();
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bool quick = false;
    std::string only; // "custom" or "charts"
    int onlyWidth = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a.rfind("--only=", 0) == 0)
            only = a.substr(7);
        else if (a.rfind("--width=", 0) == 0)
            onlyWidth = std::stoi(a.substr(8));
        else {
            std::fprintf(stderr, "usage: rsterm_plotlib_bench [--quick] [--only=custom|charts] [--width=513|1600]\n");
            return 2;
        }
    }
    const double followSeconds = quick ? 5 : 20;
    const std::size_t hourRows = std::size_t((quick ? 600 : kHour) * kRate);
    std::printf("Qt platform %s; %d series at %d lines a second, following at %.0f s for %.0f s\n\n",
                qgetenv("QT_QPA_PLATFORM").constData(), kSeries, kRate, kSpan, followSeconds);
    std::printf("| Case | Result |\n|---|---|\n");
    struct Size {
        int w, h;
    };
    // The receive pane at the window's start size, and a large window's.
    for (const Size size : {Size{513, 153}, Size{1600, 900}}) {
        if (onlyWidth && size.w != onlyWidth)
            continue;
        if (only.empty() || only == "custom") {
            CustomPlot lib;
            measure(lib, size.w, size.h, followSeconds, hourRows, hourRows);
        }
        if (only.empty() || only == "charts") {
            Charts lib;
            measure(lib, size.w, size.h, followSeconds, hourRows, std::min<std::size_t>(hourRows, 600 * kRate));
        }
    }
    return 0;
}
