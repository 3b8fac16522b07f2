// Finding a text in the received bytes as the text view shows them: under
// the chosen line end, Windows-1250, blind to the case of every letter the
// code page has in both cases; read from a snapshot on any thread.
#pragma once

#include "lines.h"
#include "store.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace received {

// Windows-1250's letters that come in two cases, as runs of `count` upper-
// case bytes from `upper` whose lower-case bytes run from `lower`.
struct CaseRun {
    unsigned char upper, lower, count;
};
inline constexpr CaseRun kCaseRuns[] = {
    {'A', 'a', 26},   // A-Z
    {0x8A, 0x9A, 1},  // Š š
    {0x8C, 0x9C, 4},  // Ś Ť Ž Ź  ś ť ž ź
    {0xA3, 0xB3, 1},  // Ł ł
    {0xA5, 0xB9, 1},  // Ą ą
    {0xAA, 0xBA, 1},  // Ş ş
    {0xAF, 0xBF, 1},  // Ż ż
    {0xBC, 0xBE, 1},  // Ľ ľ
    {0xC0, 0xE0, 23}, // Ŕ Á Â Ă Ä Ĺ Ć Ç Č É Ę Ë Ě Í Î Ď Đ Ń Ň Ó Ô Ő Ö
    {0xD8, 0xF8, 7},  // Ř Ů Ú Ű Ü Ý Ţ
};

// Each byte's lower-case byte (itself when it has none), by kCaseRuns.
using Fold = std::array<unsigned char, 256>;
const Fold &caseFold();

// What a match covers: the bytes [begin, end), among them any the line end
// hides (an LF under CR), which the text view shows as nothing.
struct Match {
    std::uint64_t begin = 0, end = 0;
    bool operator==(const Match &) const = default;
};

// One needle under one line end. A match is a run of shown bytes of one
// line whose folded bytes are the needle's, hidden bytes among them skipped;
// it never spans a line break. Reads only what the snapshot holds; a search
// looks at `cancel` every MiB and gives nothing once it is set. `threads`
// read at once (0: over 16 MiB, one per core the process may use, at most
// four; the caller's thread is one of them); the answer is the same.
class Finder {
public:
    Finder(std::string_view needle, LineEnd rule);

    bool empty() const { return needle_.empty(); }
    // The first match that starts in [from, to).
    std::optional<Match> first(const Snapshot &snapshot, std::uint64_t from, std::uint64_t to,
                               const std::atomic<bool> *cancel = nullptr, unsigned threads = 0) const;
    // The last match that starts in [from, to).
    std::optional<Match> last(const Snapshot &snapshot, std::uint64_t from, std::uint64_t to,
                              const std::atomic<bool> *cancel = nullptr, unsigned threads = 0) const;
    // A match that starts at `at`, found byte by byte.
    std::optional<Match> at(const Snapshot &snapshot, std::uint64_t at) const;

private:
    enum class Kind { Shown, Hidden, Break };
    Kind kindOf(const Snapshot &snapshot, std::uint64_t i) const;
    bool lone(const Snapshot &snapshot, std::uint64_t i) const;
    std::optional<Match> scan(const Snapshot &snapshot, std::uint64_t from, std::uint64_t to, bool last,
                              const std::atomic<bool> *cancel, unsigned threads) const;
    std::optional<Match> inChunk(const Snapshot &snapshot, std::uint64_t from, std::uint64_t to, bool last) const;
    template <class Found> void contiguous(const Snapshot &snapshot, std::uint64_t from, std::uint64_t to,
                                           Found found) const;
    template <class Found> void acrossHidden(const Snapshot &snapshot, std::uint64_t from, std::uint64_t to,
                                             Found found) const;

    std::string needle_; // folded
    LineEnd rule_;
    unsigned char firstCases_[2]{}, lastCases_[2]{}; // the bytes that fold to the needle's first and last
    bool quick_ = false;  // no CR or LF in the needle: a run of equal bytes is a match
    int hidden_ = -1;     // the byte the rule hides, if any
};

// A search from a place, round the end: Forward finds the first match that
// starts at or after `from`, else the first from the start (wrapped);
// Backward the last that starts before `from`, else the last of all
// (wrapped).
enum class Direction { Forward, Backward };
struct Found {
    std::optional<Match> match;
    bool wrapped = false;
    bool cancelled = false;
};
Found find(const Finder &finder, const Snapshot &snapshot, std::uint64_t from, Direction direction,
           const std::atomic<bool> *cancel = nullptr, unsigned threads = 0);

} // namespace received
