#include "exclusive.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>

namespace rscom {
namespace {

// Every signal whose default ends the process and that a handler can catch.
constexpr int kFatal[] = {SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,  SIGSEGV,
                          SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGSYS};

std::atomic<int> g_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
struct sigaction g_before[NSIG]; // what each signal did before, while ours is installed
bool g_ours[NSIG];

void onFatal(int sig, siginfo_t *info, void *context) {
    const int savedErrno = errno;
    const int fd = g_fd.exchange(-1);
    if (fd >= 0)
        ::ioctl(fd, TIOCNXCL);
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
    // The program's handler returned: the process goes on, and so does the hold.
    if (fd >= 0) {
        int expected = -1;
        if (g_fd.compare_exchange_strong(expected, fd))
            ::ioctl(fd, TIOCEXCL);
    }
    errno = savedErrno;
}

} // namespace

void holdExclusive(int fd) {
    g_fd.store(fd);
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

void forgetExclusive() { g_fd.store(-1); }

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
