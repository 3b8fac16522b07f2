// Reserving and committing the extents of the received arrays.
#include "extents.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace received {

namespace {

constexpr std::size_t kCommitStep = std::size_t(16) << 20; // made usable at a time
constexpr std::size_t kMaxTable = std::size_t(1) << 18;    // entries in an array's table of extents

bool addressSpaceLimited() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

char *reserve(std::size_t bytes) {
    void *p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

} // namespace

Space::Space(std::size_t extentBytes) {
    const auto page = std::size_t(::sysconf(_SC_PAGESIZE));
    extentBytes_ = extentBytes ? std::max(std::bit_ceil(extentBytes), page)
                               : (addressSpaceLimited() ? kSmallest : kLargest);
    shift_ = unsigned(std::countr_zero(extentBytes_));
}

void Space::Free::operator()(char **table) const { std::free(table); }

// What was used goes back a piece at a time: the kernel holds the process's
// map for each unmapping, and other threads that change the map (a new
// thread's stack, a growing store) would wait for a gigabyte's at once.
Space::~Space() {
    if (!extents_)
        return;
    constexpr std::size_t kUnmapStep = std::size_t(64) << 20;
    for (std::size_t i = 0; i < capacity_ >> shift_ && extents_[i]; ++i) {
        char *const base = extents_[i];
        const std::size_t begin = i << shift_;
        const std::size_t used = usable_ > begin ? std::min(extentBytes_, usable_ - begin) : 0;
        for (std::size_t at = 0; at < used; at += kUnmapStep)
            ::munmap(base + at, std::min(kUnmapStep, used - at));
        if (used < extentBytes_)
            ::munmap(base + used, extentBytes_ - used); // reserved only: nothing to give back
    }
}

// The first extent decides the size of all: a refused reservation is tried
// at half the size, down to kSmallest (or the size asked for, when smaller).
void Space::reserveFirst() {
    char *first = reserve(extentBytes_);
    while (!first && extentBytes_ > kSmallest) {
        extentBytes_ /= 2;
        first = reserve(extentBytes_);
    }
    if (!first)
        throw std::bad_alloc();
    shift_ = unsigned(std::countr_zero(extentBytes_));
    const std::size_t entries = std::min(kMaxTable, kMaxBytes >> shift_);
    // calloc takes fresh zeroed pages for a table this size, which cost
    // nothing until written.
    extents_.reset(static_cast<char **>(std::calloc(entries, sizeof(char *))));
    if (!extents_) {
        ::munmap(first, extentBytes_);
        throw std::bad_alloc();
    }
    extents_[0] = first;
    capacity_ = entries << shift_;
}

void Space::grow(std::size_t bytes) {
    if (!extents_)
        reserveFirst();
    if (bytes > capacity_)
        throw std::bad_alloc();
    const std::size_t step = std::min(extentBytes_, kCommitStep);
    while (usable_ < bytes) {
        const std::size_t index = usable_ >> shift_;
        if (!extents_[index] && !(extents_[index] = reserve(extentBytes_)))
            throw std::bad_alloc();
        const std::size_t begin = index << shift_;
        const std::size_t target = std::min(begin + extentBytes_, (std::max(bytes, usable_ + 1) + step - 1) / step * step);
        if (::mprotect(extents_[index] + (usable_ - begin), target - usable_, PROT_READ | PROT_WRITE) != 0)
            throw std::bad_alloc();
        usable_ = target;
    }
}

} // namespace received
