// Whether the program can reach a display, decided before the toolkit starts:
// on a display it cannot reach, Qt aborts with its own English advice, so the
// program says in Czech what is wrong and what to run instead, and ends with
// status 1.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace terminal {

// What the environment names as the display.
struct DisplaySetting {
    std::string platform;   // QT_QPA_PLATFORM: empty lets the program choose
    std::string x11;        // DISPLAY
    std::string wayland;    // WAYLAND_DISPLAY
    std::string runtimeDir; // XDG_RUNTIME_DIR, where a Wayland name is looked for
    bool waylandSocketFd = false; // WAYLAND_SOCKET: a connection handed over
    bool waylandPlugin = true;    // Qt's Wayland support is installed
    static DisplaySetting fromEnvironment();
};

// Whether a display answers, and if not, why, in Czech.
struct Reach {
    bool ok = false;
    std::string why;
};
Reach reachX11(const std::string &display);                                // an X server takes a connection
Reach reachWayland(const std::string &name, const std::string &runtimeDir); // a socket takes a connection

struct DisplayChoice {
    enum Kind {
        AsIs,        // start as the environment says
        X11,         // ask Qt for X (the Wayland display named does not answer)
        Wayland,     // ask Qt for Wayland (only it answers)
        Unavailable, // no display named, or none answers: the message says so
    } kind;
    std::string message; // Czech, several lines, for Unavailable
};

// Decides from the setting and the two probes; the message names the program
// by its full path, so that the command it suggests works from anywhere.
DisplayChoice chooseDisplay(const DisplaySetting &setting, std::string_view program, std::string_view path,
                            const std::function<Reach(const std::string &)> &x11 = reachX11,
                            const std::function<Reach(const std::string &)> &wayland = {});

// The running program's own file, from /proc/self/exe; empty if unknown.
std::string ownPath();

} // namespace terminal
