// Local time of an arrival, to the millisecond.
#include "stamp.h"

#include <ctime>

namespace received {

std::string_view Stamper::operator()(Micros when) {
    // Rounds down, not toward zero, so millis stays 0 to 999 before the epoch too: -1 gives second
    // -1 and millis 999.
    const std::int64_t second = when >= 0 ? when / 1000000 : (when - 999999) / 1000000;
    const auto millis = int((when - second * 1000000) / 1000);
    // second_ starts at INT64_MIN, which no quotient here reaches, so the first call always fills
    // text_[0..8].
    if (second != second_) {
        second_ = second;
        const std::time_t t = std::time_t(second);
        std::tm local{};
        localtime_r(&t, &local);
        auto two = [&](int at, int value) {
            text_[at] = char('0' + value / 10 % 10);
            text_[at + 1] = char('0' + value % 10);
        };
        two(0, local.tm_hour);
        text_[2] = ':';
        two(3, local.tm_min);
        text_[5] = ':';
        two(6, local.tm_sec);
        text_[8] = '.';
    }
    text_[9] = char('0' + millis / 100);
    text_[10] = char('0' + millis / 10 % 10);
    text_[11] = char('0' + millis % 10);
    // A view of text_, which the next call overwrites: copy it to keep it.
    return {text_.data(), text_.size()};
}

} // namespace received
