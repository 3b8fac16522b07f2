// Where the received bytes break into lines under the chosen line end, and
// how wide the widest line is: the index the text view scrolls and draws by.
#pragma once

#include "extents.h"
#include "store.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace received {

// The line end on receive. Each byte is shown, hidden, or a break (its line
// ends with it):
//   Cr   CR is a break, LF is hidden (the rule of old);
//   Lf   LF is a break, CR is hidden;
//   CrLf a CR LF pair is a break (its CR hidden); a lone CR or LF is shown,
//        as the control byte it is;
//   Any  CR is a break, and so is LF, except right after a CR: a CR LF pair
//        is one break (its LF hidden). LF CR is two.
// Whether a CR belongs to a pair is known only once the next byte has come:
// until then a CR at the end under CrLf is shown.
enum class LineEnd { Cr, Lf, CrLf, Any };

// What each byte adds to its line's width when shown (any unit: pixels in
// the pane, 1 in tests to count bytes).
using Widths = std::array<double, 256>;

class Lines {
public:
    explicit Lines(LineEnd rule, const Widths &widths, std::size_t extentBytes = 0);

    // Indexes the bytes that follow those indexed so far.
    void add(const char *bytes, std::size_t n);
    // Indexes what `snapshot` holds from what is indexed so far up to `to`, a MiB at a
    // time; gives false, part-way, when `cancel` was set.
    bool addFrom(const Snapshot &snapshot, std::size_t to, const std::atomic<bool> *cancel = nullptr);

    std::size_t count() const { return breaks_.size() + 1; }
    std::uint64_t start(std::size_t line) const { return line == 0 ? 0 : breaks_[line - 1]; }
    // The line that holds the byte at `offset` (or starts there).
    std::size_t lineOf(std::uint64_t offset) const;
    // The line's bytes without its break, [begin, end): the bytes it shows,
    // but for those that hides() names.
    struct Span {
        std::uint64_t begin, end;
    };
    Span span(std::size_t line, const Store &store) const;
    // A byte this rule never shows (LF under Cr, CR under Lf).
    bool hides(unsigned char byte) const { return hidden_[byte]; }

    // The widest line, the last one included.
    double widest() const { return std::max(widest_, lastWidth()); }
    double lastWidth() const;

private:
    template <LineEnd> void addAs(const unsigned char *p, std::size_t n);

    LineEnd rule_;
    Widths widths_;                      // 0 for what this rule never shows
    std::array<bool, 256> hidden_{};     // what this rule never shows
    Extents<std::uint64_t> breaks_;      // each line's start after the first: the offset after a break
    std::uint64_t indexed_ = 0;
    bool lastWasCr_ = false;
    double width_ = 0, widest_ = 0; // the last line's so far (under CrLf without a CR that may pair), the widest ended line's
};

} // namespace received
