// What the port brought: the bytes exactly as read and the arrival time of
// each read, kept for readers on other threads (a save, a search, a capture)
// while the window appends.
#pragma once

#include "extents.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace received {

// Microseconds since the Unix epoch, by the wall clock.
using Micros = std::int64_t;
Micros now();

// The bytes from `offset` on came at `when`, up to the next arrival's offset.
struct Arrival {
    std::uint64_t offset;
    Micros when;
};

// One hand-over of received bytes (a tick's worth), in order, with the
// arrival of each read among them: offsets into `bytes`, rising, the first 0.
struct Slice {
    std::string_view bytes;
    std::span<const Arrival> arrivals;
};

// One generation of the pane's received bytes: appended by one writer, read
// by anyone through a Snapshot. Clearing the pane starts a new generation; a
// reader that holds the old one keeps it alive.
class Store {
public:
    // extentBytes: see Space (0 chooses; tests pass small extents).
    explicit Store(std::size_t extentBytes = 0) : bytes_(extentBytes), arrivals_(extentBytes) {}

    // The writer's side. Reads that came within the same millisecond share
    // one arrival (the first's), which is as exact as a stamp shows.
    void append(std::string_view bytes, Micros when);
    void append(const Slice &slice);

    std::size_t size() const { return bytes_.size(); }
    unsigned char operator[](std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }
    const Extents<char> &bytes() const { return bytes_; }
    const Extents<Arrival> &arrivals() const { return arrivals_; }
    // When the byte at `offset` came, by the first `arrivals` arrivals (all
    // by default); nothing when none covers it.
    std::optional<Micros> arrivalOf(std::size_t offset, std::size_t arrivals = SIZE_MAX) const;

private:
    Extents<char> bytes_;
    Extents<Arrival> arrivals_;
};

// A reader's view of a generation as it was when taken: its first size()
// bytes, which never change, and the store kept alive while it is held.
class Snapshot {
public:
    Snapshot() = default;
    explicit Snapshot(std::shared_ptr<const Store> store);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The same generation as it was at `size` bytes (no more than this has).
    Snapshot upTo(std::size_t size) const {
        Snapshot s = *this;
        s.size_ = std::min(size, size_);
        return s;
    }
    unsigned char operator[](std::size_t i) const { return (*store_)[i]; }
    // Calls piece(std::string_view) for each contiguous run of [from, to).
    template <class Piece> void pieces(std::size_t from, std::size_t to, Piece piece) const {
        if (store_)
            store_->bytes().pieces(from, to, [&](const char *p, std::size_t n) { piece(std::string_view(p, n)); });
    }
    // The bytes that can be read at once from i on (to the end or an extent's).
    std::string_view runFrom(std::size_t i) const;
    std::string copy(std::size_t from, std::size_t to) const;
    // When the byte at `offset` came; nothing when no arrival covers it.
    std::optional<Micros> arrivalOf(std::size_t offset) const;
    const std::shared_ptr<const Store> &store() const { return store_; }

private:
    std::shared_ptr<const Store> store_;
    std::size_t size_ = 0, arrivals_ = 0;
};

} // namespace received
