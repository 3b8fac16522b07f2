// A terminal device on termios: opened raw and exclusive, drained by a thread
// of its own so that no byte is lost while the caller is busy, and written in
// the background at the line's pace.
#include "line.h"
#include "port.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace rscom {
namespace {

using Clock = std::chrono::steady_clock;

std::string q(const std::string &s) { return "„" + s + "“"; }

std::string systemReason(int err) { return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")"; }

std::string kindOf(mode_t mode) {
    if (S_ISREG(mode))
        return "obyčejný soubor";
    if (S_ISDIR(mode))
        return "složka";
    if (S_ISFIFO(mode))
        return "roura";
    if (S_ISSOCK(mode))
        return "soket";
    if (S_ISBLK(mode))
        return "blokové zařízení";
    return "zařízení, které není terminál";
}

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
    case EBUSY:
    case EWOULDBLOCK:
        return "Port " + q(path) + " používá jiný program";
    case EIO:
        return "Port " + q(path) + " neodpovídá (chybí zařízení?): " + systemReason(err);
    default:
        return "Port " + q(path) + " nelze otevřít: " + systemReason(err);
    }
}

// Pseudo-terminals keep the baud rate but force 8 data bits and no parity.
bool isPseudoTerminal(dev_t dev) {
    const unsigned m = major(dev);
    return (m >= 136 && m <= 143) || m == 3 || m == 5;
}

class TtyPort final : public Port {
public:
    TtyPort(int fd, int wakeFd, std::string path, LostHandler onLost)
        : fd_(fd), wakeFd_(wakeFd), path_(std::move(path)), onLost_(std::move(onLost)) {
        rx_.setOnRoom([this] { wake(); });
        io_ = std::thread([this] { run(); });
    }

    ~TtyPort() override { shutdown(true); }

    bool send(std::string_view bytes) override {
        if (lost_.load())
            return false;
        if (bytes.empty())
            return true;
        bool wasEmpty = false;
        {
            std::lock_guard lock(txMutex_);
            wasEmpty = txPos_ == tx_.size();
            tx_.append(bytes);
        }
        if (wasEmpty)
            wake();
        return true;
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

    bool lost() const override { return lost_.load(); }

    void close() override {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        bool drained;
        {
            std::unique_lock lock(txMutex_);
            drained = txCv_.wait_until(lock, deadline, [this] { return txPos_ == tx_.size() || lost_.load(); });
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
            ::ioctl(fd_, TIOCNXCL);
            ::close(fd_);
            fd_ = -1;
        }
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
            wakeFd_ = -1;
        }
    }

    // Every byte a read returns goes to the queue at once: what the kernel
    // handed over before a hang-up is kept, up to the last message of a far
    // end that writes and closes at once.
    void run() {
        std::uint8_t buf[RxQueue::kChunk];
        while (!stop_.load()) {
            bool wantWrite;
            {
                std::lock_guard lock(txMutex_);
                wantWrite = txPos_ < tx_.size();
            }
            pollfd fds[2] = {{fd_, short((rx_.full() ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0)), 0},
                             {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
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
            if ((ev & (POLLIN | POLLHUP | POLLERR)) && !rx_.full()) {
                // Take what is there, up to a bound so that writing gets its turn.
                for (std::size_t taken = 0; taken < 16 * RxQueue::kChunk && !rx_.full();) {
                    const ssize_t n = ::read(fd_, buf, sizeof buf);
                    if (n > 0) {
                        rx_.push(buf, static_cast<std::size_t>(n));
                        taken += static_cast<std::size_t>(n);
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
                int err = 0;
                {
                    std::lock_guard lock(txMutex_);
                    const std::size_t left = tx_.size() - txPos_;
                    const ssize_t n =
                        ::write(fd_, tx_.data() + txPos_, std::min<std::size_t>(left, RxQueue::kChunk));
                    if (n > 0) {
                        txPos_ += static_cast<std::size_t>(n);
                        if (txPos_ == tx_.size()) {
                            tx_.clear();
                            txPos_ = 0;
                            txCv_.notify_all();
                        } else if (txPos_ >= RxQueue::kChunk * 16 && txPos_ * 2 >= tx_.size()) {
                            tx_.erase(0, txPos_); // what went out is dropped, so the queue stays its own size
                            txPos_ = 0;
                        }
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        err = errno;
                    }
                }
                if (err != 0)
                    return lost(systemReason(err));
            }
        }
    }

    // The device went away: close it at once, so that a replugged adapter gets
    // its old name back, and stop polling it, so that nothing spins.
    void lost(const std::string &detail) {
        {
            std::lock_guard lock(fdMutex_);
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        {
            std::lock_guard lock(txMutex_);
            tx_.clear();
            txPos_ = 0;
        }
        // The reason first, so that whoever sees the port lost can read why.
        if (onLost_)
            onLost_("Port " + q(path_) + " byl odpojen (" + detail + "); port je zavřen");
        lost_.store(true);
        txCv_.notify_all();
    }

    int fd_;
    int wakeFd_;
    const std::string path_;
    LostHandler onLost_;
    std::mutex fdMutex_;
    std::mutex txMutex_;
    std::condition_variable txCv_;
    std::string tx_;
    std::size_t txPos_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::thread io_;
};

const char *parityName(char p) {
    switch (p) {
    case 'E': return "sudou";
    case 'O': return "lichou";
    case 'M': return "značkovou (M)";
    case 'S': return "mezerovou (S)";
    default: return "žádnou";
    }
}

const char *stopName(StopBits s) {
    switch (s) {
    case StopBits::OneAndHalf: return "1.5";
    case StopBits::Two: return "2";
    default: return "1";
    }
}

// Why the device did not take the settings, or empty when it took them all.
std::string mismatch(const std::string &path, const LineSettings &want, const LineSettings &got, bool pty) {
    const double diff = double(got.baud) - double(want.baud);
    if (got.baud == 0 || (diff < 0 ? -diff : diff) > want.baud * 0.02)
        return "Port " + q(path) + " nepřijal rychlost " + std::to_string(want.baud) + " Bd" +
               (got.baud ? " (nastavil " + std::to_string(got.baud) + " Bd)" : "");
    if (pty)
        return {};
    if (got.dataBits != want.dataBits)
        return "Port " + q(path) + " nepřijal " + std::to_string(want.dataBits) + " datových bitů";
    if (got.parity != want.parity)
        return std::string("Port ") + q(path) + " nepřijal " + parityName(want.parity) + " paritu";
    if (got.stopBits != want.stopBits)
        return "Port " + q(path) + " nepřijal " + stopName(want.stopBits) + " stop bitů";
    return {};
}

} // namespace

std::unique_ptr<Port> openDevice(const PortSettings &settings, LostHandler onLost, std::string &error) {
    const std::string &path = settings.path;
    // Look before opening: opening a FIFO or some other device can have
    // effects of its own, and nothing is written to what is not a terminal.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = openReason(path, errno);
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = q(path) + " není sériový port, ale " + kindOf(st.st_mode);
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = openReason(path, errno);
        return nullptr;
    }
    auto fail = [&](std::string why) -> std::unique_ptr<Port> {
        ::close(fd);
        error = std::move(why);
        return nullptr;
    };
    LineSettings current;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || readLine(fd, current) != 0)
        return fail(q(path) + " není sériový port, ale " + kindOf(S_IFCHR));
    // flock holds off every program that asks, root too; TIOCEXCL the rest
    // but root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(openReason(path, errno == EWOULDBLOCK ? EBUSY : errno));
    ::ioctl(fd, TIOCEXCL);
    auto failHeld = [&](std::string why) {
        ::ioctl(fd, TIOCNXCL);
        return fail(std::move(why));
    };
    if (writeLine(fd, settings.line) != 0) {
        const int err = errno;
        return failHeld(err == EINVAL ? "Port " + q(path) + " nepřijal nastavení " +
                                            std::to_string(settings.line.baud) + " Bd"
                                      : openReason(path, err));
    }
    LineSettings got;
    if (readLine(fd, got) != 0)
        return failHeld(openReason(path, errno));
    if (auto why = mismatch(path, settings.line, got, isPseudoTerminal(st.st_rdev)); !why.empty())
        return failHeld(why);
    ::tcflush(fd, TCIOFLUSH); // nothing from before the open
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
        return failHeld(openReason(path, errno));
    return std::make_unique<TtyPort>(fd, wakeFd, path, std::move(onLost));
}

} // namespace rscom
