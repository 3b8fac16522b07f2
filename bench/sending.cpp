// The send cases beyond a pane sent at once: a file streamed through the
// window into a pseudo-terminal whose far end reads as fast as it can, beside
// cat writing the same file into the same pseudo-terminal, with the window's
// lateness and memory meanwhile; a gigabyte's memory; and a pause after each
// byte as the far end's read times show it.
#include "harness.h"

#include "send_pane.h"

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {
namespace {

// The file's byte at `i`: every value, NUL among them.
char fileByte(std::uint64_t i) { return char((i * 131 + i / 251) % 256); }

// Reads the master as fast as it comes until `total` bytes, comparing each
// read with `expected` (null: with zeros), and notes when the last came and,
// when asked, each read's end.
struct FarEnd {
    std::atomic<std::uint64_t> got{0};
    std::atomic<bool> intact{true}, done{false};
    Clock::time_point last{};
    std::vector<std::pair<std::uint64_t, Clock::time_point>> reads; // when kept
    std::thread reader;

    FarEnd(const PtyPair &pty, std::uint64_t total, const std::string *expected, bool keepTimes = false) {
        reader = std::thread([=, this, &pty] {
            std::vector<char> buf(1 << 20), zeros(1 << 20, '\0');
            const auto deadline = Clock::now() + std::chrono::seconds(600);
            while (got < total && Clock::now() < deadline) {
                pollfd p{pty.master, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::read(pty.master, buf.data(), buf.size());
                if (n <= 0) {
                    if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        continue;
                    break;
                }
                const std::size_t len = std::size_t(n);
                const char *want = expected ? expected->data() + got : zeros.data();
                if (got + len > total || std::memcmp(buf.data(), want, len) != 0)
                    intact = false;
                got += len;
                last = Clock::now();
                if (keepTimes)
                    reads.emplace_back(got.load(), last);
            }
            done = true;
        });
    }
    void wait() {
        if (reader.joinable())
            reader.join();
    }
    ~FarEnd() { wait(); }
    Clock::time_point at(std::uint64_t index) const {
        for (const auto &[size, when] : reads)
            if (size > index)
                return when;
        return {};
    }
};

std::string fileBytes(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[i] = fileByte(i);
    return bytes;
}

// cat FILE > the pseudo-terminal, the line set raw as the library sets it:
// seconds from the start until the far end read the last byte.
double catSeconds(const PtyPair &pty, const fs::path &file, const std::string &expected, bool &intact) {
    const std::uint64_t size = expected.size();
    termios t{};
    tcgetattr(pty.slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(pty.slave, TCSANOW, &t);
    const int out = ::open(pty.path.c_str(), O_WRONLY | O_NOCTTY);
    if (out < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::string path = file.string();
    char a0[] = "cat";
    char *argv[] = {a0, path.data(), nullptr};
    FarEnd far(pty, size, &expected);
    const auto start = Clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (spawned != 0)
        return -1;
    int status;
    waitpid(pid, &status, 0);
    far.wait();
    intact = far.got == size && far.intact;
    return far.got == size ? seconds(far.last - start) : -1;
}

struct FileResult {
    double seconds = -1;
    Lateness late;
    double aboveIdleMiB = 0;
    bool intact = false;
};

// The file through the window's "Odeslat soubor…", until the far end read
// all of it and the window says it is done.
FileResult sendFile(Window &win, PtyPair &pty, const fs::path &file, std::uint64_t size, const std::string *expected) {
    QApplication::processEvents();
    const long rssBefore = kbFromStatus("VmRSS:");
    resetPeakMemory();
    FileResult r;
    std::vector<double> late;
    late.reserve(100000);
    auto lastProbe = Clock::now();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, seconds(now - lastProbe) * 1000 - 10));
        lastProbe = now;
    });
    FarEnd far(pty, size, expected);
    QEventLoop loop;
    QTimer watch;
    watch.setInterval(1);
    const auto start = Clock::now();
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if ((far.done && !win.w.sending()->action("stopSending")->isEnabled()) ||
            Clock::now() - start > std::chrono::seconds(600))
            loop.quit();
    });
    probe.start();
    watch.start();
    win.w.sending()->sendFile(QString::fromStdString(file.string()));
    loop.exec();
    far.wait();
    r.late = lateness(late);
    r.aboveIdleMiB = double(kbFromStatus("VmHWM:") - rssBefore) / 1024;
    r.intact = far.got == size && far.intact;
    if (far.got == size)
        r.seconds = seconds(far.last - start);
    return r;
}

} // namespace

void sendCases(Window &win, PtyPair &pty, const std::string &settings, bool quick) {
    // A 50 MB file, in pairs of runs: the window's and cat's into the same
    // pseudo-terminal (the window's port closed meanwhile), one right after
    // the other, the order changing from pair to pair. The ratio is each
    // pair's, so that a load coming and going on a shared machine falls on
    // both of a pair alike; its median is the figure. Both far ends compare
    // every byte.
    const std::uint64_t size = 50 * kMB;
    const fs::path file = win.dir / "send.bin";
    const std::string bytes = fileBytes(size);
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::vector<double> windowTimes, catTimes, ratios;
    double worst = 0, p99 = 0, memory = 0;
    bool intact = true, catIntact = true;
    const int pairs = quick ? 3 : 7;
    for (int i = 0; i < pairs; ++i) {
        auto windowRun = [&] {
            const FileResult r = sendFile(win, pty, file, size, &bytes);
            windowTimes.push_back(r.seconds);
            worst = std::max(worst, r.late.worstMs);
            p99 = std::max(p99, r.late.p99Ms);
            memory = std::max(memory, r.aboveIdleMiB);
            intact = intact && r.intact && r.seconds > 0;
        };
        auto catRun = [&] {
            win.click("Command9");
            bool ok = false;
            catTimes.push_back(catSeconds(pty, file, bytes, ok));
            catIntact = catIntact && ok && catTimes.back() > 0;
            win.open(settings);
        };
        if (i % 2 == 0) {
            windowRun();
            catRun();
        } else {
            catRun();
            windowRun();
        }
        ratios.push_back(windowTimes.back() > 0 ? catTimes.back() / windowTimes.back() : 0);
        if (std::getenv("RSTERM_BENCH_EACH"))
            std::fprintf(stderr, "pair %d: window %.3f s, cat %.3f s, ratio %.2f\n", i, windowTimes.back(),
                         catTimes.back(), ratios.back());
    }
    const double windowTime = median(windowTimes), catTime = median(catTimes), ratio = median(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    row(format("Send a 50 MB file into a pseudo-terminal read as fast as it comes, %d pairs of runs with cat into "
               "the same pseudo-terminal",
               pairs),
        format("window median %.2f s, %.1f MB/s; cat median %.2f s, %.1f MB/s; each pair's ratio of rates: median "
               "%.2f (%.2f to %.2f); %s",
               windowTime, double(size) / kMB / windowTime, catTime, double(size) / kMB / catTime, ratio, *lo, *hi,
               intact && catIntact ? "both far ends got the file exactly" : "THE FAR END'S BYTES DIFFER"),
        verdict(intact && catIntact && ratio >= 0.9, "≥ 0.9 × cat"));
    row("Window lateness while sending the 50 MB file (10 ms probe)",
        format("worst of all runs %.1f ms, 99th percentile %.1f ms", worst, p99), verdict(worst <= 16, "≤ 16 ms"));
    row("Memory while sending the 50 MB file", format("peak %.1f MiB above the idle window", memory),
        verdict(memory <= 64, "≤ 64 MiB above idle"));
    fs::remove(file);

    if (!quick) {
        // A gigabyte, held by no one: a sparse file reads as zeros from
        // memory, so that what is measured is the window's own.
        const fs::path big = win.dir / "send-1g.bin";
        const std::uint64_t gig = 1024 * kMB;
        { std::ofstream(big, std::ios::binary); }
        fs::resize_file(big, gig);
        const FileResult r = sendFile(win, pty, big, gig, nullptr);
        row("Send a 1 GiB file (sparse: zeros from memory)",
            format("%.2f s, %.1f MB/s; peak %.1f MiB above the idle window; worst lateness %.1f ms; %s", r.seconds,
                   double(gig) / kMB / r.seconds, r.aboveIdleMiB, r.late.worstMs,
                   r.intact ? "every byte arrived" : "BYTES MISSING OR WRONG"),
            verdict(r.intact && r.aboveIdleMiB <= 64, "memory ≤ 64 MiB above idle, as for 50 MB"));
        fs::remove(big);
    }

    // --char-delay=1 over 1,000 bytes: the far end's read times. A pause
    // follows each byte, so 1,000 bytes take 1,000 pauses: the 999 gaps
    // between the first byte's arrival and the last's, and the one after it.
    const terminal::SendDelays before = win.w.sending()->delays();
    win.w.sending()->setDelays({1, 0});
    win.w.Text4->setPlainText(QString(1000, QLatin1Char('a')));
    const std::string as(1000, 'a');
    FarEnd far(pty, 1000, &as, true);
    const auto start = Clock::now();
    win.click("Command4");
    QEventLoop loop;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (far.done || Clock::now() - start > std::chrono::seconds(30))
            loop.quit();
    });
    watch.start();
    loop.exec();
    far.wait();
    win.w.sending()->setDelays(before);
    win.w.Text4->clear();
    if (far.got != 1000) {
        row("--char-delay=1, 1,000 bytes", format("the far end got %llu bytes", (unsigned long long)far.got.load()),
            "1.0–1.1 s: MISSED");
        return;
    }
    const double span = seconds(far.at(999) - far.at(0));
    const double perThousand = span / 999 * 1000;
    std::size_t reads = far.reads.size();
    // To the millisecond: the arrival times jitter by a fraction of one.
    const double ms = std::round(perThousand * 1000);
    row("--char-delay=1, 1,000 bytes: the far end's read times",
        format("first to last byte %.4f s over 999 pauses, so %.4f s for 1,000 bytes; from the click to the last "
               "byte %.4f s; %zu reads",
               span, perThousand, seconds(far.at(999) - start), reads),
        verdict(ms >= 1000 && ms <= 1100, "1.0–1.1 s, to the millisecond"));
}

} // namespace bench
