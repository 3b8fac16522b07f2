// Bytes waiting to go out, between the caller's thread (which queues them)
// and a port's I/O thread (which writes them as the device or connection
// takes them). Not locked itself: each port guards it with its own mutex,
// the one its close waits on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rscom {

class TxQueue {
public:
    // Queues all of `bytes`, or nothing when what waits would grow past
    // `ceiling`; throws std::bad_alloc, with nothing queued, when memory runs out.
    bool append(std::string_view bytes, std::size_t ceiling) {
        if (bytes.size() > ceiling - std::min(ceiling, waiting()))
            return false;
        bytes_.append(bytes);
        return true;
    }
    std::size_t waiting() const { return bytes_.size() - pos_; }
    bool empty() const { return pos_ == bytes_.size(); }
    // The next bytes to write, at most `max` of them.
    std::string_view next(std::size_t max) const {
        return std::string_view(bytes_).substr(pos_, std::min(max, waiting()));
    }
    // `n` bytes of next() went out; true when nothing waits any more. What
    // went out is dropped now and then, so the queue stays its own size.
    bool wrote(std::size_t n) {
        pos_ += n;
        if (pos_ == bytes_.size()) {
            clear();
            return true;
        }
        if (pos_ >= kCompactAfter && pos_ * 2 >= bytes_.size()) {
            bytes_.erase(0, pos_);
            pos_ = 0;
        }
        return false;
    }
    void clear() {
        bytes_.clear();
        pos_ = 0;
    }

private:
    static constexpr std::size_t kCompactAfter = 1024 * 1024;
    std::string bytes_;
    std::size_t pos_ = 0;
};

} // namespace rscom
