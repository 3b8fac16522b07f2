// A port on another machine, through libgensio: "tcp" for raw TCP, and
// "telnet(rfc2217)" stacked on it for RFC 2217, whose client (sergensio) sets
// the line, DTR and RTS and reports the modem lines.
//
// Each port has one I/O thread, as a terminal device has. It runs the gensio
// os-funcs object's service loop; every gensio call is
// made on that thread, so gensio needs no wake signal (SIGUSR1) in the host
// program. The caller's routines hand work over (the send queue, DTR and RTS
// changes, room in the receive queue) and wake the thread through an eventfd
// that the loop watches; they never wait on the network. Only OPENCOM waits,
// for the thread's verdict, which comes within its deadlines.
#include "remote_port.h"
#include "line_break.h"
#include "syserror.h"
#include "txqueue.h"

#include <gensio/gensio.h>
#include <gensio/gensio_os_funcs.h>
#include <gensio/gensio_unix.h>
#include <gensio/sergensio.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <system_error>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace rscom {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectTime = 3s;      // name lookup and connect, together
constexpr auto kNegotiateTime = 3s;    // after the connect: telnet and every setting's answer
constexpr auto kSettleTime = 500ms;    // raw TCP: see openRemote
constexpr auto kCloseTime = 1s;        // for what is queued to go out at close
constexpr std::size_t kBannerMax = 256; // what is kept of the server's first bytes, for a refusal's reason

std::string q(const std::string &s) { return "„" + s + "“"; }

// When a remote port was last closed: ser2net frees its device a moment
// after the client hangs up, so reopening at once (new settings are a reopen,
// and one device may be served on several ports and under several names) can
// meet "in use" from our own previous connection.
std::atomic<Clock::rep> g_lastClosed{0};

constexpr auto kReleaseTime = 2s; // how long "in use" after our own close is taken for ser2net still freeing it

std::string seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// ---- Name lookup ----------------------------------------------------------

// getaddrinfo cannot be bounded, so it runs on a thread of its own; when it
// is late, OPENCOM goes on without it and the thread ends on its own.
struct Lookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> targets; // gensio's "tcp,ipv4,ADDR,PORT"
};

std::string lookupReason(const std::string &host, int rc) {
    switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return "Počítač " + q(host) + " nelze najít (neznámé jméno)";
    case EAI_AGAIN:
        return "Jméno " + q(host) + " teď nelze přeložit (jmenný server neodpovídá); zkuste to znovu";
    case EAI_FAIL:
        return "Jméno " + q(host) + " nelze přeložit (chyba jmenného serveru)";
    default:
        return "Jméno " + q(host) + " nelze přeložit (chyba překladu jmen číslo " + std::to_string(rc) + ")";
    }
}

// The lookup thread's body: the addresses as gensio names them.
void lookUp(const std::shared_ptr<Lookup> &lookup, const std::string &host, const std::string &port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::vector<std::string> targets;
    try {
        for (const addrinfo *a = found; rc == 0 && a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            const std::string family = a->ai_family == AF_INET6 ? "ipv6" : "ipv4";
            // Reads of up to 64 KiB (gensio's default is 1 KiB: a server that
            // sends fast costs a callback a KiB), and no Nagle delay for what
            // is typed.
            std::string target = "tcp(nodelay,readbuf=65536)," + family + "," + text + "," + port;
            if (std::find(targets.begin(), targets.end(), target) == targets.end())
                targets.push_back(std::move(target));
        }
    } catch (...) {
        rc = EAI_MEMORY;
    }
    if (found)
        ::freeaddrinfo(found);
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->rc = rc;
    lookup->targets = std::move(targets);
    lookup->cv.notify_all();
}

bool resolve(const RemoteAddress &addr, Clock::time_point deadline, std::vector<std::string> &targets,
             std::string &error) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host = addr.host, port = std::to_string(addr.port)] { lookUp(lookup, host, port); })
            .detach();
    } catch (const std::system_error &e) {
        error = "Jméno " + q(addr.host) + " nelze přeložit: nepodařilo se spustit vlákno (" + e.what() + ")";
        return false;
    }

    std::unique_lock lock(lookup->mutex);
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        error = "Jméno " + q(addr.host) + " se nepodařilo přeložit do " + seconds(kConnectTime) +
                " (jmenný server neodpovídá)";
        return false;
    }
    if (lookup->rc != 0) {
        error = lookupReason(addr.host, lookup->rc);
        return false;
    }
    if (lookup->targets.empty()) {
        error = "Počítač " + q(addr.host) + " nemá adresu IPv4 ani IPv6";
        return false;
    }
    targets = std::move(lookup->targets);
    return true;
}

// ---- Reasons --------------------------------------------------------------

// A gensio error in Czech.
std::string gensioWords(int err) {
    switch (err) {
    case GE_NOMEM: return "nedostatek paměti";
    case GE_NOTSUP: return "server to nepodporuje";
    case GE_INVAL: return "neplatná hodnota";
    case GE_NOTFOUND: return "nenalezeno";
    case GE_OSERR: return "chyba operačního systému";
    case GE_INUSE: return "používá se";
    case GE_TIMEDOUT: return "vypršel čas";
    case GE_PROTOERR: return "chyba protokolu";
    case GE_COMMERR: return "chyba komunikace";
    case GE_IOERR: return "chyba vstupu/výstupu";
    case GE_REMCLOSE: return "server ukončil spojení";
    case GE_HOSTDOWN: return "počítač je nedostupný";
    case GE_CONNREFUSE: return "spojení odmítnuto";
    case GE_ADDRINUSE: return "adresa se už používá";
    case GE_SHUTDOWN: return "spojení se ukončuje";
    case GE_LOCALCLOSED: return "spojení bylo zavřeno";
    case GE_PERM: return "operace není povolena";
    case GE_NAME_ERROR:
    case GE_UNKNOWN_NAME_ERROR: return "jméno nelze přeložit";
    case GE_NAME_SERVER_FAILURE: return "jmenný server selhal";
    case GE_NAME_NET_NOT_UP: return "síť není připojena";
    default: return "chyba spojení číslo " + std::to_string(err);
    }
}

std::string systemReason(int err) { return syserror::describe(err) + " (errno " + std::to_string(err) + ")"; }

// What ran out on this side when a step failed with gensio's `err`, or empty
// when it was not this side's: memory, or, where gensio reports only a
// system error (GE_OSERR) or a type it could not load (GE_NOTSUP: its
// plugins are opened as files), the descriptors, when asking the system for
// one more now fails too (gensio keeps the errno to itself).
std::string localWords(int err) {
    if (err == GE_NOMEM)
        return "nedostatek paměti";
    if (err == GE_OSERR || err == GE_NOTSUP) {
        const int probe = ::eventfd(0, EFD_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
        } else if (errno == EMFILE || errno == ENFILE) {
            return systemReason(errno);
        }
    }
    return {};
}

// The settings as RFC 2217 numbers them (sergensio's values).
unsigned parityCode(char p) {
    switch (p) {
    case 'O': return SERGENSIO_PARITY_ODD;
    case 'E': return SERGENSIO_PARITY_EVEN;
    case 'M': return SERGENSIO_PARITY_MARK;
    case 'S': return SERGENSIO_PARITY_SPACE;
    default: return SERGENSIO_PARITY_NONE;
    }
}

unsigned stopCode(StopBits s) {
    switch (s) {
    case StopBits::OneAndHalf: return 3;
    case StopBits::Two: return 2;
    default: return 1;
    }
}

const char *flowName(Flow f) {
    switch (f) {
    case Flow::RtsCts: return "RTS/CTS";
    case Flow::XonXoff: return "XON/XOFF";
    default: return "žádné";
    }
}

unsigned flowCode(Flow f) {
    switch (f) {
    case Flow::RtsCts: return SERGENSIO_FLOWCONTROL_RTS_CTS;
    case Flow::XonXoff: return SERGENSIO_FLOWCONTROL_XON_XOFF;
    default: return SERGENSIO_FLOWCONTROL_NONE;
    }
}

std::string dropReason(int err) {
    switch (err) {
    case GE_REMCLOSE: return "server ukončil spojení";
    case GE_TIMEDOUT: return "spojení vypršelo";
    case GE_HOSTDOWN: return "počítač je nedostupný";
    case GE_NOMEM: return "nedostatek paměti pro přijatá data";
    default: return "chyba spojení: " + gensioWords(err);
    }
}

// What the server said before it hung up, as one printable line.
std::string bannerLine(const std::string &banner) {
    std::string line;
    for (const char c : banner) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                break;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F)
            line += c;
    }
    if (line.size() > 80)
        line = line.substr(0, 80) + "…";
    return line;
}

// ---- The port -------------------------------------------------------------

int modemLines(unsigned state) {
    int bits = 0;
    if (state & SERGENSIO_MODEMSTATE_CTS)
        bits |= TIOCM_CTS;
    if (state & SERGENSIO_MODEMSTATE_DSR)
        bits |= TIOCM_DSR;
    if (state & SERGENSIO_MODEMSTATE_RI)
        bits |= TIOCM_RI;
    if (state & SERGENSIO_MODEMSTATE_CD)
        bits |= TIOCM_CD;
    return bits;
}

void quietLog(gensio_os_funcs *, gensio_log_levels, const char *, va_list) {}

// gensio binds process-wide state to the first os-funcs object it is given
// (freeing that object leaves the next port's gensios calling freed memory),
// so one is made for the life of the process, and made again by the next
// open where making it failed (no descriptor was left for its poll set).
// Only the open port's thread services it: one port at a time, and a port's
// thread ends before the next port's starts.
gensio_os_funcs *osFuncs() {
    static std::mutex mutex;
    static gensio_os_funcs *shared = nullptr;
    std::lock_guard lock(mutex);
    if (!shared) {
        gensio_os_funcs *o = nullptr;
        if (gensio_unix_funcs_alloc(nullptr, 0, &o) == 0) {
            gensio_os_funcs_set_vlog(o, quietLog);
            shared = o;
        }
    }
    return shared;
}

class RemotePort final : public Port {
public:
    RemotePort(const PortSettings &settings, std::vector<std::string> targets, Clock::time_point connectBy,
               LostHandler onReason)
        : addr_(settings.remote), line_(settings.line), where_(q(settings.remote.name())),
          targets_(std::move(targets)), connectBy_(connectBy), onReason_(std::move(onReason)) {
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            verdict("Port " + where_ + " nelze otevřít: " + systemReason(errno));
            return;
        }
        try {
            rx_.setOnRoom([this] { wake(); });
            try {
                thread_ = std::thread([this] { runGuarded(); });
            } catch (const std::system_error &e) {
                verdict("Port " + where_ + " nelze otevřít: nepodařilo se spustit vlákno, které ho obsluhuje (" +
                        e.what() + ")");
            }
        } catch (...) { // no destructor runs for a constructor that throws
            ::close(wakeFd_);
            throw;
        }
    }

    ~RemotePort() override { stop(); }

    // The thread's verdict on the open: empty when the port is ready.
    // Throws std::bad_alloc when memory ran out even for the reason.
    std::string waitOpen() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return decided_; });
        if (outOfMemory_)
            return "Port " + where_ + " nelze otevřít: nedostatek paměti";
        return why_;
    }

    bool send(std::string_view bytes) override {
        if (lost_.load())
            return false;
        if (bytes.empty())
            return true;
        std::string block; // a large one copied before the lock, as on a device
        if (bytes.size() > TxQueue::kJoinUpTo)
            block.assign(bytes);
        bool wasEmpty;
        {
            std::lock_guard lock(mutex_);
            wasEmpty = tx_.empty();
            if (!(block.empty() ? tx_.append(bytes, kSendCeiling) : tx_.append(std::move(block), kSendCeiling)))
                return false;
            queuedTotal_ += bytes.size();
        }
        if (wasEmpty)
            wake();
        return true;
    }

    // What the connection has not taken yet; the socket's own buffer is
    // the network's.
    std::size_t pending() override {
        std::lock_guard lock(mutex_);
        return tx_.waiting();
    }

    bool setLine(int bit, bool on) override {
        if (addr_.kind != RemoteKind::Rfc2217 || lost_.load() || (bit != TIOCM_DTR && bit != TIOCM_RTS))
            return false;
        {
            std::lock_guard lock(mutex_);
            lineChanges_.emplace_back(bit, on);
        }
        wake();
        return true; // sent; the server's answer is taken when it comes
    }

    int lines() override { return lost_.load() ? 0 : lines_.load(); }

    // Handed to the thread, which sends SET-CONTROL break on and, `length`
    // later, off.
    std::string sendBreak(std::chrono::milliseconds length) override {
        if (addr_.kind != RemoteKind::Rfc2217)
            return "most tcp:// přenáší jen bajty, BREAK po něm poslat nejde";
        {
            std::lock_guard lock(mutex_);
            break_.ask(length, queuedTotal_, Clock::now());
        }
        wake();
        return {};
    }

    bool lost() const override { return lost_.load(); }

    void close() override {
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, kCloseTime, [this] { return tx_.empty() || lost_.load(); });
        }
        stop();
        g_lastClosed.store(Clock::now().time_since_epoch().count());
    }

    // The open failed because the server's port is in use by a client.
    bool inUse() const { return inUse_; }

private:
    // ---- The caller's side ----

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    void stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            wake();
            thread_.join();
        }
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
            wakeFd_ = -1;
        }
    }

    void verdict(std::string why) {
        std::lock_guard lock(mutex_);
        why_ = std::move(why);
        decided_ = true;
        cv_.notify_all();
    }

    // ---- The I/O thread ----

    // No exception leaves the thread, nor goes through gensio's C code:
    // memory running out ends the open or the port, with its reason. Either
    // way the gensio stack and the wake-up's handlers go before the thread
    // ends: the os-funcs object outlives the port, and the next port's
    // thread services it.
    void runGuarded() {
        try {
            run();
        } catch (...) {
            outOfMemory();
        }
        finish();
    }

    // Decides the open, or drops the port, for want of memory; needs none
    // itself to decide the open (waitOpen makes the reason).
    void outOfMemory() noexcept {
        {
            std::lock_guard lock(mutex_);
            if (!decided_) {
                outOfMemory_ = true;
                decided_ = true;
                cv_.notify_all();
                return;
            }
        }
        try {
            if (!lost_.load())
                drop(dropReason(GE_NOMEM));
        } catch (...) {
            {
                std::lock_guard lock(mutex_);
                lost_.store(true);
            }
            cv_.notify_all();
        }
    }

    // The thread's last step: closes the connection and lets go of the
    // wake-up's descriptor in the os-funcs object.
    void finish() {
        dispose();
        if (wakeIod_) {
            o_->clear_fd_handlers(wakeIod_);
            serviceUntil([this] { return wakeCleared_; }, Clock::now() + 1s, true);
            o_->release_iod(wakeIod_);
            wakeIod_ = nullptr;
        }
    }

    void run() {
        // The host's signals go to its own threads; a write to a connection
        // the far end has closed gives EPIPE here instead of SIGPIPE.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);

        o_ = osFuncs();
        if (!o_ || o_->add_iod(o_, GENSIO_IOD_SOCKET, wakeFd_, &wakeIod_) != 0 ||
            o_->set_fd_handlers(wakeIod_, this, onWake, nullptr, nullptr, onWakeCleared) != 0) {
            if (wakeIod_)
                o_->release_iod(wakeIod_);
            wakeIod_ = nullptr;
            const std::string why = localWords(GE_OSERR);
            return verdict("Nelze připravit spojení (knihovna gensio)" + (why.empty() ? "" : ": " + why));
        }
        o_->set_read_handler(wakeIod_, true);

        std::string why = connect();
        if (why.empty())
            why = addr_.kind == RemoteKind::Rfc2217 ? negotiate() : settle();
        if (why.empty()) {
            running_ = true;
            verdict({});
            serve();
        } else {
            verdict(why);
        }
    }

    // Runs the loop until `done` or the deadline; false if not done.
    template <class Done> bool serviceUntil(Done done, Clock::time_point deadline, bool evenWhenStopping = false) {
        while (!done()) {
            if (stop_.load() && !evenWhenStopping)
                return false;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            gensio_time timeout{ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000)};
            o_->service(o_, &timeout);
        }
        return true;
    }

    std::string connect() {
        int lastErr = GE_TIMEDOUT;
        for (const auto &target : targets_) {
            gensio *tcp = nullptr;
            if (int err = str_to_gensio(target.c_str(), o_, onEvent, this, &tcp); err != 0) {
                lastErr = err;
                continue;
            }
            gio_ = tcp;
            openDone_ = false;
            if (int err = gensio_open(gio_, onOpen, this); err != 0) {
                lastErr = err;
                gensio_free(gio_);
                gio_ = nullptr;
                continue;
            }
            opening_ = true;
            if (!serviceUntil([this] { return openDone_; }, connectBy_)) {
                lastErr = GE_TIMEDOUT;
                break; // the deadline is for all addresses together
            }
            opening_ = false;
            if (openErr_ == 0) {
                open_ = true;
                return {};
            }
            lastErr = openErr_;
            gensio_free(gio_);
            gio_ = nullptr;
        }
        if (stop_.load())
            return "Otevírání přerušeno";
        if (auto why = localFailure(lastErr); !why.empty())
            return why;
        switch (lastErr) {
        case GE_CONNREFUSE:
            return "Server " + where_ + " odmítl spojení (na portu " + std::to_string(addr_.port) +
                   " nic neposlouchá)";
        case GE_HOSTDOWN:
            return "K serveru " + where_ + " nevede cesta (počítač nebo síť je nedostupná)";
        case GE_TIMEDOUT:
            return "Server " + where_ + " neodpověděl do " + seconds(kConnectTime);
        default:
            return "Spojení se serverem " + where_ + " selhalo: " + gensioWords(lastErr);
        }
    }

    // "cannot open" with what ran out on this side (localWords), or empty.
    std::string localFailure(int err) const {
        const std::string words = localWords(err);
        return words.empty() ? words : "Port " + where_ + " nelze otevřít: " + words;
    }

    // Why the connection ended while the port was being set up: the server
    // hung up, or it failed on this side.
    std::string closedReason() {
        if (closedErr_ != 0 && closedErr_ != GE_REMCLOSE) {
            if (auto why = localFailure(closedErr_); !why.empty())
                return why;
            return "Spojení se serverem " + where_ + " selhalo: " + gensioWords(closedErr_);
        }
        const std::string line = bannerLine(banner_);
        // ser2net: "Port already in use", "Port's device already in use".
        inUse_ = line.find("in use") != std::string::npos;
        if (inUse_)
            return "Port " + where_ + " používá jiný klient (server: " + q(line) + ")";
        if (!line.empty())
            return "Server " + where_ + " ukončil spojení: " + q(line);
        if (addr_.kind == RemoteKind::Rfc2217) {
            // ser2net's refusal comes with its telnet greeting and the
            // hang-up in one go, and gensio's telnet drops the text when the
            // hang-up comes first. ser2net hangs up at once only for a port
            // in use or a device it cannot open.
            inUse_ = true;
            return "Server " + where_ + " ukončil spojení hned po připojení: port nejspíš používá jiný klient " +
                   "(nebo server nemůže otevřít zařízení)";
        }
        return "Server " + where_ + " ukončil spojení hned po připojení";
    }

    // ser2net opens its device only once it has accepted a raw connection,
    // and says nothing when it has; bytes sent at once can be dropped. So the
    // open waits half a second with reading on: a server that refuses (a
    // port in use) says so and hangs up within it, and the first bytes sent
    // after OPENCOM reach an open device.
    std::string settle() {
        gensio_set_read_callback_enable(gio_, true);
        serviceUntil([this] { return remoteClosed_; }, Clock::now() + kSettleTime);
        if (stop_.load())
            return "Otevírání přerušeno";
        return remoteClosed_ ? closedReason() : std::string();
    }

    std::string negotiate() {
        const auto deadline = Clock::now() + kNegotiateTime;
        const std::string late =
            "Server " + where_ + " neodpověděl na nastavení linky do " + seconds(kNegotiateTime) + " (mluví RFC 2217?)";
        gensio *tcp = gio_;
        gensio *telnet = nullptr;
        if (int err = str_to_gensio_child(tcp, "telnet(rfc2217)", o_, onEvent, this, &telnet); err != 0) {
            const std::string why = localFailure(err);
            if (!why.empty())
                return why;
            return "Nelze připravit RFC 2217: " +
                   (err == GE_NOTSUP ? std::string("knihovna gensio nemá telnet(rfc2217)") : gensioWords(err));
        }
        gio_ = telnet; // freeing it frees the TCP one beneath
        openDone_ = false;
        if (int err = gensio_open_nochild(gio_, onOpen, this); err != 0) {
            const std::string why = localFailure(err);
            return !why.empty() ? why : "Nelze připravit RFC 2217: " + gensioWords(err);
        }
        opening_ = true;
        if (!serviceUntil([this] { return openDone_ || remoteClosed_; }, deadline))
            return stop_.load() ? "Otevírání přerušeno" : late;
        opening_ = false;
        if (remoteClosed_ || openErr_ == GE_REMCLOSE)
            return closedReason();
        if (auto why = localFailure(openErr_); !why.empty())
            return why;
        if (openErr_ != 0)
            return "Server " + where_ + " nepřijal RFC 2217: " + gensioWords(openErr_);
        gensio_set_read_callback_enable(gio_, true);
        sio_ = gensio_to_sergensio(gio_);
        if (!sio_)
            return "Server " + where_ + " nemluví RFC 2217";

        // One setting at a time, each answered before the next is asked:
        // the answers carry no request number, only the setting's.
        // A server that answered one setting speaks RFC 2217: one it leaves
        // unanswered after that is named (ser2net never answers 1.5 stop
        // bits on 5 data bits), rather than asking whether it does.
        struct Ask {
            int (*call)(sergensio *, unsigned, sergensio_done, void *);
            unsigned want;
            std::string what; // "stop bitů (1.5)"
        };
        const Ask asks[] = {
            {sergensio_baud, line_.baud, "rychlosti (" + std::to_string(line_.baud) + " Bd)"},
            {sergensio_datasize, static_cast<unsigned>(line_.dataBits),
             "datových bitů (" + std::to_string(line_.dataBits) + ")"},
            {sergensio_parity, parityCode(line_.parity), std::string("parity (") + line_.parity + ")"},
            {sergensio_stopbits, stopCode(line_.stopBits), std::string("stop bitů (") + stopWord(line_.stopBits) + ")"},
            {sergensio_flowcontrol, flowCode(line_.flow), std::string("řízení toku (") + flowName(line_.flow) + ")"},
        };
        unsigned got[std::size(asks)] = {};
        for (std::size_t i = 0; i < std::size(asks); ++i) {
            const std::string unanswered = i == 0 ? late
                                                  : "Server " + where_ + " neodpověděl do " + seconds(kNegotiateTime) +
                                                        " na nastavení " + asks[i].what +
                                                        ", ač předchozí nastavení přijal: to nastavení asi neumí";
            answered_ = false;
            if (asks[i].call(sio_, asks[i].want, onAnswer, this) != 0)
                return "Server " + where_ + " nemluví RFC 2217 (v ser2net.yaml má port mít telnet(rfc2217))";
            if (!serviceUntil([this] { return answered_ || remoteClosed_; }, deadline))
                return stop_.load() ? "Otevírání přerušeno" : unanswered;
            if (remoteClosed_)
                return closedReason();
            if (answerErr_ != 0)
                return unanswered;
            got[i] = answer_;
        }
        if (auto why = refused(got); !why.empty())
            return why;
        // Every change of CTS, DSR, RI and DCD, reported as NOTIFY-MODEMSTATE.
        sergensio_modemstate(sio_, 0xFF);
        return {};
    }

    // Why the server's answers differ from what was asked, or empty.
    std::string refused(const unsigned got[5]) const {
        const std::string head = "Server " + where_ + " nepřijal ";
        const double diff = double(got[0]) - double(line_.baud);
        if (got[0] == 0 || (diff < 0 ? -diff : diff) > line_.baud * 0.02)
            return head + "rychlost " + std::to_string(line_.baud) + " Bd" +
                   (got[0] ? " (nastavil " + std::to_string(got[0]) + " Bd)" : "");
        if (got[1] != unsigned(line_.dataBits))
            return head + std::to_string(line_.dataBits) + " datových bitů (nastavil " + std::to_string(got[1]) + ")";
        if (got[2] != parityCode(line_.parity))
            return head + parityWord(line_.parity) + " paritu";
        if (got[3] != stopCode(line_.stopBits))
            return head + stopWord(line_.stopBits) + " stop bitů";
        if (got[4] != flowCode(line_.flow))
            return head + flowWords(line_.flow) + (line_.flow == Flow::None ? " (nechal zapnuté)" : "");
        return {};
    }

    void serve() {
        handleRequests();
        while (!stop_.load() && !lost_.load()) {
            if (remoteClosed_) {
                drop(dropReason(closedErr_));
                break;
            }
            gensio_time wait{};
            o_->service(o_, serviceBreak(wait) ? &wait : nullptr);
        }
        bool breakOn;
        {
            std::lock_guard lock(mutex_);
            breakOn = break_.on();
        }
        if (breakOn && !remoteClosed_ && sio_) // the line is not left at space
            sergensio_sbreak(sio_, SERGENSIO_BREAK_OFF, nullptr, nullptr);
    }

    // A break asked for (break_) goes on once what was queued before it has
    // gone to the connection (the same stream carries the command after
    // them), or after its patience, and off at its time, however the loop
    // was woken; what is queued after it is written once it is off. Gives
    // whether the loop is to wait no longer than `wait`.
    bool serviceBreak(gensio_time &wait) {
        if (!sio_ || remoteClosed_)
            return false;
        bool start = false, end = false, write = false;
        std::optional<LineBreak::Clock::duration> left;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            end = break_.end(now);
            if (break_.due())
                start = break_.start(break_.writable(tx_.waiting(), queuedTotal_) == 0, now);
            write = end && break_.writable(tx_.waiting(), queuedTotal_) > 0;
            left = break_.wait(now);
        }
        if (end)
            sergensio_sbreak(sio_, SERGENSIO_BREAK_OFF, nullptr, nullptr);
        if (start)
            sergensio_sbreak(sio_, SERGENSIO_BREAK_ON, nullptr, nullptr);
        if (write)
            writeSome();
        if (!left)
            return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*left).count();
        wait = {ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000)};
        return true;
    }

    // The connection went: close it at once, keep what was received, and
    // tell why before the port reads as lost.
    void drop(const std::string &detail) {
        dispose();
        {
            std::lock_guard lock(mutex_);
            tx_.clear();
        }
        if (onReason_)
            onReason_("Port " + where_ + " byl odpojen (" + detail + "); port je zavřen");
        {
            std::lock_guard lock(mutex_); // so that a close waiting for the queue sees it
            lost_.store(true);
        }
        cv_.notify_all();
    }

    // Closes and frees the gensio stack, waiting at most a second for it. A
    // close of an open still under way cancels the open (gensio gives its
    // callback no answer then), so the close's own callback is all there is
    // to wait for: a timed-out open ends at its deadline, not a second later.
    void dispose() {
        if (!gio_)
            return;
        if (opening_ || open_) {
            closeDone_ = false;
            if (gensio_close(gio_, onClosed, this) == 0)
                serviceUntil([this] { return closeDone_; }, Clock::now() + kCloseTime, true);
        }
        gensio_free(gio_);
        gio_ = nullptr;
        sio_ = nullptr;
        open_ = opening_ = false;
    }

    // What the caller's routines handed over.
    void handleRequests() {
        if (!running_ || !gio_ || remoteClosed_)
            return;
        if (readPaused_ && !rx_.full()) {
            readPaused_ = false;
            gensio_set_read_callback_enable(gio_, true);
        }
        std::vector<std::pair<int, bool>> changes;
        bool pending;
        {
            std::lock_guard lock(mutex_);
            changes.swap(lineChanges_);
            pending = !tx_.empty();
        }
        for (const auto &[bit, on] : changes) {
            // No callback: the server may never answer (ser2net leaves DTR
            // unanswered on a device without modem lines).
            if (bit == TIOCM_DTR)
                sergensio_dtr(sio_, on ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF, nullptr, nullptr);
            else
                sergensio_rts(sio_, on ? SERGENSIO_RTS_ON : SERGENSIO_RTS_OFF, nullptr, nullptr);
        }
        if (pending)
            writeSome();
    }

    void writeSome() {
        bool more;
        int err = 0;
        {
            std::lock_guard lock(mutex_);
            // What is queued after a break waits for its end (serviceBreak).
            const std::string_view next =
                tx_.next(std::min(RxQueue::kChunk, break_.writable(tx_.waiting(), queuedTotal_)));
            gensiods count = 0;
            if (!next.empty())
                err = gensio_write(gio_, &count, next.data(), next.size(), nullptr);
            if (tx_.wrote(count))
                cv_.notify_all();
            more = break_.writable(tx_.waiting(), queuedTotal_) > 0;
        }
        if (err != 0)
            return closed(err);
        if (more != writeEnabled_) {
            writeEnabled_ = more;
            gensio_set_write_callback_enable(gio_, more);
        }
    }

    // The connection failed, reading or writing: no more callbacks, and the
    // loop drops the port.
    void closed(int err) {
        if (!remoteClosed_) {
            remoteClosed_ = true;
            closedErr_ = err;
        }
        gensio_set_read_callback_enable(gio_, false);
        gensio_set_write_callback_enable(gio_, false);
        writeEnabled_ = false;
    }

    int event(int ev, int err, unsigned char *buf, gensiods *buflen) {
        switch (ev) {
        case GENSIO_EVENT_READ:
            if (err != 0) {
                closed(err);
                return 0;
            }
            if (!running_ && banner_.size() < kBannerMax)
                banner_.append(reinterpret_cast<const char *>(buf), std::min<std::size_t>(*buflen, kBannerMax - banner_.size()));
            rx_.push(buf, *buflen, RxQueue::now());
            if (rx_.full()) {
                readPaused_ = true;
                gensio_set_read_callback_enable(gio_, false);
            }
            return 0;
        case GENSIO_EVENT_WRITE_READY:
            writeSome();
            return 0;
        case GENSIO_EVENT_SER_MODEMSTATE:
            if (buf && buflen && *buflen >= sizeof(unsigned))
                lines_.store(modemLines(*reinterpret_cast<unsigned *>(buf)));
            return 0;
        default:
            return GE_NOTSUP;
        }
    }

    static int onEvent(gensio *, void *self, int ev, int err, unsigned char *buf, gensiods *buflen,
                       const char *const *) {
        auto *p = static_cast<RemotePort *>(self);
        try {
            return p->event(ev, err, buf, buflen);
        } catch (...) { // memory ran out: the loop drops the port
            p->closed(GE_NOMEM);
            return 0;
        }
    }
    static void onOpen(gensio *, int err, void *self) {
        auto *p = static_cast<RemotePort *>(self);
        p->openErr_ = err;
        p->openDone_ = true;
    }
    static void onClosed(gensio *, void *self) { static_cast<RemotePort *>(self)->closeDone_ = true; }
    static void onAnswer(sergensio *, int err, unsigned val, void *self) {
        auto *p = static_cast<RemotePort *>(self);
        p->answerErr_ = err;
        p->answer_ = val;
        p->answered_ = true;
    }
    static void onWake(gensio_iod *, void *self) {
        std::uint64_t count;
        auto *p = static_cast<RemotePort *>(self);
        [[maybe_unused]] auto n = ::read(p->wakeFd_, &count, sizeof count);
        try {
            p->handleRequests();
        } catch (...) {
            p->closed(GE_NOMEM);
        }
    }
    static void onWakeCleared(gensio_iod *, void *self) { static_cast<RemotePort *>(self)->wakeCleared_ = true; }

    const RemoteAddress addr_;
    const LineSettings line_;
    const std::string where_;
    const std::vector<std::string> targets_;
    const Clock::time_point connectBy_;
    LostHandler onReason_;
    int wakeFd_ = -1;

    // Between the threads.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool decided_ = false;
    bool outOfMemory_ = false; // decided so, with no reason made
    std::string why_;
    TxQueue tx_;
    std::vector<std::pair<int, bool>> lineChanges_;
    std::uint64_t queuedTotal_ = 0; // every byte ever queued
    LineBreak break_;               // a break asked for, due or under way
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<int> lines_{0};

    // The I/O thread's own.
    gensio_os_funcs *o_ = nullptr;
    gensio_iod *wakeIod_ = nullptr;
    gensio *gio_ = nullptr;
    sergensio *sio_ = nullptr;
    bool running_ = false, open_ = false, opening_ = false;
    bool openDone_ = false, closeDone_ = false, wakeCleared_ = false;
    int openErr_ = 0;
    bool answered_ = false;
    int answerErr_ = 0;
    unsigned answer_ = 0;
    bool remoteClosed_ = false;
    int closedErr_ = 0;
    bool readPaused_ = false, writeEnabled_ = false;
    std::string banner_;
    bool inUse_ = false; // read by the caller after the verdict

    std::thread thread_;
};

} // namespace

std::unique_ptr<Port> openRemote(const PortSettings &settings, LostHandler onReason, std::string &error) {
    const auto connectBy = Clock::now() + kConnectTime;
    std::vector<std::string> targets;
    if (!resolve(settings.remote, connectBy, targets, error))
        return nullptr;
    const bool justClosed =
        Clock::now() - Clock::time_point(Clock::duration(g_lastClosed.load())) < kReleaseTime;
    for (;;) {
        auto port = std::make_unique<RemotePort>(settings, targets, connectBy, onReason);
        auto why = port->waitOpen();
        if (why.empty())
            return port;
        // Our own connection, just closed, may still hold the server's port.
        if (justClosed && port->inUse() && Clock::now() + 200ms < connectBy) {
            port.reset();
            std::this_thread::sleep_for(100ms);
            continue;
        }
        error = std::move(why);
        return nullptr;
    }
}

} // namespace rscom
