// The line index under each line end.
#include "lines.h"

#include <algorithm>

namespace received {

namespace {
constexpr unsigned char kCr = '\r', kLf = '\n';
constexpr std::size_t kStep = std::size_t(1) << 20; // bytes between looks at a cancel
} // namespace

// Works on its own copy of the widths, where a hidden byte gets width 0, so the counting loops can
// add every byte that is no break without asking whether it is hidden.
Lines::Lines(LineEnd rule, const Widths &widths, std::size_t extentBytes)
    : rule_(rule), widths_(widths), breaks_(extentBytes) {
    if (rule == LineEnd::Cr)
        hidden_[kLf] = true;
    if (rule == LineEnd::Lf)
        hidden_[kCr] = true;
    for (int b = 0; b < 256; ++b)
        if (hidden_[b])
            widths_[b] = 0;
}

// A CR still waiting for its next byte counts as shown here, but stays out of width_: if an LF
// follows, the pair is a break and the CR must add nothing.
double Lines::lastWidth() const {
    return width_ + (rule_ == LineEnd::CrLf && lastWasCr_ ? widths_[kCr] : 0);
}

// One loop per rule, so that the common bytes cost a compare and an add.
template <LineEnd R> void Lines::addAs(const unsigned char *p, std::size_t n) {
    // The state is kept in locals during the loop and stored at the end, so a line or a CR LF pair
    // may be split between two calls.
    double width = width_, widest = widest_;
    bool lastWasCr = lastWasCr_;
    const std::uint64_t base = indexed_;
    auto lineBreak = [&](std::size_t i) {
        widest = std::max(widest, width);
        width = 0;
        breaks_.push_back(base + i + 1);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if constexpr (R == LineEnd::Cr) {
            if (b == kCr)
                lineBreak(i);
            else
                width += widths_[b]; // LF's is 0
        } else if constexpr (R == LineEnd::Lf) {
            if (b == kLf)
                lineBreak(i);
            else
                width += widths_[b]; // CR's is 0
        } else if constexpr (R == LineEnd::Any) {
            if (b == kCr)
                lineBreak(i);
            else if (b == kLf) {
                // The pair's CR has already ended the line. For "a\r\nb" the one break stored is
                // 2, so the next line starts at the LF, which span() steps over.
                if (!lastWasCr)
                    lineBreak(i);
            } else
                width += widths_[b];
            lastWasCr = b == kCr;
        } else { // CrLf: a CR's part is known by the byte after it
            // The waiting CR is settled first, then b is judged afresh: in "\r\r\n" the first CR
            // adds its width and the second pairs with the LF.
            if (lastWasCr) {
                lastWasCr = false;
                if (b == kLf) {
                    lineBreak(i);
                    continue;
                }
                width += widths_[kCr];
            }
            if (b == kCr)
                lastWasCr = true;
            else
                width += widths_[b];
        }
    }
    width_ = width;
    widest_ = widest;
    lastWasCr_ = lastWasCr;
    indexed_ += n;
}

void Lines::add(const char *bytes, std::size_t n) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    switch (rule_) {
    case LineEnd::Cr:
        return addAs<LineEnd::Cr>(p, n);
    case LineEnd::Lf:
        return addAs<LineEnd::Lf>(p, n);
    case LineEnd::CrLf:
        return addAs<LineEnd::CrLf>(p, n);
    case LineEnd::Any:
        return addAs<LineEnd::Any>(p, n);
    }
}

bool Lines::addFrom(const Snapshot &snapshot, std::size_t to, const std::atomic<bool> *cancel) {
    to = std::min(to, snapshot.size());
    // add() moves indexed_ on, so after a cancel a later call resumes where this one stopped.
    while (indexed_ < to) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return false;
        const std::string_view run = snapshot.runFrom(indexed_).substr(0, std::min<std::size_t>(kStep, to - indexed_));
        add(run.data(), run.size());
    }
    return true;
}

std::size_t Lines::lineOf(std::uint64_t offset) const {
    // The number of breaks at or before offset: line 0 starts at 0.
    std::size_t lo = 0, hi = breaks_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (breaks_[mid] <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

Lines::Span Lines::span(std::size_t line, const Store &store) const {
    // The last line has no break to leave out, so it ends at indexed_.
    Span s{start(line), line + 1 < count() ? start(line + 1) - 1 : indexed_};
    if (line + 1 < count() && rule_ == LineEnd::CrLf)
        --s.end; // the pair's CR
    // An empty last line begins at indexed_; begin < end keeps the store from being read there.
    if (rule_ == LineEnd::Any && s.begin > 0 && s.begin < s.end && store[s.begin] == kLf && store[s.begin - 1] == kCr)
        ++s.begin; // the pair's LF
    return s;
}

} // namespace received
