// Saves numbered blocks into one log as a window would, with SIGXFSZ at its
// default as a freshly started program has it, and writes one line per save
// into a report: "<number> <errno> <mayHoldPart> <description>". It says it is
// ready with one byte on stdout and starts when stdin closes.
//   save_blocks LOG REPORT TAG COUNT SIZE LIMIT
// LIMIT is "none", a file-size limit in bytes, or "stepped": before each save
// the limit is set to end nothing, half or exactly all of the block past the
// log's current end, so that saves fail part-way while others append.
#include "sample_block.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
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

} // namespace

int main(int argc, char **argv) {
    if (argc != 7)
        return 2;
    const std::string log = argv[1], report = argv[2], tag = argv[3], limit = argv[6];
    const int count = std::stoi(argv[4]);
    const std::size_t size = std::stoul(argv[5]);
    std::signal(SIGXFSZ, SIG_DFL);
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
        // Written in parts, as the window saves its receive pane.
        const std::string receive(size, char('a' + i % 26));
        const auto parts = datalog::blockParts({}, tag + " " + std::to_string(i), receive);
        const auto r = datalog::appendBlock(log, parts);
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
