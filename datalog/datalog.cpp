#include "datalog.h"

#include "cp1250.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace datalog {
namespace {

const std::string kTimeLabel = cp1250::fromUtf8("ČAS ZÁPISU :");
const std::string kSendLabel = cp1250::fromUtf8("ZÁPIS TEXT :");
const std::string kReceiveLabel = cp1250::fromUtf8("ČTENÍ TEXT :");
constexpr std::string_view kCrLf = "\r\n";

std::string describe(int err) {
    switch (err) {
    case EACCES: return "přístup odepřen";
    case EPERM: return "operace není povolena";
    case EISDIR: return "je to složka";
    case ENOSPC: return "na disku není místo";
    case EDQUOT: return "překročena kvóta disku";
    case EROFS: return "systém souborů je jen pro čtení";
    case EIO: return "chyba vstupu/výstupu";
    case EFBIG: return "soubor je příliš velký";
    case ENOENT: return "složka neexistuje";
    case ENOTDIR: return "část cesty není složka";
    case ELOOP: return "příliš mnoho symbolických odkazů";
    case EMFILE:
    case ENFILE: return "příliš mnoho otevřených souborů";
    default: return std::strerror(err);
    }
}

AppendResult failure(int err, const std::filesystem::path &file, const char *what) {
    std::error_code ec;
    const auto shown = std::filesystem::absolute(file, ec);
    return {err, std::string("Soubor „") + (ec ? file : shown).string() + "“ " + what + ": " + describe(err) +
                     ". Obsah obou oken zůstává, uložení lze zopakovat."};
}

} // namespace

TimeOfDay localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

std::string buildBlock(TimeOfDay t, std::string_view sendText, std::string_view receiveText) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    std::string block;
    block.reserve(64 + sendText.size() + receiveText.size());
    block.append(kTimeLabel).append(clock).append(kCrLf);
    block.append(kSendLabel).append(kCrLf).append(sendText).append(kCrLf);
    block.append(kReceiveLabel).append(kCrLf).append(receiveText).append(kCrLf);
    return block;
}

AppendResult appendBlock(const std::filesystem::path &file, std::string_view block) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return failure(errno, file, "nelze otevřít");
    // Anything short of the whole block is taken back, so that the file never
    // ends in half a block. (A link to a device or a pipe has nothing to take back.)
    struct stat before {};
    const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    auto undo = [&](int err) {
        if (regular && ::ftruncate(fd, before.st_size) != 0) {
            // the file keeps the partial block; the error below still says so
        }
        ::close(fd);
        return failure(err, file, "nelze zapsat");
    };
    std::size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return undo(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 && (regular || errno != EINVAL))
        return undo(errno);
    if (::close(fd) != 0)
        return failure(errno, file, "nelze zapsat");
    if (regular && before.st_size == 0) {
        // A new file also needs its directory entry on disk.
        const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

} // namespace datalog
