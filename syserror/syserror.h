// Czech descriptions of system error numbers (errno), in place of strerror's
// English: the library's port messages and the data log's both use them.
#pragma once

#include <filesystem>
#include <string>

namespace syserror {

// A short Czech phrase in lower case (UTF-8) for the error number, such as
// "název souboru je příliš dlouhý" for ENAMETOOLONG; "systémová chyba" for a
// number the system does not define. Never English.
std::string describe(int err);

// A file as a message names it, so that the user can find it: absolute,
// without "." or ".." steps, and that in Czech quotes.
inline std::string shownPath(const std::filesystem::path &file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec);
    return (ec ? file : absolute).lexically_normal().string();
}
inline std::string quoted(const std::filesystem::path &file) { return "„" + shownPath(file) + "“"; }

} // namespace syserror
