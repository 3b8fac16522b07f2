// Preloaded into a helper: a port is lost at the very moment it opens. The
// first thread the program starts (the port's I/O thread) finds the line hung
// up at its first poll, and the thread that started it goes on only once that
// thread has ended, so the loss is reported before OPENCOM returns.
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<bool> g_started{false}, g_ended{false}, g_polled{false};

struct Start {
    void *(*routine)(void *);
    void *arg;
};

void *runThenSay(void *p) {
    const Start start = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    void *result = start.routine(start.arg);
    g_ended = true;
    return result;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_started.exchange(true))
        return real(thread, attr, routine, arg);
    const int rc = real(thread, attr, runThenSay, new Start{routine, arg});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rc == 0 && !g_ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rc;
}

// The port's poll: the device and its wake-up eventfd.
extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout) {
    using Poll = int (*)(struct pollfd *, nfds_t, int);
    static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
    if (count == 2 && !g_polled.exchange(true)) {
        fds[0].revents = POLLHUP;
        fds[1].revents = 0;
        return 1;
    }
    return real(fds, count, timeout);
}
