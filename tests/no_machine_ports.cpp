// Linked into the test programs: no test may open this machine's own serial
// devices. Every open of /dev/ttyS*, /dev/ttyUSB* or /dev/ttyACM* (by name,
// through a link, or again through /proc/self/fd) by the tests or the
// libraries they load ends the test program at once, saying which; an O_PATH
// look at a name opens no device and is let through. The executable's open()
// comes before the C library's for every library it loads, the serial library
// among them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool machinePort(std::string_view path) {
    for (const std::string_view prefix : {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"})
        if (path.starts_with(prefix))
            return true;
    return false;
}

// The name itself, or what a /proc/self/fd/N reopen leads to.
void check(int dirfd, const char *path, int flags) {
    if (!path || (flags & O_PATH))
        return;
    std::string_view name(path);
    char target[4096];
    if (name.starts_with("/proc/self/fd/")) {
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        if (n <= 0)
            return;
        name = std::string_view(target, std::size_t(n));
    } else if (!name.starts_with('/') && dirfd != AT_FDCWD) {
        return; // relative to a folder a test made: never under /dev
    }
    // A link (a by-id name, a test's own link) is judged by what it leads to.
    char resolved[PATH_MAX];
    if (!machinePort(name) && name.data() == path && ::realpath(path, resolved))
        name = resolved;
    if (machinePort(name)) {
        std::fprintf(stderr, "a test opened this machine's serial device %.*s\n", int(name.size()), name.data());
        std::abort();
    }
}

mode_t modeOf(int flags, va_list args) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0; }

template <class F> F real(const char *name) { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    check(AT_FDCWD, path, flags);
    static const auto next = real<int (*)(const char *, int, ...)>("open");
    return next(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    check(AT_FDCWD, path, flags);
    static const auto next = real<int (*)(const char *, int, ...)>("open64");
    return next(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    check(dirfd, path, flags);
    static const auto next = real<int (*)(int, const char *, int, ...)>("openat");
    return next(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    check(dirfd, path, flags);
    static const auto next = real<int (*)(int, const char *, int, ...)>("openat64");
    return next(dirfd, path, flags, mode);
}

} // extern "C"
