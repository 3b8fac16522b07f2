// The line settings of a terminal device, through termios2, which takes any
// baud rate (BOTHER). Kept apart because the kernel's termios headers clash
// with the C library's.
#pragma once

#include "settings.h"

namespace rscom {

// -1 with errno on failure; ENOTTY or EINVAL: the device is no terminal.
int readLine(int fd, LineSettings &out);
// Raw mode, no flow control, receiver on, modem lines ignored for input.
int writeLine(int fd, const LineSettings &line);

} // namespace rscom
