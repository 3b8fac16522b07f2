#include "exclusive.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sched.h>
#include <sys/ioctl.h>

namespace rscom {
namespace {

// Every signal whose default ends the process and that a handler can catch,
// but SIGPIPE and SIGXFSZ: only a write raises them, and a program that means
// to go on sets them to be ignored where they are at their default (a write
// then fails with EPIPE or EFBIG instead). A handler of ours would hide the
// default from it, and then end the process by that very default.
constexpr int kFatal[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS, SIGFPE,
                          SIGSEGV, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGSYS};

// The held descriptor and a generation in one word: generation << 32 | (fd + 1),
// fd + 1 == 0 for none. Every hold and every forget starts a generation, so a
// handler that took the descriptor out can tell whether it is still the
// port's when it would put the hold back.
std::atomic<std::uint64_t> g_hold{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "read from a signal handler");
// Handlers that are between finding the descriptor the port's and their
// ioctl on it; forgetExclusive waits for them before the device is closed.
std::atomic<int> g_touching{0};
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");
struct sigaction g_before[NSIG]; // what each signal did before, while ours is installed
bool g_ours[NSIG];

std::uint64_t hold(std::uint32_t generation, int fd) {
    return std::uint64_t(generation) << 32 | std::uint32_t(fd + 1);
}
std::uint32_t generationOf(std::uint64_t h) { return std::uint32_t(h >> 32); }
int fdOf(std::uint64_t h) { return int(std::uint32_t(h)) - 1; }

// Runs `touch(fd)` if `from` is still the hold, replacing it by `to` (the
// same generation); false when it no longer is (the port forgot its
// descriptor, or holds another). Signals are blocked meanwhile, so that no
// handler of the program's can leave this thread inside, with
// forgetExclusive waiting.
template <class Touch> bool swapIfStill(std::uint64_t &from, std::uint64_t to, Touch touch) {
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    g_touching.fetch_add(1);
    const bool still = g_hold.compare_exchange_strong(from, to);
    if (still)
        touch();
    g_touching.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return still;
}

void onFatal(int sig, siginfo_t *info, void *context) {
    const int savedErrno = errno;
    // Take the descriptor out of the hold and release the device.
    std::uint64_t now = g_hold.load();
    int fd = fdOf(now);
    const std::uint64_t out = hold(generationOf(now), -1);
    if (fd >= 0 && !swapIfStill(now, out, [&] { ::ioctl(fd, TIOCNXCL); }))
        fd = -1;
    const struct sigaction &before = g_before[sig];
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        before.sa_sigaction(sig, info, context);
    } else if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    } else {
        // The default action: put it back; the signal, blocked while this
        // runs, is delivered again on return (a fault recurs) and ends the
        // process as it would have.
        ::sigaction(sig, &before, nullptr);
        ::raise(sig);
        errno = savedErrno;
        return;
    }
    // The program's handler returned: the process goes on, and so does the
    // hold, where the descriptor is still the port's (no forget or new hold
    // came meanwhile, and none can close it during the ioctl).
    if (fd >= 0) {
        std::uint64_t taken = out;
        swapIfStill(taken, hold(generationOf(out), fd), [&] { ::ioctl(fd, TIOCEXCL); });
    }
    errno = savedErrno;
}

} // namespace

void holdExclusive(int fd) {
    const std::uint64_t was = g_hold.load();
    g_hold.store(hold(generationOf(was) + 1, fd));
    for (const int sig : kFatal) {
        if (g_ours[sig])
            continue;
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN))
            continue; // an ignored signal ends nothing
        g_before[sig] = now;
        struct sigaction ours {};
        ours.sa_sigaction = onFatal;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        if (::sigaction(sig, &ours, nullptr) == 0)
            g_ours[sig] = true;
    }
}

void forgetExclusive() {
    std::uint64_t now = g_hold.load();
    while (!g_hold.compare_exchange_weak(now, hold(generationOf(now) + 1, -1))) {
    }
    // A handler on another thread may be in its ioctl on the descriptor:
    // the caller closes it only after.
    while (g_touching.load() != 0)
        sched_yield();
}

void releaseExclusive() {
    forgetExclusive();
    for (const int sig : kFatal) {
        if (!g_ours[sig])
            continue;
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onFatal)
            ::sigaction(sig, &g_before[sig], nullptr);
        g_ours[sig] = false;
    }
}

} // namespace rscom
