#include "device_watch.h"

#include "portlist.h"
#include "settings_line.h"

#include <QSocketNotifier>

#include <libudev.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace devicewatch {
namespace fs = std::filesystem;
namespace {

bool isUnder(const fs::path &path, const fs::path &folder) {
    const fs::path p = path.lexically_normal(), f = folder.lexically_normal();
    auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return fi == f.end() || (std::next(fi) == f.end() && fi->empty()); // a trailing "/" is an empty last part
}

// Whether udev is done with a device that just appeared: its rules (the
// group that gives access, the by-id links) run after the kernel makes the
// node, and an open before them may fail for want of permission. A device
// udev does not know (a pseudo-terminal) or a system without udev running has
// nothing to wait for.
bool udevDone(const Node &node) {
    if (node.rdev == 0)
        return true;
    udev *u = udev_new();
    if (!u)
        return true;
    bool done = true;
    if (udev_queue *queue = udev_queue_new(u)) {
        if (udev_queue_get_udev_is_active(queue)) {
            if (udev_device *device = udev_device_new_from_devnum(u, 'c', node.rdev)) {
                done = udev_device_get_is_initialized(device) > 0;
                udev_device_unref(device);
            }
        }
        udev_queue_unref(queue);
    }
    udev_unref(u);
    return done;
}

// Ticks to wait for udev before trying a new device anyway (five seconds).
constexpr int kUdevPatience = 50;

// What the status line adds to the loss when the port is not opened by itself.
constexpr const char *kByHand = "pseudoterminál zadaný číslem se sám znovu neotevře, otevřete jej ručně";
constexpr const char *kPtyBehindLink = "pseudoterminál za odkazem nemusí být ten původní, čekám na nový odkaz";
std::string strangerNote(const fs::path &path) {
    return "pod jménem „" + path.string() + "“ je teď jiné zařízení, čekám na původní";
}

} // namespace

std::optional<Node> nodeAt(const fs::path &path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Node{st.st_dev, st.st_ino, st.st_rdev};
}

bool isPseudoTerminal(const Node &node) {
    const unsigned m = major(node.rdev);
    return m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

std::optional<LinkStamp> linkAt(const fs::path &path) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    return LinkStamp{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

fs::path portPath(std::string_view line, const fs::path &devRoot) {
    const auto parsed = settingsline::parse(line);
    if (!parsed.ok)
        return {};
    const auto &s = parsed.settings;
    return s.devName.empty() ? fs::path(s.path) : devRoot / s.devName;
}

OpenedPort noteOpened(std::string line, const fs::path &devRoot, const fs::path &sysRoot) {
    OpenedPort port;
    port.path = portPath(line, devRoot);
    port.line = std::move(line);
    if (port.path.empty())
        return port;
    port.node = nodeAt(port.path);
    port.link = linkAt(port.path);
    // A link under <dev>/serial is already a name that stays with the device.
    if (port.link && isUnder(port.path, devRoot / "serial")) {
        port.known = Known::ByLink;
        return port;
    }
    if (port.node) {
        std::error_code ec;
        std::vector<fs::path> links;
        for (fs::directory_iterator it(devRoot / "serial" / "by-id", ec), end; !ec && it != end; it.increment(ec))
            links.push_back(it->path());
        std::sort(links.begin(), links.end());
        for (const auto &link : links)
            if (nodeAt(link) == port.node) {
                port.byId = link;
                port.link = linkAt(link);
                port.known = Known::ByLink;
                return port;
            }
    }
    if (port.link) {
        port.known = Known::ByLink;
    } else if (port.node && isPseudoTerminal(*port.node)) {
        port.known = Known::ByHand;
    } else {
        port.known = Known::ByName;
        if (isUnder(port.path, devRoot))
            port.kernelName = port.path.lexically_normal().lexically_relative(devRoot.lexically_normal()).string();
        port.sysRoot = sysRoot;
        port.identity = portlist::deviceIdentity(port.kernelName, {devRoot, sysRoot});
    }
    return port;
}

std::string withPort(std::string_view line, const fs::path &device) {
    const auto parsed = settingsline::parse(line);
    const bool bare = parsed.ok && !parsed.settings.devName.empty() &&
                      parsed.settings.devName == settingsline::split(line).port;
    const std::string name = bare && device.parent_path() == "/dev" ? device.filename().string() : device.string();
    return settingsline::withPort(line, name);
}

// udev's netlink announcements of tty devices (sent once its rules have run),
// read in the event loop through a socket notifier: no thread, no polling.
struct DeviceReturn::Announcements {
    udev *context = nullptr;
    udev_monitor *monitor = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Announcements() {
        notifier.reset();
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
    }

    static std::unique_ptr<Announcements> open(std::function<void()> wake) {
        auto a = std::make_unique<Announcements>();
        a->context = udev_new();
        if (!a->context)
            return nullptr;
        a->monitor = udev_monitor_new_from_netlink(a->context, "udev");
        if (!a->monitor || udev_monitor_filter_add_match_subsystem_devtype(a->monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(a->monitor) < 0)
            return nullptr;
        const int fd = udev_monitor_get_fd(a->monitor);
        if (fd < 0)
            return nullptr;
        a->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        udev_monitor *monitor = a->monitor;
        QObject::connect(a->notifier.get(), &QSocketNotifier::activated, [monitor, wake = std::move(wake)] {
            // The socket does not block: take every waiting announcement.
            bool any = false;
            while (udev_device *device = udev_monitor_receive_device(monitor)) {
                udev_device_unref(device);
                any = true;
            }
            if (any)
                wake();
        });
        return a;
    }
};

DeviceReturn::DeviceReturn(OpenedPort port, std::function<void()> wake)
    : port_(std::move(port)), last_(port_.node), link_(port_.link), linkGone_(!port_.link),
      away_(!port_.node) {
    if (port_.known == Known::ByHand)
        note_ = kByHand;
    else if (wake)
        announcements_ = Announcements::open(std::move(wake));
}

DeviceReturn::~DeviceReturn() = default;

std::optional<std::string> DeviceReturn::due() {
    switch (port_.known) {
    case Known::ByLink:
        return dueByLink();
    case Known::ByName:
        return dueByName();
    case Known::ByHand:
        break;
    }
    return std::nullopt;
}

// The look that finds the link made again, or leading to a new device that
// is no pseudo-terminal, is a chance. A pseudo-terminal's number names
// whichever was opened last: behind an untouched link it may be another
// program's, even when nothing in its node differs from the one lost.
std::optional<std::string> DeviceReturn::dueByLink() {
    const fs::path &watched = port_.byId.empty() ? port_.path : port_.byId;
    const auto link = linkAt(watched);
    const auto now = link ? nodeAt(watched) : std::nullopt;
    linkGone_ = linkGone_ || !link;
    if (!now) {
        away_ = true;
        waited_ = 0;
        note_.clear();
        return std::nullopt;
    }
    const bool madeAgain = linkGone_ || link != link_;
    const bool pty = isPseudoTerminal(*now);
    if (!madeAgain && (pty || (!away_ && now == last_))) {
        note_ = pty ? kPtyBehindLink : "";
        return std::nullopt;
    }
    note_.clear();
    if (udevStillBusy(*now))
        return std::nullopt;
    last_ = now;
    link_ = link;
    linkGone_ = away_ = false;
    return lineFor();
}

// A node under the kernel name that is not the lost one is a chance when
// sysfs shows the same device behind the name; the name given to another
// device is left alone, and looked at again each tick while it has it.
std::optional<std::string> DeviceReturn::dueByName() {
    const auto now = nodeAt(port_.path);
    if (!now) {
        away_ = true;
        waited_ = 0;
        note_.clear();
        return std::nullopt;
    }
    if (!away_ && now == last_)
        return std::nullopt;
    if (portlist::deviceIdentity(port_.kernelName, {{}, port_.sysRoot}) != port_.identity) {
        note_ = strangerNote(port_.path);
        return std::nullopt;
    }
    note_.clear();
    if (udevStillBusy(*now))
        return std::nullopt;
    last_ = now;
    away_ = false;
    return port_.line;
}

// A device that udev knows is tried once udev's database has it, or after
// kUdevPatience looks.
bool DeviceReturn::udevStillBusy(const Node &node) {
    if (!udevDone(node) && ++waited_ < kUdevPatience)
        return true;
    waited_ = 0;
    return false;
}

std::string DeviceReturn::lineFor() const {
    if (port_.byId.empty())
        return port_.line;
    std::error_code ec;
    fs::path target = fs::read_symlink(port_.byId, ec);
    if (ec)
        return port_.line;
    if (target.is_relative())
        target = port_.byId.parent_path() / target;
    target = target.lexically_normal();
    return target == port_.path.lexically_normal() ? port_.line : withPort(port_.line, target);
}

namespace {
std::string retryNote(std::chrono::seconds delay) { return "zkusím znovu za " + std::to_string(delay.count()) + " s"; }
} // namespace

RemoteReturn::RemoteReturn(std::string line, SteadyClock now)
    : line_(std::move(line)), note_(retryNote(kRetryDelays[0])),
      now_(now ? std::move(now) : SteadyClock(std::chrono::steady_clock::now)), next_(now_() + kRetryDelays[0]) {}

std::optional<std::string> RemoteReturn::due() {
    const auto now = now_();
    if (std::exchange(tried_, false)) {
        tries_ = std::min(tries_ + 1, std::size(kRetryDelays) - 1);
        next_ = now + kRetryDelays[tries_];
        return std::nullopt;
    }
    if (now < next_)
        return std::nullopt;
    tried_ = true;
    // Said beside a try that fails: the wait that then follows.
    note_ = retryNote(kRetryDelays[std::min(tries_ + 1, std::size(kRetryDelays) - 1)]);
    return line_;
}

std::unique_ptr<ReturnWatch> watchFor(const OpenedPort &port, std::function<void()> wake, SteadyClock now) {
    if (settingsline::parse(port.line).settings.remote.kind != settingsline::RemoteKind::None)
        return std::make_unique<RemoteReturn>(port.line, std::move(now));
    if (port.path.empty())
        return nullptr;
    return std::make_unique<DeviceReturn>(port, std::move(wake));
}

} // namespace devicewatch
