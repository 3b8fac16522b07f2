// The data log "DATA.TXT": one block per save, appended, Windows-1250, CR LF.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace datalog {

constexpr const char *kFileName = "DATA.TXT";

struct TimeOfDay {
    int hour = 0, minute = 0, second = 0;
};
using Clock = std::function<TimeOfDay()>;
TimeOfDay localTimeOfDay();

// The block for one save; both texts are Windows-1250 with CR LF breaks.
std::string buildBlock(TimeOfDay time, std::string_view sendText, std::string_view receiveText);

// The same block in its parts, so that the receive pane's bytes are written
// from where they are, not copied: the head (time, send text, the receive
// label), the receive text itself, which must stay as it is until the block
// is appended, and the tail.
struct BlockParts {
    std::string head;
    std::string_view receive, tail;
};
BlockParts blockParts(TimeOfDay time, std::string_view sendText, std::string_view receiveText);

struct AppendResult {
    int error = 0;            // errno, 0 when the block is on disk
    bool mayHoldPart = false; // when error != 0: the file may keep some of the block
    std::string description;  // Czech, UTF-8, when error != 0
    explicit operator bool() const { return error == 0; }
};

// Appends the block, creating the file when missing, and syncs it to disk.
// Other saves into the same file (other windows, other programs of this
// kind) wait on an advisory lock (flock) while one appends, so blocks never
// interleave. On failure this save's bytes are taken back off the file's end
// provided the file still ends with them, and mayHoldPart tells when that
// could not be done (or close failed, leaving the block's fate unknown).
// Each call makes sure SIGXFSZ is ignored process-wide (only when it is at
// its default, which ends the process), so that a file-size limit fails the
// write with EFBIG instead of ending the program half-way through a block.
AppendResult appendBlock(const std::filesystem::path &file, std::string_view block);
// The same for a block in parts, written with one writev at a time.
AppendResult appendBlock(const std::filesystem::path &file, const BlockParts &block);

} // namespace datalog
