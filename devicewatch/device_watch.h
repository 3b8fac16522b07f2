// Watching for a lost port to come back, so that the window can reopen it by
// itself: a device port is known again by its path (and, for a kernel name
// such as /dev/ttyUSB0, by the /dev/serial/by-id link it had at open), looked
// at once a tick while it is away.
#pragma once

#include <sys/types.h>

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

// The device a settings line names, by the names the serial library takes:
// COMn is /dev/ttyS(n-1), a name starting with '/' is a path (the settings
// follow its last colon), a bare name is in /dev. Empty for LOOP and for a
// line that names no port.
std::filesystem::path portPath(std::string_view line);

// A port just opened, and how to know its device again. Texts are UTF-8.
struct OpenedPort {
    std::string line;                // the settings line it was opened with
    std::filesystem::path path;      // its device; empty when it has none (LOOP)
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

// The watch for a lost port; null for one that cannot come back by itself.
// `wake`, when given, is called from the event loop when it is worth asking
// due() before the next tick (udev announced a device); it must not destroy
// the watch there and then. A port without a device path (a network port)
// would get a watch that retries on a spaced-out timer here.
std::unique_ptr<ReturnWatch> watchFor(const OpenedPort &port, std::function<void()> wake = {});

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

// The settings line with its port replaced by `device`, in the form the
// user wrote it: a bare name stays bare while the device is in /dev.
std::string withPort(std::string_view line, const std::filesystem::path &device);

} // namespace devicewatch
