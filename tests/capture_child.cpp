// Runs a capture under a file-size limit, in a process of its own, and prints
// what came of it as name=value lines.
//   capture_child FILE LIMIT TOTAL SIGNALS
// Takes TOTAL bytes of capturePattern in 4 KiB slices into a capture of FILE
// with the file-size limit LIMIT; SIGNALS is what SIGXFSZ does meanwhile:
// "default" (ends the process) or "handler" (puts the default back and
// raises it again, as a library's fatal-signal hook does).
#include "capture.h"
#include "capture_pattern.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

void reRaise(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5)
        return 2;
    const std::string file = argv[1], signals = argv[4];
    const rlim_t limit = std::stoull(argv[2]);
    const std::size_t total = std::stoull(argv[3]);
    std::signal(SIGXFSZ, signals == "handler" ? reRaise : SIG_DFL);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &r) != 0)
        return 3;
    capture::Capture capture;
    if (const std::string why = capture.start(file); !why.empty()) {
        std::printf("start=%s\n", why.c_str());
        return 4;
    }
    const std::string bytes = capturePattern(total);
    for (std::size_t at = 0; at < total; at += 4096)
        capture.take(std::string_view(bytes).substr(at, 4096));
    for (int i = 0; i < 2000 && capture.error().empty() && capture.written() < total; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("error=%s\nwritten=%llu\n", capture.error().c_str(), (unsigned long long)capture.written());
    capture.take("after the failure");
    std::printf("stop=%s\n", capture.stop().c_str());
    return 0;
}
