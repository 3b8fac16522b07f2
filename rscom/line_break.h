// When a break asked for by SENDBREAK goes on and off, the same for a device
// and for an RFC 2217 port: once what was queued before it has gone out (or
// after kPatience, when flow control holds it), for its length, with what is
// queued after it held back until its end. Not locked itself: a port keeps it
// under the lock of its send queue, so that the queue's writer and a caller
// asking for a break see the same boundary.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rscom {

class LineBreak {
public:
    using Clock = std::chrono::steady_clock;
    // The longest a break waits for what was queued before it.
    static constexpr std::chrono::seconds kPatience{1};
    // How often the port's thread looks whether that has gone, meanwhile.
    static constexpr std::chrono::milliseconds kLook{5};

    // A break of `length` after the `queued` bytes queued so far (a count of
    // every byte ever queued); one due or under way lasts at least as long
    // instead.
    void ask(std::chrono::milliseconds length, std::uint64_t queued, Clock::time_point now) {
        switch (state_) {
        case State::None:
            state_ = State::Due;
            before_ = queued;
            length_ = length;
            since_ = now;
            break;
        case State::Due: length_ = std::max(length_, length); break;
        case State::On: end_ = std::max(end_, now + length); break;
        }
    }

    bool idle() const { return state_ == State::None; }
    bool due() const { return state_ == State::Due; }
    bool on() const { return state_ == State::On; }

    // How many of the `waiting` bytes (the queue's oldest) may be written now,
    // `queued` being every byte ever queued: all but those queued after a
    // break that is due, none while one is on.
    std::size_t writable(std::size_t waiting, std::uint64_t queued) const {
        switch (state_) {
        case State::None: return waiting;
        case State::On: return 0;
        case State::Due: break;
        }
        const std::uint64_t after = queued - before_;
        return waiting > after ? std::size_t(waiting - after) : 0;
    }

    // A due break goes on when what went before it is out (`drained`), or
    // once it has waited kPatience; true when it goes on now.
    bool start(bool drained, Clock::time_point now) {
        if (state_ != State::Due || (!drained && now - since_ < kPatience))
            return false;
        state_ = State::On;
        end_ = now + length_;
        return true;
    }
    // True when the break under way ends now.
    bool end(Clock::time_point now) {
        if (state_ != State::On || now < end_)
            return false;
        state_ = State::None;
        return true;
    }

    // How long the port's thread may wait before it looks again: to the end
    // of a break under way, kLook while one is due, as long as it likes else.
    std::optional<Clock::duration> wait(Clock::time_point now) const {
        switch (state_) {
        case State::On: return std::max(Clock::duration::zero(), end_ - now);
        case State::Due: return std::chrono::duration_cast<Clock::duration>(kLook);
        case State::None: break;
        }
        return std::nullopt;
    }

private:
    enum class State { None, Due, On };
    State state_ = State::None;
    std::uint64_t before_ = 0; // the queue's count when the break was asked
    std::chrono::milliseconds length_{0};
    Clock::time_point since_, end_;
};

} // namespace rscom
