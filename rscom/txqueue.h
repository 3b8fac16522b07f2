// Bytes waiting to go out, between the caller's thread (which queues them)
// and a port's I/O thread (which writes them as the device or connection
// takes them). Not locked itself: each port guards it with its own mutex,
// the one its close waits on.
//
// The bytes are kept in blocks, one per send (small ones joined), so that
// queuing never moves bytes already queued: the I/O thread may write the
// oldest block's bytes with the lock released, and a send meanwhile waits for
// nothing but the lock's brief holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace rscom {

class TxQueue {
public:
    // Sends up to this size join the newest block, while it is not the one
    // being written.
    static constexpr std::size_t kJoinUpTo = 64 * 1024;

    // Queues all of `bytes`, or nothing when what waits would grow past
    // `ceiling`; throws std::bad_alloc, with nothing queued, when memory runs out.
    bool append(std::string_view bytes, std::size_t ceiling) {
        if (!fits(bytes.size(), ceiling))
            return false;
        if (joins(bytes.size()))
            blocks_.back().append(bytes);
        else
            blocks_.emplace_back(bytes);
        waiting_ += bytes.size();
        return true;
    }
    // The same for a block made beforehand, outside the lock.
    bool append(std::string &&block, std::size_t ceiling) {
        if (!fits(block.size(), ceiling))
            return false;
        const std::size_t n = block.size();
        if (n == 0)
            return true;
        if (joins(n))
            blocks_.back().append(block);
        else
            blocks_.push_back(std::move(block));
        waiting_ += n;
        return true;
    }
    std::size_t waiting() const { return waiting_; }
    bool empty() const { return waiting_ == 0; }
    // The next bytes to write, at most `max` of them, all from the oldest
    // block. They stay where they are, whatever is queued meanwhile, until
    // the next wrote() or clear().
    std::string_view next(std::size_t max) const {
        if (blocks_.empty())
            return {};
        return std::string_view(blocks_.front()).substr(pos_, max);
    }
    // `n` bytes of next() went out; true when nothing waits any more.
    bool wrote(std::size_t n) {
        pos_ += n;
        waiting_ -= n;
        if (pos_ == blocks_.front().size()) {
            blocks_.pop_front();
            pos_ = 0;
        }
        return waiting_ == 0;
    }
    void clear() {
        blocks_.clear();
        pos_ = 0;
        waiting_ = 0;
    }

private:
    bool fits(std::size_t n, std::size_t ceiling) const { return n <= ceiling - std::min(ceiling, waiting_); }
    // A small send joins the newest block unless that one is being written.
    bool joins(std::size_t n) const {
        return blocks_.size() >= 2 && blocks_.back().size() + n <= kJoinUpTo;
    }

    std::deque<std::string> blocks_;
    std::size_t pos_ = 0; // written of the oldest block
    std::size_t waiting_ = 0;
};

} // namespace rscom
