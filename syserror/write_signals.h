// Keeps the signals a failed write raises (SIGXFSZ at a file-size limit,
// SIGPIPE at a pipe nobody reads any more) from ending the program, so that
// the write fails with its errno (EFBIG, EPIPE) and is reported like any other.
#pragma once

#include <csignal>
#include <cstddef>
#include <ctime>
#include <pthread.h>

namespace syserror {

// The most one write() to a regular file hands the kernel, for the save and
// the capture. The page cache takes a write in folios as large as the write:
// 2 MiB ones for writes of 4 MiB, which come from the kernel's largest free
// blocks. A virtual machine that reports its free memory to the host has
// given those back, and the copy into them then waits for the host page by
// page (1 GB in writes of 4 MiB took up to 2 s there, in writes of 256 KiB
// 0.3 to 0.5 s).
constexpr std::size_t kWriteBytes = std::size_t(256) << 10;

// Blocks SIGXFSZ and SIGPIPE in the calling thread for its lifetime. Both are
// sent to the thread whose write raised them, so blocked there they stay
// pending and reach no handler, whatever the process (or a library in it) has
// installed for them; the process-wide dispositions are not touched. Before
// the mask is put back, what is pending is taken (sigtimedwait, no wait), so
// that nothing is delivered late. Meant for a thread that does the writes of
// a save or a capture and nothing else.
class WriteSignalsBlocked {
public:
    WriteSignalsBlocked() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGXFSZ);
        sigaddset(&set_, SIGPIPE);
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &set_, &before_) == 0;
    }
    ~WriteSignalsBlocked() {
        if (!blocked_)
            return;
        const timespec now{0, 0};
        while (::sigtimedwait(&set_, nullptr, &now) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    WriteSignalsBlocked(const WriteSignalsBlocked &) = delete;
    WriteSignalsBlocked &operator=(const WriteSignalsBlocked &) = delete;

private:
    sigset_t set_{}, before_{};
    bool blocked_ = false;
};

} // namespace syserror
