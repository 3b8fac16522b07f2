// The received bytes as the text view's lines, for the data log: each line's
// shown bytes, the lines joined by CR LF, read from a snapshot piece by piece.
#pragma once

#include "lines.h"
#include "store.h"

#include <string>
#include <string_view>

namespace received {

// The text differs from the bytes only at a lone CR or LF (one that is not
// half of a CR LF pair): a pair is a line break written as itself, and under
// CrLf the lone ones are shown bytes, kept. Elsewhere a lone break becomes
// CR LF and a lone hidden byte is left out. So a piece that holds no lone CR
// or LF is a view straight into the store, and only the rest is copied.
class TextPieces {
public:
    static constexpr std::size_t kPiece = std::size_t(4) << 20;
    TextPieces(Snapshot snapshot, LineEnd rule, std::size_t pieceBytes = kPiece);

    // The next piece, valid until the next call; empty at the end.
    std::string_view next();

private:
    std::size_t firstLone(std::string_view run, std::size_t at) const;

    Snapshot snapshot_;
    LineEnd rule_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    std::string buffer_;
};

// The whole text in one string (tests, and small panes).
std::string textOf(const Snapshot &snapshot, LineEnd rule);

} // namespace received
