// The break calls (TIOCSBRK, TIOCCBRK) the test program's threads make, the
// serial library's among them, with when each was made: an ioctl of the
// program's own stands in for the C library's and passes every call on. A
// pseudo-terminal takes a break and shows nothing of it, so the calls are
// what a test can look at.
#pragma once

#include <chrono>
#include <vector>

struct BreakCall {
    bool on = false; // TIOCSBRK; else TIOCCBRK
    int fd = -1;
    std::chrono::steady_clock::time_point at;
};

std::vector<BreakCall> breakCalls(); // since the last clear
void clearBreakCalls();
