// The line settings of a terminal device, through termios2, which takes any
// baud rate (BOTHER). Kept apart because the kernel's termios headers clash
// with the C library's.
#pragma once

#include "settings.h"

namespace rscom {

// -1 with errno on failure; ENOTTY or EINVAL: the device is no terminal.
int readLine(int fd, LineSettings &out);
// Raw mode, receiver on, modem lines ignored for input, and the flow control
// asked for (none, CRTSCTS, or IXON and IXOFF).
int writeLine(int fd, const LineSettings &line);

// The whole terminal state (termios2: modes, control characters, both
// speeds), kept at open to be put back at close.
struct SavedTermios {
    alignas(8) unsigned char bytes[64];
};
int saveTermios(int fd, SavedTermios &out);
int restoreTermios(int fd, const SavedTermios &saved);

} // namespace rscom
