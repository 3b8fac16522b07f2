// The text view's lines as pieces: views into the store where the text is
// the bytes, a buffer of the edited text elsewhere.
#include "text.h"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace received {

namespace {
constexpr char kCr = '\r', kLf = '\n';
// An unedited run at least this long is handed out as a view of its own,
// rather than copied into the buffer.
constexpr std::size_t kMinView = std::size_t(64) << 10;

// What a lone CR or LF becomes in the text.
std::string_view loneAs(LineEnd rule, char byte) {
    const bool isBreak = byte == kCr ? rule != LineEnd::Lf : rule != LineEnd::Cr;
    return isBreak ? std::string_view("\r\n") : std::string_view();
}
} // namespace

TextPieces::TextPieces(Snapshot snapshot, LineEnd rule, std::size_t pieceBytes)
    : snapshot_(std::move(snapshot)), rule_(rule), piece_(std::max<std::size_t>(pieceBytes, 1)) {}

// The first byte of `run` (which starts at `at` in the snapshot) that is a
// CR not followed by LF or an LF not preceded by CR; run.size() when none.
std::size_t TextPieces::firstLone(std::string_view run, std::size_t at) const {
    const auto *p = reinterpret_cast<const unsigned char *>(run.data());
    const std::size_t n = run.size();
    const auto byteAt = [&](std::size_t i) -> int { // i in the snapshot
        return i < snapshot_.size() ? int(snapshot_[i]) : -1;
    };
    bool prevCr = at > 0 && byteAt(at - 1) == kCr;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a lone LF has no CR before it, a lone CR no LF
    // after it.
    const __m128i cr = _mm_set1_epi8(kCr), lf = _mm_set1_epi8(kLf);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const unsigned c = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
        const unsigned l = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        if ((c | l) == 0) {
            prevCr = false;
            continue;
        }
        const int after = i + 16 < n ? int(p[i + 16]) : byteAt(at + i + 16);
        const unsigned crBefore = ((c << 1) | unsigned(prevCr)) & 0xFFFF;
        const unsigned lfAfter = (l >> 1) | (after == kLf ? 0x8000u : 0);
        const unsigned lone = (l & ~crBefore) | (c & ~lfAfter);
        if (lone)
            return i + std::size_t(std::countr_zero(lone));
        prevCr = (c >> 15) & 1;
    }
#endif
    for (; i < n; ++i) {
        const unsigned char b = p[i];
        if (b == kCr) {
            const int after = i + 1 < n ? int(p[i + 1]) : byteAt(at + i + 1);
            if (after != kLf)
                return i;
        } else if (b == kLf && !prevCr) {
            return i;
        }
        prevCr = b == kCr;
    }
    return n;
}

std::string_view TextPieces::next() {
    const std::size_t size = snapshot_.size();
    if (pos_ >= size)
        return {};
    std::string_view run = snapshot_.runFrom(pos_).substr(0, piece_);
    if (rule_ == LineEnd::CrLf) { // the text is the bytes
        pos_ += run.size();
        return run;
    }
    std::size_t lone = firstLone(run, pos_);
    if (lone == run.size() || lone >= kMinView) {
        pos_ += lone;
        return run.substr(0, lone);
    }
    // Short runs between edits: copied, edited, into the buffer.
    buffer_.clear();
    for (bool first = true; pos_ < size && buffer_.size() < piece_; first = false) {
        if (!first) {
            run = snapshot_.runFrom(pos_).substr(0, piece_ - buffer_.size());
            lone = firstLone(run, pos_);
            if (lone >= kMinView) {
                if (!buffer_.empty())
                    break; // the next call hands it out as a view
                pos_ += lone;
                return run.substr(0, lone);
            }
        }
        buffer_.append(run.data(), lone);
        pos_ += lone;
        if (lone < run.size()) {
            buffer_ += loneAs(rule_, run[lone]);
            ++pos_;
        }
    }
    return buffer_;
}

std::string textOf(const Snapshot &snapshot, LineEnd rule) {
    std::string out;
    TextPieces pieces(snapshot, rule);
    for (std::string_view p; !(p = pieces.next()).empty();)
        out += p;
    return out;
}

} // namespace received
