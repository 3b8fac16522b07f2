// The search through the received bytes: sixteen bytes at a time on the
// needle's first and last byte in either case, byte by byte only where they
// both fit, and at the few bytes the line end hides inside a line.
#include "search.h"

#include <algorithm>
#include <bit>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace received {

namespace {
constexpr unsigned char kCr = '\r', kLf = '\n';
constexpr std::uint64_t kChunk = std::uint64_t(1) << 20; // bytes between looks at a cancel

Fold makeFold() {
    Fold f;
    for (int b = 0; b < 256; ++b)
        f[b] = static_cast<unsigned char>(b);
    for (const CaseRun &r : kCaseRuns)
        for (int i = 0; i < r.count; ++i)
            f[r.upper + i] = static_cast<unsigned char>(r.lower + i);
    return f;
}

bool cancelled(const std::atomic<bool> *cancel) { return cancel && cancel->load(std::memory_order_relaxed); }
} // namespace

const Fold &caseFold() {
    static const Fold fold = makeFold();
    return fold;
}

Finder::Finder(std::string_view needle, LineEnd rule) : rule_(rule) {
    const Fold &f = caseFold();
    needle_.reserve(needle.size());
    for (const char c : needle)
        needle_ += char(f[static_cast<unsigned char>(c)]);
    quick_ = needle_.find_first_of("\r\n") == std::string::npos;
    if (rule == LineEnd::Cr)
        hidden_ = kLf;
    if (rule == LineEnd::Lf)
        hidden_ = kCr;
    if (needle_.empty())
        return;
    // The bytes that fold to a given one: itself and at most one other.
    auto cases = [&](unsigned char folded, unsigned char (&out)[2]) {
        out[0] = out[1] = folded;
        for (int b = 0; b < 256; ++b)
            if (f[b] == folded && b != folded)
                out[1] = static_cast<unsigned char>(b);
    };
    cases(static_cast<unsigned char>(needle_.front()), firstCases_);
    cases(static_cast<unsigned char>(needle_.back()), lastCases_);
}

Finder::Kind Finder::kindOf(const Snapshot &s, std::uint64_t i) const {
    const unsigned char b = s[i];
    if (b != kCr && b != kLf)
        return Kind::Shown;
    switch (rule_) {
    case LineEnd::Cr:
        return b == kCr ? Kind::Break : Kind::Hidden;
    case LineEnd::Lf:
        return b == kLf ? Kind::Break : Kind::Hidden;
    case LineEnd::Any:
        return Kind::Break;
    case LineEnd::CrLf: // only a pair breaks; a CR whose next byte has not come is shown
        if (b == kCr)
            return i + 1 < s.size() && s[i + 1] == kLf ? Kind::Break : Kind::Shown;
        return i > 0 && s[i - 1] == kCr ? Kind::Break : Kind::Shown;
    }
    return Kind::Shown;
}

// A hidden byte that may stand inside a line: an LF under CR that no CR
// comes right before (one that does starts a line), a CR under LF that no
// LF comes right after.
bool Finder::lone(const Snapshot &s, std::uint64_t i) const {
    if (rule_ == LineEnd::Cr)
        return s[i] == kLf && !(i > 0 && s[i - 1] == kCr);
    if (rule_ == LineEnd::Lf)
        return s[i] == kCr && !(i + 1 < s.size() && s[i + 1] == kLf);
    return false;
}

std::optional<Match> Finder::at(const Snapshot &s, std::uint64_t start) const {
    if (needle_.empty() || start >= s.size() || kindOf(s, start) != Kind::Shown)
        return std::nullopt;
    const Fold &f = caseFold();
    std::uint64_t i = start;
    for (std::size_t j = 0; j < needle_.size(); ++i) {
        if (i >= s.size())
            return std::nullopt;
        const Kind kind = kindOf(s, i);
        if (kind == Kind::Break)
            return std::nullopt;
        if (kind == Kind::Hidden)
            continue;
        if (f[s[i]] != static_cast<unsigned char>(needle_[j]))
            return std::nullopt;
        ++j;
    }
    return Match{start, i};
}

// Matches without a hidden byte inside, starting in [from, to), in order,
// until `found` gives false. A needle without CR or LF matches only shown
// bytes, so equal bytes are a match.
template <class Found>
void Finder::contiguous(const Snapshot &s, std::uint64_t from, std::uint64_t to, Found found) const {
    const Fold &f = caseFold();
    const std::size_t k = needle_.size();
    const auto *needle = reinterpret_cast<const unsigned char *>(needle_.data());
    for (std::uint64_t base = from; base < to;) {
        const std::string_view run = s.runFrom(base);
        const auto *p = reinterpret_cast<const unsigned char *>(run.data());
        const std::size_t n = std::size_t(std::min<std::uint64_t>(to - base, run.size())); // starts in this run
        const auto middleEqual = [&](std::size_t i) {
            for (std::size_t j = 1; j + 1 < k; ++j)
                if (f[p[i + j]] != needle[j])
                    return false;
            return true;
        };
        std::size_t i = 0;
#if defined(__SSE2__)
        // A start is a candidate when its byte is the first's in either case
        // and the byte k-1 on the last's; both read in the run.
        const __m128i f0 = _mm_set1_epi8(char(firstCases_[0])), f1 = _mm_set1_epi8(char(firstCases_[1]));
        const __m128i l0 = _mm_set1_epi8(char(lastCases_[0])), l1 = _mm_set1_epi8(char(lastCases_[1]));
        for (; i + 16 <= n && i + 15 + k <= run.size(); i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + k - 1));
            const __m128i firsts = _mm_or_si128(_mm_cmpeq_epi8(v, f0), _mm_cmpeq_epi8(v, f1));
            const __m128i lasts = _mm_or_si128(_mm_cmpeq_epi8(w, l0), _mm_cmpeq_epi8(w, l1));
            for (auto mask = unsigned(_mm_movemask_epi8(_mm_and_si128(firsts, lasts))); mask; mask &= mask - 1) {
                const std::size_t at = i + std::size_t(std::countr_zero(mask));
                if (middleEqual(at) && !found(Match{base + at, base + at + k}))
                    return;
            }
        }
#endif
        // The rest one by one; a match that runs on into the next extent is
        // read through the snapshot.
        for (; i < n; ++i) {
            if (f[p[i]] != needle[0])
                continue;
            if (i + k <= run.size()) {
                if (f[p[i + k - 1]] == needle[k - 1] && middleEqual(i) && !found(Match{base + i, base + i + k}))
                    return;
            } else if (const auto m = at(s, base + i); m && !found(*m)) {
                return;
            }
        }
        base += n;
    }
}

// Matches with a hidden byte inside, starting in [from, to): the first
// hidden byte of such a match is a lone one, and the bytes before it in the
// match are shown, so each lone hidden byte is tried from the up to k-1
// shown bytes before it.
template <class Found>
void Finder::acrossHidden(const Snapshot &s, std::uint64_t from, std::uint64_t to, Found found) const {
    const std::size_t k = needle_.size();
    if (hidden_ < 0 || k < 2)
        return;
    const auto tryBefore = [&](std::uint64_t h) {
        for (std::uint64_t back = 1; back < k && back <= h - from; ++back) {
            const std::uint64_t start = h - back;
            if (kindOf(s, start) != Kind::Shown)
                return;
            if (start < to)
                if (const auto m = at(s, start))
                    found(*m);
        }
    };
    const std::uint64_t end = std::min<std::uint64_t>(s.size(), to + k - 1);
    for (std::uint64_t base = from + 1; base < end;) {
        const std::string_view run = s.runFrom(base);
        const auto *p = reinterpret_cast<const unsigned char *>(run.data());
        const std::size_t n = std::size_t(std::min<std::uint64_t>(end - base, run.size()));
        std::size_t i = 0;
#if defined(__SSE2__)
        // Sixteen bytes at a time: a lone LF has no CR before it, a lone CR
        // no LF after it.
        const __m128i cr = _mm_set1_epi8(char(kCr)), lf = _mm_set1_epi8(char(kLf));
        bool prevCr = base > 0 && s[base - 1] == kCr;
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            const auto c = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
            const auto l = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
            unsigned mask = 0;
            if (rule_ == LineEnd::Cr) {
                mask = l & ~((c << 1) | unsigned(prevCr));
            } else if (c) {
                const std::uint64_t next = base + i + 16;
                const bool lfAfter = (c & 0x8000) && (i + 16 < run.size() ? p[i + 16] == kLf
                                                                           : next < s.size() && s[next] == kLf);
                mask = c & ~((l >> 1) | (lfAfter ? 0x8000u : 0));
            }
            prevCr = (c >> 15) & 1;
            for (mask &= 0xFFFF; mask; mask &= mask - 1)
                tryBefore(base + i + std::size_t(std::countr_zero(mask)));
        }
#endif
        for (; i < n; ++i)
            if (p[i] == hidden_ && lone(s, base + i))
                tryBefore(base + i);
        base += n;
    }
}

std::optional<Match> Finder::inChunk(const Snapshot &s, std::uint64_t from, std::uint64_t to, bool last) const {
    std::optional<Match> best;
    const auto consider = [&](const Match &m) {
        if (!best || (last ? m.begin > best->begin : m.begin < best->begin))
            best = m;
        return last; // the first needs no more of these
    };
    if (!quick_) { // CR or LF in the needle: byte by byte
        for (std::uint64_t i = from; i < to; ++i)
            if (caseFold()[s[i]] == static_cast<unsigned char>(needle_[0]))
                if (const auto m = at(s, i); m && !consider(*m))
                    break;
        return best;
    }
    contiguous(s, from, to, consider);
    acrossHidden(s, from, to, consider);
    return best;
}

namespace {
// A range this large is read by several threads, each taking every n-th
// chunk, when the process may run on several cores.
constexpr std::uint64_t kShared = std::uint64_t(16) << 20;
constexpr unsigned kMostThreads = 4; // more only share the memory's bandwidth

unsigned threadsFor(std::uint64_t bytes, unsigned asked) {
    if (asked)
        return asked;
    if (bytes < kShared)
        return 1;
    cpu_set_t cpus;
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return unsigned(std::clamp(cores, 1, int(kMostThreads)));
}
} // namespace

// The chunks of [from, to) in order (or from the end, for the last), dealt
// out to the threads in turn. Each thread goes through its own in that order
// and stops at its first match, or once a chunk before its next one (after,
// for the last) has one; so every chunk before the best match is read, and
// little after it.
std::optional<Match> Finder::scan(const Snapshot &s, std::uint64_t from, std::uint64_t to, bool last,
                                  const std::atomic<bool> *cancel, unsigned threads) const {
    to = std::min<std::uint64_t>(to, s.size());
    if (needle_.empty() || from >= to)
        return std::nullopt;
    const std::uint64_t first = from / kChunk, chunks = (to - 1) / kChunk + 1 - first;
    const unsigned n = unsigned(std::min<std::uint64_t>(threadsFor(to - from, threads), chunks));
    // The best chunk with a match so far, counted from the end the scan
    // starts at; `chunks` while none has one.
    std::atomic<std::uint64_t> best{chunks};
    std::vector<std::optional<Match>> found(n);
    const auto work = [&](unsigned w) {
        for (std::uint64_t i = w; i < chunks; i += n) {
            if (cancelled(cancel) || i > best.load(std::memory_order_relaxed))
                return;
            const std::uint64_t c = last ? first + chunks - 1 - i : first + i;
            if (auto m = inChunk(s, std::max(from, c * kChunk), std::min(to, (c + 1) * kChunk), last)) {
                found[w] = m;
                for (std::uint64_t b = best.load(); i < b && !best.compare_exchange_weak(b, i);) {
                }
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    unsigned shares = 1;
    try {
        for (; shares < n; ++shares)
            helpers.emplace_back(work, shares);
    } catch (const std::system_error &) { // fewer threads: the shares they would have read are read here
    }
    work(0);
    for (unsigned w = shares; w < n; ++w)
        work(w);
    for (std::thread &t : helpers)
        t.join();
    if (cancelled(cancel))
        return std::nullopt;
    std::optional<Match> out;
    for (const auto &m : found)
        if (m && (!out || (last ? m->begin > out->begin : m->begin < out->begin)))
            out = m;
    return out;
}

std::optional<Match> Finder::first(const Snapshot &s, std::uint64_t from, std::uint64_t to,
                                   const std::atomic<bool> *cancel, unsigned threads) const {
    return scan(s, from, to, false, cancel, threads);
}

std::optional<Match> Finder::last(const Snapshot &s, std::uint64_t from, std::uint64_t to,
                                  const std::atomic<bool> *cancel, unsigned threads) const {
    return scan(s, from, to, true, cancel, threads);
}

Found find(const Finder &finder, const Snapshot &snapshot, std::uint64_t from, Direction direction,
           const std::atomic<bool> *cancel, unsigned threads) {
    from = std::min<std::uint64_t>(from, snapshot.size());
    const bool forward = direction == Direction::Forward;
    Found out;
    const std::uint64_t end = snapshot.size();
    out.match = forward ? finder.first(snapshot, from, end, cancel, threads)
                        : finder.last(snapshot, 0, from, cancel, threads);
    if (!out.match && !cancelled(cancel)) {
        out.match = forward ? finder.first(snapshot, 0, from, cancel, threads)
                            : finder.last(snapshot, from, end, cancel, threads);
        out.wrapped = out.match.has_value();
    }
    out.cancelled = cancelled(cancel);
    if (out.cancelled)
        out.match.reset();
    return out;
}

} // namespace received
