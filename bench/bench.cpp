// Measures the window on the real serial library over a pseudo-terminal:
// receive throughput, responsiveness during a flood, growth, memory, idle
// load, start-up, send and save. Every case checks its bytes.
#include "cp1250.h"
#include "cpu_time.h"
#include "pty_pair.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "terminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace terminal;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Binary megabyte, so the MB and MB/s figures printed below count 1,048,576 bytes each.
constexpr std::size_t kMB = 1024 * 1024;
// Sizes are divided by this and rounded down, so a flood holds whole lines only: 10 MB is exactly
// 131,072 lines, while 1 MB gives 13,107 lines, or 1,048,560 bytes.
constexpr std::size_t kLine = 80; // bytes per line, CR LF included

// Line i of the flood: its number, filler, CR LF; 80 bytes.
void makeLine(std::size_t i, char *out) {
    // Has to supply the 67 bytes between the number and the line end: 11 for the number and its
    // space, 67 of filler and 2 for CR LF make 80.
    static constexpr char kFiller[] = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQ";
    static_assert(sizeof kFiller - 1 >= kLine - 13);
    // Ten digits, a space and the terminating zero fill the 12 bytes exactly; the modulo keeps the
    // number from growing past ten digits. The filler then overwrites the zero.
    std::snprintf(out, 12, "%010zu ", i % 10000000000u);
    std::memcpy(out + 11, kFiller, kLine - 13);
    // The third byte copied is the terminating zero, which lands at out[80]. A caller's buffer
    // therefore needs kLine + 1 bytes, though only kLine of them belong to the line.
    std::memcpy(out + kLine - 2, "\r\n", 3);
}

// Returns the number after the first line that starts with `key`, or 0 if there is none. The key
// includes its colon, as in "VmRSS:", because std::stol must find only white space before the
// digits; it stops by itself at the unit.
long kbFromStatus(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every line present, in order, once.
bool linesIntact(std::string_view pane, std::size_t lines) {
    // Checked first because the loop reads the pane without further bounds checks. A lost or
    // repeated line already fails here; the comparison below then catches wrong order and damaged
    // bytes.
    if (pane.size() != lines * kLine)
        return false;
    char expect[kLine + 1];
    for (std::size_t i = 0; i < lines; ++i) {
        makeLine(i, expect);
        if (std::memcmp(pane.data() + i * kLine, expect, kLine) != 0)
            return false;
    }
    return true;
}

// The members are built in this order because the window takes both the serial binding and the log
// folder. The destructor's body runs before any member goes, so the folder is deleted while the
// window still exists.
struct Window {
    RscomBinding serial{[](int n, const std::string &d) {
                            std::fprintf(stderr, "fatal %d: %s\n", n, d.c_str());
                            std::exit(1);
                        },
                        {RSCOM_PATH}, false};
    // The process number keeps two runs at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("rsterm-bench-" + std::to_string(getpid()));
    Terminal w{kStacked, serial, {.logFolder = dir}};
    Window() {
        fs::create_directories(dir);
        w.show();
        QApplication::processEvents();
    }
    ~Window() { fs::remove_all(dir); }
    // Works the window as a user would: settings into Text1, then the button. The state is read
    // from Text2 as soon as the click returns, and anything but the open state throws, so no case
    // goes on to measure a port that did not open.
    void open(const std::string &settings) {
        w.Text1->setText(QString::fromStdString(settings));
        click("Command8");
        if (!w.Text2->text().endsWith(QStringLiteral(" : OTEVŘEN")))
            throw std::runtime_error("open failed: " + w.Text2->text().toStdString());
    }
    // The name must be that of an existing button, since the result of the search is used
    // directly.
    void click(const char *name) { w.findChild<QPushButton *>(name)->click(); }
};

// One flood's figures. `firstFive` is the time from 5 to 10 MB and `lastFive` that of the final 5
// MB, so their ratio shows whether a fuller pane slows reception. `bytesPerByte` is the growth of
// peak memory divided by the bytes received.
struct Flood {
    double seconds = 0, mbps = 0, firstFive = 0, lastFive = 0;
    double worstLateMs = 0, p99LateMs = 0;
    double bytesPerByte = 0;
    bool intact = false;
};

// Writes `bytes` of numbered lines into the far end as fast as it takes them
// and runs the window until its pane holds all of them.
Flood flood(Window &win, PtyPair &pty, std::size_t bytes) {
    const std::size_t lines = bytes / kLine;
    const std::size_t total = lines * kLine;
    win.click("Command7");
    QApplication::processEvents();
    // Read after the pane is emptied and pending events are handled, so that the growth is counted
    // from an empty pane.
    const long rssBefore = kbFromStatus("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; } // peak RSS from here

    Flood r;
    std::vector<double> lateness;
    lateness.reserve(100000);
    // The far end is fed from its own thread because this one must run the event loop that empties
    // the port.
    std::thread writer([&] {
        std::string chunk;
        char line[kLine + 1];
        for (std::size_t next = 0; next < lines;) {
            chunk.clear();
            // Fills a chunk with as many whole lines as fit in 64 KiB: 819 lines, or 65,520 bytes.
            for (; chunk.size() + kLine <= 64 * 1024 && next < lines; ++next) {
                makeLine(next, line);
                chunk.append(line, kLine);
            }
            if (!pty.writeMaster(chunk))
                return;
        }
    });

    const auto start = Clock::now();
    // A time point left at its default value means the mark has not been passed yet.
    Clock::time_point at5{}, at10{}, at45{}, lastProbe = start;
    QEventLoop loop;
    QTimer probe;
    // Qt's default timer type may shift a tick by some per cent of its interval, which would show
    // up here as lateness.
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        // What counts is the gap since the previous tick beyond the 10 ms asked for: a gap of 26
        // ms is 16 ms late. A tick that follows a late one may come early, and is then counted as
        // 0.
        lateness.push_back(std::max(0.0, seconds(now - lastProbe) * 1000 - 10));
        lastProbe = now;
    });
    QTimer watch; // when the pane passes 5 MB, 45 MB and the end
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::size_t have = win.w.Text5->bytes().size();
        const auto now = Clock::now();
        if (at5 == Clock::time_point{} && have >= 5 * kMB)
            at5 = now;
        if (at10 == Clock::time_point{} && have >= 10 * kMB)
            at10 = now;
        // Measured back from the end, so in a 50 MB flood this is the 45 MB mark.
        if (at45 == Clock::time_point{} && have >= total - 5 * kMB)
            at45 = now;
        // The limit of 300 s ends a flood whose bytes never all arrive; the pane is then short and
        // `intact` comes out false.
        if (have >= total || now - start > std::chrono::seconds(300))
            loop.quit();
    });
    probe.start();
    watch.start();
    loop.exec();
    // Taken before the join, so that the writer's ending is not part of the rate.
    const auto end = Clock::now();
    writer.join();

    r.seconds = seconds(end - start);
    r.mbps = double(total) / kMB / r.seconds;
    r.firstFive = seconds(at10 - at5); // past the wait for the first tick
    r.lastFive = seconds(end - at45);
    std::sort(lateness.begin(), lateness.end());
    if (!lateness.empty()) {
        r.worstLateMs = lateness.back();
        // Index into the sorted values, rounded down: with 101 samples it is 99, the second
        // largest.
        r.p99LateMs = lateness[std::size_t(double(lateness.size() - 1) * 0.99)];
    }
    // The status file counts in kB, hence the 1024. Growth of 56,320 kB over 50 MB gives 1.10.
    r.bytesPerByte = double(kbFromStatus("VmHWM:") - rssBefore) * 1024 / double(total);
    r.intact = linesIntact(win.w.Text5->bytes(), lines);
    return r;
}

// The pane rewritten whole for each byte, the way a text box without a
// partial insert is fed: the baseline the window is measured against.
void naive(Window &win, PtyPair &pty, std::size_t bytes, double capSeconds) {
    // Never shown, so the time holds the rewriting of the text but no painting.
    QPlainTextEdit pane;
    const std::size_t lines = bytes / kLine;
    std::thread writer([&] {
        char line[kLine + 1];
        for (std::size_t i = 0; i < lines; ++i) {
            makeLine(i, line);
            if (!pty.writeMaster(std::string(line, kLine)))
                return;
        }
    });
    const auto start = Clock::now();
    std::size_t done = 0;
    while (done < lines * kLine && seconds(Clock::now() - start) < capSeconds) {
        // Bytes come straight from the binding. No event loop runs here, so the window's own
        // timers cannot take them first. The 16-bit result keeps -1, nothing waiting, apart from
        // byte 255.
        const std::int16_t v = win.serial.READBYTE();
        if (v == -1) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        ++done;
        // CR puts in the whole line end and LF is dropped, so a CR LF pair makes one break.
        if (v == 13)
            pane.setPlainText(pane.toPlainText() + QStringLiteral("\r\n"));
        else if (v != 10)
            pane.setPlainText(pane.toPlainText() + QChar(cp1250::toUnicode(std::uint8_t(v))));
    }
    const double took = seconds(Clock::now() - start);
    // Drain what is left, so that the next case starts clean.
    writer.join();
    while (win.serial.READBYTE() != -1) {
    }
    // Each byte rewrites everything before it, so the time grows with the square of the length. If
    // 262,144 bytes took 20 s, 1 MB is four times as long and is projected at 16 times that, 320
    // s.
    const double projected = took * double(bytes) / double(done) * double(bytes) / double(done);
    std::printf("| Naive whole-pane rewrite, 1 MB | %zu bytes in %.1f s (capped); projected for 1 MB: %.0f s |\n", done,
                took, projected);
}

// Runs in the process started by startupMedian and prints the seconds from the parent's time stamp
// to the first paint event. Both read the steady clock, whose zero point processes on one Linux
// machine share.
int startupChild() {
    // The parent passes, in RSTERM_BENCH_T0, the moment before it started this process.
    RscomBinding serial([](int, const std::string &) { std::_Exit(1); });
    struct Shown : QObject {
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Paint) {
                const double now = seconds(Clock::now().time_since_epoch());
                std::printf("%.6f\n", now - std::atof(std::getenv("RSTERM_BENCH_T0")));
                // _Exit does not flush stdio, so without this the figure would stay in the buffer
                // and the parent would read nothing.
                std::fflush(stdout);
                std::_Exit(0);
            }
            return false;
        }
    } shown;
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    int argc = 1;
    char name[] = "rsterm_bench";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Terminal w(kStacked, serial);
    w.installEventFilter(&shown);
    w.show();
    return app.exec();
}

// Starts this program ten times, one after another, and returns the median in seconds, or -1 if a
// pipe cannot be made or no child reported. With ten times it is the sixth smallest.
double startupMedian(const char *self) {
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        int out[2];
        if (pipe(out) != 0)
            return -1;
        const std::string t0 = "RSTERM_BENCH_T0=" + std::to_string(seconds(Clock::now().time_since_epoch()));
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back(t0);
        // Pointers are gathered only once `env` is complete, because a growing vector moves its
        // strings and would leave earlier pointers dangling.
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char arg0[] = "rsterm_bench", arg1[] = "--startup-child";
        char *argv[] = {arg0, arg1, nullptr};
        pid_t pid;
        // t0 is taken just before the spawn, in the environment above.
        posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copy of the write end, or the read below would wait for ever on
        // a child that ended without printing.
        close(out[1]);
        char buf[64] = {};
        const ssize_t n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        int status;
        waitpid(pid, &status, 0);
        if (n > 0)
            times.push_back(std::atof(buf));
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? -1 : times[times.size() / 2];
}

// Numbered lines with a chosen line end, never longer than `bytes`. Room is checked for a full 80
// bytes whatever the line end, so "\n" yields more lines than "\r\n" for the same size: 13,273
// against 13,107 for 1 MB.
std::string lines(std::size_t bytes, const char *eol) {
    std::string s;
    s.reserve(bytes);
    char line[kLine + 1];
    for (std::size_t i = 0; s.size() + kLine <= bytes; ++i) {
        makeLine(i, line);
        s.append(line, kLine - 2).append(eol);
    }
    return s;
}

} // namespace

int main(int argc, char **argv) {
    // Must be set before any QApplication exists. The start-up children inherit it, so they run on
    // the same platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Handled before the QApplication below, since the child builds its own and that work belongs
    // to the time measured.
    if (argc > 1 && std::string(argv[1]) == "--startup-child")
        return startupChild();
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    QApplication app(argc, argv);
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("Machine: %d cores available (of %u); Qt platform %s\n\n", CPU_COUNT(&cpus),
                std::thread::hardware_concurrency(), qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("| Case | Result |\n|---|---|\n");

    Window win;
    PtyPair pty;
    if (pty.path.empty()) {
        std::fprintf(stderr, "openpty failed\n");
        return 1;
    }
    win.open(pty.path + ":115200,N,8,1");

    {
        const Flood f = flood(win, pty, 10 * kMB);
        std::printf("| Receive 10 MB | %.2f s, %.1f MB/s; %s |\n", f.seconds, f.mbps,
                    f.intact ? "every line arrived, in order, once" : "BYTES MISSING OR OUT OF ORDER");
        std::printf("| Window lateness during 10 MB (10 ms probe) | worst %.1f ms, 99th percentile %.1f ms |\n",
                    f.worstLateMs, f.p99LateMs);
        std::printf("| Peak memory over 10 MB | %.2f bytes per received byte |\n", f.bytesPerByte);
        std::fflush(stdout);
    }
    if (!quick) {
        // Three runs: a 5 MB slice takes some 50 ms, so one scheduler hiccup
        // moves a single run's ratio a lot. Medians, with the range; the
        // worst lateness is the worst of all; memory from the first run, as
        // later runs start with the heap the first one grew.
        std::vector<Flood> runs;
        for (int i = 0; i < 3; ++i)
            runs.push_back(flood(win, pty, 50 * kMB));
        struct Spread {
            double median, lo, hi;
        };
        // `field` picks one figure from a run. Each figure is sorted by itself, so medians printed
        // side by side may come from different runs.
        auto spread = [&](auto field) {
            std::vector<double> v;
            for (const Flood &f : runs)
                v.push_back(field(f));
            std::sort(v.begin(), v.end());
            return Spread{v[v.size() / 2], v.front(), v.back()};
        };
        bool intact = true;
        double worst = 0;
        for (const Flood &f : runs) {
            intact = intact && f.intact;
            worst = std::max(worst, f.worstLateMs);
        }
        const Spread mbps = spread([](const Flood &f) { return f.mbps; });
        std::printf("| Receive 50 MB, 3 runs | median %.2f s, %.1f MB/s (%.1f to %.1f); %s |\n",
                    spread([](const Flood &f) { return f.seconds; }).median, mbps.median, mbps.lo, mbps.hi,
                    intact ? "every line arrived, in order, once, in each run" : "BYTES MISSING OR OUT OF ORDER");
        std::printf("| Window lateness during 50 MB (10 ms probe) | worst of all runs %.1f ms, median 99th percentile %.1f ms |\n",
                    worst, spread([](const Flood &f) { return f.p99LateMs; }).median);
        // The ratio is formed within each run before the median is taken, so it need not equal the
        // quotient of the two median times printed with it.
        const Spread ratio = spread([](const Flood &f) { return f.lastFive / f.firstFive; });
        std::printf("| Growth over 50 MB | median 5 to 10 MB %.3f s, last 5 MB %.3f s; ratio median %.2f (%.2f to %.2f) |\n",
                    spread([](const Flood &f) { return f.firstFive; }).median,
                    spread([](const Flood &f) { return f.lastFive; }).median, ratio.median, ratio.lo, ratio.hi);
        std::printf("| Peak memory over 50 MB | %.2f bytes per received byte |\n", runs.front().bytesPerByte);
        std::fflush(stdout);
    }
    win.click("Command7");

    naive(win, pty, kMB, quick ? 5 : 20);
    std::fflush(stdout);

    {
        // Processor time of the program before the wait; the difference over the wall time gives
        // the load. 0.03 s used in 30 s is 0.1 % of one core.
        const double before = cpuSeconds();
        const double idle = quick ? 5 : 30;
        QEventLoop loop;
        QTimer::singleShot(int(idle * 1000), &loop, &QEventLoop::quit);
        loop.exec();
        std::printf("| Idle, port open, %.0f s | %.3f %% of one core |\n", idle, (cpuSeconds() - before) / idle * 100);
        std::fflush(stdout);
    }

    {
        // A pulled cable: the port is lost and the window looks for its
        // device once a tick, at a path that still leads to the dead one.
        PtyPair gone;
        const fs::path link = win.dir / "adapter";
        fs::create_symlink(gone.path, link);
        win.open(link.string() + ":115200,N,8,1");
        gone.closeMaster();
        QElapsedTimer waited;
        waited.start();
        // The loss is known only from what the window shows, so events are run until the text
        // appears or 10 s pass. Measuring earlier would count an open port as a lost one.
        while (!win.w.Text2->text().contains(QStringLiteral(" : ODPOJEN")) && waited.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!win.w.Text2->text().contains(QStringLiteral(" : ODPOJEN")))
            throw std::runtime_error("the loss was not shown: " + win.w.Text2->text().toStdString());
        const double before = cpuSeconds();
        const double idle = quick ? 5 : 30;
        QEventLoop loop;
        QTimer::singleShot(int(idle * 1000), &loop, &QEventLoop::quit);
        loop.exec();
        std::printf("| Idle, lost port waiting for its device, %.0f s | %.3f %% of one core |\n", idle,
                    (cpuSeconds() - before) / idle * 100);
        std::fflush(stdout);
        // Back to the first pseudo-terminal, whose far end the send case reads.
        win.open(pty.path + ":115200,N,8,1");
    }

    std::printf("| Start-up to the window shown, median of 10 | %.0f ms |\n", startupMedian("/proc/self/exe") * 1000);
    std::fflush(stdout);

    {
        const std::string text = lines(kMB, "\n");
        win.w.Text4->setPlainText(QString::fromStdString(text));
        // Asked of the window rather than taken from `text`, so that the comparison uses the bytes
        // as the pane sends them.
        const std::string expected = win.w.sendPaneBytes();
        std::string got;
        // Already reading when the click comes, so the far end is emptied while the window sends.
        std::thread reader([&] { got = pty.readMaster(expected.size(), 30); });
        const auto t = Clock::now();
        win.click("Command4");
        // Covers the click alone; the wait for the remaining bytes at the far end comes after it.
        const double held = seconds(Clock::now() - t) * 1000;
        reader.join();
        std::printf("| Send a 1 MB pane at 115200 Bd | click held the window %.1f ms; %s |\n", held,
                    got == expected ? "every byte came out, in order" : "BYTES DIFFER");
        win.w.Text4->clear();
    }

    {
        const std::size_t size = quick ? 2 * kMB : 20 * kMB;
        win.w.Text4->setPlainText(QString::fromStdString(lines(size, "\n")));
        const std::string received = lines(size, "\r\n");
        win.w.Text5->clear();
        // Put into the pane directly, without the port, so that only saving is measured.
        win.w.Text5->append(received);
        const std::string expectedBlock = datalog::buildBlock({0, 0, 0}, win.w.sendPaneBytes(), received);
        // The expected text is a single block, so a file left from before must not be there.
        fs::remove(win.dir / "DATA.TXT");
        const auto t = Clock::now();
        win.click("Command10");
        const double took = seconds(Clock::now() - t);
        std::ifstream in(win.dir / "DATA.TXT", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string file = s.str();
        // The time of day differs; the rest must match byte for byte.
        const bool same = file.size() == expectedBlock.size() && file.compare(20, std::string::npos, expectedBlock, 20) == 0;
        std::printf("| Save, %zu MB in each pane | %.3f s; %s |\n", size / kMB, took,
                    same ? "the file's bytes match" : "FILE DIFFERS");
    }
    return 0;
}
