// The capture's queue and its writer thread.
#include "capture.h"

#include "syserror.h"
#include "write_signals.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace capture {
namespace {

// Slices are gathered into chunks of up to this many bytes, so that a queue
// that has grown large is written with few calls and a take() copies no more
// than its own slice (and, now and then, a chunk under this size).
constexpr std::size_t kChunk = std::size_t(1) << 20;
constexpr int kIovecs = 64; // chunks per writev
using syserror::kWriteBytes; // bytes per writev at most
using syserror::quoted;

// What a file that is not a regular one is, in the reason's words.
std::string refusal(const std::filesystem::path &file, mode_t mode) {
    if (S_ISDIR(mode))
        return "Do " + quoted(file) + " nelze zaznamenávat: je to složka.";
    const char *kind = S_ISFIFO(mode) ? "roura (FIFO)" : S_ISSOCK(mode) ? "soket" : "zařízení";
    return "Do " + quoted(file) + " nelze zaznamenávat: je to " + kind +
           ". Záznam jde jen do obyčejného souboru: roura nebo zařízení bere data, jen dokud z nich někdo čte,"
           " a záznam by se jinak zastavil.";
}

// Opens a regular file for appending, made when missing, and opens nothing
// else for writing: the file is looked at through an O_PATH descriptor and
// then opened through that very descriptor, so that what was looked at is
// what is opened. -1 with `why` set otherwise.
int openRegular(const std::filesystem::path &file, std::string &why) {
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC;
    auto cannot = [&](int err) {
        why = "Soubor " + quoted(file) + " nelze otevřít pro záznam: " + syserror::describe(err) + ".";
        return -1;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int path = ::open(file.c_str(), O_PATH | O_CLOEXEC);
        if (path < 0 && errno != ENOENT)
            return cannot(errno);
        if (path < 0) {
            // Missing: made here, and so a regular file. EEXIST: made by
            // someone else meanwhile (or a link to nothing); looked at again.
            const int fd = ::open(file.c_str(), kAppend | O_CREAT | O_EXCL, 0666);
            if (fd >= 0 || errno != EEXIST)
                return fd >= 0 ? fd : cannot(errno);
            continue;
        }
        struct stat st {};
        if (::fstat(path, &st) != 0) {
            const int err = errno;
            ::close(path);
            return cannot(err);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(path);
            why = refusal(file, st.st_mode);
            return -1;
        }
        const int fd = ::open(("/proc/self/fd/" + std::to_string(path)).c_str(), kAppend);
        const int err = errno;
        ::close(path);
        if (fd >= 0)
            return fd;
        if (err != ENOENT) // ENOENT: no /proc; the name is opened below
            return cannot(err);
        break;
    }
    // A link to nothing, or no /proc: opened by name, without blocking, and
    // kept only when it is a regular file.
    const int fd = ::open(file.c_str(), kAppend | O_CREAT | O_NONBLOCK, 0666);
    if (fd < 0)
        return cannot(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        const mode_t mode = st.st_mode;
        ::close(fd);
        if (mode != 0)
            why = refusal(file, mode);
        else
            cannot(err);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

} // namespace

Capture::~Capture() { stop(); }

std::string Capture::start(const std::filesystem::path &file) {
    stop();
    std::string why;
    const int fd = openRegular(file, why);
    if (fd < 0)
        return why;
    std::lock_guard lock(mutex_);
    file_ = file;
    fd_ = fd;
    queue_.clear();
    error_.clear();
    stopping_ = failed_ = false;
    written_ = 0;
    try {
        writer_ = std::thread([this] { write(); });
    } catch (const std::system_error &e) {
        ::close(fd_);
        fd_ = -1;
        return "Záznam do souboru " + quoted(file_) + " nelze spustit: nepodařilo se spustit vlákno (" +
               syserror::describe(e.code().value()) + ").";
    }
    started_ = true;
    return {};
}

void Capture::take(std::string_view bytes) {
    if (bytes.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || stopping_ || failed_)
            return;
        if (queue_.empty() || queue_.back().size() + bytes.size() > std::max(kChunk, queue_.back().capacity()))
            queue_.emplace_back().reserve(std::min(kChunk, std::max<std::size_t>(bytes.size(), 64 * 1024)));
        queue_.back().append(bytes);
    }
    wake_.notify_one();
}

std::string Capture::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool Capture::running() const {
    std::lock_guard lock(mutex_);
    return started_ && !stopping_ && !failed_;
}

std::string Capture::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!started_)
            return error_;
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    std::lock_guard lock(mutex_);
    started_ = false;
    return error_;
}

// The writer's thread: takes what is queued, all at once, and appends it;
// at the stop, syncs and closes.
void Capture::write() {
    const syserror::WriteSignalsBlocked quiet;
    std::vector<std::string> batch;
    for (bool more = true; more;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            more = !queue_.empty();
            batch.swap(queue_);
        }
        std::size_t first = 0, offset = 0; // the first chunk not yet written whole, and how much of it is
        while (first < batch.size()) {
            iovec io[kIovecs];
            int count = 0;
            std::size_t room = kWriteBytes;
            for (std::size_t i = first; i < batch.size() && count < kIovecs && room > 0; ++i) {
                const std::size_t from = i == first ? offset : 0;
                const std::size_t take = std::min(room, batch[i].size() - from);
                io[count++] = {batch[i].data() + from, take};
                room -= take;
            }
            const ssize_t n = ::writev(fd_, io, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(n < 0 ? errno : EIO);
                return;
            }
            written_ += std::uint64_t(n);
            for (std::size_t left = std::size_t(n); left > 0;) {
                const std::size_t rest = batch[first].size() - offset;
                if (left < rest) {
                    offset += left;
                    break;
                }
                left -= rest;
                ++first;
                offset = 0;
            }
        }
        batch.clear();
    }
    if (::fsync(fd_) != 0) {
        fail(errno);
        return;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        const int err = errno;
        std::lock_guard lock(mutex_);
        failed_ = true;
        error_ = "Záznam do souboru " + quoted(file_) + " nelze zavřít: " + syserror::describe(err) +
                 ". Soubor nemusí obsahovat celý záznam.";
    }
}

// A write (or the sync) failed: the capture stops, and what it wrote stays.
void Capture::fail(int err) {
    struct stat st {};
    const bool sized = ::fstat(fd_, &st) == 0;
    ::close(std::exchange(fd_, -1));
    std::string text = "Záznam do souboru " + quoted(file_) + " se zastavil: " + syserror::describe(err) +
                       ". V souboru zůstává, co bylo zaznamenáno do té chvíle: " + std::to_string(written_.load()) +
                       " bajtů tohoto záznamu";
    text += sized ? ", soubor má celkem " + std::to_string(st.st_size) + " bajtů." : ".";
    std::lock_guard lock(mutex_);
    failed_ = true;
    error_ = std::move(text);
    queue_.clear();
    queue_.shrink_to_fit();
}

} // namespace capture
