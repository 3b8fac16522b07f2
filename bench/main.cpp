// Measures the window on the real serial library over a pseudo-terminal:
// receive throughput against cat's from the same kind of line, lateness
// during a flood, growth, memory, idle load, a paced line rate, start-up,
// send (a pane, a file beside cat, a pause after each byte) and save. Every
// case checks its bytes. With --xcb the window runs on
// the xcb platform under an Xvfb of the benchmark's own, whose CPU time is
// counted beside the program's; --day and --soak run the long cases instead.
#include "app.h"
#include "cp1250.h"
#include "cpu_time.h"
#include "display.h"
#include "floor.h"
#include "harness.h"
#include "ser2net_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

// The pane rewritten whole for each byte, the way a text box without a
// partial insert is fed: the baseline the window is measured against.
void naive(Window &win, PtyPair &pty, std::size_t bytes, double capSeconds) {
    QPlainTextEdit pane;
    const std::size_t count = bytes / kLine;
    std::thread writer([&] {
        char line[kLine + 1];
        for (std::size_t i = 0; i < count; ++i) {
            makeLine(i, line);
            if (!pty.writeMaster(std::string(line, kLine)))
                return;
        }
    });
    const auto start = Clock::now();
    std::size_t done = 0;
    while (done < count * kLine && seconds(Clock::now() - start) < capSeconds) {
        const std::int16_t v = win.serial.READBYTE();
        if (v == -1) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        ++done;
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
    const double projected = took * double(bytes) / double(done) * double(bytes) / double(done);
    row("Naive whole-pane rewrite, 1 MB",
        format("%zu bytes in %.1f s (capped); projected for 1 MB: %.0f s", done, took, projected), "baseline");
}

// The bytes `pid` has read, from /proc/<pid>/io.
unsigned long long bytesRead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// The physical limit: `cat` reading the same flood from a pseudo-terminal
// set up as the library sets its own (raw, 115200 Bd) into /dev/null. Gives
// the seconds from the first byte written until cat has read the last.
// The server's own rate as a plain client reads it, with no code of ours:
// `socat -u TCP:127.0.0.1:PORT STDOUT` into /dev/null, counted by the bytes
// it read (/proc/<pid>/io), while the flood goes into the server's device.
// Seconds from the first byte written until socat has read the last, or -1
// when it could not be measured.
double socatSeconds(Ser2net &server, int port, std::size_t bytes) {
    const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
    const char *argv[] = {"socat", "-u", target.c_str(), "STDOUT", nullptr};
    pid_t pid = -1;
    // ser2net frees its device a moment after the client before has gone,
    // and refuses a client meanwhile: socat then ends at once.
    for (int tries = 0; pid < 0 && tries < 20; ++tries) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid, "socat", &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // ser2net opens its device after the accept
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            pid = -1;
    }
    if (pid < 0)
        return -1;
    const std::size_t count = bytes / kLine;
    const std::string flood = lines(count * kLine);
    const unsigned long long before = bytesRead(pid);
    // The far end as fast as the device takes it, 64 KiB at a time, and
    // never stuck: a server that stops reading does not hold it past `stop`.
    const int master = server.pty.master;
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    std::thread writer([&] {
        for (std::size_t done = 0; done < flood.size() && !stop;) {
            pollfd p{master, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = write(master, flood.data() + done, std::min<std::size_t>(64 * 1024, flood.size() - done));
            if (n > 0)
                done += std::size_t(n);
        }
    });
    while (bytesRead(pid) - before < count * kLine && Clock::now() - start < std::chrono::seconds(120) &&
           waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double took = seconds(Clock::now() - start);
    const bool all = bytesRead(pid) - before >= count * kLine;
    stop = true;
    writer.join();
    fcntl(master, F_SETFL, flags);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    tcflush(server.pty.slave, TCIOFLUSH); // what nobody read, should socat have ended early
    return all ? took : -1;
}

// The library alone reading a port of ser2net (READBLOCK every 2 ms and
// nothing else), while the flood goes into the server's device: seconds, or
// -1. The window's port is closed first, and stays closed.
double servedAloneSeconds(Window &win, Ser2net &server, const std::string &url, std::size_t bytes) {
    win.click("Command9");
    int opened = 0;
    for (int tries = 0; opened != 1 && tries < 20; ++tries) // while ser2net frees its device
        if ((opened = win.serial.OPENCOM(url)) != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (opened != 1)
        return -1;
    const std::size_t count = bytes / kLine;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t got = 0;
    const auto start = Clock::now();
    std::thread writer([&] { writeLines(server.pty, count); });
    while (got < count * kLine && Clock::now() - start < std::chrono::seconds(120)) {
        const std::size_t n = win.serial.READBLOCK(buffer.data(), buffer.size()).value_or(0);
        got += n;
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = seconds(Clock::now() - start);
    writer.join();
    win.serial.CLOSECOM();
    return got >= count * kLine ? took : -1;
}

// Opens a port of ser2net in the window, again while the server still frees
// its device from the client before (it says "in use" for a moment).
void openServed(Window &win, const std::string &settings) {
    for (int tries = 0;; ++tries) {
        try {
            win.open(settings);
            return;
        } catch (const std::runtime_error &) {
            if (tries >= 20)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
}

double catSeconds(std::size_t bytes) {
    PtyPair pty;
    termios t{};
    tcgetattr(pty.slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(pty.slave, TCSANOW, &t);
    const int in = open(pty.path.c_str(), O_RDONLY | O_NOCTTY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char a0[] = "cat";
    char *argv[] = {a0, nullptr};
    pid_t pid;
    const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    if (spawned != 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // cat is up and waiting in read
    const unsigned long long before = bytesRead(pid);
    const std::size_t count = bytes / kLine;
    const auto start = Clock::now();
    std::thread writer([&] {
        writeLines(pty, count);
    });
    while (bytesRead(pid) - before < count * kLine && Clock::now() - start < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double took = seconds(Clock::now() - start);
    writer.join();
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    return took;
}

// The library alone: the same flood taken with READBLOCK every 2 ms by the
// window's thread doing nothing else (its event loop does not run, so the
// window's tick takes nothing), the window's port closed meanwhile.
double libraryAloneSeconds(Window &win, std::size_t bytes) {
    PtyPair pty;
    win.click("Command9");
    if (win.serial.OPENCOM(pty.path + ":115200,N,8,1") == 0)
        return -1;
    const std::size_t count = bytes / kLine;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t got = 0;
    const auto start = Clock::now();
    std::thread writer([&] { writeLines(pty, count); });
    while (got < count * kLine && Clock::now() - start < std::chrono::seconds(120)) {
        const std::size_t n = win.serial.READBLOCK(buffer.data(), buffer.size()).value_or(0);
        got += n;
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = seconds(Clock::now() - start);
    writer.join();
    win.serial.CLOSECOM();
    return got >= count * kLine ? took : -1;
}

// Counts the paint events of the pane's viewport and of its scroll bars.
struct PaintCounter : QObject {
    QWidget *viewport, *vertical, *horizontal;
    int counts[4] = {}; // viewport, vertical bar, horizontal bar, the rest of the window
    PaintCounter(terminal::Terminal &w)
        : viewport(w.Text5->viewport()), vertical(w.Text5->verticalScrollBar()),
          horizontal(w.Text5->horizontalScrollBar()) {
        QApplication::instance()->installEventFilter(this);
    }
    ~PaintCounter() override { QApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() == QEvent::Paint)
            ++counts[o == viewport ? 0 : o == vertical ? 1 : o == horizontal ? 2 : 3];
        return false;
    }
};

// 80-byte lines paced to 11,520 B/s, as a device talking at 115200 Bd
// without pause: the CPU the window takes, and the X server's.
void lineRate(Window &win, PtyPair &pty, double duration) {
    win.click("Command7");
    QApplication::processEvents();
    const std::size_t count = std::size_t(duration * 11520 / kLine);
    std::atomic<double> writerCpu{0};
    PaintCounter paints(win.w);
    const double cpu0 = cpuSeconds(), x0 = xServer().cpuSeconds();
    const auto start = Clock::now();
    QEventLoop loop;
    QTimer done; // the writer's last line, then two ticks more for it to show
    done.setSingleShot(true);
    QObject::connect(&done, &QTimer::timeout, &loop, &QEventLoop::quit);
    std::thread writer([&] {
        char line[kLine + 1];
        for (std::size_t i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * kLine * 1000000 / 11520));
            makeLine(i, line);
            if (!pty.writeMaster(std::string(line, kLine)))
                break;
        }
        writerCpu = threadCpuSeconds();
        QMetaObject::invokeMethod(&done, [&] { done.start(200); }, Qt::QueuedConnection);
    });
    loop.exec();
    writer.join();
    const double took = seconds(Clock::now() - start);
    const double program = (cpuSeconds() - cpu0 - writerCpu) / took * 100;
    const double x = (xServer().cpuSeconds() - x0) / took * 100;
    const bool intact = linesIntact(win.w.Text5->bytes(), count);
    const std::string what = format("Line rate, 11,520 B/s of 80-byte lines, %.0f s", duration);
    const std::string bytes =
        format("paints per second: pane %.1f, its scroll bars %.1f and %.1f, other widgets %.1f; %s",
               paints.counts[0] / took, paints.counts[1] / took, paints.counts[2] / took, paints.counts[3] / took,
               intact ? "every line arrived, in order, once" : "BYTES MISSING OR OUT OF ORDER");
    if (xServer().running())
        row(what, format("program %.2f %% + X server %.2f %% = %.2f %% of one core; %s", program, x, program + x,
                         bytes.c_str()),
            verdict(program + x <= 1, "≤ 1 % with the X server"));
    else
        row(what, format("program %.2f %% of one core (no X server: see --xcb); %s", program, bytes.c_str()),
            "≤ 1 % with the X server, under --xcb");
}

// Beside the line rate, what the toolkit alone spends showing the same lines
// in a widget of the pane's size and font (floor.cpp).
void lineRateFloor(Window &win, double duration) {
    const double x0 = xServer().cpuSeconds();
    const auto start = Clock::now();
    const double cpu = floorSeconds("/proc/self/exe", win.w.Text5->viewport()->size(), win.w.Text5->font(), duration);
    const double life = seconds(Clock::now() - start);
    const std::string what =
        format("Line rate's floor: a bare widget of the pane's size and font that only scrolls and draws the same "
               "new rows, %.0f s",
               duration);
    if (cpu < 0) {
        row(what, "the child did not run");
        return;
    }
    const double program = cpu / duration * 100;
    if (xServer().running()) {
        const double x = (xServer().cpuSeconds() - x0) / life * 100;
        row(what, format("%.2f %% + X server %.2f %% = %.2f %% of one core", program, x, program + x),
            "what Qt and the X server alone take");
    } else {
        row(what, format("%.2f %% of one core", program), "what Qt alone takes");
    }
}

int startupChild() {
    // The parent passes, in RSTERM_BENCH_T0, the moment before it started this
    // process. The steps are the program's own (terminal::run): the display
    // check, the application, Qt's Czech catalogue, the binding, the window.
    const terminal::DisplayChoice display =
        terminal::chooseDisplay(terminal::DisplaySetting::fromEnvironment(), "rsterm_bench", terminal::ownPath());
    if (display.kind == terminal::DisplayChoice::Unavailable)
        return 1;
    struct Shown : QObject {
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Paint) {
                const double now = seconds(Clock::now().time_since_epoch());
                std::printf("%.6f\n", now - std::atof(std::getenv("RSTERM_BENCH_T0")));
                std::fflush(stdout);
                std::_Exit(0);
            }
            return false;
        }
    } shown;
    int argc = 1;
    char name[] = "rsterm_bench";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    terminal::speakCzech();
    RscomBinding serial([](int, const std::string &) { std::_Exit(1); });
    terminal::Terminal w(terminal::kStacked, serial);
    w.installEventFilter(&shown);
    w.show();
    return app.exec();
}

double startupMedian(const char *self) {
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        // t0 is taken just before the spawn, and given to the child in its environment.
        const std::string t0 = "RSTERM_BENCH_T0=" + std::to_string(seconds(Clock::now().time_since_epoch()));
        const std::string shown = childOutput(self, {"--startup-child"}, {t0});
        if (!shown.empty())
            times.push_back(std::atof(shown.c_str()));
    }
    return times.empty() ? -1 : median(times);
}

// The event loop left to itself for `idle` seconds: the program's CPU, and
// the X server's beside it when there is one.
void idleRow(const char *what, double idle) {
    const double before = cpuSeconds(), x0 = xServer().cpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(int(idle * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double program = (cpuSeconds() - before) / idle * 100;
    std::string result = format("%.3f %% of one core", program);
    if (xServer().running())
        result += format(" (X server %.3f %% beside it)", (xServer().cpuSeconds() - x0) / idle * 100);
    row(format("%s, %.0f s", what, idle), result, verdict(program < 0.2, "< 0.2 %"));
}

// The everyday cases a run takes: all, or the one --only names.
std::string onlyCase;
bool want(const char *name) { return onlyCase.empty() || onlyCase == name; }

void everyday(bool quick) {
    Window win;
    PtyPair pty;
    if (pty.path.empty())
        throw std::runtime_error("openpty failed");
    win.open(pty.path + ":115200,N,8,1");
    const char *intact = "every line arrived, in order, once";
    const char *broken = "BYTES MISSING OR OUT OF ORDER";

    double paneSeconds = 0;
    std::size_t limitBytes = 10 * kMB;
    double localWorst = 0;
    if (want("flood")) {
        FloodResult ten = flood(win, pty, 10 * kMB, {});
        row("Receive 10 MB", format("%.2f s, %.1f MB/s; %s", ten.seconds, ten.mbps, ten.intact ? intact : broken));
        row("Window lateness during 10 MB (10 ms probe)",
            format("worst %.1f ms, 99th percentile %.1f ms", ten.late.worstMs, ten.late.p99Ms));
        if (ten.pinged)
            row("Answer to the window manager's ping during 10 MB (every 10 ms)",
                format("worst %.1f ms, 99th percentile %.1f ms", ten.ping.worstMs, ten.ping.p99Ms));
        row("Peak memory over 10 MB", format("%.2f bytes per received byte", ten.bytesPerByte));

        paneSeconds = ten.seconds;
        localWorst = ten.late.worstMs;
        if (!quick) {
            // Three runs: a 5 MB slice takes some 50 ms, so one scheduler hiccup
            // moves a single run's ratio a lot. Medians, with the range; the
            // worst lateness is the worst of all; memory from the first run, as
            // later runs start with the heap the first one grew.
            std::vector<FloodResult> runs;
            for (int i = 0; i < 3; ++i)
                runs.push_back(flood(win, pty, 50 * kMB, {5 * kMB, 10 * kMB, 45 * kMB}));
            struct Spread {
                double median, lo, hi;
            };
            auto spread = [&](auto field) {
                std::vector<double> v;
                for (const FloodResult &f : runs)
                    v.push_back(field(f));
                std::sort(v.begin(), v.end());
                return Spread{v[v.size() / 2], v.front(), v.back()};
            };
            bool allIntact = true;
            double worst = 0;
            for (const FloodResult &f : runs) {
                allIntact = allIntact && f.intact;
                worst = std::max(worst, f.late.worstMs);
            }
            const Spread mbps = spread([](const FloodResult &f) { return f.mbps; });
            paneSeconds = spread([](const FloodResult &f) { return f.seconds; }).median;
            limitBytes = 50 * kMB;
            localWorst = worst;
            row("Receive 50 MB, 3 runs",
                format("median %.2f s, %.1f MB/s (%.1f to %.1f); %s", paneSeconds, mbps.median, mbps.lo, mbps.hi,
                       allIntact ? "every line arrived, in order, once, in each run" : broken),
                verdict(mbps.lo >= 25, "≥ 25 MB/s"));
            const double p99 = spread([](const FloodResult &f) { return f.late.p99Ms; }).median;
            row("Window lateness during 50 MB (10 ms probe)",
                format("worst of all runs %.1f ms, median 99th percentile %.1f ms", worst, p99),
                verdict(worst <= 16 && p99 <= 8, "worst ≤ 16 ms, 99th percentile ≤ 8 ms"));
            if (runs.front().pinged) {
                double worstPing = 0;
                for (const FloodResult &f : runs)
                    worstPing = std::max(worstPing, f.ping.worstMs);
                row("Answer to the window manager's ping during 50 MB (every 10 ms)",
                    format("worst of all runs %.1f ms, median 99th percentile %.1f ms", worstPing,
                           spread([](const FloodResult &f) { return f.ping.p99Ms; }).median));
            }
            // The cost of a byte against the pane's length: the window thread's CPU
            // for the last 5 MB against 5 to 10 MB. (Wall time no longer serves:
            // the window now drains faster than the far end writes, so early
            // slices are served from what the library read ahead.)
            const Spread ratio = spread([](const FloodResult &f) {
                return (f.windowCpu - f.cpuAt[2]) / std::max(1e-6, f.cpuAt[1] - f.cpuAt[0]);
            });
            row("Growth over 50 MB",
                format("window thread's CPU: median 5 to 10 MB %.3f s, last 5 MB %.3f s; ratio median %.2f (%.2f to %.2f);"
                       " wall time 5 to 10 MB %.3f s, last 5 MB %.3f s",
                       spread([](const FloodResult &f) { return f.cpuAt[1] - f.cpuAt[0]; }).median,
                       spread([](const FloodResult &f) { return f.windowCpu - f.cpuAt[2]; }).median, ratio.median,
                       ratio.lo, ratio.hi, spread([](const FloodResult &f) { return f.at[1] - f.at[0]; }).median,
                       spread([](const FloodResult &f) { return f.seconds - f.at[2]; }).median),
                verdict(ratio.median <= 1.3, "≤ 1.3"));
            row("Peak memory over 50 MB", format("%.2f bytes per received byte", runs.front().bytesPerByte),
                verdict(runs.front().bytesPerByte <= 4, "≤ 4"));
            const double cpu = spread([](const FloodResult &f) { return f.programCpu; }).median;
            const double window = spread([](const FloodResult &f) { return f.windowCpu; }).median;
            std::string result = format("median program %.2f s, of which the window's thread %.2f s", cpu, window);
            if (xServer().running())
                result += format("; X server %.2f s", spread([](const FloodResult &f) { return f.xCpu; }).median);
            row("CPU for 50 MB (the far end's writer left out)", result);
        }
    }

    if (want("flood")) {
        std::vector<double> cat;
        for (int i = 0; i < (quick ? 1 : 3); ++i)
            cat.push_back(catSeconds(limitBytes));
        const double catTime = median(cat);
        const double ratio = catTime / paneSeconds;
        row(format("Physical limit: cat from a pseudo-terminal into /dev/null, %zu MB%s", limitBytes / kMB,
                   quick ? "" : ", 3 runs"),
            format("%s%.2f s, %.1f MB/s; the pane's rate %.2f times cat's", quick ? "" : "median ", catTime,
                   double(limitBytes) / kMB / catTime, ratio),
            verdict(ratio >= 0.9, "≥ 0.9"));
        std::vector<double> alone;
        for (int i = 0; i < (quick ? 1 : 3); ++i)
            alone.push_back(libraryAloneSeconds(win, limitBytes));
        win.open(pty.path + ":115200,N,8,1");
        const double aloneTime = median(alone);
        if (aloneTime > 0)
            row(format("The library alone: READBLOCK every 2 ms and nothing else, %zu MB%s", limitBytes / kMB,
                       quick ? "" : ", 3 runs"),
                format("%s%.2f s, %.1f MB/s; %.2f times cat's rate", quick ? "" : "median ", aloneTime,
                       double(limitBytes) / kMB / aloneTime, catTime / aloneTime),
                "what the pane's reader gives by itself");
    }
    if (want("capture"))
        captureCase(win, pty, quick);
    if (want("ser2net")) {
        // The same flood from a device served by a real ser2net on this
        // machine, over raw TCP and over RFC 2217, with dev-to-net-bufsize:
        // 65536 (at its default of 64 bytes ser2net serves every client a few
        // MB/s); in turns with socat reading the same port of the same server,
        // the rate the server gives a plain client.
        if (paneSeconds == 0)
            paneSeconds = flood(win, pty, limitBytes, {}).seconds;
        const double localMbps = double(limitBytes) / kMB / paneSeconds;
        const std::size_t bytes = quick ? 10 * kMB : 50 * kMB;
        const int runs = quick ? 1 : 3;
        Ser2net server({"dev-to-net-bufsize: 65536"});
        if (!server.running())
            row("Receive through ser2net", "ser2net did not start (is it installed?)");
        for (const bool rfc2217 : {false, true}) {
            if (!server.running())
                break;
            const char *kind = rfc2217 ? "RFC 2217" : "raw TCP";
            const std::string url = rfc2217 ? server.rfc2217("115200,N,8,1") : server.tcp();
            std::vector<double> socat, alone, pane, window, program;
            double worst = 0;
            bool allIntact = true;
            for (int i = 0; i < runs; ++i) {
                const double s = socatSeconds(server, rfc2217 ? server.rfc2217Port : server.rawPort, bytes);
                socat.push_back(s > 0 ? double(bytes) / kMB / s : 0);
                const double a = servedAloneSeconds(win, server, url, bytes);
                alone.push_back(a > 0 ? double(bytes) / kMB / a : 0);
                openServed(win, url);
                const FloodResult r = flood(win, server.pty, bytes, {});
                win.click("Command9");
                pane.push_back(r.mbps);
                window.push_back(r.windowCpu);
                program.push_back(r.programCpu);
                worst = std::max(worst, r.late.worstMs);
                allIntact = allIntact && r.intact;
            }
            const double socatRate = median(socat), paneRate = median(pane);
            row(format("socat -u TCP:… STDOUT from ser2net's %s port (dev-to-net-bufsize 65536), %zu MB%s", kind,
                       bytes / kMB, runs > 1 ? format(", %d runs", runs).c_str() : ""),
                socatRate > 0 ? format("median %.1f MB/s (%.1f to %.1f)", socatRate,
                                       *std::min_element(socat.begin(), socat.end()),
                                       *std::max_element(socat.begin(), socat.end()))
                              : std::string("socat could not read it (is it installed?)"),
                "the server's rate to a plain client");
            row(format("The library alone through ser2net, %s (READBLOCK every 2 ms), %zu MB%s", kind, bytes / kMB,
                       runs > 1 ? format(", %d runs", runs).c_str() : ""),
                format("median %.1f MB/s (%.1f to %.1f), %.2f times socat's", median(alone),
                       *std::min_element(alone.begin(), alone.end()), *std::max_element(alone.begin(), alone.end()),
                       socatRate > 0 ? median(alone) / socatRate : 0),
                "what the window's reader gives by itself");
            row(format("Receive %zu MB through ser2net, %s, in turns with socat", bytes / kMB, kind),
                format("median %.1f MB/s (%.1f to %.1f), %.2f times socat's, %.2f times the local pseudo-terminal's "
                       "%.1f MB/s; window thread's CPU median %.2f s, program %.2f s; worst lateness %.1f ms "
                       "(local %.1f ms); %s",
                       paneRate, *std::min_element(pane.begin(), pane.end()),
                       *std::max_element(pane.begin(), pane.end()),
                       socatRate > 0 ? paneRate / socatRate : 0, paneRate / localMbps, localMbps, median(window),
                       median(program), worst, localWorst, allIntact ? intact : broken),
                verdict(allIntact && socatRate > 0 && paneRate >= socatRate && worst < 50,
                        "≥ socat's rate, worst lateness < 50 ms"));
        }
        // What the larger buffer is for: socat at ser2net's defaults, 64-byte pieces.
        Ser2net stock;
        std::vector<double> small;
        for (int i = 0; i < runs && stock.running(); ++i) {
            const double s = socatSeconds(stock, stock.rawPort, bytes);
            small.push_back(s > 0 ? double(bytes) / kMB / s : 0);
        }
        if (!small.empty()) {
            std::sort(small.begin(), small.end());
            row(format("socat -u TCP:… STDOUT from ser2net's raw TCP port at its defaults (dev-to-net-bufsize 64), "
                       "%zu MB%s",
                       bytes / kMB, runs > 1 ? format(", %d runs", runs).c_str() : ""),
                format("median %.1f MB/s (%.1f to %.1f)", small[small.size() / 2], small.front(), small.back()),
                "what the server gives without the option");
        }
        win.open(pty.path + ":115200,N,8,1");
    }

    if (want("flow")) {
        // XON/XOFF: while a 1 MB pane goes out, the far end sends XOFF, waits
        // 2 s and sends XON. Nothing may go out during the pause (once its
        // XOFF has had 100 ms to arrive), and every byte must come, in order.
        PtyPair far;
        win.open(far.path + ":115200,N,8,1,XON");
        win.w.Text4->setPlainText(QString::fromStdString(lines(kMB, "\n")));
        const std::string expected = win.w.sendPaneBytes();
        std::string got;
        std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> received{0};
        std::thread reader([&] { // got and arrivals are its own until it is joined
            char buf[65536];
            while (!stop && got.size() < expected.size()) {
                pollfd p{far.master, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t n = read(far.master, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, std::size_t(n));
                    arrivals.emplace_back(Clock::now(), std::size_t(n));
                    received += std::size_t(n);
                }
            }
        });
        auto runFor = [](Clock::duration d) {
            const auto until = Clock::now() + d;
            for (auto now = Clock::now(); now < until; now = Clock::now())
                waitEvents(int(std::min<std::int64_t>(
                    5, 1 + std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count())));
        };
        far.writeMaster("\x13");
        const auto xoff = Clock::now();
        win.click("Command4");
        runFor(std::chrono::seconds(2) - (Clock::now() - xoff));
        const auto xon = Clock::now();
        far.writeMaster("\x11");
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline && received.load() < expected.size())
            runFor(std::chrono::milliseconds(20));
        stop = true;
        reader.join();
        std::size_t paused = 0, before = 0;
        for (const auto &[at, n] : arrivals) {
            if (at < xoff + std::chrono::milliseconds(100))
                before += n;
            else if (at < xon)
                paused += n;
        }
        const double rest = arrivals.empty() ? 0 : seconds(arrivals.back().first - xon);
        row("XON/XOFF: the far end sends XOFF, waits 2 s, sends XON, while a 1 MB pane goes out",
            format("%zu bytes out in the pause (%zu before the XOFF took hold); the rest within %.2f s of the XON; %s",
                   paused, before, rest, got == expected ? "every byte came out, in order" : "BYTES DIFFER"),
            verdict(paused == 0 && got == expected, "nothing out in the pause, nothing lost"));
        win.w.Text4->clear();
        win.open(pty.path + ":115200,N,8,1");
    }
    win.click("Command7");

    if (want("naive"))
        naive(win, pty, kMB, quick ? 5 : 20);

    if (want("idle")) {
        idleRow("Idle, port open", quick ? 5 : 30);

        // A pulled cable: the port is lost and the window looks for its
        // device once a tick, at a path that still leads to the dead one.
        PtyPair gone;
        const fs::path link = win.dir / "adapter";
        fs::create_symlink(gone.path, link);
        win.open(link.string() + ":115200,N,8,1");
        gone.closeMaster();
        QElapsedTimer waited;
        waited.start();
        while (!win.w.Text2->text().contains(QStringLiteral(" : ODPOJEN")) && waited.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!win.w.Text2->text().contains(QStringLiteral(" : ODPOJEN")))
            throw std::runtime_error("the loss was not shown: " + win.w.Text2->text().toStdString());
        idleRow("Idle, lost port waiting for its device", quick ? 5 : 30);
        fs::remove(link);
        win.open(pty.path + ":115200,N,8,1");
    }

    if (want("linerate")) {
        lineRate(win, pty, quick ? 10 : 60);
        lineRateFloor(win, quick ? 10 : 60);
    }

    if (want("plot")) {
        // The plot's cases make windows of their own, and the library has one
        // port for the process: this window's is closed meanwhile (a window's
        // end closes the port, and its ticks would take another's bytes), and
        // the arrivals case opens it again at its end.
        win.click("Command9");
        plotCases(quick);
        plotArrivals(win, pty.path + ":115200,N,8,1", quick);
    }

    if (want("startup")) {
        const double startup = startupMedian("/proc/self/exe") * 1000;
        row("Start-up to the window shown, median of 10", format("%.0f ms", startup),
            verdict(startup <= 60, "≤ 60 ms"));
    }

    if (want("send")) {
        win.w.Text4->setPlainText(QString::fromStdString(lines(kMB, "\n")));
        const std::string expected = win.w.sendPaneBytes();
        std::string got;
        std::thread reader([&] { got = pty.readMaster(expected.size(), 30); });
        const auto t = Clock::now();
        win.click("Command4");
        const double held = seconds(Clock::now() - t) * 1000;
        reader.join();
        row("Send a 1 MB pane at 115200 Bd",
            format("click held the window %.1f ms; %s", held,
                   got == expected ? "every byte came out, in order" : "BYTES DIFFER"),
            verdict(held < 50, "< 50 ms"));
        win.w.Text4->clear();
        sendCases(win, pty, pty.path + ":115200,N,8,1", quick);
    }

    if (want("save")) {
        const std::size_t size = quick ? 2 * kMB : 20 * kMB;
        win.w.Text4->setPlainText(QString::fromStdString(lines(size, "\n")));
        const std::string received = lines(size, "\r\n");
        win.w.Text5->clear();
        win.w.Text5->append(received);
        const std::string expectedBlock = datalog::buildBlock({0, 0, 0}, win.w.sendPaneBytes(), received);
        fs::remove(win.dir / "DATA.TXT");
        const SaveResult saved = save(win);
        std::ifstream in(win.dir / "DATA.TXT", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string file = s.str();
        // The time of day differs; the rest must match byte for byte.
        const bool same =
            file.size() == expectedBlock.size() && file.compare(20, std::string::npos, expectedBlock, 20) == 0;
        // The send pane is read and converted at the click, on the window's
        // thread (a text document is the window's alone): with 20 MB in it
        // that is most of the lateness shown.
        row(format("Save, %zu MB in each pane", size / kMB),
            format("%.3f s; window lateness meanwhile worst %.1f ms; %s", saved.seconds, saved.late.worstMs,
                   same ? "the file's bytes match" : "FILE DIFFERS"),
            verdict(saved.seconds < 1, "< 1 s"));
    }
}

void usage() {
    std::fprintf(stderr,
                 "usage: rsterm_bench (or ./bench.sh [--both]) [--quick] [--xcb] [--day[=MB]] [--soak[=MB]]\n"
                 "       [--only=CASE]\n"
                 "  --quick     a short run of the everyday cases\n"
                 "  --xcb       the window on the xcb platform under an Xvfb of its own (default: offscreen)\n"
                 "  --day[=MB]  only the day of data (1024 MB unless given): ~1.3 GB of memory, ~2 GB of disk\n"
                 "  --soak[=MB] only the soak (1024 MB unless given): hang-ups, clicks and saves\n"
                 "  --only=CASE one everyday case: flood (10 and 50 MB, and cat), ser2net, flow, naive,\n"
                 "              idle, linerate, plot, startup, send, save, capture; or search, named alone: a 1 GB pane\n"
                 "              (100 MB with --quick) searched through\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--startup-child")
        return startupChild();
    if (argc > 1 && std::string(argv[1]) == "--floor-child")
        return bench::floorChild(argc, argv);
    bool quick = false, xcb = false;
    std::size_t dayMB = 0, soakMB = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto size = [&](const char *flag) -> std::size_t {
            const std::string f = flag;
            if (a == f)
                return 1024;
            if (a.rfind(f + "=", 0) == 0)
                return std::stoul(a.substr(f.size() + 1));
            return 0;
        };
        if (a == "--quick")
            quick = true;
        else if (a == "--xcb")
            xcb = true;
        else if (size("--day"))
            dayMB = size("--day");
        else if (size("--soak"))
            soakMB = size("--soak");
        else if (a.rfind("--only=", 0) == 0)
            onlyCase = a.substr(7);
        else if (a == "--help") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (xcb) {
        const std::string display = xServer().start();
        if (display.empty()) {
            std::fprintf(stderr, "Xvfb did not start (apt-get install xvfb)\n");
            return 1;
        }
        qputenv("DISPLAY", display.c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("Machine: %d cores available (of %u); load average %.2f %.2f %.2f; Qt platform %s%s\n\n",
                CPU_COUNT(&cpus), std::thread::hardware_concurrency(), load[0], load[1], load[2],
                qgetenv("QT_QPA_PLATFORM").constData(),
                xcb ? (" under Xvfb " + qgetenv("DISPLAY").toStdString()).c_str() : "");
    tableHeader();
    try {
        if (dayMB)
            dayOfData(dayMB * kMB);
        if (soakMB)
            soak(soakMB * kMB);
        if (!dayMB && !soakMB && onlyCase == "search")
            searchCase((quick ? 100 : 1024) * kMB);
        else if (!dayMB && !soakMB)
            everyday(quick);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
