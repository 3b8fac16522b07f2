#include "datalog.h"

#include "cp1250.h"
#include "syserror.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <span>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace datalog {
namespace {

const std::string kTimeLabel = cp1250::fromUtf8("ČAS ZÁPISU :");
const std::string kSendLabel = cp1250::fromUtf8("ZÁPIS TEXT :");
const std::string kReceiveLabel = cp1250::fromUtf8("ČTENÍ TEXT :");
constexpr std::string_view kCrLf = "\r\n";

// The path as the user can find it: absolute, without "." or ".." steps.
std::string shownPath(const std::filesystem::path &file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec);
    return (ec ? file : absolute).lexically_normal().string();
}

AppendResult failure(int err, const std::filesystem::path &file, const char *what, bool mayHoldPart = false,
                     const std::string &note = {}) {
    return {err, mayHoldPart,
            "Soubor „" + shownPath(file) + "“ " + what + ": " + syserror::describe(err) + "." + note +
                " Obsah obou oken zůstává, uložení lze zopakovat."};
}

// A file-size limit (RLIMIT_FSIZE) raises SIGXFSZ, whose default ends the
// process between two writes of a block. Ignored, the write fails with EFBIG
// and the save says so like any other failure. A handler someone installed
// is left alone.
void keepFileSizeLimitFromKilling() {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

// The block as written: its parts in order.
using Parts = std::span<const std::string_view>;

// Compares the file's bytes from `start` on with the first `count` bytes of
// `parts`: 0 when they are the same, -1 when not, an errno when they cannot
// be read.
int compareTail(int fd, off_t start, Parts parts, std::size_t count) {
    char buf[16 * 1024];
    off_t offset = start;
    for (std::string_view part : parts) {
        part = part.substr(0, std::min(part.size(), count));
        count -= part.size();
        for (std::size_t at = 0; at < part.size();) {
            const ssize_t n = ::pread(fd, buf, std::min(sizeof buf, part.size() - at), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0 || std::memcmp(buf, part.data() + at, std::size_t(n)) != 0)
                return -1;
            at += std::size_t(n);
            offset += n;
        }
    }
    return 0;
}

struct TakeBack {
    bool done = false;
    int error = 0; // why it failed; 0 when the file had changed under us
};

// Cuts this save's bytes off the file's end, but only while the file still
// ends with exactly them: a file another program has meanwhile appended to or
// cut is left as it is, never cut into or padded. The bytes are read back
// through a descriptor of their own, since the log is opened write-only (as a
// pipe in its place needs); a file we may not read is judged by its size.
TakeBack takeBack(int fd, off_t start, Parts parts, std::size_t written) {
    if (written == 0)
        return {true};
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return {false, errno};
    if (now.st_size != start + static_cast<off_t>(written))
        return {};
    const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
        const int compared = compareTail(reader, start, parts, written);
        ::close(reader);
        if (compared != 0)
            return {false, std::max(compared, 0)};
    }
    if (::ftruncate(fd, start) != 0)
        return {false, errno};
    return {true};
}

} // namespace

TimeOfDay localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

BlockParts blockParts(TimeOfDay t, std::string_view sendText, std::string_view receiveText) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    BlockParts block;
    block.head.reserve(64 + sendText.size());
    block.head.append(kTimeLabel).append(clock).append(kCrLf);
    block.head.append(kSendLabel).append(kCrLf).append(sendText).append(kCrLf);
    block.head.append(kReceiveLabel).append(kCrLf);
    block.receive = receiveText;
    block.tail = kCrLf;
    return block;
}

std::string buildBlock(TimeOfDay t, std::string_view sendText, std::string_view receiveText) {
    const BlockParts parts = blockParts(t, sendText, receiveText);
    std::string block;
    block.reserve(parts.head.size() + parts.receive.size() + parts.tail.size());
    block.append(parts.head).append(parts.receive).append(parts.tail);
    return block;
}

namespace {

// Writes all of parts, in order, as far as the file takes them: the bytes
// written, and errno (EIO for a write of nothing) when not all were. A
// regular file gets its bytes in pieces, each handed to the disk as soon as
// it is written, so that the final fsync finds little left to do: a large
// block then costs about what the disk takes, not the copy and then the disk.
std::pair<std::size_t, int> writeAll(int fd, Parts parts, bool regular, off_t start) {
    constexpr int kAtOnce = 3;                   // a block's parts
    constexpr std::size_t kPiece = 8u << 20;     // bytes per write of a regular file
    std::size_t done = 0;
    for (;;) {
        iovec io[kAtOnce];
        int count = 0;
        std::size_t before = 0, room = regular ? kPiece : SIZE_MAX;
        for (const std::string_view part : parts) {
            const std::size_t from = std::max(before, done) - before;
            before += part.size();
            if (from < part.size() && count < kAtOnce && room > 0) {
                const std::size_t len = std::min(part.size() - from, room);
                io[count++] = {const_cast<char *>(part.data() + from), len};
                room -= len;
            }
        }
        if (count == 0)
            return {done, 0};
        const ssize_t n = ::writev(fd, io, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {done, n < 0 ? errno : EIO};
        if (regular) {
            // Start writing this piece out; wait for the one before it, so
            // that the page cache holds at most two pieces not yet on disk.
            const off_t at = start + off_t(done);
            ::sync_file_range(fd, at, n, SYNC_FILE_RANGE_WRITE);
            if (done >= kPiece)
                ::sync_file_range(fd, at - off_t(kPiece), off_t(kPiece),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        done += std::size_t(n);
    }
}

AppendResult appendParts(const std::filesystem::path &file, Parts block) {
    keepFileSizeLimitFromKilling();
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return failure(errno, file, "nelze otevřít");
    auto giveUp = [&](const char *what) {
        const int err = errno;
        ::close(fd);
        return failure(err, file, what);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return giveUp("nelze otevřít");
    // Only a regular file is locked and taken back: a link to a device or a
    // pipe has nothing to take back, and a port this program holds locked
    // would make the save wait forever.
    const bool regular = S_ISREG(st.st_mode);
    if (regular) {
        int locked;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0)
            return giveUp("nelze zamknout");
        if (::fstat(fd, &st) != 0)
            return giveUp("nelze otevřít");
    }
    // Every other save waits for the lock, so this block starts at the end.
    const off_t start = st.st_size;
    auto [done, err] = writeAll(fd, block, regular, start);
    if (err == 0 && ::fsync(fd) != 0 && (regular || errno != EINVAL))
        err = errno;
    if (err != 0) {
        // Taken back before close() lets the next save in.
        const TakeBack back = regular ? takeBack(fd, start, block, done) : TakeBack{done == 0};
        ::close(fd);
        if (back.done)
            return failure(err, file, "nelze zapsat");
        if (back.error != 0)
            return failure(err, file, "nelze zapsat", true,
                           " Zapsanou část bloku nelze odebrat (" + syserror::describe(back.error) +
                               "), soubor proto může končit částí tohoto bloku.");
        if (!regular)
            return failure(err, file, "nelze zapsat", true, " Část bloku už byla odeslána a nelze ji vzít zpět.");
        return failure(err, file, "nelze zapsat", true,
                       " Soubor mezitím změnil jiný program, zapsaná část bloku v něm proto mohla zůstat.");
    }
    if (::close(fd) != 0)
        return failure(errno, file, "nelze zavřít", true, " Soubor může obsahovat tento blok celý nebo jen jeho část.");
    if (regular && start == 0) {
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

} // namespace

AppendResult appendBlock(const std::filesystem::path &file, std::string_view block) {
    return appendParts(file, Parts(&block, 1));
}

AppendResult appendBlock(const std::filesystem::path &file, const BlockParts &block) {
    const std::string_view parts[] = {block.head, block.receive, block.tail};
    return appendParts(file, parts);
}

} // namespace datalog
