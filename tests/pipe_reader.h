// The test's end of a pipe (FIFO) in a log's place: a reader that takes a
// little of what is written and then goes away.
#pragma once

#include <cstddef>
#include <poll.h>
#include <string>
#include <unistd.h>

// Reads from `reader` (opened O_NONBLOCK) until `count` bytes came or about
// 20 s passed, then closes it; gives how many came.
inline std::size_t readThenClose(int reader, std::size_t count) {
    std::size_t got = 0;
    for (int i = 0; i < 2000 && got < count; ++i) {
        pollfd p{reader, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 10) > 0)
            if (const ssize_t n = ::read(reader, buf, std::min(sizeof buf, count - got)); n > 0)
                got += std::size_t(n);
    }
    ::close(reader);
    return got;
}
