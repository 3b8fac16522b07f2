// The C routines: one port at a time, kept here.
#include "rscom.h"
#include "routines.h"

#include "cp1250.h"
#include "port.h"
#include "remote_port.h"
#include "settings.h"

#include <cstring>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <type_traits>

// The routine table and the declarations in rscom.h say the same.
#define RSCOM_CHECK(name, result, params, required) \
    static_assert(std::is_same_v<decltype(&::name), result(*) params>, #name " differs from its row in routines.h");
RSCOM_ROUTINES(RSCOM_CHECK)
#undef RSCOM_CHECK

namespace {

// One call at a time: every routine holds this for its whole run, so that a
// program calling from several threads waits instead of crashing. Uncontended
// it costs a few nanoseconds, even a byte at a time. A port's own thread and
// its loss handler never take it (they use the port's locks and
// g_errorMutex), so a routine that waits for the port's thread (a close, a
// remote port's open) cannot deadlock.
std::mutex g_callMutex;
using Call = std::lock_guard<std::mutex>;

// Why the last call failed, in UTF-8; written by the caller's thread and by a
// port's thread when its device goes away.
std::mutex g_errorMutex;
std::string g_error;
thread_local std::string t_errorText; // what ERRORTEXT last gave this thread, in Windows-1250
// Declared last so that it goes first at exit, while the above still stand.
std::unique_ptr<rscom::Port> g_port;

void setError(std::string why) {
    std::lock_guard lock(g_errorMutex);
    g_error = std::move(why);
}

int16_t fail(std::string why) {
    setError(std::move(why));
    return 0;
}

// For when memory may have run out: keeps what it can of the reason.
int16_t failQuietly(const char *why) noexcept {
    std::lock_guard lock(g_errorMutex);
    try {
        g_error = why;
    } catch (...) {
        g_error.clear();
    }
    return 0;
}

// Runs a routine's body so that no exception leaves the library: a failure
// gives 0 and a reason.
template <class Body> int16_t guarded(const char *outOfMemory, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        failQuietly(outOfMemory);
    } catch (...) {
        failQuietly("Vnitřní chyba knihovny rscom");
    }
    return 0;
}

void closePort() {
    if (g_port) {
        g_port->close();
        g_port.reset();
    }
}

int16_t setLine(int bit, int16_t level) {
    Call call(g_callMutex);
    return guarded("Nedostatek paměti", [&] { return int16_t(g_port && g_port->setLine(bit, level != 0) ? 1 : 0); });
}
int16_t line(int bit) {
    Call call(g_callMutex);
    return guarded("Nedostatek paměti", [&] { return int16_t(g_port && (g_port->lines() & bit) ? 1 : 0); });
}

} // namespace

int16_t OPENCOM(const char *settings) {
    Call call(g_callMutex);
    return guarded("Port nelze otevřít: nedostatek paměti", [&]() -> int16_t {
        closePort();
        const auto parsed = rscom::parseSettings(cp1250::toUtf8(settings ? settings : ""));
        if (!parsed.ok)
            return fail(parsed.error);
        // Cleared before the port's thread starts: a loss it reports at once
        // keeps its reason.
        setError({});
        std::string error;
        const auto &s = parsed.settings;
        auto port = s.loop                                     ? rscom::openLoop()
                    : s.remote.kind != rscom::RemoteKind::None ? rscom::openRemote(s, setError, error)
                                                               : rscom::openDevice(s, setError, error);
        if (!port)
            return fail(error);
        g_port = std::move(port);
        return 1;
    });
}

int16_t CLOSECOM(void) {
    Call call(g_callMutex);
    return guarded("Nedostatek paměti", [] {
        closePort();
        return int16_t(1);
    });
}

int16_t SENDSTRING(const char *text) {
    Call call(g_callMutex);
    return guarded("Nic nebylo odesláno: nedostatek paměti", [&]() -> int16_t {
        if (!g_port)
            return fail("Žádný port není otevřen");
        if (g_port->send(text ? std::string_view(text) : std::string_view()))
            return 1;
        if (g_port->lost())
            return 0; // the reason is already kept
        return fail("Nic nebylo odesláno: text by frontu k odeslání zvětšil nad " +
                    std::to_string(rscom::Port::kSendCeiling >> 20) + " MiB");
    });
}

// The hot path: no wrapper, nothing in it throws.
int16_t READBYTE(void) {
    Call call(g_callMutex);
    return g_port ? static_cast<int16_t>(g_port->rx().readByte()) : -1;
}
int32_t READBLOCK(uint8_t *buffer, int32_t size) {
    Call call(g_callMutex);
    return g_port && buffer && size > 0 ? static_cast<int32_t>(g_port->rx().read(buffer, std::size_t(size))) : 0;
}
int32_t READTIMED(uint8_t *buffer, int32_t size, int64_t *when) {
    Call call(g_callMutex);
    if (!g_port || !buffer || size <= 0 || !when)
        return 0;
    std::int64_t at = 0;
    const std::size_t n = g_port->rx().readTimed(buffer, std::size_t(size), at);
    if (n > 0)
        *when = at;
    return static_cast<int32_t>(n);
}

int16_t GATHER(int16_t on) {
    Call call(g_callMutex);
    rscom::setGathering(on != 0);
    if (g_port)
        g_port->gatheringChanged();
    return 1;
}

int16_t SENDBREAK(int16_t ms) {
    Call call(g_callMutex);
    return guarded("BREAK nelze poslat: nedostatek paměti", [&]() -> int16_t {
        if (!g_port)
            return fail("Žádný port není otevřen");
        if (g_port->lost())
            return 0; // the reason is already kept
        if (ms <= 0)
            return fail("Chybná délka BREAK " + std::to_string(ms) + " ms (čeká se 1 až 32767)");
        if (auto why = g_port->sendBreak(std::chrono::milliseconds(ms)); !why.empty())
            return fail(std::move(why));
        return 1;
    });
}

int16_t DTR(int16_t level) { return setLine(TIOCM_DTR, level); }
int16_t RTS(int16_t level) { return setLine(TIOCM_RTS, level); }
int16_t CTS(void) { return line(TIOCM_CTS); }
int16_t DSR(void) { return line(TIOCM_DSR); }
int16_t DCD(void) { return line(TIOCM_CD); }
int16_t RI(void) { return line(TIOCM_RI); }

const char *ERRORTEXT(void) {
    Call call(g_callMutex);
    std::lock_guard lock(g_errorMutex);
    try {
        t_errorText = cp1250::fromUtf8(g_error);
    } catch (...) {
        t_errorText.clear();
    }
    return t_errorText.c_str();
}

int16_t PORTSTATE(void) {
    Call call(g_callMutex);
    if (!g_port)
        return RSCOM_NONE;
    return g_port->lost() ? RSCOM_LOST : RSCOM_OPEN;
}

int16_t SENDBLOCK(const uint8_t *bytes, int32_t size) {
    Call call(g_callMutex);
    return guarded("Nic nebylo odesláno: nedostatek paměti", [&]() -> int16_t {
        if (!g_port)
            return fail("Žádný port není otevřen");
        const std::string_view block(reinterpret_cast<const char *>(bytes), bytes && size > 0 ? std::size_t(size) : 0);
        if (g_port->send(block))
            return 1;
        if (g_port->lost())
            return 0; // the reason is already kept
        return fail("Nic nebylo odesláno: data by frontu k odeslání zvětšila nad " +
                    std::to_string(rscom::Port::kSendCeiling >> 20) + " MiB");
    });
}

// Nothing in it throws. Capped at INT32_MAX, which no queue reaches (the
// ceiling is 64 MiB, the driver's buffers kilobytes).
int32_t TXPENDING(void) {
    Call call(g_callMutex);
    if (!g_port || g_port->lost())
        return 0;
    const std::size_t n = g_port->pending();
    return n > 0x7FFFFFFF ? int32_t(0x7FFFFFFF) : static_cast<int32_t>(n);
}
