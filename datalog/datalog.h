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

} // namespace datalog
