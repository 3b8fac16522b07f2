// A terminal device on termios: opened raw and exclusive, drained by a thread
// of its own so that no byte is lost while the caller is busy, and written in
// the background at the line's pace.
#include "device_check.h"
#include "exclusive.h"
#include "line.h"
#include "line_break.h"
#include "port.h"
#include "txqueue.h"
#include "syserror.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace rscom {
namespace {

using Clock = std::chrono::steady_clock;

std::string q(const std::string &s) { return "„" + s + "“"; }

std::string systemReason(int err) { return syserror::describe(err) + " (errno " + std::to_string(err) + ")"; }

std::string permissionReason(const std::string &path) {
    std::string group = "dialout";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        if (const struct group *g = ::getgrgid(st.st_gid))
            group = g->gr_name;
    return "K portu " + q(path) + " nemáte přístup: přidejte se do skupiny " + q(group) +
           " (sudo usermod -aG " + group + " $USER) a znovu se přihlaste";
}

std::string openReason(const std::string &path, int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return "Port " + q(path) + " neexistuje";
    case EACCES:
    case EPERM:
        return permissionReason(path);
    case EBUSY: // TIOCEXCL: held by a program, or left so by one that died holding it
        return "Port " + q(path) + " používá jiný program: který, ukáže fuser -v " + path +
               "; neukáže-li žádný, zůstal port výhradně otevřený po programu, který skončil bez jeho "
               "zavření, a uvolní ho až odpojení a připojení zařízení (u pseudoterminálu konec programu "
               "na jeho druhé straně)";
    case EWOULDBLOCK: // flock: held by a living program
        return "Port " + q(path) + " používá jiný program: který, ukáže fuser -v " + path +
               "; port se uvolní, až ho ten program zavře";
    case EIO:
        return "Port " + q(path) + " neodpovídá (chybí zařízení?): " + systemReason(err);
    default:
        return "Port " + q(path) + " nelze otevřít: " + systemReason(err);
    }
}

// Receiving a trickle (see TtyPort::run): a wake that read fewer than
// kTrickleBytes at least kTrickleGap after the last one is a trickle's; after
// two of them in a row the thread waits up to kGatherMax, and no longer than
// the line takes to carry kGatherBytes at its full rate, before it polls the
// device again.
constexpr std::size_t kTrickleBytes = 512;
constexpr auto kTrickleGap = std::chrono::milliseconds(1);
constexpr std::chrono::microseconds kGatherMax = std::chrono::milliseconds(20);
constexpr std::uint64_t kGatherBytes = 1024;

// setGathering's switch, for every port of the process.
std::atomic<bool> g_gathering{true};

// How long bytes may gather in the kernel at `line`'s rate: kGatherBytes at
// the shortest character the settings give (a start bit, the data bits, the
// parity bit if any, one stop bit).
std::chrono::microseconds gatherTime(const LineSettings &line) {
    const std::uint64_t bits = 2 + std::uint64_t(line.dataBits) + (line.parity == 'N' ? 0 : 1);
    const std::uint64_t us = kGatherBytes * bits * 1'000'000 / std::max<std::uint64_t>(line.baud, 1);
    return std::min(kGatherMax, std::chrono::microseconds(us));
}

// Pseudo-terminals keep the baud rate and the flow control but force 8 data
// bits and no parity.
bool isPseudoTerminal(dev_t dev) {
    const unsigned m = major(dev);
    return (m >= 136 && m <= 143) || m == 3 || m == 5;
}

// Why the device did not take the settings, or empty when it took them all.
std::string mismatch(const std::string &path, const LineSettings &want, const LineSettings &got, bool pty);

class TtyPort final : public Port {
public:
    // Owns `fd` from here on: whatever fails later, the destructor puts the
    // device back as found, unlocks and closes it.
    TtyPort(int fd, std::string path, LostHandler onLost)
        : fd_(fd), path_(std::move(path)), onLost_(std::move(onLost)) {
        rx_.setOnRoom([this] { wake(); });
    }

    ~TtyPort() override { shutdown(true); }

    // The steps after open(): lock, set the line, read it back, start the
    // thread. Empty when the port is ready, else why not. Each reason is made
    // from the errno of the step that failed, before anything else runs.
    std::string setUp(const LineSettings &want, dev_t dev) {
        LineSettings current;
        if (readLine(fd_, current) != 0) {
            const int err = errno;
            return err == ENOTTY || err == EINVAL ? q(path_) + " není sériový port, ale zařízení, které není terminál"
                                                  : openReason(path_, err);
        }
        // flock holds off every program that asks, root too; TIOCEXCL the
        // rest but root.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            return openReason(path_, errno);
        if (::ioctl(fd_, TIOCEXCL) == 0) {
            exclusive_ = true;
            holdExclusive(fd_);
        }
        if (saveTermios(fd_, found_) == 0)
            saved_ = true;
        if (writeLine(fd_, want) != 0) {
            const int err = errno;
            return err == EINVAL ? "Port " + q(path_) + " nepřijal nastavení " + std::to_string(want.baud) + " Bd"
                                 : openReason(path_, err);
        }
        LineSettings got;
        if (readLine(fd_, got) != 0)
            return openReason(path_, errno);
        if (auto why = mismatch(path_, want, got, isPseudoTerminal(dev)); !why.empty())
            return why;
        gather_ = gatherTime(got);
        ::tcflush(fd_, TCIOFLUSH); // nothing from before the open
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0)
            return openReason(path_, errno);
        try {
            io_ = std::thread([this] { runGuarded(); });
        } catch (const std::system_error &e) {
            return "Port " + q(path_) + " nelze otevřít: nepodařilo se spustit vlákno, které ho obsluhuje (" +
                   systemReason(e.code().value()) + ")";
        }
        return {};
    }

    bool send(std::string_view bytes) override {
        if (lost_.load())
            return false;
        if (bytes.empty())
            return true;
        // A large block is copied before the lock, so that the writer does
        // not wait for the copy.
        std::string block;
        if (bytes.size() > TxQueue::kJoinUpTo)
            block.assign(bytes);
        bool wasEmpty = false;
        {
            std::lock_guard lock(txMutex_);
            wasEmpty = tx_.empty();
            if (!(block.empty() ? tx_.append(bytes, kSendCeiling) : tx_.append(std::move(block), kSendCeiling)))
                return false;
            txWaiting_.store(true);
            queuedTotal_ += bytes.size();
        }
        if (wasEmpty)
            wake();
        return true;
    }

    // The queue, and what the driver holds (TIOCOUTQ; a pseudo-terminal's
    // driver may say 0, as its bytes are at the far end's at once).
    std::size_t pending() override {
        std::size_t queued = 0;
        {
            std::lock_guard lock(txMutex_);
            queued = tx_.waiting();
        }
        std::lock_guard lock(fdMutex_);
        int inDriver = 0;
        if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &inDriver) != 0 || inDriver < 0)
            inDriver = 0;
        return queued + std::size_t(inDriver);
    }

    bool setLine(int bit, bool on) override {
        std::lock_guard lock(fdMutex_);
        return fd_ >= 0 && ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
    }

    int lines() override {
        std::lock_guard lock(fdMutex_);
        int bits = 0;
        if (fd_ < 0 || ::ioctl(fd_, TIOCMGET, &bits) != 0)
            return 0;
        return bits;
    }

    // Handed to the thread, which neither the caller nor the window waits for.
    std::string sendBreak(std::chrono::milliseconds length) override {
        {
            std::lock_guard lock(txMutex_);
            break_.ask(length, queuedTotal_, Clock::now());
            breakAsked_.store(true);
        }
        wake();
        return {};
    }

    bool lost() const override { return lost_.load(); }

    void gatheringChanged() override { wake(); }

    void close() override {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        bool drained;
        {
            std::unique_lock lock(txMutex_);
            drained = txCv_.wait_until(lock, deadline, [this] { return tx_.empty() || lost_.load(); });
        }
        // What the driver still holds goes out at the line's pace.
        while (drained) {
            int pending = 0;
            {
                std::lock_guard lock(fdMutex_);
                if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending == 0)
                    break;
            }
            if (Clock::now() >= deadline)
                drained = false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        shutdown(!drained);
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    // Ends the thread and closes the device; `dropOutput` discards what has
    // not gone out, so that closing does not wait for it. (Dropping after a
    // full drain would lose bytes still on their way, as on a pseudo-terminal.)
    void shutdown(bool dropOutput) {
        if (io_.joinable()) {
            stop_.store(true);
            wake();
            io_.join();
        }
        std::lock_guard lock(fdMutex_);
        if (fd_ >= 0) {
            if (dropOutput)
                ::tcflush(fd_, TCOFLUSH);
            putBackAndClose();
        }
        if (exclusive_) {
            releaseExclusive();
            exclusive_ = false;
        }
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
            wakeFd_ = -1;
        }
    }

    // The line's settings as found at open, the exclusive mode off, closed.
    // With fdMutex_ held.
    void putBackAndClose() {
        bool breakOn;
        {
            std::lock_guard lock(txMutex_);
            breakOn = break_.on();
        }
        if (breakOn) // the line is not left at space
            ::ioctl(fd_, TIOCCBRK);
        if (saved_)
            restoreTermios(fd_, found_); // fails harmlessly on a line already hung up
        if (exclusive_) {
            forgetExclusive();
            ::ioctl(fd_, TIOCNXCL);
        }
        ::close(fd_);
        fd_ = -1;
    }

    // No exception leaves the thread: memory running out while receiving
    // ends the port as a loss would, with its reason.
    void runGuarded() {
        try {
            run();
        } catch (...) {
            lostQuietly("nedostatek paměti pro přijatá data");
        }
    }

    // Every byte a read returns goes to the queue at once, with the wall
    // clock's time as the read returned (RxQueue::now): whatever a read took
    // before a hang-up is kept. What the kernel still held unread at the
    // hang-up is not: it drops it, for any reader. A far end that writes and
    // closes at once mostly loses its last message so on a pseudo-terminal;
    // one that closes once its bytes were read (nothing left unread on the
    // line) has all of them here.
    //
    // A device talking line by line would wake the thread for every line,
    // for a poll and a read, though the caller takes the bytes only now
    // and then (the window every 100 ms). So once reads come as a trickle
    // (kTrickleBytes, kTrickleGap; two wakes in a row, so that a flood's odd
    // short read does not count), the thread waits after each read on the
    // eventfd alone, letting the line's bytes gather in the kernel, and then
    // takes them with one read. It waits only with nothing to send, and a
    // send, a close or room in the queue ends the wait at once: each wakes
    // the eventfd. A write resets the count, so that a reply is read as it
    // comes. With gathering off (setGathering, the GATHER routine) the thread
    // never waits so: each read follows its bytes' arrival by no more than
    // the thread's wake-up, and so does its time stamp.
    //
    // No byte is lost meanwhile. The wait follows a read that found less than
    // kTrickleBytes waiting, so the kernel's buffers are as good as empty when
    // it starts. A serial driver moves what comes from the UART into them at
    // its interrupts whether anyone reads or not: the line discipline's
    // 4 KiB, and the driver's flip buffers behind it, tens of KiB more; bytes
    // are dropped only when those are full. The wait is bounded so that at
    // the line's full rate at most kGatherBytes (1 KiB) arrive during it, a
    // quarter of the line discipline's buffer alone: 20 ms and 230 bytes at
    // 115200 Bd, 11 ms at 921600 Bd, 0.1 ms at 100 MBd. (A pseudo-terminal
    // holds its writer back instead.) A read of more than a trickle ends the
    // waits, so a flood is read without pause.
    void run() {
        std::uint8_t buf[RxQueue::kChunk];
        Clock::time_point lastRead; // of the last wake that read bytes
        int trickle = 0;            // wakes in a row that read a trickle
        while (!stop_.load()) {
            const bool wantWrite = serviceBreak();
            pollfd fds[2] = {{fd_, short((rx_.full() ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0)), 0},
                             {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, breakWait_) < 0) {
                if (errno == EINTR)
                    continue;
                return lost(systemReason(errno));
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
            }
            if (stop_.load())
                return;
            const short ev = fds[0].revents;
            std::size_t got = 0;
            if ((ev & (POLLIN | POLLHUP | POLLERR)) && !rx_.full()) {
                // Take what is there, up to a bound so that writing gets its turn.
                while (got < 16 * RxQueue::kChunk && !rx_.full()) {
                    const ssize_t n = ::read(fd_, buf, sizeof buf);
                    if (n > 0) {
                        rx_.push(buf, static_cast<std::size_t>(n), RxQueue::now());
                        got += static_cast<std::size_t>(n);
                        // A read takes all the line discipline holds, so a
                        // trickle's read took all there was; if more came
                        // since, the next poll says so. A flood's reads, of
                        // KiB, go on to EAGAIN, and so does a hang-up's.
                        if (static_cast<std::size_t>(n) < kTrickleBytes && !(ev & (POLLHUP | POLLERR)))
                            break;
                        continue;
                    }
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && errno == EAGAIN)
                        break;
                    if (n < 0)
                        return lost(systemReason(errno));
                    break; // 0: nothing more now, or the line is hung up
                }
            }
            if (ev & (POLLHUP | POLLERR | POLLNVAL))
                return lost("zavěšení linky");
            if (ev & POLLOUT) {
                // Written with the lock released: a send meanwhile only adds
                // blocks, which leaves these bytes where they are, and only
                // this thread takes bytes off the queue.
                std::string_view next;
                {
                    std::lock_guard lock(txMutex_);
                    next = tx_.next(std::min(RxQueue::kChunk, break_.writable(tx_.waiting(), queuedTotal_)));
                }
                const ssize_t n = next.empty() ? 0 : ::write(fd_, next.data(), next.size());
                if (n > 0) {
                    trickle = 0;
                    std::lock_guard lock(txMutex_);
                    if (tx_.wrote(static_cast<std::size_t>(n))) {
                        txWaiting_.store(false);
                        txCv_.notify_all();
                    }
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    return lost(systemReason(errno));
                }
            }
            if (got > 0) {
                const auto now = Clock::now();
                trickle = got < kTrickleBytes && now - lastRead >= kTrickleGap ? trickle + 1 : 0;
                lastRead = now;
                if (trickle >= 2 && !txWaiting_.load() && !breakAsked_.load() &&
                    g_gathering.load(std::memory_order_relaxed))
                    gather();
            }
        }
    }

    // A break asked for (break_) goes on once what was queued before it has
    // left the queue and the driver (TIOCOUTQ), or after its patience, and
    // off at its time, however the thread was woken. Gives whether to poll
    // for writing (what is queued after a break waits for its end), and sets
    // breakWait_, the poll's timeout: to a break's end, or a look now and
    // then while one is due.
    bool serviceBreak() {
        if (!breakAsked_.load()) {
            breakWait_ = -1;
            return txWaiting_.load();
        }
        bool start = false, end = false, write = false;
        std::optional<LineBreak::Clock::duration> wait;
        {
            std::lock_guard lock(txMutex_);
            const auto now = Clock::now();
            end = break_.end(now);
            if (break_.due()) {
                int inDriver = 0;
                const bool drained = break_.writable(tx_.waiting(), queuedTotal_) == 0 &&
                                     (::ioctl(fd_, TIOCOUTQ, &inDriver) != 0 || inDriver <= 0);
                start = break_.start(drained, now);
            }
            write = break_.writable(tx_.waiting(), queuedTotal_) > 0;
            wait = break_.wait(now);
            breakAsked_.store(!break_.idle());
        }
        if (end)
            ::ioctl(fd_, TIOCCBRK);
        if (start)
            ::ioctl(fd_, TIOCSBRK);
        breakWait_ = wait ? int(std::chrono::ceil<std::chrono::milliseconds>(*wait).count()) : -1;
        return write;
    }

    // Waits up to gather_ on the eventfd alone. A wake that ends it stays
    // counted for the next poll.
    void gather() {
        pollfd wake{wakeFd_, POLLIN, 0};
        const timespec bound{0, long(gather_.count()) * 1000};
        ::ppoll(&wake, 1, &bound, nullptr);
    }

    // The device went away: close it at once, so that a replugged adapter gets
    // its old name back, and stop polling it, so that nothing spins. Where the
    // device is still there, its settings are put back first.
    void lost(const std::string &detail) {
        {
            std::lock_guard lock(fdMutex_);
            if (fd_ >= 0)
                putBackAndClose();
        }
        {
            std::lock_guard lock(txMutex_);
            tx_.clear();
            txWaiting_.store(false);
        }
        // The reason first, so that whoever sees the port lost can read why.
        if (onLost_)
            onLost_("Port " + q(path_) + " byl odpojen (" + detail + "); port je zavřen");
        lost_.store(true);
        txCv_.notify_all();
    }

    void lostQuietly(const char *detail) noexcept {
        try {
            lost(detail);
        } catch (...) { // no memory even for the reason: lost all the same
            lost_.store(true);
            txCv_.notify_all();
        }
    }

    int fd_;
    int wakeFd_ = -1;
    bool exclusive_ = false; // TIOCEXCL taken, the signal handlers installed
    bool saved_ = false;     // found_ holds the line as it was at open
    SavedTermios found_{};
    const std::string path_;
    LostHandler onLost_;
    std::mutex fdMutex_;
    std::mutex txMutex_;
    std::condition_variable txCv_;
    TxQueue tx_;
    std::atomic<bool> txWaiting_{false}; // tx_ is not empty; set and cleared with txMutex_ held
    std::chrono::microseconds gather_{kGatherMax};
    std::uint64_t queuedTotal_ = 0; // every byte ever queued, with txMutex_ held
    LineBreak break_;               // a break asked for, due or under way; with txMutex_ held
    std::atomic<bool> breakAsked_{false}; // break_ is not idle: the thread looks after it
    int breakWait_ = -1;                  // the thread's poll timeout, for break_
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::thread io_;
};

// Why the device did not take the settings, or empty when it took them all.
std::string mismatch(const std::string &path, const LineSettings &want, const LineSettings &got, bool pty) {
    const double diff = double(got.baud) - double(want.baud);
    if (got.baud == 0 || (diff < 0 ? -diff : diff) > want.baud * 0.02)
        return "Port " + q(path) + " nepřijal rychlost " + std::to_string(want.baud) + " Bd" +
               (got.baud ? " (nastavil " + std::to_string(got.baud) + " Bd)" : "");
    // A pseudo-terminal keeps the flow control it is given, as a UART does.
    if (got.flow != want.flow)
        return "Port " + q(path) + " nepřijal " + flowWords(want.flow);
    if (pty)
        return {};
    if (got.dataBits != want.dataBits)
        return "Port " + q(path) + " nepřijal " + std::to_string(want.dataBits) + " datových bitů";
    if (got.parity != want.parity)
        return std::string("Port ") + q(path) + " nepřijal " + parityWord(want.parity) + " paritu";
    if (got.stopBits != want.stopBits)
        return "Port " + q(path) + " nepřijal " + stopWord(want.stopBits) + " stop bitů";
    return {};
}

} // namespace

void setGathering(bool on) { g_gathering.store(on); }
bool gathering() { return g_gathering.load(); }

std::unique_ptr<Port> openDevice(const PortSettings &settings, LostHandler onLost, std::string &error) {
    const std::string &path = settings.path;
    // Look before opening, at the very file that is opened: an O_PATH
    // descriptor names the file without opening its device (no driver's open
    // runs), it is checked, and the device is opened through it, so that a
    // link or name changed in between cannot make it another file.
    struct Named { // closed on every way out
        int fd;
        ~Named() {
            if (fd >= 0)
                ::close(fd);
        }
    } named{::open(path.c_str(), O_PATH | O_CLOEXEC)};
    struct stat st {};
    if (named.fd < 0 || ::fstat(named.fd, &st) != 0) {
        error = openReason(path, errno);
        return nullptr;
    }
    if (error = whyNotAPort(path, st); !error.empty())
        return nullptr;
    const std::string through = "/proc/self/fd/" + std::to_string(named.fd);
    const int fd = ::open(through.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        error = err == ENOENT && ::access("/proc/self/fd", F_OK) != 0
                    ? "Port " + q(path) + " nelze otevřít: chybí /proc (procfs), přes který se otevírá"
                    : openReason(path, err);
        return nullptr;
    }
    std::unique_ptr<TtyPort> port;
    try {
        port = std::make_unique<TtyPort>(fd, path, std::move(onLost));
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (error = port->setUp(settings.line, st.st_rdev); !error.empty())
        return nullptr;
    return port;
}

} // namespace rscom
