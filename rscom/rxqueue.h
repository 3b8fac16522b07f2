// Received bytes between the port's I/O thread (the producer) and READBYTE
// (the consumer, the caller's thread). The consumer takes a whole chunk under
// the lock and then serves it byte by byte without locking, so the cost of a
// byte is a compare and a load.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace rscom {

class RxQueue {
public:
    static constexpr std::size_t kChunk = 64 * 1024;
    // Past this many bytes waiting, the producer stops reading the device
    // until the consumer has taken half of them.
    static constexpr std::size_t kHighWater = 64 * 1024 * 1024;

    // Called (from the consumer's thread) when room is free again after full().
    void setOnRoom(std::function<void()> onRoom) { onRoom_ = std::move(onRoom); }

    int readByte() {
        if (pos_ < current_.size())
            return current_[pos_++];
        return refill() ? current_[pos_++] : -1;
    }

    // Up to `max` bytes into `out`, as readByte would give them; how many.
    std::size_t read(std::uint8_t *out, std::size_t max) {
        std::size_t done = 0;
        while (done < max && (pos_ < current_.size() || refill())) {
            const std::size_t take = std::min(max - done, current_.size() - pos_);
            std::copy_n(current_.data() + pos_, take, out + done);
            pos_ += take;
            done += take;
        }
        return done;
    }

    void push(const std::uint8_t *data, std::size_t n) {
        std::lock_guard lock(mutex_);
        while (n > 0) {
            if (chunks_.empty() || chunks_.back().size() >= kChunk) {
                chunks_.emplace_back();
                chunks_.back().reserve(kChunk);
            }
            auto &back = chunks_.back();
            const std::size_t take = std::min(n, kChunk - back.size());
            back.insert(back.end(), data, data + take);
            data += take;
            n -= take;
            queued_ += take;
        }
        if (queued_ >= kHighWater)
            full_.store(true, std::memory_order_relaxed);
    }

    // For a producer on the consumer's own thread (the loopback plug): adds
    // all of the bytes, or none when more than `ceiling` would then wait
    // (false) or when memory runs out (std::bad_alloc).
    bool pushWhole(const std::uint8_t *data, std::size_t n, std::size_t ceiling) {
        {
            std::lock_guard lock(mutex_);
            if (n > ceiling - std::min(ceiling, queued_ + (current_.size() - pos_)))
                return false;
        }
        std::deque<std::vector<std::uint8_t>> fresh; // made first, so that failing leaves the queue as it was
        for (std::size_t at = 0; at < n; at += kChunk)
            fresh.emplace_back(data + at, data + std::min(n, at + kChunk));
        std::lock_guard lock(mutex_);
        std::size_t added = 0;
        try {
            for (auto &chunk : fresh) {
                chunks_.push_back(std::move(chunk));
                ++added;
            }
        } catch (...) {
            for (; added > 0; --added)
                chunks_.pop_back();
            throw;
        }
        queued_ += n;
        if (queued_ >= kHighWater)
            full_.store(true, std::memory_order_relaxed);
        return true;
    }

    // How many bytes wait to be read; on the consumer's thread.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return queued_ + (current_.size() - pos_);
    }

    bool full() const { return full_.load(std::memory_order_relaxed); }

    void clear() {
        std::lock_guard lock(mutex_);
        chunks_.clear();
        queued_ = 0;
        current_.clear();
        pos_ = 0;
        full_.store(false, std::memory_order_relaxed);
    }

private:
    bool refill() {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (chunks_.empty())
                return false;
            current_ = std::move(chunks_.front());
            chunks_.pop_front();
            pos_ = 0;
            queued_ -= current_.size();
            if (full_.load(std::memory_order_relaxed) && queued_ < kHighWater / 2) {
                full_.store(false, std::memory_order_relaxed);
                wake = true;
            }
        }
        if (wake && onRoom_)
            onRoom_();
        return !current_.empty();
    }

    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::size_t queued_ = 0;
    std::atomic<bool> full_{false};
    std::function<void()> onRoom_;
    // Consumer's side only.
    std::vector<std::uint8_t> current_;
    std::size_t pos_ = 0;
};

} // namespace rscom
