#include "datalog.h"

#include "cp1250.h"
#include "syserror.h"
#include "write_signals.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace datalog {
namespace {

const std::string kTimeLabel = cp1250::fromUtf8("ČAS ZÁPISU :");
const std::string kSendLabel = cp1250::fromUtf8("ZÁPIS TEXT :");
const std::string kReceiveLabel = cp1250::fromUtf8("ČTENÍ TEXT :");
constexpr std::string_view kCrLf = "\r\n";

const std::string kRepeatable = " Obsah obou oken zůstává, uložení lze zopakovat.";

using syserror::quoted;

AppendResult failure(int err, const std::filesystem::path &file, const char *what, bool mayHoldPart = false,
                     const std::string &note = {}) {
    return {err, mayHoldPart,
            "Soubor " + quoted(file) + " " + what + ": " + syserror::describe(err) + "." + note + kRepeatable};
}

// A hash of the bytes this save wrote, so that a take-back can check that
// the file still ends with them without keeping them (the receive text's
// pieces are gone once written): four lanes over 32-byte blocks, the same
// value however the bytes were split into pieces.
class StreamHash {
public:
    void add(std::string_view bytes) {
        const char *p = bytes.data();
        std::size_t n = bytes.size();
        total_ += n;
        if (carried_ > 0) {
            const std::size_t take = std::min(n, sizeof carry_ - carried_);
            std::memcpy(carry_ + carried_, p, take);
            carried_ += take;
            p += take;
            n -= take;
            if (carried_ < sizeof carry_)
                return;
            block(carry_);
            carried_ = 0;
        }
        for (; n >= sizeof carry_; p += sizeof carry_, n -= sizeof carry_)
            block(p);
        std::memcpy(carry_, p, n);
        carried_ = n;
    }
    std::uint64_t value() const {
        std::uint64_t h = total_ * kPrime1;
        for (const std::uint64_t lane : lane_)
            h = (h ^ round(0, lane)) * kPrime1 + kPrime2;
        for (std::size_t i = 0; i < carried_; ++i)
            h = (h ^ static_cast<unsigned char>(carry_[i])) * kPrime1;
        return h ^ (h >> 29);
    }

private:
    static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull, kPrime2 = 0xC2B2AE3D27D4EB4Full;
    static std::uint64_t round(std::uint64_t acc, std::uint64_t word) {
        acc += word * kPrime2;
        return ((acc << 31) | (acc >> 33)) * kPrime1;
    }
    void block(const char *p) {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t word;
            std::memcpy(&word, p + 8 * i, 8);
            lane_[i] = round(lane_[i], word);
        }
    }
    std::uint64_t lane_[4] = {1, 2, 3, 4};
    char carry_[32];
    std::size_t carried_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace

struct Save::State {
    std::filesystem::path file;
    BlockParts block;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool cancelled = false, done = false;
    AppendResult result;
    std::function<void()> onFinished;

    std::atomic<Step> step{Step::Opening};
    std::atomic<std::chrono::steady_clock::rep> stepSince{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::atomic<std::uint64_t> written{0};

    // Set by the save's thread alone; the time first, so that a reader
    // never takes an old step for one that has lasted.
    void setStep(Step s) {
        if (step.load() == s)
            return;
        stepSince = std::chrono::steady_clock::now().time_since_epoch().count();
        step = s;
    }
    bool isCancelled() const {
        std::lock_guard lock(mutex);
        return cancelled;
    }
    // Sleeps for `d`, or less when cancelled meanwhile; true when cancelled.
    bool sleepUnlessCancelled(std::chrono::milliseconds d) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, d, [&] { return cancelled; });
    }
};

namespace {

using State = Save::State;

// The pieces a regular file gets its bytes in: each is handed to the disk as
// soon as it is written (sync_file_range), and a piece kDepth pieces back is
// waited for, so that the final fsync finds little left, a large block costs
// about what the disk takes rather than the copy and then the disk, and the
// page cache never holds much of the block not yet on its way.
constexpr std::size_t kPiece = 8u << 20;
constexpr std::size_t kDepth = 4;
// Pieces written but not yet handed to the disk before the writer waits.
constexpr std::size_t kQueued = 2;
using syserror::kWriteBytes;

// Hands a regular file's written pieces to the disk on a thread of its own:
// the kernel finds a piece's blocks and builds its requests on the thread
// that asks for its writeback, and the save's thread goes on copying
// meanwhile. Without a thread (none could be started) the writer's own
// thread does it. Stopped before the file is cut or closed.
class Flusher {
public:
    explicit Flusher(int fd) : fd_(fd) {}
    ~Flusher() { stop(); }

    // The file's bytes [at, at + length) are written: to the disk with them.
    void add(off_t at, off_t length) {
        if (!started_) {
            started_ = true;
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error &) {
            }
        }
        if (!thread_.joinable()) {
            flush({at, length});
            return;
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_.size() < kQueued; });
        queued_.push_back({at, length});
        work_.notify_one();
    }
    // Ends the thread; pieces not yet handed on are left to fsync.
    void stop() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

private:
    using Range = std::pair<off_t, off_t>;
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (stopping_)
                return;
            const Range next = queued_.front();
            queued_.pop_front();
            room_.notify_one();
            lock.unlock();
            flush(next);
            lock.lock();
        }
    }
    // Starts the range's writeback and waits for the one kDepth back.
    void flush(Range range) {
        ::sync_file_range(fd_, range.first, range.second, SYNC_FILE_RANGE_WRITE);
        Range &back = onTheirWay_[flushed_++ % kDepth];
        if (flushed_ > kDepth)
            ::sync_file_range(fd_, back.first, back.second,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        back = range;
    }

    const int fd_;
    bool started_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<Range> queued_;
    bool stopping_ = false;
    // The flushing thread's alone: the last kDepth ranges started, and how
    // many were (kept in place, so that the thread allocates nothing).
    std::array<Range, kDepth> onTheirWay_{};
    std::size_t flushed_ = 0;
};

// Hashes a piece on a thread of its own while the writer's thread writes the
// same bytes, so that the hash costs the save no time of its own; the writer
// waits for it before it lets the piece go.
class Hasher {
public:
    ~Hasher() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Starts adding `bytes` to `hash`; false when there is no thread for it.
    bool start(StreamHash &hash, std::string_view bytes) {
        if (!tried_) {
            tried_ = true;
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error &) {
            }
        }
        if (!thread_.joinable())
            return false;
        {
            std::lock_guard lock(mutex_);
            hash_ = &hash;
            bytes_ = bytes;
        }
        changed_.notify_all();
        return true;
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !hash_; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || hash_; });
            if (stopping_)
                return;
            lock.unlock();
            hash_->add(bytes_);
            lock.lock();
            hash_ = nullptr;
            changed_.notify_all();
        }
    }

    bool tried_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    StreamHash *hash_ = nullptr; // the job, while there is one
    std::string_view bytes_;
    bool stopping_ = false;
};

// Pieces at least this large for a regular file are hashed by the Hasher.
constexpr std::size_t kHashApart = 64u << 10;

// Writes a block's bytes as they come, counting and hashing what went in.
class Writer {
public:
    Writer(int fd, bool regular, off_t start, State &state) : fd_(fd), regular_(regular), start_(start), s_(state) {}

    // All of `bytes`, or the errno that stopped it (ECANCELED when cancelled).
    int write(std::string_view bytes) {
        if (!regular_ || bytes.size() < kHashApart)
            return put(bytes, true);
        const StreamHash before = hash_;
        if (!hasher_.start(hash_, bytes))
            return put(bytes, true);
        const std::uint64_t from = done_;
        const int err = put(bytes, false);
        hasher_.wait();
        // The hash is of what the file got: only part, when the write stopped.
        if (const std::size_t written = std::size_t(done_ - from); written < bytes.size()) {
            hash_ = before;
            hash_.add(bytes.substr(0, written));
        }
        return err;
    }
    std::uint64_t done() const { return done_; }
    std::uint64_t hash() const { return hash_.value(); }
    // No more of the file is handed to the disk from here on (fsync does
    // the rest); before the file is cut or closed.
    void settle() { flusher_.stop(); }

private:
    int put(std::string_view bytes, bool hashing) {
        while (!bytes.empty()) {
            if (s_.isCancelled())
                return ECANCELED;
            std::size_t n = bytes.size();
            if (regular_)
                n = std::min({n, kWriteBytes, kPiece - std::size_t(done_ - rangeStart_)});
            const ssize_t w = ::write(fd_, bytes.data(), n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !regular_) {
                if (const int err = waitWritable())
                    return err;
                continue;
            }
            if (w <= 0)
                return w < 0 ? errno : EIO;
            if (hashing)
                hash_.add(bytes.substr(0, std::size_t(w)));
            bytes.remove_prefix(std::size_t(w));
            done_ += std::uint64_t(w);
            s_.written = done_;
            s_.setStep(Step::Writing);
            if (regular_ && done_ - rangeStart_ >= kPiece)
                startRange();
        }
        return 0;
    }
    // A pipe or device that takes nothing now: polled in short steps, so
    // that cancel ends the wait. A pipe whose reader left gives POLLERR, and
    // the next write EPIPE.
    int waitWritable() {
        s_.setStep(Step::WaitingForReader);
        for (;;) {
            if (s_.isCancelled())
                return ECANCELED;
            pollfd p{fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, 100);
            if (r > 0)
                return 0;
            if (r < 0 && errno != EINTR)
                return errno;
        }
    }
    void startRange() {
        flusher_.add(start_ + off_t(rangeStart_), off_t(done_ - rangeStart_));
        rangeStart_ = done_;
    }

    const int fd_;
    const bool regular_;
    const off_t start_;
    State &s_;
    std::uint64_t done_ = 0, rangeStart_ = 0;
    Flusher flusher_{fd_};
    StreamHash hash_;
    Hasher hasher_;
};

// Hashes the file's `count` bytes from `start` on: 0 with the hash, or an errno.
int hashFile(int fd, off_t start, std::uint64_t count, std::uint64_t &hash) {
    StreamHash h;
    std::string buf(1 << 20, '\0');
    for (off_t at = start; count > 0;) {
        const ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), count), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        h.add(std::string_view(buf.data(), std::size_t(n)));
        at += n;
        count -= std::uint64_t(n);
    }
    hash = count == 0 ? h.value() : ~h.value();
    return 0;
}

struct TakeBack {
    bool done = false;
    int error = 0; // why it failed; 0 when the file had changed under us
};

// Cuts this save's bytes off the file's end, but only while the file still
// ends with exactly them: a file another program has meanwhile appended to or
// cut is left as it is, never cut into or padded. A program appending without
// the lock between the check and the cut loses what it appended; the lock is
// all that keeps others out, so the messages promise no more than that. The
// bytes are read back through a descriptor of their own, since the log is
// opened write-only (as a pipe in its place needs); a file we may not read is
// judged by its size.
TakeBack takeBack(int fd, off_t start, const Writer &written) {
    if (written.done() == 0)
        return {true};
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return {false, errno};
    if (now.st_size != start + off_t(written.done()))
        return {};
    const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
        std::uint64_t hash = 0;
        const int err = hashFile(reader, start, written.done(), hash);
        ::close(reader);
        if (err != 0)
            return {false, err};
        if (hash != written.hash())
            return {};
    }
    if (::ftruncate(fd, start) != 0)
        return {false, errno};
    return {true};
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct Opened {
    int fd = -1;
    bool created = false; // this save made the file
    int error = 0;
};

// Opens the log for appending, without blocking: a pipe nobody reads fails
// at once (ENXIO), and a device waits for no carrier. O_EXCL first, so that
// the save knows whether the file is its own.
Opened openLog(const std::filesystem::path &file) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0)
        return {fd, true};
    if (errno != EEXIST)
        return {-1, false, errno};
    fd = ::open(file.c_str(), kFlags);
    // Removed since, or a link to nothing: made as a save always has made it,
    // but not counted as this save's own.
    if (fd < 0 && errno == ENOENT)
        fd = ::open(file.c_str(), kFlags | O_CREAT, 0666);
    if (fd < 0)
        return {-1, false, errno};
    return {fd, false};
}

AppendResult openFailure(int err, const std::filesystem::path &file) {
    struct stat st {};
    if (err == ENXIO && ::stat(file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        return {err, false,
                "Soubor " + quoted(file) + " nelze otevřít: je to roura (FIFO) a nikdo z ní nečte." + kRepeatable};
    return failure(err, file, "nelze otevřít");
}

AppendResult cancelled(const std::filesystem::path &file, const std::string &note) {
    return {ECANCELED, false, "Ukládání do souboru " + quoted(file) + " bylo zrušeno." + note + kRepeatable};
}

// Waits for the lock in short polls, so that cancel ends the wait and the
// window can say that it waits. 0, ECANCELED, or the errno of flock.
int lockFile(int fd, State &s) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        s.setStep(Step::WaitingForLock);
        if (s.sleepUnlessCancelled(pause))
            return ECANCELED;
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

AppendResult append(State &s) {
    const std::filesystem::path &file = s.file;
    Opened log;
    struct stat st {};
    bool regular = false;
    // A regular file is locked, and must still be the file of that name once
    // the lock is had: a save before may have removed a file it made and left
    // empty, or someone moved it away meanwhile. Then it is opened again.
    for (int attempt = 0;; ++attempt) {
        log = openLog(file);
        if (log.fd < 0)
            return openFailure(log.error, file);
        if (::fstat(log.fd, &st) != 0) {
            const int err = errno;
            ::close(log.fd);
            return failure(err, file, "nelze otevřít");
        }
        // Only a regular file is locked and taken back: a link to a device or
        // a pipe has nothing to take back, and a port this program holds
        // locked would make the save wait for ever.
        regular = S_ISREG(st.st_mode);
        if (!regular)
            break;
        if (const int err = lockFile(log.fd, s)) {
            ::close(log.fd);
            if (err == ECANCELED)
                return cancelled(file, " Soubor zůstal, jak byl.");
            return failure(err, file, "nelze zamknout");
        }
        struct stat named {};
        if (::fstat(log.fd, &st) != 0) {
            const int err = errno;
            ::close(log.fd);
            return failure(err, file, "nelze otevřít");
        }
        if (attempt >= 8 || (::stat(file.c_str(), &named) == 0 && sameFile(named, st)))
            break;
        ::close(log.fd);
    }
    s.setStep(Step::Writing);
    // Every other save waits for the lock, so this block starts at the end.
    const int fd = log.fd;
    const off_t start = st.st_size;
    Writer writer(fd, regular, start, s);
    int err = writer.write(s.block.head);
    while (err == 0) {
        const std::string_view piece = s.block.receive ? s.block.receive() : std::string_view();
        // A source that was abandoned ends early; the save was cancelled first.
        if (s.isCancelled())
            err = ECANCELED;
        else if (piece.empty())
            break;
        else
            err = writer.write(piece);
    }
    if (err == 0)
        err = writer.write(s.block.tail);
    writer.settle();
    if (err == 0 && ::fsync(fd) != 0 && (regular || errno != EINVAL))
        err = errno;
    if (err != 0) {
        // Taken back before close() lets the next save in.
        const TakeBack back = regular ? takeBack(fd, start, writer) : TakeBack{writer.done() == 0};
        std::string note;
        if (back.done && regular && log.created && start == 0) {
            // Nothing of this file is anyone's but this save's: it goes again.
            struct stat named {};
            if (::stat(file.c_str(), &named) == 0 && sameFile(named, st))
                ::unlink(file.c_str());
        } else if (back.done && writer.done() > 0) {
            note = " Zapsaná část bloku byla ze souboru odebrána; jen kdyby do něj právě v tu chvíli psal jiný program"
                   " bez zámku, mohl přijít o to, co připsal.";
        }
        ::close(fd);
        if (back.done)
            return err == ECANCELED ? cancelled(file, note.empty() ? " Soubor zůstal, jak byl." : note)
                                    : failure(err, file, "nelze zapsat", false, note);
        if (back.error != 0)
            note = " Zapsanou část bloku nelze odebrat (" + syserror::describe(back.error) +
                   "), soubor proto může končit částí tohoto bloku.";
        else if (!regular)
            note = " Část bloku už byla odeslána a nelze ji vzít zpět.";
        else
            note = " Soubor mezitím změnil jiný program, zapsaná část bloku v něm proto mohla zůstat.";
        AppendResult r = err == ECANCELED ? cancelled(file, note) : failure(err, file, "nelze zapsat", true, note);
        r.mayHoldPart = true;
        return r;
    }
    if (::close(fd) != 0)
        return failure(errno, file, "nelze zavřít", true, " Soubor může obsahovat tento blok celý nebo jen jeho část.");
    if (regular && log.created) {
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

void run(const std::shared_ptr<State> &s) {
    AppendResult result;
    {
        const syserror::WriteSignalsBlocked quiet;
        result = append(*s);
        s->block = {}; // the source's buffers go now, not with the last reference
    }
    std::lock_guard lock(s->mutex);
    s->result = std::move(result);
    s->done = true;
    s->setStep(Step::Finished);
    s->changed.notify_all();
    if (s->onFinished)
        s->onFinished();
}

} // namespace

TimeOfDay localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

TextSource wholeText(std::string_view text) {
    return [text, given = false]() mutable { return std::exchange(given, true) ? std::string_view() : text; };
}

BlockParts blockParts(TimeOfDay t, std::string_view sendText, TextSource receive) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    BlockParts block;
    block.head.reserve(64 + sendText.size());
    block.head.append(kTimeLabel).append(clock).append(kCrLf);
    block.head.append(kSendLabel).append(kCrLf).append(sendText).append(kCrLf);
    block.head.append(kReceiveLabel).append(kCrLf);
    block.receive = std::move(receive);
    block.tail = kCrLf;
    return block;
}

std::string buildBlock(TimeOfDay t, std::string_view sendText, std::string_view receiveText) {
    const BlockParts parts = blockParts(t, sendText, {});
    std::string block;
    block.reserve(parts.head.size() + receiveText.size() + parts.tail.size());
    block.append(parts.head).append(receiveText).append(parts.tail);
    return block;
}

Save::Save(std::filesystem::path file, BlockParts block, std::function<void()> finished)
    : state_(std::make_shared<State>()) {
    state_->file = std::move(file);
    state_->block = std::move(block);
    state_->onFinished = std::move(finished);
    try {
        std::thread(run, state_).detach();
    } catch (const std::system_error &e) {
        const int err = e.code().value() ? e.code().value() : EAGAIN;
        state_->result = {err, false,
                          "Soubor " + quoted(state_->file) + " nelze uložit: nepodařilo se spustit vlákno (" +
                              syserror::describe(err) + ")." + kRepeatable};
        state_->block = {};
        state_->done = true;
        state_->setStep(Step::Finished);
        if (state_->onFinished)
            state_->onFinished();
    }
}

Save::~Save() {
    std::unique_lock lock(state_->mutex);
    state_->onFinished = nullptr;
    if (state_->done)
        return;
    state_->cancelled = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, kGiveUpWait, [&] { return state_->done; });
}

const std::filesystem::path &Save::file() const { return state_->file; }
Step Save::step() const { return state_->step; }
std::chrono::steady_clock::duration Save::inStep() const {
    return std::chrono::steady_clock::now().time_since_epoch() -
           std::chrono::steady_clock::duration(state_->stepSince.load());
}
std::uint64_t Save::written() const { return state_->written; }

void Save::cancel() {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->changed.notify_all();
}

bool Save::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

bool Save::waitFinished(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->done; });
}

AppendResult Save::result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result;
}

AppendResult appendBlock(const std::filesystem::path &file, std::string_view block) {
    return appendBlock(file, BlockParts{std::string(), wholeText(block), std::string()});
}

AppendResult appendBlock(const std::filesystem::path &file, BlockParts block) {
    Save save(file, std::move(block));
    while (!save.waitFinished(std::chrono::hours(1))) {
    }
    return save.result();
}

} // namespace datalog
