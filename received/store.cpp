// The received bytes and their arrivals, and a reader's snapshot of them.
#include "store.h"

#include <chrono>

namespace received {

Micros now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
Micros millisecond(Micros t) { return t >= 0 ? t / 1000 : (t - 999) / 1000; }
} // namespace

// Arrivals go in before the bytes they cover, so that a reader who sees a
// byte sees its arrival.
void Store::append(const Slice &slice) {
    if (slice.bytes.empty())
        return;
    const std::uint64_t base = bytes_.size();
    std::size_t count = arrivals_.size();
    for (const Arrival &a : slice.arrivals) {
        if (a.offset >= slice.bytes.size())
            break;
        if (count > 0 && millisecond(arrivals_[count - 1].when) == millisecond(a.when))
            continue;
        arrivals_.push_back({base + a.offset, a.when});
        ++count;
    }
    bytes_.append(slice.bytes.data(), slice.bytes.size());
}

void Store::append(std::string_view bytes, Micros when) {
    const Arrival arrival{0, when};
    append(Slice{bytes, std::span(&arrival, 1)});
}

Snapshot::Snapshot(std::shared_ptr<const Store> store) : store_(std::move(store)) {
    if (store_) {
        size_ = store_->size(); // before the arrivals, which are published first
        arrivals_ = store_->arrivals().size();
    }
}

std::string_view Snapshot::runFrom(std::size_t i) const {
    if (i >= size_)
        return {};
    return {&store_->bytes()[i], std::min(size_ - i, store_->bytes().runFrom(i))};
}

std::string Snapshot::copy(std::size_t from, std::size_t to) const {
    std::string out;
    to = std::min(to, size_);
    if (from >= to)
        return out;
    out.reserve(to - from);
    pieces(from, to, [&](std::string_view piece) { out += piece; });
    return out;
}

std::optional<Micros> Store::arrivalOf(std::size_t offset, std::size_t arrivals) const {
    const std::size_t count = std::min(arrivals, arrivals_.size());
    if (count == 0 || arrivals_[0].offset > offset)
        return std::nullopt;
    std::size_t lo = 0, hi = count; // the last with offset <= `offset` is in [lo, hi)
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (arrivals_[mid].offset <= offset)
            lo = mid;
        else
            hi = mid;
    }
    return arrivals_[lo].when;
}

std::optional<Micros> Snapshot::arrivalOf(std::size_t offset) const {
    if (!store_ || offset >= size_)
        return std::nullopt;
    return store_->arrivalOf(offset, arrivals_);
}

} // namespace received
