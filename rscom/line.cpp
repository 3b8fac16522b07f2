// The line settings of a terminal device through termios2 (see line.h).
#include "line.h"

#include <asm/termbits.h>
#include <cstring>
#include <sys/ioctl.h>

namespace rscom {

int readLine(int fd, LineSettings &out) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    switch (t.c_cflag & CSIZE) {
    case CS5: out.dataBits = 5; break;
    case CS6: out.dataBits = 6; break;
    case CS7: out.dataBits = 7; break;
    default: out.dataBits = 8; break;
    }
    if (!(t.c_cflag & PARENB))
        out.parity = 'N';
    else if (t.c_cflag & CMSPAR)
        out.parity = (t.c_cflag & PARODD) ? 'M' : 'S';
    else
        out.parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    // With 5 data bits a UART's second stop bit is one and a half.
    out.stopBits = !(t.c_cflag & CSTOPB) ? StopBits::One
                   : out.dataBits == 5  ? StopBits::OneAndHalf
                                        : StopBits::Two;
    out.baud = t.c_ospeed;
    out.flow = (t.c_cflag & CRTSCTS)                        ? Flow::RtsCts
               : (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF) ? Flow::XonXoff
                                                               : Flow::None;
    return 0;
}

int writeLine(int fd, const LineSettings &line) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    static const unsigned sizes[] = {CS5, CS6, CS7, CS8};
    tcflag_t c = CREAD | CLOCAL | HUPCL | BOTHER | (BOTHER << IBSHIFT) | sizes[line.dataBits - 5];
    switch (line.parity) {
    case 'E': c |= PARENB; break;
    case 'O': c |= PARENB | PARODD; break;
    case 'M': c |= PARENB | CMSPAR | PARODD; break;
    case 'S': c |= PARENB | CMSPAR; break;
    default: break;
    }
    if (line.stopBits != StopBits::One)
        c |= CSTOPB;
    if (line.flow == Flow::RtsCts)
        c |= CRTSCTS; // the driver holds output while CTS is off and drives RTS itself
    t.c_cflag = c;
    // No CR or LF translation, bytes as they come; with XON/XOFF the kernel
    // stops sending at 0x13 and goes on at 0x11 (neither reaches the reader),
    // and sends them itself as its input buffer fills and empties.
    t.c_iflag = line.flow == Flow::XonXoff ? IXON | IXOFF : 0;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_oflag = 0;
    t.c_lflag = 0; // no echo, no line editing, no signals
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_ispeed = t.c_ospeed = line.baud;
    return ioctl(fd, TCSETS2, &t);
}

static_assert(sizeof(termios2) <= sizeof(SavedTermios::bytes));

int saveTermios(int fd, SavedTermios &out) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    std::memcpy(out.bytes, &t, sizeof t);
    return 0;
}

int restoreTermios(int fd, const SavedTermios &saved) {
    struct termios2 t;
    std::memcpy(&t, saved.bytes, sizeof t);
    return ioctl(fd, TCSETS2, &t);
}

} // namespace rscom
