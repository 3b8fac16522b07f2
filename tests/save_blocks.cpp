// Saves numbered blocks into one log as a window would, and writes one line
// per save into a report: "<number> <errno> <mayHoldPart> <description>". It
// says it is ready with one byte on stdout and starts when stdin closes.
//   save_blocks LOG REPORT TAG COUNT SIZE LIMIT [SIGNALS]
// LIMIT is "none", a file-size limit in bytes, or "stepped": before each save
// the limit is set to end nothing, half or exactly all of the block past the
// log's current end, so that saves fail part-way while others append.
// SIGNALS is what SIGXFSZ and SIGPIPE do in the process while it saves:
//   default  their default, which ends the process (as a program starts)
//   handler  a handler that puts the default back and raises the signal
//            again, as a library's fatal-signal hook does
//   port     whatever the serial library installs with a pseudo-terminal
//            open through it
// The receive text goes to the save in pieces of several sizes, as a pane's
// source gives it.
#include "rscom.h"
#include "sample_block.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool limitFileSize(rlim_t bytes) {
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = std::min(bytes, r.rlim_max);
    return setrlimit(RLIMIT_FSIZE, &r) == 0;
}

void reRaise(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Pieces of 1, 4095 and 1 MiB bytes in turn, each valid until the next call.
datalog::TextSource inPieces(const std::string &text) {
    return [&text, at = std::size_t(0), turn = 0]() mutable {
        static constexpr std::size_t kSizes[] = {1, 4095, 1 << 20};
        const std::size_t n = std::min(kSizes[turn++ % 3], text.size() - at);
        const std::string_view piece(text.data() + at, n);
        at += n;
        return piece;
    };
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 7 && argc != 8)
        return 2;
    const std::string log = argv[1], report = argv[2], tag = argv[3], limit = argv[6];
    const std::string signals = argc == 8 ? argv[7] : "default";
    const int count = std::stoi(argv[4]);
    const std::size_t size = std::stoul(argv[5]);
    std::signal(SIGXFSZ, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    if (signals == "handler") {
        std::signal(SIGXFSZ, reRaise);
        std::signal(SIGPIPE, reRaise);
    } else if (signals == "port") {
        int master = -1, slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0 ||
            OPENCOM((std::string(name) + ":9600,N,8,1").c_str()) != 1)
            return 6;
    } else if (signals != "default") {
        return 2;
    }
    if (limit != "none" && limit != "stepped" && !limitFileSize(std::stoull(limit)))
        return 3;
    std::vector<std::string> lines;
    char c;
    if (::write(1, "r", 1) != 1)
        return 5;
    while (::read(0, &c, 1) > 0) {
    }
    for (int i = 0; i < count; ++i) {
        const std::string block = sampleBlock(tag, i, size);
        if (limit == "stepped") {
            struct stat st {};
            if (::stat(log.c_str(), &st) != 0)
                st.st_size = 0;
            if (!limitFileSize(rlim_t(st.st_size) + rlim_t(i % 3) * block.size() / 2))
                return 3;
        }
        const std::string receive(size, char('a' + i % 26));
        const auto r = datalog::appendBlock(log, datalog::blockParts({}, tag + " " + std::to_string(i), inPieces(receive)));
        lines.push_back(std::to_string(i) + " " + std::to_string(r.error) + " " + std::to_string(r.mayHoldPart) + " " +
                        r.description + "\n");
    }
    if (!limitFileSize(RLIM_INFINITY))
        return 3;
    FILE *out = std::fopen(report.c_str(), "w");
    if (!out)
        return 4;
    for (const auto &line : lines)
        std::fputs(line.c_str(), out);
    return std::fclose(out) == 0 ? 0 : 4;
}
