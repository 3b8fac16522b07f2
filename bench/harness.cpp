/*
 * Makes numbered test lines, pours them through a pseudo-terminal into a real window and measures
 * what that costs in time, CPU, memory and event loop lateness. A flood runs on two threads: a
 * writer feeds the far end while the calling thread turns the window's event loop, where timers
 * sample lateness and the pane's size. The lines are a pure function of their index, so the pane
 * can be checked afterwards by making them again. CPU figures are differences between two
 * readings, and peak memory counts from a reset just before the run. The X server and the count of
 * live windows are shared by the whole process.
 */
#include "harness.h"

#include "cpu_time.h"
#include "wm_ping.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace bench {

// `out` needs kLine + 1 = 81 bytes: ten digits, a space, 67 bytes of filler, CR LF and a closing
// NUL.
void makeLine(std::size_t i, char *out) {
    static constexpr char kFiller[] = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQ";
    static_assert(sizeof kFiller - 1 >= kLine - 13);
    std::snprintf(out, 12, "%010zu ", i % 10000000000u);
    // The filler starts on snprintf's NUL and ends at byte 78, where CR LF goes.
    std::memcpy(out + 11, kFiller, kLine - 13);
    // The third byte copied is the literal's NUL, which lands at out[80].
    std::memcpy(out + kLine - 2, "\r\n", 3);
}

// Room for a full 80 bytes is asked before each line, even when `eol` is shorter: 160 bytes with
// "\n" give two lines of 79, 158 bytes in all.
std::string lines(std::size_t bytes, const char *eol, std::size_t first) {
    std::string s;
    s.reserve(bytes);
    char line[kLine + 1];
    for (std::size_t i = first; s.size() + kLine <= bytes; ++i) {
        makeLine(i, line);
        s.append(line, kLine - 2).append(eol);
    }
    return s;
}

// The length has to be checked as well, because isStartOfLines also accepts a pane that stops
// early, even an empty one.
bool linesIntact(std::string_view pane, std::size_t count) {
    return pane.size() == count * kLine && isStartOfLines(pane, 0);
}

bool isStartOfLines(std::string_view got, std::size_t first) {
    char expect[kLine + 1];
    for (std::size_t at = 0, i = first; at < got.size(); at += kLine, ++i) {
        makeLine(i, expect);
        // The last piece may be short: 200 bytes are compared as 80, 80 and 40.
        if (std::memcmp(got.data() + at, expect, std::min(kLine, got.size() - at)) != 0)
            return false;
    }
    return true;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `key` must start the line and include its colon, as "VmRSS:" does; stol then skips the blanks
// and stops at the unit. A key that is not found gives 0.
long kbFromStatus(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    return 0;
}

std::string childOutput(const char *self, const std::vector<std::string> &args, const std::vector<std::string> &env) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    std::vector<std::string> all;
    for (char **e = environ; *e; ++e)
        all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    // Pointers are taken only once `all` is complete, since a later insertion could move the
    // strings and leave them dangling.
    std::vector<char *> envp;
    for (auto &e : all)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{"rsterm_bench"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or the read loop below would never see the end
    // of the pipe.
    close(out[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            got.append(buf, std::size_t(n));
        else if (errno != EINTR)
            break;
    close(out[0]);
    // The pipe is read to its end before the wait, so a child with much to write cannot block on a
    // full pipe while the parent waits for it.
    if (spawned == 0) {
        int status;
        waitpid(pid, &status, 0);
    }
    return got;
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Has to be called on the thread being measured, which is why flood's writer takes its own reading
// as its last act.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name, in parentheses, may hold spaces; the fields follow the last ')'.
    const auto close = stat.rfind(')');
    // A process that has gone leaves nothing to read, and counts as 0.
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name are fields 1 and 2. Fields 14 and 15 are
    // user and system time in clock ticks: 150 and 50 at 100 ticks a second make 2 s.
    for (int n = 3; fields >> field; ++n) {
        if (n == 14)
            utime = std::stoull(field);
        if (n == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

Lateness lateness(std::vector<double> &v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    // The index is rounded down: of 1,000 values the 99th percentile is v[989]. A single value
    // serves as both figures.
    return {v.back(), v[std::size_t(double(v.size() - 1) * 0.99)]};
}

XServer::~XServer() { stop(); }

std::string XServer::start() {
    int ready[2];
    if (pipe(ready) != 0)
        return "";
    // Xvfb picks the first free display and writes its number to the pipe
    // once it takes connections; it ends by itself when its last client
    // goes, so a benchmark that crashes leaves no server behind.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptor must be the one named after -displayfd in the arguments below.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char a0[] = "Xvfb", a1[] = "-displayfd", a2[] = "3", a3[] = "-screen", a4[] = "0", a5[] = "1280x1024x24",
         a6[] = "-nolisten", a7[] = "tcp", a8[] = "-terminate";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this end closed here, an Xvfb that dies early shows as the end of the pipe and the wait
    // stops at once instead of lasting 20 s.
    close(ready[1]);
    if (spawned != 0) {
        // After a failed spawn the pid's value is not to be relied on; -1 keeps running() and
        // stop() from using it.
        pid_ = -1;
        close(ready[0]);
        return "";
    }
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The newline tells that the number is complete, as it may come in pieces. Each poll lasts at
    // most 100 ms, so the deadline is looked at even when nothing arrives.
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
        pollfd p{ready[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[16];
        const ssize_t n = read(ready[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, std::size_t(n));
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        stop();
        return "";
    }
    number.resize(std::min(number.size(), number.find('\n')));
    return number.insert(0, 1, ':');
}

// May be called again, or without a start. The guard matters: kill with 0 or -1 would signal a
// whole group of processes, not one server. Waits until the server has ended.
void XServer::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Built at the first call and destroyed at the program's normal exit, which ends the server.
// Without a started server its CPU reads as 0, so callers can subtract readings without asking.
XServer &xServer() {
    static XServer server;
    return server;
}

// Text beyond 1,023 bytes is cut off.
std::string format(const char *fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

void tableHeader() { std::printf("| Case | Result | Target |\n|---|---|---|\n"); }

void row(const std::string &what, const std::string &result, const std::string &target) {
    std::printf("| %s | %s | %s |\n", what.c_str(), result.c_str(), target.c_str());
    std::fflush(stdout);
}

std::string verdict(bool met, const std::string &target) { return target + (met ? ": met" : ": MISSED"); }

namespace {
int windows = 0; // alive
int made = 0;    // in all, so that each window's folder is its own
} // namespace

// The members are built in the order the class declares them, and `w` is given both `serial` and
// `dir`, so these must stay declared before it. The window is counted last, when everything before
// it has succeeded.
Window::Window(datalog::Clock clock)
    : serial([](int n, const std::string &d) {
                 std::fprintf(stderr, "fatal %d: %s\n", n, d.c_str());
                 std::exit(1);
             },
             {RSCOM_PATH}, false),
      dir(fs::temp_directory_path() / ("rsterm-bench-" + std::to_string(getpid()) + "-" + std::to_string(++made))),
      w(terminal::kStacked, serial, {.clock = std::move(clock), .logFolder = dir}) {
    fs::create_directories(dir);
    w.show();
    QApplication::processEvents();
    ++windows;
}

Window::~Window() {
    --windows;
    fs::remove_all(dir);
}

void Window::open(const std::string &settings) {
    // The count includes this window, so 1 means it is alone.
    if (windows > 1)
        throw std::runtime_error("a port opened with another window there, whose ticks would take its bytes: " +
                                 settings);
    w.Text1->setText(QString::fromStdString(settings));
    click("Command8");
    // Success is read from the status text, so this suffix has to match the window's wording
    // exactly.
    if (!w.Text2->text().endsWith(QStringLiteral(" : OTEVŘEN")))
        throw std::runtime_error("open failed: " + w.Text2->text().toStdString());
}

// `name` must be the object name of a button in this window, as the pointer found is used
// unchecked. A disabled button ignores the click.
void Window::click(const char *name) { w.findChild<QAbstractButton *>(name)->click(); }

// A state that cannot be had counts as open, the same as 1.
bool Window::isOpen() { return serial.PORTSTATE().value_or(1) == 1; }

void writeLines(const PtyPair &pty, std::size_t count) {
    std::string chunk;
    char line[kLine + 1];
    for (std::size_t next = 0; next < count;) {
        chunk.clear();
        // A chunk holds whole lines only: 819 of them, 65,520 bytes.
        for (; chunk.size() + kLine <= 64 * 1024 && next < count; ++next) {
            makeLine(next, line);
            chunk.append(line, kLine);
        }
        if (!pty.writeMaster(chunk))
            break;
    }
}

// `bytes` is rounded down to whole lines, and a mark beyond that total keeps the time 0. The order
// matters: the pane is cleared and memory settles before the baseline is read, and the peak is
// reset before the writer starts.
FloodResult flood(Window &win, PtyPair &pty, std::size_t bytes, const std::vector<std::size_t> &marks) {
    const std::size_t count = bytes / kLine;
    const std::size_t total = count * kLine;
    win.click("Command7");
    QApplication::processEvents();
    // A large pane's memory goes back on a thread of its own: the flood's
    // memory is counted from when that is done (the resident size settled).
    for (long rss = kbFromStatus("VmRSS:"), settled = 0; settled < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long now = kbFromStatus("VmRSS:");
        // Counts readings in a row that did not fall by 1,024 KiB or more; a larger drop starts
        // the count again, and three are needed.
        settled = now > rss - 1024 ? settled + 1 : 0;
        rss = now;
    }
    const long rssBefore = kbFromStatus("VmRSS:");
    resetPeakMemory();

    FloodResult r;
    r.at.assign(marks.size(), 0);
    r.cpuAt.assign(marks.size(), 0);
    std::vector<double> late;
    late.reserve(100000);
    std::atomic<double> writerCpu{0};
    std::thread writer([&] {
        writeLines(pty, count);
        writerCpu = threadCpuSeconds();
    });

    const double cpu0 = cpuSeconds(), x0 = xServer().cpuSeconds(), window0 = threadCpuSeconds();
    const auto start = Clock::now();
    auto lastProbe = start;
    double worstSoFar = 0;
    // Allows for a rate as low as 2 MB/s, but at least 300 s: 50 MB would need 25 s, so 300 holds.
    // Past the limit the loop ends and the missing bytes leave `intact` false.
    const auto limit = std::chrono::seconds(std::max<long>(300, long(total / (2 * kMB))));
    QEventLoop loop;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        // Lateness is the gap between two ticks beyond the 10 ms interval: 27 ms apart gives 17,
        // and an early tick gives 0.
        late.push_back(std::max(0.0, seconds(now - lastProbe) * 1000 - 10));
        if (late.back() >= worstSoFar) {
            worstSoFar = late.back();
            r.worstAt = win.w.Text5->bytes().size();
        }
        lastProbe = now;
    });
    QTimer watch; // when the pane passes each mark and the end
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::size_t have = win.w.Text5->bytes().size();
        const double now = seconds(Clock::now() - start);
        // A time of 0 means not yet passed, so a mark keeps its first passing; one look can pass
        // several marks.
        for (std::size_t i = 0; i < marks.size(); ++i)
            if (r.at[i] == 0 && have >= marks[i]) {
                r.at[i] = now;
                r.cpuAt[i] = threadCpuSeconds() - window0;
            }
        if (have >= total || Clock::now() - start > limit)
            loop.quit();
    });
    WmPing ping(win.w.winId());
    probe.start();
    watch.start();
    loop.exec();
    // Taken before the ping is stopped and the writer joined, so that neither adds to the time.
    const auto end = Clock::now();
    std::vector<double> answers = ping.stop();
    r.pinged = !answers.empty();
    r.ping = lateness(answers);
    writer.join();

    // The writer is a thread of this same process, so its share is taken off. The join above makes
    // sure it has been stored.
    r.programCpu = cpuSeconds() - cpu0 - writerCpu;
    r.windowCpu = threadCpuSeconds() - window0;
    r.xCpu = xServer().cpuSeconds() - x0;
    r.seconds = seconds(end - start);
    r.mbps = double(total) / kMB / r.seconds;
    r.late = lateness(late);
    // Growth from the settled size to the peak, KiB turned into bytes: 204,800 KiB over 50 MB
    // gives 4.
    r.bytesPerByte = double(kbFromStatus("VmHWM:") - rssBefore) * 1024 / double(total);
    r.intact = linesIntact(win.w.Text5->bytes(), count);
    return r;
}

SaveResult save(Window &win) {
    SaveResult r;
    std::vector<double> late;
    QEventLoop loop;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    auto lastProbe = Clock::now();
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, seconds(now - lastProbe) * 1000 - 10));
        lastProbe = now;
    });
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!win.w.saving())
            loop.quit();
    });
    const auto start = Clock::now();
    // `start` and `lastProbe` are set before the click, so time the click itself holds the window
    // counts in both the duration and the first gap.
    win.click("Command10");
    probe.start();
    watch.start();
    if (win.w.saving())
        loop.exec();
    const auto end = Clock::now();
    // The probe's last gap, up to the end, counts too.
    late.push_back(std::max(0.0, seconds(end - lastProbe) * 1000 - 10));
    r.seconds = seconds(end - start);
    r.late = lateness(late);
    return r;
}

// Returns after about 600 s even if the save is still running.
void waitSaved(Window &win) { runUntil([&] { return !win.w.saving(); }, 600); }

// Works on a copy, so the caller's values keep their order. {4, 1, 3, 2} gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void waitEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A condition that already holds returns without running the loop. `done` is called on this thread
// from the timer, and is asked before the limit is looked at, so one that comes true on the last
// check still counts.
bool runUntil(const std::function<bool()> &done, double limit) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    const auto start = Clock::now();
    bool met = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        met = done();
        if (met || seconds(Clock::now() - start) > limit)
            loop.quit();
    });
    check.start();
    loop.exec();
    return met;
}

} // namespace bench
