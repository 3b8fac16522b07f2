// Runs library calls under a limit on address space, in a process of its own
// (no thread stacks cached from earlier threads to reuse), and prints what
// came of them as name=value lines (reasons in Windows-1250, as given).
//   limit_child thread PATH       OPENCOM when its thread cannot be made
//   limit_child memory SETTINGS   SENDSTRING of 40 MiB when memory runs out
//   limit_child open-memory URL   OPENCOM of a port on another machine that
//                                 floods it, when memory runs out meanwhile
//   limit_child open-files URL    OPENCOM with 0, 1, 2, ... 7 descriptors left
#include "rscom.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

int openFds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Lets the process map only `headroom` bytes more than it has now.
void limitAddressSpace(unsigned long headroom) {
    std::ifstream status("/proc/self/status");
    unsigned long kib = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            kib = std::stoul(line.substr(7));
    rlimit r{};
    getrlimit(RLIMIT_AS, &r);
    r.rlim_cur = kib * 1024 + headroom;
    setrlimit(RLIMIT_AS, &r);
}

void unlimit() {
    rlimit r{};
    getrlimit(RLIMIT_AS, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_AS, &r);
}

void say(const char *name, const std::string &value) { std::printf("%s=%s\n", name, value.c_str()); }

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1], target = argv[2];
    const int fdsBefore = openFds();
    if (mode == "thread") {
        limitAddressSpace(2 << 20); // less than a thread's stack
        say("open", std::to_string(OPENCOM(target.c_str())));
        say("reason", ERRORTEXT());
        unlimit();
        say("fds", std::to_string(openFds() - fdsBefore));
        // Left unlocked: another open may lock it, and it is not exclusive.
        const int fd = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        int exclusive = -1;
        ioctl(fd, TIOCGEXCL, &exclusive);
        say("flock", flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : std::strerror(errno));
        say("exclusive", std::to_string(exclusive));
        close(fd);
        say("reopen", std::to_string(OPENCOM(target.c_str())));
    } else if (mode == "open-memory") {
        limitAddressSpace(22 << 20); // room for the threads' stacks, not for what the server sends
        say("open", std::to_string(OPENCOM(target.c_str())));
        say("reason", ERRORTEXT());
        unlimit();
    } else if (mode == "open-files") {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        const rlimit few{256, r.rlim_max};
        setrlimit(RLIMIT_NOFILE, &few);
        for (int left = 0; left < 8; ++left) {
            std::vector<int> taken;
            for (int fd; (fd = dup(0)) >= 0;)
                taken.push_back(fd);
            for (int i = 0; i < left && !taken.empty(); ++i) {
                close(taken.back());
                taken.pop_back();
            }
            const int ok = OPENCOM(target.c_str());
            const std::string reason = ERRORTEXT();
            CLOSECOM();
            for (const int fd : taken)
                close(fd);
            say(("left" + std::to_string(left)).c_str(), std::to_string(ok) + " " + reason);
        }
        setrlimit(RLIMIT_NOFILE, &r);
    } else if (mode == "memory") {
        say("open", std::to_string(OPENCOM(target.c_str())));
        const std::string text(40 << 20, 'x');
        limitAddressSpace(8 << 20); // far less than another copy of the text
        say("send", std::to_string(SENDSTRING(text.c_str())));
        say("reason", ERRORTEXT());
        unlimit();
        say("after", std::to_string(SENDSTRING("ok")));
        std::string back; // what the loopback plug gives back
        for (int v; (v = READBYTE()) >= 0;)
            back += char(v);
        say("back", back);
    }
    CLOSECOM();
    say("fdsAtEnd", std::to_string(openFds() - fdsBefore));
    return 0;
}
