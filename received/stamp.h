// A time stamp as the pane shows it: local time, HH:MM:SS.mmm.
#pragma once

#include "store.h"

#include <array>
#include <string_view>

namespace received {

// Formats arrival times; keeps the last second's local time, as lines
// stamped one after another mostly share it.
class Stamper {
public:
    static constexpr std::size_t kLength = 12; // "HH:MM:SS.mmm"
    std::string_view operator()(Micros when);

private:
    std::int64_t second_ = INT64_MIN;
    std::array<char, kLength> text_{};
};

} // namespace received
