// One open port: a terminal device or the loopback plug.
#pragma once

#include "rxqueue.h"
#include "settings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rscom {

class Port {
public:
    // At most this much waits to go out (for the loopback plug: waits unread).
    static constexpr std::size_t kSendCeiling = RxQueue::kHighWater;

    virtual ~Port() = default;
    // Received bytes, read by READBYTE.
    RxQueue &rx() { return rx_; }
    // Queues all of the bytes for sending and returns at once; false, with
    // nothing queued, when the device is gone (lost()) or when they would take
    // what waits past kSendCeiling. Throws std::bad_alloc, with nothing
    // queued, when memory runs out.
    virtual bool send(std::string_view bytes) = 0;
    // How many bytes sent have not gone out yet (queued here, or in the
    // driver); 0 once the device is gone.
    virtual std::size_t pending() { return 0; }
    // Sets or clears one output line (TIOCM_DTR or TIOCM_RTS); false when the
    // device has no such line or is gone.
    virtual bool setLine(int bit, bool on) = 0;
    // The modem lines as TIOCM_* bits; 0 when the device has none or is gone.
    virtual int lines() = 0;
    // Asks for a break of `length` on the line (see SENDBREAK) and returns at
    // once: empty when it is on its way, else why the port cannot send one
    // (Czech, UTF-8).
    virtual std::string sendBreak(std::chrono::milliseconds length) = 0;
    // True once the device went away while open; it stays so.
    virtual bool lost() const { return false; }
    // Lets what is queued go out for at most about a second, then closes.
    virtual void close() = 0;
    // gathering() changed: the port's thread looks at it again at once.
    virtual void gatheringChanged() {}

protected:
    RxQueue rx_;
};

// Tells why a device went away while open (Czech, UTF-8); called from the
// port's own thread.
using LostHandler = std::function<void(const std::string &why)>;

// Whether a terminal device's thread may let a trickle of received bytes
// gather in the kernel before it reads them (see tty_port.cpp): on by
// default; off, every byte is read as it comes. For the process, so that it
// holds for ports opened later.
void setGathering(bool on);
bool gathering();

// Opens a terminal device; on failure gives null and the reason in `error`.
std::unique_ptr<Port> openDevice(const PortSettings &settings, LostHandler onLost, std::string &error);
std::unique_ptr<Port> openLoop();

} // namespace rscom
