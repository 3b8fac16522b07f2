// Received bytes between the port's I/O thread (the producer) and READBYTE
// (the consumer, the caller's thread). The consumer takes a whole chunk under
// the lock and then serves it byte by byte without locking, so the cost of a
// byte is a compare and a load.
//
// Each chunk keeps, beside its bytes, when they arrived: a mark where a push
// of another millisecond begins, holding the time of the last push of that
// millisecond (taken by the producer as it read them, so never before a byte
// came). A flood's many reads a millisecond make one mark, a trickle's reads
// one each.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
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

    // The wall clock (CLOCK_REALTIME) in microseconds since 1970-01-01 UTC,
    // the time a push is given.
    static std::int64_t now() {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return std::int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
    }

    // Called (from the consumer's thread) when room is free again after full().
    void setOnRoom(std::function<void()> onRoom) { onRoom_ = std::move(onRoom); }

    int readByte() {
        if (pos_ < current_.bytes.size())
            return current_.bytes[pos_++];
        return refill() ? current_.bytes[pos_++] : -1;
    }

    // Up to `max` bytes into `out`, as readByte would give them; how many.
    std::size_t read(std::uint8_t *out, std::size_t max) {
        std::size_t done = 0;
        while (done < max && (pos_ < current_.bytes.size() || refill())) {
            const std::size_t take = std::min(max - done, current_.bytes.size() - pos_);
            std::copy_n(current_.bytes.data() + pos_, take, out + done);
            pos_ += take;
            done += take;
        }
        return done;
    }

    // Up to `max` bytes of one arrival time into `out`, as readByte would
    // give them, and that time into `when`; how many (0: none waiting, and
    // `when` is left alone).
    std::size_t readTimed(std::uint8_t *out, std::size_t max, std::int64_t &when) {
        if (max == 0 || (pos_ >= current_.bytes.size() && !refill()))
            return 0;
        const auto &marks = current_.marks;
        while (mark_ + 1 < marks.size() && marks[mark_ + 1].start <= pos_)
            ++mark_;
        const std::size_t end = mark_ + 1 < marks.size() ? marks[mark_ + 1].start : current_.bytes.size();
        const std::size_t take = std::min(max, end - pos_);
        std::copy_n(current_.bytes.data() + pos_, take, out);
        pos_ += take;
        when = marks[mark_].when;
        return take;
    }

    // The bytes of one read, which arrived at `when` (see now()).
    void push(const std::uint8_t *data, std::size_t n, std::int64_t when) {
        std::lock_guard lock(mutex_);
        while (n > 0) {
            if (chunks_.empty() || chunks_.back().bytes.size() >= kChunk) {
                chunks_.emplace_back();
                chunks_.back().bytes.reserve(kChunk);
            }
            auto &back = chunks_.back();
            if (back.marks.empty() || back.marks.back().when / 1000 != when / 1000)
                back.marks.push_back({static_cast<std::uint32_t>(back.bytes.size()), when});
            else
                back.marks.back().when = when; // so that no byte is stamped before it came
            const std::size_t take = std::min(n, kChunk - back.bytes.size());
            back.bytes.insert(back.bytes.end(), data, data + take);
            data += take;
            n -= take;
            queued_ += take;
        }
        if (queued_ >= kHighWater)
            full_.store(true, std::memory_order_relaxed);
    }

    // For a producer on the consumer's own thread (the loopback plug): adds
    // all of the bytes, arrived at `when`, or none when more than `ceiling`
    // would then wait (false) or when memory runs out (std::bad_alloc).
    bool pushWhole(const std::uint8_t *data, std::size_t n, std::size_t ceiling, std::int64_t when) {
        {
            std::lock_guard lock(mutex_);
            if (n > ceiling - std::min(ceiling, queued_ + (current_.bytes.size() - pos_)))
                return false;
        }
        std::deque<Chunk> fresh; // made first, so that failing leaves the queue as it was
        for (std::size_t at = 0; at < n; at += kChunk) {
            fresh.emplace_back();
            fresh.back().bytes.assign(data + at, data + std::min(n, at + kChunk));
            fresh.back().marks.push_back({0, when});
        }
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
        return queued_ + (current_.bytes.size() - pos_);
    }

    bool full() const { return full_.load(std::memory_order_relaxed); }

    void clear() {
        std::lock_guard lock(mutex_);
        chunks_.clear();
        queued_ = 0;
        current_ = {};
        pos_ = 0;
        mark_ = 0;
        full_.store(false, std::memory_order_relaxed);
    }

private:
    // Where the bytes of another arrival time begin in a chunk.
    struct Mark {
        std::uint32_t start;
        std::int64_t when;
    };
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::vector<Mark> marks; // the first starts at 0 once there are bytes
    };

    bool refill() {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (chunks_.empty())
                return false;
            current_ = std::move(chunks_.front());
            chunks_.pop_front();
            pos_ = 0;
            mark_ = 0;
            queued_ -= current_.bytes.size();
            if (full_.load(std::memory_order_relaxed) && queued_ < kHighWater / 2) {
                full_.store(false, std::memory_order_relaxed);
                wake = true;
            }
        }
        if (wake && onRoom_)
            onRoom_();
        return !current_.bytes.empty();
    }

    std::mutex mutex_;
    std::deque<Chunk> chunks_;
    std::size_t queued_ = 0;
    std::atomic<bool> full_{false};
    std::function<void()> onRoom_;
    // Consumer's side only.
    Chunk current_;
    std::size_t pos_ = 0;
    std::size_t mark_ = 0; // current_.marks' entry that holds pos_, or one before it
};

} // namespace rscom
