// What a device must be before it is opened as a port: a terminal device of
// a kind that can be one. Opening a device can have effects of its own (a
// watchdog arms, a pseudo-terminal multiplexer makes a new pair, the terminal
// the program was started from is changed), so this is decided before any
// open reaches a driver, from the device's numbers alone: its stat, sysfs and
// /proc/self/stat. The caller checks the stat of the very file it then opens
// (an O_PATH descriptor's, see openDevice), so what is checked is what opens.
//
// It tells kinds of device apart, not who uses one: a terminal of the tty
// class that another program has open without holding it (no flock, no
// TIOCEXCL) passes, and so does a pseudo-terminal's slave that another
// program's session runs on. Without sysfs mounted under `sysRoot` every
// device but a pseudo-terminal's slave is refused.
#pragma once

#include <string>
#include <sys/stat.h>

namespace rscom {

// Why `path`, whose stat is `st`, cannot be a port (Czech, UTF-8), or empty
// when it can: a character device that sysfs under `sysRoot` puts in the tty
// class, or one with a pseudo-terminal slave's major (136 to 143), which
// sysfs does not list. Refused by their numbers: the multiplexer and masters
// (5:2, major 2), /dev/tty (5:0), the console (5:1), virtual consoles
// (4:0 to 4:63), and the program's own controlling terminal as
// /proc/self/stat names it (not other terminals it merely has open).
std::string whyNotAPort(const std::string &path, const struct stat &st, const std::string &sysRoot = "/sys");

} // namespace rscom
