// The bytes the capture tests send: every value, in an order that does not
// repeat within a few kilobytes.
#pragma once

#include <cstddef>
#include <string>

inline std::string capturePattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251) & 0xFF);
    return bytes;
}
