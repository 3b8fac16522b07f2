// Letting a large pane's memory go on a thread of its own: unmapping a
// gigabyte holds a thread for a tenth of a second or more, which the window's
// thread must not spend.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

namespace terminal {

// A store or index this large goes back to the system on a thread of its own.
constexpr std::size_t kLargeToFree = std::size_t(16) << 20;

// Moves `held` onto a short-lived thread that drops them, when `large`; a
// small one, or one with no thread to be had, is dropped here, by the caller.
template <class... T> void letGo(bool large, T... held) {
    if (!large)
        return;
    try {
        std::thread([... held = std::move(held)]() mutable { ((held = T()), ...); }).detach();
    } catch (const std::system_error &) {
    }
}

} // namespace terminal
