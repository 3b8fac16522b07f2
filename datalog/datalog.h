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
    int error = 0;           // errno, 0 when the block is on disk
    std::string description; // Czech, UTF-8, when error != 0
    explicit operator bool() const { return error == 0; }
};

// Appends the block in one write, creating the file when missing, and syncs
// it to disk. On failure nothing of the block is left in the file.
AppendResult appendBlock(const std::filesystem::path &file, std::string_view block);

} // namespace datalog
