// The plot as the window loads it: its first showing, reading an hour of
// 8 series at 1,000 lines a second, following them at the default span,
// fed a tick's lines at a time, and such lines through a pseudo-terminal.
#include "harness.h"
#include "history.h"
#include "plot_choice.h"
#include "plot_face.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <malloc.h>
#include <memory>

namespace bench {
namespace {

constexpr int kSeries = 8, kRate = 1000;
constexpr std::int64_t kStart = 1'766'235'807'000'000;

// Line r: eight named values, as a device printing `name:value` pairs sends
// them (about 90 bytes).
std::string plotLine(std::size_t r) {
    std::string line;
    char value[32];
    for (int s = 0; s < kSeries; ++s) {
        const double v = 10.0 * s + 4.0 * std::sin(2 * M_PI * double(r) / (700.0 + 450.0 * s)) +
                         double((r * 2654435761u + std::size_t(s)) % 1000) / 1000.0;
        std::snprintf(value, sizeof value, "%ssensor%d:%.3f", s ? "," : "", s + 1, v);
        line += value;
    }
    return line;
}
std::int64_t plotTime(std::size_t r) { return kStart + std::int64_t(r) * 1000000 / kRate; }

double heapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
}

struct Follow {
    Lateness late;
    double cpuPercent = 0, xPercent = 0; // the window's thread, and the X server under --xcb
};

// `seconds` of real time: every 100 ms a tick's lines go to the plot, as the
// window's tick hands them over, and a 10 ms probe times the window's
// answer.
Follow follow(terminal::PlotFace &plot, std::size_t &rows, double seconds) {
    // The lines made beforehand, so that making them is not counted.
    std::vector<std::string> lines;
    for (std::size_t r = rows; r < rows + std::size_t((seconds + 1) * kRate); ++r)
        lines.push_back(plotLine(r));
    const std::size_t firstRow = rows;
    QEventLoop loop;
    QTimer tick, probe, stop;
    tick.setTimerType(Qt::PreciseTimer);
    probe.setTimerType(Qt::PreciseTimer);
    std::vector<double> late;
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, bench::seconds(now - due) * 1000));
        due = now + std::chrono::milliseconds(10);
    });
    QObject::connect(&tick, &QTimer::timeout, [&] {
        for (std::size_t end = std::min(rows + kRate / 10, firstRow + lines.size()); rows < end; ++rows)
            plot.take(lines[rows - firstRow], plotTime(rows));
        plot.refresh();
    });
    QObject::connect(&stop, &QTimer::timeout, &loop, &QEventLoop::quit);
    const double cpu0 = threadCpuSeconds(), x0 = xServer().cpuSeconds();
    const auto start = Clock::now();
    tick.start(100);
    probe.start(10);
    stop.start(int(seconds * 1000));
    loop.exec();
    Follow f;
    const double took = bench::seconds(Clock::now() - start);
    f.cpuPercent = (threadCpuSeconds() - cpu0) / took * 100;
    f.xPercent = (xServer().cpuSeconds() - x0) / took * 100;
    f.late = lateness(late);
    return f;
}

// Lines in one buffer, as the pane holds them, with their times.
struct Snapshot final : plotdata::LineSource {
    std::string text;
    std::vector<std::size_t> starts{0};
    std::size_t lines() const override { return starts.size() - 1; }
    std::string_view line(std::size_t i, std::string &) const override {
        return std::string_view(text).substr(starts[i], starts[i + 1] - starts[i]);
    }
    plotdata::Micros time(std::size_t i) const override { return plotTime(i); }
};

// The plot first shown over `bytes` of lines that came before: the first
// picture with values in it, the window's lateness meanwhile, and the time
// until everything is read.
void switchOver(std::size_t bytes) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->text.reserve(bytes + 128);
    for (std::size_t r = 0; snapshot->text.size() < bytes; ++r) {
        snapshot->text += plotLine(r);
        snapshot->starts.push_back(snapshot->text.size());
    }
    const std::size_t lines = snapshot->lines();
    QString why;
    std::unique_ptr<terminal::PlotFace> plot(terminal::createPlot(nullptr, why));
    QWidget *w = plot->widget();
    w->resize(513, 153);
    w->show();
    QApplication::processEvents();
    struct FirstPicture : QObject {
        terminal::PlotFace *plot;
        Clock::time_point at{};
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Paint && at == Clock::time_point{} && plot->rows() > 0)
                at = Clock::now();
            return false;
        }
    } first;
    first.plot = plot.get();
    w->installEventFilter(&first);
    std::vector<double> late;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, seconds(now - due) * 1000));
        due = now + std::chrono::milliseconds(10);
    });
    probe.start(10);
    const auto start = Clock::now();
    plot->readHistory(snapshot);
    while ((plot->readingHistory() || first.at == Clock::time_point{}) && seconds(Clock::now() - start) < 300)
        waitEvents(5);
    const double all = seconds(Clock::now() - start);
    w->removeEventFilter(&first);
    const double firstMs = first.at == Clock::time_point{} ? -1 : seconds(first.at - start) * 1000;
    const Lateness l = lateness(late);
    row(format("Plot: first shown over %zu MB of such lines that came before (%.1f million lines, %.0f million values), "
               "read from a snapshot on the plot's thread",
               bytes / kMB, double(lines) / 1e6, double(lines * kSeries) / 1e6),
        format("first picture %.0f ms; all read in %.1f s (%.0f MB/s); the window's lateness meanwhile worst %.1f ms, "
               "99th percentile %.1f ms; %zu rows",
               firstMs, all, double(bytes) / kMB / all, l.worstMs, l.p99Ms, plot->rows()),
        verdict(firstMs >= 0 && firstMs <= 1000 && l.worstMs <= 16, "first picture ≤ 1 s, lateness ≤ 16 ms"));
}

// "Graf" chosen in the window over a pane that holds `bytes` of such lines,
// each line one read of its own (as the library reads 1,000 lines a second
// while the plot is shown): how long the choice holds the window, the first
// picture, the window's lateness until all is read, the memory it took.
void switchInWindow(std::size_t bytes) {
    Window win;
    terminal::ReceiveView *pane = win.w.Text5;
    std::size_t lines = 0;
    {
        std::string chunk;
        std::vector<received::Arrival> arrivals;
        std::size_t filled = 0;
        while (filled < bytes) {
            chunk.clear();
            arrivals.clear();
            while (chunk.size() < 4 * kMB) {
                arrivals.push_back({chunk.size(), plotTime(lines)});
                chunk += plotLine(lines++);
                chunk += "\r\n";
            }
            pane->take(received::Slice{chunk, arrivals});
            filled += chunk.size();
        }
    }
    QApplication::processEvents();
    const double heap0 = heapBytes();
    terminal::PlotChoice *plotting = win.w.plotting();
    struct FirstPicture : QObject {
        terminal::PlotChoice *plotting;
        Clock::time_point at{};
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Paint && at == Clock::time_point{} && plotting->plot() &&
                plotting->plot()->rows() > 0)
                at = Clock::now();
            return false;
        }
    } first;
    first.plotting = plotting;
    std::vector<double> late;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, seconds(now - due) * 1000));
        due = now + std::chrono::milliseconds(10);
    });
    probe.start(10);
    const auto start = Clock::now();
    plotting->show(); // as the menu's "Graf" and Ctrl+Shift+G do
    const double held = seconds(Clock::now() - start) * 1000;
    if (!plotting->plot())
        throw std::runtime_error("the plot did not load");
    plotting->plot()->widget()->installEventFilter(&first);
    while ((plotting->plot()->readingHistory() || first.at == Clock::time_point{}) &&
           seconds(Clock::now() - start) < 300)
        waitEvents(5);
    const double all = seconds(Clock::now() - start);
    plotting->plot()->widget()->removeEventFilter(&first);
    const double firstMs = first.at == Clock::time_point{} ? -1 : seconds(first.at - start) * 1000;
    const double perValue = (heapBytes() - heap0) / double(lines * kSeries);
    const Lateness l = lateness(late);
    row(format("Plot in the window: \"Graf\" chosen over a %zu MB pane of such lines (%.1f million lines, %.0f million "
               "values, one read each)",
               bytes / kMB, double(lines) / 1e6, double(lines * kSeries) / 1e6),
        format("the choice held the window %.1f ms; first picture %.0f ms; all read in %.1f s; the window's lateness "
               "meanwhile worst %.1f ms, 99th percentile %.1f ms; %zu rows; the plot's heap %.2f bytes a value",
               held, firstMs, all, l.worstMs, l.p99Ms, plotting->plot()->rows(), perValue),
        verdict(firstMs >= 0 && firstMs <= 1000 && l.worstMs <= 16, "first picture ≤ 1 s, lateness ≤ 16 ms"));
}

// One run of plotArrivals, on the benchmark's window with `gather` asked of
// the library once the plot is shown.
void arrivalsRun(Window &win, int gather, double duration) {
    PtyPair far;
    if (far.path.empty())
        throw std::runtime_error("openpty failed");
    win.click("Command7");
    win.open(far.path + ":115200,N,8,1");
    terminal::PlotChoice *plotting = win.w.plotting();
    plotting->show();
    if (!plotting->plot())
        throw std::runtime_error("the plot did not load");
    QApplication::processEvents();
    win.serial.GATHER(std::int16_t(gather)); // the window asked for 0; 1 to compare
    const std::size_t count = std::size_t(duration * kRate);
    std::string expected;
    std::vector<std::size_t> starts;
    for (std::size_t r = 0; r < count; ++r) {
        starts.push_back(expected.size());
        expected += plotLine(r) + "\r\n";
    }
    starts.push_back(expected.size());
    std::vector<std::int64_t> written(count);
    std::atomic<std::size_t> linesWritten{0};
    std::atomic<bool> done{false};
    std::atomic<int> failed{0}; // a write's errno, -1 for a write of nothing
    std::atomic<double> writerCpu{0};
    const double cpu0 = processCpuSeconds(getpid());
    std::thread writer([&] {
        auto next = Clock::now();
        for (std::size_t r = 0; r < count; ++r) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1000000 / kRate);
            written[r] = received::now();
            const char *line = expected.data() + starts[r];
            for (std::size_t left = starts[r + 1] - starts[r]; left > 0 && !failed;) {
                const ssize_t n = ::write(far.master, line, left);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    failed = n < 0 ? errno : -1;
                else
                    line += n, left -= std::size_t(n);
            }
            if (failed)
                break;
            ++linesWritten;
        }
        writerCpu = threadCpuSeconds();
        done = true;
    });
    // Until the pane holds every byte written, or nothing more has come for 2 s.
    std::size_t have = 0;
    auto grew = Clock::now();
    while (!done || (have < starts[linesWritten] && seconds(Clock::now() - grew) < 2)) {
        waitEvents(5);
        if (const std::size_t now = win.w.Text5->size(); now != have) {
            have = now;
            grew = Clock::now();
        }
    }
    writer.join();
    const double cpu = processCpuSeconds(getpid()) - cpu0 - writerCpu;
    const std::string_view pane = win.w.Text5->bytes();
    const std::size_t wrote = starts[linesWritten];
    const bool intact = linesWritten == count && pane == std::string_view(expected);
    // Each line's time, from the pane's store: the arrival of its first byte.
    const received::Snapshot snap = win.w.Text5->snapshot();
    std::vector<double> error;
    std::size_t shared = 0;
    std::int64_t previous = 0;
    for (std::size_t r = 0; intact && r < count; ++r) {
        const auto when = snap.arrivalOf(starts[r]).value_or(0);
        error.push_back(double(when - written[r]) / 1000);
        shared += r > 0 && when == previous;
        previous = when;
    }
    std::vector<double> sorted = error;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const Lateness l = lateness(error);
    const std::string whole =
        intact ? format("all %zu lines in the pane", count)
               : format("LINES MISSING: the far end wrote %zu of %zu lines (%zu bytes%s%s), the pane holds %zu bytes",
                        linesWritten.load(), count, wrote, failed ? ", then a write failed: " : "",
                        failed > 0 ? std::strerror(failed) : failed ? "nothing written" : "", pane.size());
    row(format("Plot in the window: 8 series at 1,000 lines a second through a pseudo-terminal, %.0f s, GATHER(%d)%s",
               duration, gather, gather ? ", gathering a trickle" : " (as the window asks while the plot is shown)"),
        intact ? format("a line's time after the far end's write: median %.2f ms, 99th percentile %.2f ms, worst "
                        "%.2f ms; %.1f %% of the lines share the time of the line before; the program's CPU %.1f %% "
                        "of a core (the writer left out); %s",
                        median, l.p99Ms, l.worstMs, 100.0 * double(shared) / double(count), cpu / duration * 100,
                        whole.c_str())
               : whole,
        verdict(intact, "every line arrived"));
    plotting->hide();
    win.click("Command7");
    win.click("Command9"); // before its pseudo-terminal goes, so that the next run starts without a loss
}

} // namespace

void plotArrivals(Window &win, const std::string &settings, bool quick) {
    for (const int gather : {0, 1})
        arrivalsRun(win, gather, quick ? 3 : 10);
    win.open(settings);
}

void plotCases(bool quick) {
    // First shown: the library loaded and the plot made, then its first picture.
    auto t = Clock::now();
    QString why;
    std::unique_ptr<terminal::PlotFace> plot(terminal::createPlot(nullptr, why));
    if (!plot)
        throw std::runtime_error(why.toStdString());
    const double loaded = seconds(Clock::now() - t) * 1000;
    QWidget *w = plot->widget();
    w->resize(513, 153); // the receive pane at the window's start size
    w->show();
    QApplication::processEvents();
    row("Plot: first shown, its library (with QCustomPlot) loaded and the plot made", format("%.1f ms", loaded));

    // An hour of lines read, then the first picture.
    const std::size_t hour = quick ? 600 * kRate : 3600 * kRate;
    // The lines made first, in a buffer of their own, as the pane would hold them.
    std::string text;
    std::vector<std::size_t> starts;
    for (std::size_t r = 0; r < hour; ++r) {
        starts.push_back(text.size());
        text += plotLine(r);
    }
    starts.push_back(text.size());
    const std::size_t bytes = text.size() + 2 * hour; // with their line ends
    const double heap0 = heapBytes();
    t = Clock::now();
    for (std::size_t r = 0; r < hour; ++r)
        plot->take(std::string_view(text).substr(starts[r], starts[r + 1] - starts[r]), plotTime(r));
    const double took = seconds(Clock::now() - t);
    const double perValue = (heapBytes() - heap0) / double(hour * kSeries);
    std::string().swap(text);
    std::vector<std::size_t>().swap(starts);
    struct Painted : QObject {
        bool done = false;
        bool eventFilter(QObject *, QEvent *e) override {
            done = done || e->type() == QEvent::Paint;
            return false;
        }
    } painted;
    w->installEventFilter(&painted);
    t = Clock::now();
    plot->refresh();
    while (!painted.done && seconds(Clock::now() - t) < 10)
        waitEvents(5);
    const double first = seconds(Clock::now() - t) * 1000;
    w->removeEventFilter(&painted);
    row(format("Plot: reading %s of 8 series at 1,000 lines a second (%.1f million values, %.0f MB of lines)",
               quick ? "10 minutes" : "an hour", double(hour * kSeries) / 1e6, double(bytes) / kMB),
        format("%.2f s, %.0f MB/s, %.2f million lines a second; memory %.2f bytes a value; then the first picture "
               "%.1f ms (a frame's wait included)",
               took, double(bytes) / kMB / took, double(hour) / took / 1e6, perValue, first),
        verdict(perValue <= 16, "≤ 16 bytes a value"));

    switchOver(quick ? 100 * kMB : 1024 * kMB);
    switchInWindow(quick ? 100 * kMB : 1024 * kMB);

    std::size_t rows = hour;
    struct Size {
        int w, h;
        const char *what;
    };
    for (const Size size : {Size{513, 153, "the pane at the window's start size"}, Size{1600, 900, "a large window"}}) {
        w->resize(size.w, size.h);
        QApplication::processEvents();
        const Follow f = follow(*plot, rows, quick ? 5 : 20);
        row(format("Plot: following 8 series at 1,000 lines a second at the default 10 s span, %d×%d px (%s), %s",
                   size.w, size.h, size.what, quick ? "5 s" : "20 s"),
            format("window's thread %.1f %% of a core%s; lateness of a 10 ms probe worst %.1f ms, 99th percentile %.1f ms",
                   f.cpuPercent, xServer().running() ? format(" (X server %.1f %% beside it)", f.xPercent).c_str() : "",
                   f.late.worstMs, f.late.p99Ms),
            verdict(f.cpuPercent <= 5 && f.late.worstMs <= 16, "≤ 5 %, frames ≤ 16 ms"));
    }
}

} // namespace bench
