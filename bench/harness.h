// What the benchmark's cases share: the flood's lines, the window on the real
// library, a flood into its pane with a lateness probe, CPU and memory
// readings, the X server when there is one, and the table the figures go in.
#pragma once

#include "pty_pair.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "terminal.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMB = 1024 * 1024;
constexpr std::size_t kLine = 80; // bytes per line, CR LF included

// Line i of the flood: its number, filler, CR LF; 80 bytes.
void makeLine(std::size_t i, char *out);
// Writes lines 0 to count-1 into the pair's far end, 64 KiB at a time, as
// fast as it takes them; stops early when the far end is gone.
void writeLines(const PtyPair &pty, std::size_t count);
// Lines first, first + 1, ... of the flood, as many as fit in `bytes`, each
// ending in `eol` instead of CR LF.
std::string lines(std::size_t bytes, const char *eol = "\r\n", std::size_t first = 0);
// Every line present, in order, once.
bool linesIntact(std::string_view pane, std::size_t lines);
// `got` is the start of lines first, first + 1, ...: none missing, none
// twice, possibly cut off inside its last line.
bool isStartOfLines(std::string_view got, std::size_t first);

double seconds(Clock::duration d);
// Runs `self` as "rsterm_bench ARGS…" with `env` added to this environment,
// and gives what it wrote on stdout (a line of a figure) once it ended; ""
// when it did not start.
std::string childOutput(const char *self, const std::vector<std::string> &args,
                        const std::vector<std::string> &env = {});
long kbFromStatus(const char *key); // a field of /proc/self/status, in KiB
void resetPeakMemory();             // VmHWM starts again from VmRSS
double threadCpuSeconds();          // the calling thread's CPU time
double processCpuSeconds(pid_t pid); // another process's CPU time, from /proc/<pid>/stat
// The 99th percentile and the largest of `v` (sorted in place); zeros when empty.
struct Lateness {
    double worstMs = 0, p99Ms = 0;
};
Lateness lateness(std::vector<double> &v);

// The X server the benchmark started for the xcb platform, if any.
class XServer {
public:
    ~XServer();
    // Starts Xvfb on a display number it picks itself and waits until it
    // takes connections; gives the display, e.g. ":3", or "" on failure.
    std::string start();
    void stop();
    double cpuSeconds() const { return pid_ > 0 ? processCpuSeconds(pid_) : 0; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};
XServer &xServer();

// The table: one row per figure, with its target and whether it is met.
void tableHeader();
void row(const std::string &what, const std::string &result, const std::string &target = "");
std::string verdict(bool met, const std::string &target);
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The window on the real library. The library has one port for the process,
// and every window's ticks read it: a port is opened only while this window
// is the only one (open throws otherwise), so that no other pane takes its
// bytes.
struct Window {
    Window(datalog::Clock clock = datalog::localTimeOfDay);
    ~Window();
    void open(const std::string &settings); // throws when the port does not open, or another window is there
    void click(const char *name);
    bool isOpen();

    RscomBinding serial;
    fs::path dir;
    terminal::Terminal w;
};

struct FloodResult {
    double seconds = 0, mbps = 0;
    std::vector<double> at; // seconds from the start until the pane held each mark
    std::vector<double> cpuAt; // the window thread's CPU seconds from the start until then
    Lateness late;          // of a 10 ms probe timer
    Lateness ping;          // the answer to the window manager's ping (xcb)
    bool pinged = false;
    std::size_t worstAt = 0; // the pane's size when the worst lateness ended
    double bytesPerByte = 0; // peak memory over the run per received byte
    double programCpu = 0, xCpu = 0; // CPU seconds, the far end's writer left out
    double windowCpu = 0;            // of that, the window's own thread
    bool intact = false;
};

// Writes `bytes` of numbered lines into the far end as fast as it takes them
// and runs the window until its pane holds all of them, after clearing it.
FloodResult flood(Window &win, PtyPair &pty, std::size_t bytes, const std::vector<std::size_t> &marks);

// A click on save, the window run until the save has ended, and how late
// its event loop turned meanwhile (a 10 ms probe).
struct SaveResult {
    double seconds = 0;
    Lateness late;
};
SaveResult save(Window &win);
// Runs the window until a save still running has ended.
void waitSaved(Window &win);

// Runs the event loop for `ms`, sleeping while nothing comes (processEvents
// with a time bound never waits: a loop of it keeps a core busy, which on two
// cores holds back the library's reader and the far end).
void waitEvents(int ms);
// The middle of `v` (the upper of the two middles); 0 when empty.
double median(std::vector<double> v);
// Runs the event loop until `done` holds (checked every 5 ms) or `limit`
// seconds pass; whether it held.
bool runUntil(const std::function<bool()> &done, double limit);

// The 50 MB flood with a capture running, in turns with none, and once with
// a capture of stamped lines (capture.cpp).
void captureCase(Window &win, PtyPair &pty, bool quick);

// The send cases beyond the pane sent at once (sending.cpp): a file against
// cat, a gigabyte (unless quick), a pause after each byte. `settings` opens
// the window's port on `pty` again after cat had it.
void sendCases(Window &win, PtyPair &pty, const std::string &settings, bool quick);

// The cases beyond the everyday table, each opt-in.
void dayOfData(std::size_t bytes);
void plotCases(bool quick); // the plot, loaded as the window loads it
// Lines at 1,000 a second from a far end through a pseudo-terminal into `win`
// with the plot shown, under GATHER(0) and GATHER(1); then `settings` opened
// again.
void plotArrivals(Window &win, const std::string &settings, bool quick);
void soak(std::size_t bytes);
// The search through a pane of `bytes` of the flood's lines (--only=search),
// and its rows for a pane that holds `lines` of them already (the day's).
void searchCase(std::size_t bytes);
void searchRows(Window &win, std::size_t lines, const std::string &label);

} // namespace bench
