/* rscom: one serial port at a time, for a terminal program.
 *
 * Every text is a NUL-terminated Windows-1250 string. The routines take turns:
 * one lock is held through each call, so calls from several threads wait for
 * one another instead of overlapping, and a call made while OPENCOM opens a
 * port on another machine waits for it (seconds). OPENCOM may
 * run on another thread than the rest. None other blocks for long, and none
 * fails or blocks for want of an open port. */
#ifndef RSCOM_H
#define RSCOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSCOM_API __attribute__((visibility("default")))

/* Opens the port named by the settings text,
 * "PORT:BAUD,PARITY,DATA,STOP,FLOW", e.g. "COM1:9600,N,8,1",
 * "ttyUSB0:115200,N,8,1,RTS", "rfc2217://server:2217:9600,N,8,1,XON" or
 * "tcp://server:4001", closing any port already open. FLOW is N (none, the
 * default), RTS (RTS/CTS: the device drives RTS) or XON (XON/XOFF, bytes the
 * reader never sees). Gives 1 when the port is open with every setting
 * applied, 0 otherwise (see ERRORTEXT).
 * What cannot be a port (a device that is no terminal, a pseudo-terminal
 * master, /dev/tty, a console, the program's own terminal) is refused
 * without being opened: the very file that is opened is the one checked. While
 * a port is open, the fatal signals the program does not ignore first release
 * its exclusive hold, then act as before; SIGPIPE and SIGXFSZ, which only a
 * write raises, are left to the program. On
 * another machine: name lookup and connect take at most about 3 s together,
 * the server's answers to the settings about 3 s more. */
RSCOM_API int16_t OPENCOM(const char *settings);
/* Lets what is queued go out for at most about a second, puts the line's
 * settings back as they were found at open, and closes. */
RSCOM_API int16_t CLOSECOM(void);
/* Queues the text's bytes for sending; gives 1, or 0 (see ERRORTEXT) when no
 * port is open, the port was lost, or the text would take what waits to go
 * out past 64 MiB or memory ran out: then nothing of it is queued. */
RSCOM_API int16_t SENDSTRING(const char *text);
/* Queues `size` bytes for sending, NUL bytes among them, as SENDSTRING queues
 * a text: gives 1, or 0 (see ERRORTEXT) with nothing of them queued.
 * Optional: a program falls back to SENDSTRING where a library lacks it. */
RSCOM_API int16_t SENDBLOCK(const uint8_t *bytes, int32_t size);
/* How many bytes sent wait to go out: in the library's queue and in the
 * device's driver (on LOOP: sent and not yet read back). 0 when no port is
 * open or the port was lost. Cheap: a program may ask it to keep only a
 * little queued while it streams. Optional. */
RSCOM_API int32_t TXPENDING(void);
/* The next received byte, 0 to 255, or -1 when none is waiting. */
RSCOM_API int16_t READBYTE(void);
/* Copies up to `size` waiting bytes, in the order READBYTE would give them,
 * into `buffer`; gives how many (0 when none is waiting or no port is open).
 * Optional: a program falls back to READBYTE where a library lacks it. */
RSCOM_API int32_t READBLOCK(uint8_t *buffer, int32_t size);
/* Copies up to `size` waiting bytes into `buffer`, all of them bytes that
 * arrived together: read from the port at one moment (one read of the device,
 * one delivery from the network or the loopback plug; reads within the same
 * millisecond count as one, at the last of them). Puts that moment into
 * *when, in microseconds since 1970-01-01 UTC by the wall clock
 * (CLOCK_REALTIME), as the library's reader took it when it read them. Gives
 * how many (0 when none is waiting, no port is open or `when` is null; *when
 * is then left alone). The bytes come in the order READBYTE and READBLOCK
 * would give them: the three share one queue, so a program may mix them.
 * While GATHER is off, a stamp follows the bytes' arrival at the port (as the
 * kernel hands them to the terminal device; an adapter may hold them back
 * before that) by the reader's wake-up and at most a millisecond more,
 * normally well under 2 ms; with it on, a trickle's bytes may wait up to
 * 20 ms in the kernel first. Never earlier than the bytes came. Optional. */
RSCOM_API int32_t READTIMED(uint8_t *buffer, int32_t size, int64_t *when);
/* Whether a port's reader lets a trickle of received bytes gather in the
 * kernel, to be read with fewer wakes: 1 (the default) lets it, 0 makes it
 * read bytes as they come (for READTIMED's stamps). For the process: it
 * holds for ports opened later and takes effect at once on an open one.
 * Gives 1. Optional. */
RSCOM_API int16_t GATHER(int16_t on);
/* Sets (1) or clears (0) one output line; gives 1 when the line was set (on
 * an RFC 2217 port: when the change was sent; the call never waits for the
 * server), 0 when the port has no such line. */
RSCOM_API int16_t DTR(int16_t level);
RSCOM_API int16_t RTS(int16_t level);
/* Sends a break: holds the line at space for `ms` milliseconds (1 to 32767),
 * on an RFC 2217 port through the server (SET-CONTROL break on, then off).
 * It starts once what was sent before has gone out (at most a second later,
 * where flow control holds it), and what is sent meanwhile waits for its end.
 * Returns at once: 1 when the break is on its way, 0 when no port is open,
 * the port was lost, or it cannot send one (tcp://, LOOP; see ERRORTEXT).
 * A break asked while one is under way makes it last at least as asked.
 * Optional. */
RSCOM_API int16_t SENDBREAK(int16_t ms);
/* 1 when the input line is active, else 0. */
RSCOM_API int16_t CTS(void);
RSCOM_API int16_t DSR(void);
RSCOM_API int16_t DCD(void);
RSCOM_API int16_t RI(void);
/* A short Czech description of why the last failed call failed, or of the
 * port going away; empty when nothing has failed. Valid until the calling
 * thread's next call. */
RSCOM_API const char *ERRORTEXT(void);

/* What PORTSTATE gives. */
#define RSCOM_NONE 0 /* no port open: never opened, closed, or its open failed */
#define RSCOM_OPEN 1 /* the port is open */
#define RSCOM_LOST 2 /* the port went away while open (a cable pulled, the far
                        end hung up); it stays so until CLOSECOM or OPENCOM.
                        What was received before stays readable, ERRORTEXT
                        says why, and the device has been closed, so that a
                        replugged adapter can take its old name again. */
/* The state of the port, one of the three above. Cheap: a program may ask
 * once a tick. */
RSCOM_API int16_t PORTSTATE(void);

#ifdef __cplusplus
}
#endif

#endif
