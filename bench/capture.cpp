// The flood with a continuous capture running, in turns with the same flood
// without one: the pane's rate with and without, and the file against what
// the far end sent.
#include "capture_control.h"
#include "harness.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

std::string fileBytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

void captureCase(Window &win, PtyPair &pty, bool quick) {
    const std::size_t bytes = quick ? 10 * kMB : 50 * kMB;
    const int turns = quick ? 1 : 3;
    const fs::path file = win.dir / "capture.bin";
    const std::string sent = lines(bytes);
    std::vector<double> without, with, stops;
    double worst = 0;
    bool equal = true, intact = true;
    for (int i = 0; i < turns; ++i) {
        const FloodResult plain = flood(win, pty, bytes, {});
        without.push_back(plain.mbps);
        intact = intact && plain.intact;
        fs::remove(file);
        win.w.capture()->start(QString::fromStdString(file.string()));
        const FloodResult captured = flood(win, pty, bytes, {});
        // What the writer still has queued when the pane is full, and the
        // file's sync: the stop's time, after the rate's end.
        const auto stopAt = Clock::now();
        win.w.capture()->stop();
        stops.push_back(seconds(Clock::now() - stopAt));
        with.push_back(captured.mbps);
        worst = std::max(worst, captured.late.worstMs);
        intact = intact && captured.intact;
        equal = equal && fileBytes(file) == sent;
        fs::remove(file);
    }
    const double ratio = median(with) / std::max(1e-9, median(without));
    row(format("Receive %zu MB with a capture running, %d run%s in turns with none", bytes / kMB, turns,
               turns > 1 ? "s" : ""),
        format("median %.1f MB/s against %.1f MB/s without (%.2f times); the file %s; window lateness worst %.1f ms;"
               " the stop (the rest written and synced) median %.2f s%s",
               median(with), median(without), ratio, equal ? "equal to what was sent" : "DIFFERS FROM WHAT WAS SENT",
               worst, median(stops), intact ? "" : "; PANE BYTES MISSING OR OUT OF ORDER"),
        verdict(ratio >= 0.9 && equal, "≥ 0.9 × the rate without, the file equal to what was sent"));

    // The lines form, once: the same flood as stamped UTF-8 lines, made on
    // the window's thread. Its file, less the stamps, is the flood's lines.
    fs::remove(file);
    win.w.capture()->start(QString::fromStdString(file.string()), terminal::CaptureControl::Form::Lines);
    const FloodResult lined = flood(win, pty, bytes, {});
    win.w.capture()->stop();
    std::string text = fileBytes(file), unstamped;
    unstamped.reserve(text.size());
    bool stamped = true;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1);
        stamped = stamped && end - at >= 13 && text[at + 2] == ':' && text[at + 8] == '.' && text[at + 12] == ' ';
        unstamped.append(text, at + 13, end + 1 - (at + 13));
        at = end + 1;
    }
    std::string expected; // the flood's lines, each ended by LF alone
    expected.reserve(sent.size());
    for (std::size_t at = 0; at < sent.size(); at += kLine)
        expected.append(sent, at, kLine - 2).append("\n");
    const bool linesEqual = stamped && unstamped == expected;
    fs::remove(file);
    row(format("Receive %zu MB with a capture of stamped lines running, once", bytes / kMB),
        format("%.1f MB/s (%.2f times the median without a capture); the file's lines %s; window lateness worst %.1f"
               " ms",
               lined.mbps, lined.mbps / std::max(1e-9, median(without)),
               linesEqual ? "are the flood's, each stamped" : "DIFFER FROM THE FLOOD'S", lined.late.worstMs));
}

} // namespace bench
