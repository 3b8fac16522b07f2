// The continuous capture: every received byte appended to a file exactly as
// it came, by a writer thread of its own, so that the window never waits for
// the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace capture {

// One capture into one file, from start() to stop(). The window's thread
// calls take() with each slice it receives; the writer appends the slices in
// order. Nothing received is dropped while it runs: the queue grows when the
// disk is slower than the line. A write that fails stops the capture (what
// was written stays in the file) and error() says why. SIGXFSZ and SIGPIPE
// are blocked in the writer's thread, so a file-size limit is a failed write
// (EFBIG) like any other, never the end of the program. Qt-free.
class Capture {
public:
    Capture() = default;
    ~Capture(); // stop()
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Opens `file` for appending, made when missing, and starts the writer:
    // "" when it runs, else why not (Czech, UTF-8). Only a regular file is
    // taken: what the name holds is looked at before it is opened for writing
    // (but where it is a link to nothing, or there is no /proc, the name is
    // opened without blocking and closed at once unless it is a regular
    // file, so a device swapped in at that moment is opened and let go). A
    // pipe or device takes bytes only while someone reads it, so a capture
    // into one would stop whenever its reader does and grow in memory
    // meanwhile, and a device may be a port that opening alone sets going. A
    // capture already running is stopped first.
    std::string start(const std::filesystem::path &file);
    // Queues bytes for the file, on the window's thread: never waits for the
    // disk, never drops. Ignored unless the capture runs.
    void take(std::string_view bytes);
    // Why the capture stopped by itself, with how much of it the file holds;
    // "" while it runs or after a clean stop.
    std::string error() const;
    // Writes what is queued, syncs the file to disk and closes it; "" when
    // all went well, else why not (then also in error()).
    std::string stop();

    bool running() const;                    // started, not stopped, no write failed
    std::uint64_t written() const { return written_; } // bytes this capture put in the file

private:
    void write();
    void fail(int err);

    std::filesystem::path file_;
    int fd_ = -1;
    std::thread writer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> queue_; // slices gathered into chunks, in order
    bool started_ = false, stopping_ = false, failed_ = false;
    std::string error_;
    std::atomic<std::uint64_t> written_{0};
};

} // namespace capture
