/* Every routine of librscom in one table: name, result, parameters, and
 * whether a program can do without it (1 required, 0 optional). The export
 * list is made from this table at build time, the program's binding looks
 * the routines up from it, and rscom.cpp checks it against rscom.h, so that
 * a new routine is one row here and one declaration there. */
#ifndef RSCOM_ROUTINES_H
#define RSCOM_ROUTINES_H

#define RSCOM_ROUTINES(X)                                   \
    X(OPENCOM, int16_t, (const char *settings), 1)          \
    X(CLOSECOM, int16_t, (void), 1)                         \
    X(SENDSTRING, int16_t, (const char *text), 1)           \
    X(SENDBLOCK, int16_t, (const uint8_t *bytes, int32_t size), 0) \
    X(TXPENDING, int32_t, (void), 0)                        \
    X(READBYTE, int16_t, (void), 1)                         \
    X(READBLOCK, int32_t, (uint8_t *buffer, int32_t size), 0) \
    X(READTIMED, int32_t, (uint8_t *buffer, int32_t size, int64_t *when), 0) \
    X(DTR, int16_t, (int16_t level), 1)                     \
    X(RTS, int16_t, (int16_t level), 1)                     \
    X(CTS, int16_t, (void), 1)                              \
    X(DSR, int16_t, (void), 1)                              \
    X(DCD, int16_t, (void), 1)                              \
    X(RI, int16_t, (void), 1)                               \
    X(ERRORTEXT, const char *, (void), 0)                   \
    X(PORTSTATE, int16_t, (void), 0)                        \
    X(GATHER, int16_t, (int16_t on), 0)                     \
    X(SENDBREAK, int16_t, (int16_t ms), 0)

#endif
