// A day of data: a gigabyte into the pane as fast as it comes, then what a
// user does with a pane that large: look at its end and start, drag the
// scroll bar's handle through it, save it, select all of it and copy; then
// the same day in the hex view and with time stamps, and the line end
// changed on the full pane.
#include "harness.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

double ms(Clock::time_point since) { return seconds(Clock::now() - since) * 1000; }

// Runs a program to its end; gives the seconds it took, or -1.
double run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds(Clock::now() - t) : -1;
}

// The file's bytes from `offset` are `expect`.
bool fileHolds(const fs::path &file, std::size_t offset, std::string_view expect) {
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st {};
    fstat(fd, &st);
    bool same = false;
    if (std::size_t(st.st_size) >= offset + expect.size()) {
        void *map = mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            same = std::memcmp(static_cast<const char *>(map) + offset, expect.data(), expect.size()) == 0;
            munmap(map, std::size_t(st.st_size));
        }
    }
    close(fd);
    return same;
}

void key(QWidget *to, Qt::Key k, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
    QKeyEvent press(QEvent::KeyPress, k, mods);
    QApplication::sendEvent(to, &press);
    QKeyEvent release(QEvent::KeyRelease, k, mods);
    QApplication::sendEvent(to, &release);
}

// The handle dragged from the top to the bottom a pixel at a time: each
// step moves the slider as the drag does and repaints the pane.
void drag(terminal::ReceiveView *view, const std::string &what) {
    key(view, Qt::Key_Home);
    QScrollBar *v = view->verticalScrollBar();
    QStyleOptionSlider opt;
    opt.initFrom(v);
    opt.orientation = Qt::Vertical;
    opt.minimum = v->minimum();
    opt.maximum = v->maximum();
    opt.sliderPosition = opt.sliderValue = v->value();
    opt.singleStep = v->singleStep();
    opt.pageStep = v->pageStep();
    opt.subControls = QStyle::SC_All;
    const QRect groove = v->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarGroove, v);
    const QRect handle = v->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, v);
    const int track = std::max(1, groove.height() - handle.height());
    std::vector<double> frames;
    const auto all = Clock::now();
    for (int px = 1; px <= track; ++px) {
        const auto t = Clock::now();
        v->setSliderPosition(QStyle::sliderValueFromPosition(v->minimum(), v->maximum(), px, track));
        view->repaint();
        frames.push_back(ms(t));
    }
    const double took = ms(all);
    const bool reached = v->value() == v->maximum();
    const Lateness l = lateness(frames);
    row(what,
        format("%d steps of %lld rows in %.0f ms%s; frame worst %.2f ms, 99th percentile %.2f ms", track,
               (long long)(v->maximum() / track), took, reached ? "" : " (END NOT REACHED)", l.worstMs, l.p99Ms),
        verdict(l.worstMs <= 16 && reached, "each frame ≤ 16 ms"));
}

// The lateness of the window's loop (a 10 ms probe) while `busy` holds.
template <class Busy> Lateness lateWhile(Busy busy, double capSeconds) {
    std::vector<double> late;
    QEventLoop loop;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    auto last = Clock::now();
    const auto start = last;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, seconds(now - last) * 1000 - 10));
        last = now;
        if (!busy() || seconds(now - start) > capSeconds)
            loop.quit();
    });
    probe.start();
    loop.exec();
    return lateness(late);
}

} // namespace

void dayOfData(std::size_t bytes) {
    Window win;
    PtyPair pty;
    if (pty.path.empty())
        throw std::runtime_error("openpty failed");
    win.open(pty.path + ":115200,N,8,1");
    terminal::ReceiveView *view = win.w.Text5;

    // Growth is the last 100 MB against the second (the first holds the
    // wait for the first tick); a smaller day takes fifths.
    const std::size_t total = bytes / kLine * kLine;
    const std::size_t step = bytes >= 500 * kMB ? 100 * kMB : bytes / 5;
    const FloodResult f = flood(win, pty, bytes, {step, 2 * step, total - step});
    row(format("Day: receive %.0f MB", double(total) / kMB),
        format("%.1f s, %.1f MB/s; CPU %.2f s, of which the window's thread %.2f s; %s", f.seconds, f.mbps,
               f.programCpu, f.windowCpu, f.intact ? "every line arrived, in order, once" : "BYTES MISSING OR OUT OF ORDER"));
    row(format("Day: window lateness during %.0f MB (10 ms probe)", double(total) / kMB),
        format("worst %.1f ms (with %.0f MB in the pane), 99th percentile %.1f ms", f.late.worstMs,
               double(f.worstAt) / kMB, f.late.p99Ms),
        verdict(f.late.worstMs <= 16 && f.late.p99Ms <= 8, "worst ≤ 16 ms, 99th percentile ≤ 8 ms"));
    if (f.pinged)
        row(format("Day: answer to the window manager's ping during %.0f MB (every 10 ms)", double(total) / kMB),
            format("worst %.1f ms, 99th percentile %.1f ms", f.ping.worstMs, f.ping.p99Ms));
    row(format("Day: peak memory over %.0f MB", double(total) / kMB), format("%.3f bytes per received byte", f.bytesPerByte),
        verdict(f.bytesPerByte <= 1.15, "≤ 1.15"));
    {
        const double second = f.at[1] - f.at[0], last = f.seconds - f.at[2];
        row(format("Day: growth, last %zu MB against the second", step / kMB),
            format("second %.2f s, last %.2f s; ratio %.2f", second, last, last / second),
            verdict(last / second <= 1.2, "≤ 1.2"));
    }

    // A synchronous repaint of the pane and its scroll bars, the worst of
    // five: at the end, after Ctrl+Home, after Ctrl+End.
    {
        double atEnd = 0, home = 0, end = 0;
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            view->repaint();
            atEnd = std::max(atEnd, ms(t));
            t = Clock::now();
            key(view, Qt::Key_Home);
            view->repaint();
            home = std::max(home, ms(t));
            t = Clock::now();
            key(view, Qt::Key_End);
            view->repaint();
            end = std::max(end, ms(t));
        }
        row("Day: repaint of the full pane, worst of 5",
            format("at the end %.2f ms, after Ctrl+Home %.2f ms, after Ctrl+End %.2f ms", atEnd, home, end),
            verdict(std::max({atEnd, home, end}) <= 5, "≤ 5 ms each"));
    }

    drag(view, "Day: dragging the scroll bar's handle top to bottom");

    // Save against cp of the same bytes to the same disk. The save syncs the
    // file, cp does not, so cp followed by sync of its copy is shown too.
    {
        win.w.Text4->clear();
        const fs::path log = win.dir / datalog::kFileName, copy = win.dir / "DATA.copy";
        fs::remove(log);
        const long rss0 = kbFromStatus("VmRSS:");
        resetPeakMemory();
        const SaveResult saved = save(win);
        const double save = saved.seconds;
        const double extra = double(kbFromStatus("VmHWM:") - rss0) * 1024 / double(view->bytes().size());
        const std::string empty = datalog::buildBlock({0, 0, 0}, win.w.sendPaneBytes(), "");
        const std::size_t head = empty.size() - 2; // the block ends in the pane's bytes and CR LF
        std::error_code ec;
        const bool same = fs::file_size(log, ec) == empty.size() + view->bytes().size() &&
                          fileHolds(log, head, view->bytes()) && fileHolds(log, head + view->bytes().size(), "\r\n");
        const double cp = run({"cp", log.string(), copy.string()});
        const double sync = run({"sync", copy.string()});
        fs::remove(copy);
        row(format("Day: save of the %.0f MB pane", double(total) / kMB),
            format("%.2f s, %s; window lateness meanwhile worst %.1f ms, 99th percentile %.1f ms; peak memory +%.2f "
                   "bytes per pane byte; cp %.2f s (ratio %.2f), cp and sync %.2f s (ratio %.2f)",
                   save, same ? "the file's bytes match" : "FILE DIFFERS", saved.late.worstMs, saved.late.p99Ms, extra,
                   cp, save / cp, cp + sync, save / (cp + sync)),
            verdict(save <= 1.2 * (cp + sync) && saved.late.worstMs <= 16, "≤ 1.2 × cp and sync, lateness ≤ 16 ms"));
        fs::remove(log);
    }

    // Ctrl+A, Ctrl+C of everything: how long each key holds the window, and
    // the memory the copy takes.
    {
        const long rss0 = kbFromStatus("VmRSS:");
        resetPeakMemory();
        auto t = Clock::now();
        key(view, Qt::Key_A);
        const double select = ms(t);
        t = Clock::now();
        key(view, Qt::Key_C);
        const double copy = ms(t);
        const long peak = kbFromStatus("VmHWM:") - rss0;
        const long held = kbFromStatus("VmRSS:") - rss0;
        const qsizetype chars = QApplication::clipboard()->text().size();
        // A selection past the copy's bound copies its start, to a line end.
        const std::string_view all = view->bytes();
        const std::size_t copied = all.size() <= terminal::ReceiveView::kCopyLimit
                                       ? all.size()
                                       : all.rfind('\n', terminal::ReceiveView::kCopyLimit - 1) + 1;
        const auto breaks = std::count(all.begin(), all.begin() + std::ptrdiff_t(copied), '\n');
        const auto expected = qsizetype(copied - std::size_t(breaks)); // CR LF copies as LF
        const std::string holds = copied == all.size()
                                      ? "the clipboard holds every character"
                                      : format("the clipboard holds the first %.0f MiB, to a line end",
                                               double(copied) / (1 << 20));
        row(format("Day: Ctrl+A, Ctrl+C of the %.0f MB pane", double(total) / kMB),
            format("Ctrl+A held the window %.1f ms, Ctrl+C %.0f ms; memory peak +%ld MB (%.2f bytes per pane "
                   "byte), +%ld MB held while on the clipboard; %s",
                   select, copy, peak / 1024, double(peak) * 1024 / double(view->bytes().size()), held / 1024,
                   chars == expected ? holds.c_str() : "CLIPBOARD TEXT DIFFERS"),
            "no freeze of seconds, no doubled memory unasked");
        QApplication::clipboard()->clear();
    }

    // The same day in the hex view, and in the text view with time stamps
    // (the library then reads bytes as they come).
    for (const bool hex : {true, false}) {
        const char *name = hex ? "hex view" : "time stamps";
        view->setView(hex ? terminal::ReceiveView::View::Hex : terminal::ReceiveView::View::Text);
        view->setTimeStamps(!hex); // the window asks the library for exact arrivals meanwhile
        const FloodResult g = flood(win, pty, bytes, {});
        row(format("Day, %s: receive %.0f MB", name, double(total) / kMB),
            format("%.1f s, %.1f MB/s; CPU %.2f s, of which the window's thread %.2f s; %s", g.seconds, g.mbps,
                   g.programCpu, g.windowCpu, g.intact ? "every line arrived, in order, once" : "BYTES MISSING OR OUT OF ORDER"));
        row(format("Day, %s: window lateness during %.0f MB (10 ms probe)", name, double(total) / kMB),
            format("worst %.1f ms (with %.0f MB in the pane), 99th percentile %.1f ms", g.late.worstMs,
                   double(g.worstAt) / kMB, g.late.p99Ms),
            verdict(g.late.worstMs <= 16 && g.late.p99Ms <= 8, "worst ≤ 16 ms, 99th percentile ≤ 8 ms"));
        const double limit = hex ? 1.15 : 1.25;
        row(format("Day, %s: peak memory over %.0f MB", name, double(total) / kMB),
            format("%.3f bytes per received byte (%zu arrivals kept)", g.bytesPerByte,
                   view->snapshot().store()->arrivals().size()),
            verdict(g.bytesPerByte <= limit, format("≤ %.2f", limit)));
        drag(view, format("Day, %s: dragging the scroll bar's handle top to bottom", name));
    }

    // Another line end for the full pane: indexed anew on a worker while the
    // window goes on; the time until it shows, and the window's lateness.
    view->setTimeStamps(false);
    for (const auto rule : {received::LineEnd::Any, received::LineEnd::Cr}) {
        const auto t = Clock::now();
        view->setLineEnd(rule);
        const Lateness l = lateWhile([&] { return view->reindexing(); }, 60);
        const double took = seconds(Clock::now() - t);
        row(format("Day: the line end changed to %s on the %.0f MB pane", rule == received::LineEnd::Any ? "any" : "CR",
                   double(total) / kMB),
            format("shown after %.2f s%s; window lateness meanwhile worst %.1f ms, 99th percentile %.1f ms", took,
                   view->reindexing() ? " (NOT DONE)" : "", l.worstMs, l.p99Ms),
            verdict(l.worstMs <= 16 && !view->reindexing(), "lateness ≤ 16 ms"));
    }
    // Clearing the full pane: its memory goes back on a thread of its own.
    const auto cleared = Clock::now();
    win.click("Command7");
    row(format("Day: clearing the %.0f MB pane", double(total) / kMB), format("held the window %.1f ms", ms(cleared)),
        verdict(ms(cleared) <= 16, "≤ 16 ms"));
}

} // namespace bench
