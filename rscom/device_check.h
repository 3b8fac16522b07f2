// What a path must be before it is opened as a port: a terminal that can be
// one. Opening a device can have effects of its own (a watchdog arms, a
// pseudo-terminal multiplexer makes a new pair, the terminal the program was
// started from is changed), so all of this is decided from stat and sysfs.
#pragma once

#include <string>
#include <sys/stat.h>

namespace rscom {

// Why `path`, whose stat is `st`, cannot be a port (Czech, UTF-8), or empty
// when it can: a character device of sysfs's tty class under `sysRoot`, or a
// pseudo-terminal's slave, which sysfs does not list. Never the terminal
// multiplexer or a master (ptmx), /dev/tty, the console, a virtual console,
// or the program's own controlling terminal.
std::string whyNotAPort(const std::string &path, const struct stat &st, const std::string &sysRoot = "/sys");

} // namespace rscom
