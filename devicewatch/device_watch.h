// Watching for a lost port to come back, so that the window can reopen it by
// itself: a device port is known again by its path (and, for a kernel name
// such as /dev/ttyUSB0, by the /dev/serial/by-id link it had at open), looked
// at once a tick while it is away; a port on another machine is tried again
// a few seconds apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace devicewatch {

// What a path leads to: the node's identity. A device that comes back gets a
// new node (a new inode, often a new device number), even under its old name.
struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    bool operator==(const Node &) const = default;
};
// The node behind a path, symlinks followed; nothing when there is none.
std::optional<Node> nodeAt(const std::filesystem::path &path);

// Whether a settings line names a port on another machine: it starts, after
// blanks, with "rfc2217:" or "tcp:" in either case, as the serial library
// reads it.
bool isRemote(std::string_view line);
// Whether it names a raw TCP port ("tcp:"), which has no control lines.
bool isRawTcp(std::string_view line);

// The device a settings line names, by the names the serial library takes:
// COMn is /dev/ttyS(n-1), a name starting with '/' is a path (the settings
// follow its last colon), a bare name is in /dev. Empty for LOOP, for a port
// on another machine and for a line that names no port.
std::filesystem::path portPath(std::string_view line);

// A port just opened, and how to know its device again. Texts are UTF-8.
struct OpenedPort {
    std::string line;                // the settings line it was opened with
    std::filesystem::path path;      // its device; empty when it has none (LOOP, a remote port)
    std::filesystem::path byId;      // for a kernel name: its link in <dev>/serial/by-id, if any
    std::optional<Node> node;        // the device that was opened
};

// Notes the port's identity just after a successful open. `devRoot` is where
// serial/by-id is looked for ("/dev"; a fake tree in tests).
OpenedPort noteOpened(std::string line, const std::filesystem::path &devRoot = "/dev");

// Says when a lost port is worth opening again. The window asks once a tick,
// while the port is lost and its received bytes are all in the pane.
class ReturnWatch {
public:
    virtual ~ReturnWatch() = default;
    // The settings line to open now, or nothing. A watch gives a line once per
    // chance (a device's return); a failed open waits for the next one.
    virtual std::optional<std::string> due() = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The watch for a lost port; null for one that cannot come back by itself
// (LOOP). A device port gets a DeviceReturn, a port on another machine a
// RemoteReturn. `wake`, when given, is called from the event loop when it is
// worth asking due() before the next tick (udev announced a device); it must
// not destroy the watch there and then. `now` is the remote watch's clock
// (empty: the steady clock).
std::unique_ptr<ReturnWatch> watchFor(const OpenedPort &port, std::function<void()> wake = {},
                                      SteadyClock now = {});

// A device port: due when a node is behind its path again that is not the
// one lost (or the path was empty in between). For a port with a by-id link
// the link is followed, to whatever kernel name the device comes back under,
// and the line given names that device. While it waits, udev's announcements
// of tty devices are in the event loop, so that a device udev has just set
// up is looked at at once; the stat a tick is what decides, and serves alone
// for pseudo-terminals, symlinks and systems without udev.
class DeviceReturn final : public ReturnWatch {
public:
    explicit DeviceReturn(OpenedPort port, std::function<void()> wake = {});
    ~DeviceReturn() override;
    std::optional<std::string> due() override;

private:
    struct Announcements;
    std::string lineFor() const;

    OpenedPort port_;
    std::unique_ptr<Announcements> announcements_; // null without udev or without `wake`
    std::optional<Node> last_; // the node of the last chance (at first the lost device)
    bool away_ = false;        // the path led nowhere since then
    int waited_ = 0;           // looks spent waiting for udev to finish with a new device
};

// A port on another machine: nothing tells when its server is back, so it is
// tried again on a spaced-out schedule (kRetryDelays): 2 s after the loss, 5 s
// after the first try, 10 s after each later one. The wait starts at the
// first look after a try, so a slow try does not shorten it. Only the clock
// is read: no timer, nothing beyond the tick's call.
class RemoteReturn final : public ReturnWatch {
public:
    static constexpr std::chrono::seconds kRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                             std::chrono::seconds(10)};
    explicit RemoteReturn(std::string line, SteadyClock now = {});
    std::optional<std::string> due() override;

private:
    std::string line_;
    SteadyClock now_;
    std::chrono::steady_clock::time_point next_; // the next try
    std::size_t tries_ = 0;
    bool tried_ = false; // the last due() gave the line
};

// The settings line with its port replaced by `device`, in the form the
// user wrote it: a bare name stays bare while the device is in /dev.
std::string withPort(std::string_view line, const std::filesystem::path &device);

} // namespace devicewatch
