/*
 * Gathers the display variables into a DisplaySetting, tries a real connection to what they name,
 * and turns the results into a DisplayChoice, with a Czech message when nothing answers.
 * chooseDisplay() drives this: X goes through the probe passed in, Wayland through a local wrapper
 * that also weighs the handed-over socket and Qt's plugin. With no platform requested it may pick
 * either display; with a requested list it only confirms or refuses that list. Nothing is kept
 * between calls, and a probe closes its connection before returning.
 */
#include "display.h"

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>

#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace terminal {
namespace {

std::string env(const char *name) {
    // An unset variable and an empty one both come out as "", which the code below reads as "not
    // named".
    const char *value = std::getenv(name);
    return value ? value : "";
}

// A word the shell takes as it is, or the text in single quotes.
std::string shellWord(std::string_view text) {
    // Empty text must be quoted as well: unquoted, it would vanish from the command line instead
    // of being an empty argument.
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./+-:@%,=") == std::string_view::npos;
    if (plain)
        return std::string(text);
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// One line of the message: the variable, its value and why it does not serve.
std::string reasonLine(const char *variable, const std::string &value, const std::string &why) {
    // An empty value makes `why` irrelevant, so callers can pass a default Reach for a variable
    // that is not set.
    if (value.empty())
        return std::string("  ") + variable + " není nastaveno.\n";
    return std::string("  ") + variable + "=" + value + " – " + why + ".\n";
}

bool isX11(std::string_view name) { return name == "xcb"; }
bool isWayland(std::string_view name) { return name.substr(0, 7) == "wayland"; }

} // namespace

DisplaySetting DisplaySetting::fromEnvironment() {
    DisplaySetting s;
    s.platform = env("QT_QPA_PLATFORM");
    s.x11 = env("DISPLAY");
    s.wayland = env("WAYLAND_DISPLAY");
    s.runtimeDir = env("XDG_RUNTIME_DIR");
    s.waylandSocketFd = !env("WAYLAND_SOCKET").empty();
    s.waylandPlugin =
        QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqwayland-generic.so"));
    return s;
}

Reach reachX11(const std::string &display) {
    // The toolkit connects the same way; a server that takes this connection
    // takes the toolkit's.
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(display.c_str(), &screen);
    // xcb_connect() reports failure through the connection object, not a null pointer, so the
    // error is read before xcb_disconnect() frees it, and a failed connection is disconnected too.
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    switch (error) {
    case 0:
        return {true, {}};
    case XCB_CONN_CLOSED_PARSE_ERR:
        return {false, "to není jméno displeje (např. :0)"};
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return {false, "X server takovou obrazovku nemá"};
    default:
        return {false, "X server na něm neběží nebo spojení odmítl"};
    }
}

Reach reachWayland(const std::string &name, const std::string &runtimeDir) {
    std::string path = name;
    // An absolute name is the socket's path already; any other is looked up in the runtime
    // directory: wayland-0 in /run/user/1000 gives /run/user/1000/wayland-0.
    if (path.empty() || path[0] != '/') {
        if (runtimeDir.empty())
            return {false, "není nastaveno XDG_RUNTIME_DIR, kde by byl jeho soket"};
        path = runtimeDir + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since the copy below needs one more byte
    // for the terminating zero.
    if (path.size() >= sizeof address.sun_path)
        return {false, "cesta k soketu „" + path + "“ je příliš dlouhá"};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {false, "soket nelze vytvořit (chyba " + std::to_string(errno) + ")"};
    int result;
    do
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    // Saved before close(), which may overwrite errno; it means something only when connect()
    // failed.
    const int error = errno;
    ::close(fd);
    if (result == 0)
        return {true, {}};
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return {false, "soket „" + path + "“ neexistuje"};
    // The socket file exists but no process listens on it, as when a compositor died and left it
    // behind.
    case ECONNREFUSED:
        return {false, "na soketu „" + path + "“ nikdo nenaslouchá"};
    case EACCES:
    case EPERM:
        return {false, "k soketu „" + path + "“ nemáte přístup"};
    default:
        return {false, "spojení se soketem „" + path + "“ selhalo (chyba " + std::to_string(error) + ")"};
    }
}

DisplayChoice chooseDisplay(const DisplaySetting &s, std::string_view program, std::string_view path,
                            const std::function<Reach(const std::string &)> &x11,
                            const std::function<Reach(const std::string &)> &wayland) {
    const auto probeWayland = [&]() -> Reach {
        if (s.waylandSocketFd)
            return {true, {}};
        Reach r = wayland ? wayland(s.wayland) : reachWayland(s.wayland, s.runtimeDir);
        // Checked only after the display answered, so a dead display is reported as dead and the
        // missing plugin is named only when it is the obstacle.
        if (r.ok && !s.waylandPlugin)
            return {false, "Qt k němu nemá podporu (chybí balík qt6-wayland)"};
        return r;
    };
    const std::string self(program);
    // xvfb-run provides an X server, so a platform already set has to be overridden for the
    // command to work: with "wayland" set and the path /opt/my app it reads QT_QPA_PLATFORM=xcb
    // xvfb-run -a '/opt/my app'.
    const std::string command = (s.platform.empty() ? "" : "QT_QPA_PLATFORM=xcb ") + std::string("xvfb-run -a ") +
                                shellWord(path.empty() ? program : path);
    const std::string advice = "Spusťte program v grafickém sezení, přes ssh -X, nebo pod virtuálním displejem "
                               "(balíky xvfb a xauth):\n"
                               "  " + command + "\n";

    const bool namesX11 = !s.x11.empty();
    const bool namesWayland = !s.wayland.empty() || s.waylandSocketFd;
    std::string reasons;
    if (s.platform.empty()) {
        if (!namesX11 && !namesWayland)
            return {DisplayChoice::Unavailable,
                    self + ": není k dispozici žádný displej (není nastaveno DISPLAY ani WAYLAND_DISPLAY).\n" + advice};
        // Both results outlive the probes because their `why` goes into the message if neither
        // display answers.
        Reach xr, wr;
        if (namesX11 && (xr = x11(s.x11)).ok) {
            // Qt may prefer Wayland in a Wayland session; keep it to X when
            // the Wayland display does not answer.
            if (namesWayland && !probeWayland().ok)
                return {DisplayChoice::X11, {}};
            return {DisplayChoice::AsIs, {}};
        }
        // X is unnamed or silent here, so Qt must be told to use Wayland. The branch above returns
        // in every case, so Wayland is probed at most once.
        if (namesWayland && (wr = probeWayland()).ok)
            return {DisplayChoice::Wayland, {}};
        if (namesX11)
            reasons += reasonLine("DISPLAY", s.x11, xr.why);
        if (namesWayland)
            reasons += reasonLine("WAYLAND_DISPLAY", s.wayland, wr.why);
    } else {
        // The platforms asked for, in the order Qt tries them; one that is
        // neither X nor Wayland (offscreen, vnc, …) is left to Qt.
        std::string_view list = s.platform;
        while (!list.empty()) {
            // For "wayland;xcb" the first pass takes 7 characters and leaves "xcb"; the second
            // finds no semicolon, so `end` becomes the length. The clamp in remove_prefix()
            // matters then, as removing more than is left is undefined.
            const std::size_t end = std::min(list.find(';'), list.size());
            std::string_view entry = list.substr(0, end);
            list.remove_prefix(std::min(end + 1, list.size()));
            entry = entry.substr(0, entry.find(':')); // options follow a colon
            if (isX11(entry)) {
                // An unset DISPLAY is not probed: the default Reach fails, and reasonLine()
                // reports the variable as not set.
                const Reach r = namesX11 ? x11(s.x11) : Reach{};
                if (r.ok)
                    return {DisplayChoice::AsIs, {}};
                reasons += reasonLine("DISPLAY", s.x11, r.why);
            } else if (isWayland(entry)) {
                const Reach r = namesWayland ? probeWayland() : Reach{};
                if (r.ok)
                    return {DisplayChoice::AsIs, {}};
                reasons += reasonLine("WAYLAND_DISPLAY", s.wayland, r.why);
            } else {
                // Earlier failures are dropped: with "wayland;offscreen" and a dead Wayland
                // display, Qt can still get to offscreen.
                return {DisplayChoice::AsIs, {}};
            }
        }
        if (reasons.empty())
            return {DisplayChoice::AsIs, {}};
        reasons = "  QT_QPA_PLATFORM=" + s.platform + " – jiný displej se nezkouší.\n" + reasons;
    }
    return {DisplayChoice::Unavailable, self + ": displej není dosažitelný:\n" + reasons + advice};
}

std::string ownPath() {
    std::array<char, PATH_MAX> buffer{};
    // readlink() writes no terminating zero, so the string is built from the returned length. On
    // failure the empty result makes chooseDisplay() suggest the program's name instead.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), std::size_t(n)) : std::string();
}

} // namespace terminal
