// The serial library as the window sees it: the routines of librscom, with
// texts in Windows-1250. The window takes this interface, so that tests can
// hand it a recording fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class SerialLibrary {
public:
    virtual ~SerialLibrary() = default;
    // Makes the routines ready to be called, here and now (a binding loads
    // its library). The window calls it before OPENCOM runs on another
    // thread, so that a library that cannot be loaded is reported from the
    // window's own thread.
    virtual void bind() {}
    // Whether the library has the routine of that name (for an optional one:
    // without calling it).
    virtual bool offers(std::string_view routine) {
        (void)routine;
        return false;
    }
    virtual std::int16_t OPENCOM(const std::string &settings) = 0;
    virtual std::int16_t CLOSECOM() = 0;
    virtual std::int16_t SENDSTRING(const std::string &text) = 0;
    // Queues `size` bytes, NUL bytes among them: 1, or 0 when refused (as
    // SENDSTRING); nothing when the library has no SENDBLOCK.
    virtual std::optional<std::int16_t> SENDBLOCK(const std::uint8_t *bytes, std::size_t size) {
        (void)bytes, (void)size;
        return std::nullopt;
    }
    // How many bytes sent wait to go out; nothing when the library has no
    // TXPENDING.
    virtual std::optional<std::size_t> TXPENDING() { return std::nullopt; }
    virtual std::int16_t READBYTE() = 0;
    // Up to `size` received bytes into `buffer`: how many (0 when none is
    // waiting), or nothing when the library has no READBLOCK; then READBYTE
    // serves.
    virtual std::optional<std::size_t> READBLOCK(std::uint8_t *buffer, std::size_t size) {
        (void)buffer, (void)size;
        return std::nullopt;
    }
    // Up to `size` received bytes that arrived together into `buffer`, and
    // their arrival time into `when` (microseconds since 1970-01-01 UTC, the
    // wall clock, as the library's reader took it): how many (0 when none is
    // waiting; `when` is then left alone), or nothing when the library has no
    // READTIMED. The same queue as READBYTE's and READBLOCK's.
    virtual std::optional<std::size_t> READTIMED(std::uint8_t *buffer, std::size_t size, std::int64_t &when) {
        (void)buffer, (void)size, (void)when;
        return std::nullopt;
    }
    // Lets the library's reader gather a trickle (1, the default) or makes
    // it read bytes as they come (0), so that READTIMED's stamps are within
    // about 2 ms: 1, or nothing when the library has no GATHER.
    virtual std::optional<std::int16_t> GATHER(std::int16_t on) {
        (void)on;
        return std::nullopt;
    }
    virtual std::int16_t DTR(std::int16_t level) = 0;
    virtual std::int16_t RTS(std::int16_t level) = 0;
    // A break of `ms` milliseconds on the line, without waiting for it: 1, 0
    // when the port cannot send one (ERRORTEXT says why), or nothing when
    // the library has no SENDBREAK.
    virtual std::optional<std::int16_t> SENDBREAK(std::int16_t ms) {
        (void)ms;
        return std::nullopt;
    }
    virtual std::int16_t CTS() = 0;
    virtual std::int16_t DSR() = 0;
    virtual std::int16_t DCD() = 0;
    virtual std::int16_t RI() = 0;
    // Why the last call failed; nothing when the library has no ERRORTEXT.
    virtual std::optional<std::string> ERRORTEXT() = 0;
    // The port's state: 0 none open, 1 open, 2 lost (see rscom.h); nothing
    // when the library has no PORTSTATE.
    virtual std::optional<std::int16_t> PORTSTATE() = 0;
};
