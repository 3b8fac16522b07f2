/*
 * A bounded queue between one reading thread and the caller of take(). run() reads chunks into
 * ready_ and sleeps on room_ while it is full; take() removes one and wakes it. mutex_ guards the
 * queue and the stop, end and error state, while offset_ is touched only by the side that reads.
 * Without a thread, take() reads directly through readHere().
 */
#include "file_reader.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace terminal {

FileReader::FileReader(int fd, std::uint64_t offset, std::size_t chunk, std::size_t ahead)
    : fd_(fd), offset_(offset), chunk_(chunk), ahead_(ahead) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No thread: take() reads, on the caller's thread.
    }
}

FileReader::~FileReader() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that run() cannot miss it between testing its condition and
        // falling asleep.
        stop_ = true;
    }
    room_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FileReader::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [this] { return stop_ || ready_.size() < ahead_; });
            if (stop_)
                return;
        }
        std::string bytes;
        // Reads without the lock, so take() does not wait for the disk. A failed allocation
        // becomes ENOMEM, since an exception leaving the thread would end the program.
        const int err = [&] {
            try {
                bytes.resize(chunk_);
            } catch (const std::bad_alloc &) {
                return ENOMEM;
            }
            ssize_t n;
            do
                n = ::pread(fd_, bytes.data(), chunk_, off_t(offset_));
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return errno;
            bytes.resize(std::size_t(n));
            return 0;
        }();
        std::lock_guard lock(mutex_);
        if (err != 0) {
            error_ = err;
            return;
        }
        if (bytes.empty()) {
            ended_ = true;
            return;
        }
        offset_ += bytes.size();
        ready_.push_back(std::move(bytes));
    }
}

FileReader::Got FileReader::take(std::string &out) {
    // The thread stays joinable after run() returns, so chunks still queued are taken from there.
    if (!thread_.joinable())
        return readHere(out);
    std::lock_guard lock(mutex_);
    // The end or an error is reported only once the queue is empty, so bytes read before it are
    // delivered first.
    if (ready_.empty())
        return error_ ? Got::Failed : ended_ ? Got::End : Got::Waiting;
    if (out.empty())
        out = std::move(ready_.front());
    else
        out += ready_.front();
    ready_.pop_front();
    room_.notify_one();
    return Got::Bytes;
}

FileReader::Got FileReader::readHere(std::string &out) {
    if (error_)
        return Got::Failed;
    if (ended_)
        return Got::End;
    // Bytes already in `out` are kept: with 10 there and 100 read, it ends at 110; at the end or
    // on failure it shrinks back to 10.
    const std::size_t kept = out.size();
    out.resize(kept + chunk_);
    ssize_t n;
    do
        n = ::pread(fd_, out.data() + kept, chunk_, off_t(offset_));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        out.resize(kept);
        if (n < 0)
            error_ = errno;
        else
            ended_ = true;
        return n < 0 ? Got::Failed : Got::End;
    }
    out.resize(kept + std::size_t(n));
    offset_ += std::uint64_t(n);
    return Got::Bytes;
}

} // namespace terminal
