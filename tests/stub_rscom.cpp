// A serial library with routines missing, for the binding's tests.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int16_t OPENCOM(const char *) { return 1; }
EXPORT int16_t CLOSECOM() { return 1; }
EXPORT int16_t SENDSTRING(const char *) { return 1; }
EXPORT int16_t DTR(int16_t) { return 1; }
EXPORT int16_t RTS(int16_t) { return 1; }
EXPORT int16_t CTS() { return 0; }
EXPORT int16_t DSR() { return 0; }
EXPORT int16_t DCD() { return 0; }
#ifndef STUB_NORB
EXPORT int16_t READBYTE() { return -1; }
EXPORT int16_t RI() { return 0; }
#endif
#ifndef STUB_NOOPTIONAL
EXPORT const char *ERRORTEXT() { return ""; }
EXPORT int16_t PORTSTATE() { return 0; }
EXPORT int16_t SENDBREAK(int16_t) { return 1; }
#endif
