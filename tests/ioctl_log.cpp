// Records the break calls of the whole test program (see ioctl_log.h).
#include "ioctl_log.h"

#include <asm/ioctls.h>
#include <cstdarg>
#include <dlfcn.h>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<BreakCall> g_calls;
} // namespace

std::vector<BreakCall> breakCalls() {
    std::lock_guard lock(g_mutex);
    // The copy is made while the lock is held, so the caller can walk it as other threads go on
    // recording.
    return g_calls;
}

void clearBreakCalls() {
    std::lock_guard lock(g_mutex);
    g_calls.clear();
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    // Read as a pointer whatever the request, since its type is not known here, and handed on
    // unchanged.
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == TIOCSBRK || request == TIOCCBRK) {
        std::lock_guard lock(g_mutex);
        // Recorded before the real call, so a break that fails is listed too.
        g_calls.push_back({request == TIOCSBRK, fd, std::chrono::steady_clock::now()});
    }
    // RTLD_NEXT skips this definition; calling ioctl by name would recurse.
    static const auto real = reinterpret_cast<int (*)(int, unsigned long, ...)>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
