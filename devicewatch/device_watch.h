// Watching for a lost port to come back, so that the window can reopen it by
// itself when what comes back is, as far as the system tells, the same
// device: a link (the path typed, or the /dev/serial/by-id link a kernel name
// had at open) when it is made again or leads to a new device, a kernel name
// when sysfs shows the same device behind it, a pseudo-terminal typed by its
// number never. A port on another machine is tried again a few seconds apart.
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

// What a path leads to: the node's identity. A node made anew in /dev
// (devtmpfs) gets another inode, even under its old name; a pseudo-terminal
// does not: the next one opened gets a freed number, and with it the same
// device, inode and device number.
struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    bool operator==(const Node &) const = default;
};
// The node behind a path, symlinks followed; nothing when there is none.
std::optional<Node> nodeAt(const std::filesystem::path &path);
// Whether a node is a pseudo-terminal's (a /dev/pts/N).
bool isPseudoTerminal(const Node &node);

// A symlink itself, as lstat shows it. A link made again is another inode
// (made beside and renamed into place, as udev does) or, where the file
// system gives the freed inode to the new link, has a new change time.
struct LinkStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    long long ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const LinkStamp &) const = default;
};
// The link at a path; nothing when the path is no symlink.
std::optional<LinkStamp> linkAt(const std::filesystem::path &path);

// The device a settings line names, as the serial library opens it (the
// settings line's grammar): COMn is ttyS(n-1) and a bare name is looked for
// under `devRoot` (/dev; a fake tree in tests), a path is itself. Empty for
// LOOP, for a port on another machine and for a line that does not parse.
std::filesystem::path portPath(std::string_view line, const std::filesystem::path &devRoot = "/dev");

// How a lost device port is known when it comes back.
enum class Known {
    ByLink, // through a link: the path, when it is a symlink, or the by-id link of a kernel name
    ByName, // a kernel name: by the device sysfs shows behind it
    ByHand, // a pseudo-terminal by its number, which names whichever is opened next: not by itself
};

// A port just opened, and how to know its device again. Texts are UTF-8.
struct OpenedPort {
    std::string line;                // the settings line it was opened with
    std::filesystem::path path;      // its device; empty when it has none (LOOP, a remote port)
    std::filesystem::path byId;      // for a kernel name: its link in <dev>/serial/by-id, if any
    std::optional<Node> node;        // what the path named just after the open
    Known known = Known::ByName;
    std::optional<LinkStamp> link;   // ByLink: the link (the path or byId) just after the open
    std::string kernelName;          // ByName: the path's name under the /dev root ("ttyUSB0")
    std::filesystem::path sysRoot;   // ByName: where sysfs was read
    std::string identity;            // ByName: the device sysfs showed behind the name (portlist::deviceIdentity)
};

// Notes the port's identity just after a successful open, from what the path
// names then: the device opened, unless the path was changed in between.
// `devRoot` is where serial/by-id is looked for and `sysRoot` where sysfs is
// ("/dev", "/sys"; fake trees in tests).
OpenedPort noteOpened(std::string line, const std::filesystem::path &devRoot = "/dev",
                      const std::filesystem::path &sysRoot = "/sys");

// Says when a lost port is worth opening again. The window asks once a tick,
// while the port is lost and its received bytes are all in the pane.
class ReturnWatch {
public:
    virtual ~ReturnWatch() = default;
    // The settings line to open now, or nothing. A watch gives a line once per
    // chance (a device's return); a failed open waits for the next one.
    virtual std::optional<std::string> due() = 0;
    // Why the port is not being opened, for the status line beside the
    // loss's reason (Czech, UTF-8); empty when there is nothing to add. Set
    // from the start for a port that waits for the user, else changed only
    // by due().
    virtual const std::string &note() const {
        static const std::string none;
        return none;
    }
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

// A device port. ByLink: due when the link leads to a node again and was made
// again since the open, or, untouched, leads to another node than the one
// lost (or its target was gone in between) that is no pseudo-terminal, whose
// number tells nothing; a by-id link is followed to whatever kernel name the
// device comes back under, and the line given names that device. ByName: due
// when a node is there that is not the one lost (or the name was gone in
// between) and sysfs shows the same device behind the name (where sysfs
// showed none at the open and shows none now, any new node); another device
// under the name is left alone, and the note says so. ByHand: never; the
// note says so from the start. While it waits, udev's announcements of tty
// devices are in the event loop, so that a device udev has just set up is
// looked at at once; the stat a tick is what decides, and serves alone for
// pseudo-terminals, symlinks and systems without udev.
class DeviceReturn final : public ReturnWatch {
public:
    explicit DeviceReturn(OpenedPort port, std::function<void()> wake = {});
    ~DeviceReturn() override;
    std::optional<std::string> due() override;
    const std::string &note() const override { return note_; }

private:
    struct Announcements;
    std::optional<std::string> dueByLink();
    std::optional<std::string> dueByName();
    bool udevStillBusy(const Node &node);
    std::string lineFor() const;

    OpenedPort port_;
    std::unique_ptr<Announcements> announcements_; // null without udev, without `wake`, or for ByHand
    std::optional<Node> last_;     // the node of the last chance (at first the lost device)
    std::optional<LinkStamp> link_; // ByLink: the link at the last chance (at first at the open)
    bool linkGone_ = false;        // ByLink: the link was not there since then
    bool away_ = false;            // the path led nowhere since then
    int waited_ = 0;               // looks spent waiting for udev to finish with a new device
    std::string note_;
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
    // When the next try comes: "zkusím znovu za 5 s".
    const std::string &note() const override { return note_; }

private:
    std::string line_;
    std::string note_;
    SteadyClock now_;
    std::chrono::steady_clock::time_point next_; // the next try
    std::size_t tries_ = 0;
    bool tried_ = false; // the last due() gave the line
};

// The settings line with its port replaced by `device`, in the form the
// user wrote it: a bare name stays bare while the device is in /dev.
std::string withPort(std::string_view line, const std::filesystem::path &device);

} // namespace devicewatch
