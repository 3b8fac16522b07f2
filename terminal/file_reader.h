// A file read ahead on a thread of its own, a few chunks at a time, so that a
// slow disk (a cold cache, a USB stick, a network share) holds that thread and
// never the window's: the window takes the chunks that are ready.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace terminal {

class FileReader {
public:
    // Reads `fd` (which stays open until this is gone) from `offset` on,
    // `chunk` bytes a read, with at most `ahead` chunks ready and not taken.
    // Where no thread can be had, take() reads itself.
    FileReader(int fd, std::uint64_t offset, std::size_t chunk, std::size_t ahead);
    ~FileReader();
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    enum class Got {
        Bytes,   // the next chunk was appended to `out` (moved, when `out` was empty)
        Waiting, // none is ready yet
        End,     // the file ended, all of it taken
        Failed,  // a read failed; error() says why
    };
    Got take(std::string &out);
    int error() const { return error_; }

private:
    void run();
    Got readHere(std::string &out); // without a thread

    const int fd_;
    std::uint64_t offset_;
    const std::size_t chunk_, ahead_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::string> ready_;
    bool ended_ = false, stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

} // namespace terminal
