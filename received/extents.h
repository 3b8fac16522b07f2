// Append-only arrays whose elements never move once written, so that readers
// on other threads can use what they were shown while the writer goes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace received {

// Address space for an array: extents of one size, each reserved once
// (PROT_NONE, so it costs neither memory nor commit charge) and made usable
// as it fills. Normally the first extent (1 TiB) holds everything, so an
// array is one contiguous piece. Where the address space is limited
// (RLIMIT_AS, as `ulimit -v` sets) a large reservation would count against
// the limit and starve every other allocation, so extents are then 64 MiB;
// a reservation the kernel refuses is tried again at half the size, down to
// that.
class Space {
public:
    static constexpr std::size_t kLargest = std::size_t(1) << 40;
    static constexpr std::size_t kSmallest = std::size_t(1) << 26;
    static constexpr std::size_t kMaxBytes = std::size_t(1) << 44; // what an array may hold in all

    // extentBytes: a power of two; 0 chooses as described above.
    explicit Space(std::size_t extentBytes = 0);
    ~Space();
    Space(const Space &) = delete;
    Space &operator=(const Space &) = delete;

    std::size_t extentBytes() const { return extentBytes_; }
    unsigned shift() const { return shift_; }
    // The extent's memory, or null before the writer first reached it.
    char *extent(std::size_t index) const { return extents_[index]; }
    // Makes [0, bytes) usable; throws std::bad_alloc when it cannot.
    void ensure(std::size_t bytes) {
        if (bytes > usable_)
            grow(bytes);
    }

private:
    void grow(std::size_t bytes);
    void reserveFirst();

    std::size_t extentBytes_ = 0;
    unsigned shift_ = 0;
    std::size_t capacity_ = 0; // bytes the table of extents can hold
    std::size_t usable_ = 0;   // bytes made usable, from the start
    struct Free {
        void operator()(char **table) const;
    };
    std::unique_ptr<char *[], Free> extents_;
};

// Elements of a trivially copyable type, appended by one writer; any thread
// may read the first size() of them, which stay where they are. The writer
// writes an element before publishing the size that covers it.
template <class T> class Extents {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert((sizeof(T) & (sizeof(T) - 1)) == 0, "a power of two, so that no element spans two extents");

public:
    explicit Extents(std::size_t extentBytes = 0) : space_(extentBytes) {}

    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    const T &operator[](std::size_t i) const {
        const std::size_t byte = i * sizeof(T);
        return *reinterpret_cast<const T *>(space_.extent(byte >> space_.shift()) +
                                            (byte & (space_.extentBytes() - 1)));
    }
    // Calls piece(const T *, count) for each contiguous run of [from, to).
    template <class Piece> void pieces(std::size_t from, std::size_t to, Piece piece) const {
        const std::size_t perExtent = space_.extentBytes() / sizeof(T);
        while (from < to) {
            const std::size_t n = std::min(to, (from / perExtent + 1) * perExtent) - from;
            piece(&(*this)[from], n);
            from += n;
        }
    }
    // Elements that can be read at once from i on, within its extent.
    std::size_t runFrom(std::size_t i) const {
        const std::size_t perExtent = space_.extentBytes() / sizeof(T);
        return (i / perExtent + 1) * perExtent - i;
    }
    bool contiguous() const { return size() * sizeof(T) <= space_.extentBytes(); }

    // The writer's side.
    void append(const T *items, std::size_t n) {
        if (n == 0)
            return;
        const std::size_t at = size_.load(std::memory_order_relaxed);
        space_.ensure((at + n) * sizeof(T));
        const std::size_t perExtent = space_.extentBytes() / sizeof(T);
        for (std::size_t done = 0; done < n;) {
            const std::size_t i = at + done;
            const std::size_t run = std::min(n - done, (i / perExtent + 1) * perExtent - i);
            std::memcpy(const_cast<T *>(&(*this)[i]), items + done, run * sizeof(T));
            done += run;
        }
        size_.store(at + n, std::memory_order_release);
    }
    void push_back(const T &item) {
        const std::size_t at = size_.load(std::memory_order_relaxed);
        space_.ensure((at + 1) * sizeof(T));
        const_cast<T &>((*this)[at]) = item;
        size_.store(at + 1, std::memory_order_release);
    }

private:
    Space space_;
    std::atomic<std::size_t> size_{0};
};

} // namespace received
