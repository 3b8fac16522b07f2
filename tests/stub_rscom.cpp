// A serial library made from the routine table, for the binding's tests: every
// row is defined, and the build leaves some of them out of the exports (see
// tests/CMakeLists.txt), so that a routine added to the table is in the stub
// at once.
#include "routines.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace {

// What a routine of the stub gives: no byte waiting, no input line active,
// no port state, and every command done.
template <class Result> Result answer(const char *name) {
    if constexpr (std::is_pointer_v<Result>) {
        return ""; // ERRORTEXT: nothing has failed
    } else {
        if (!std::strcmp(name, "READBYTE"))
            return Result(-1);
        for (const char *none : {"CTS", "DSR", "DCD", "RI", "PORTSTATE", "READBLOCK", "READTIMED", "TXPENDING"})
            if (!std::strcmp(name, none))
                return Result(0);
        return Result(1);
    }
}

} // namespace

#define STUB_ROW(name, result, params, required) \
    extern "C" __attribute__((visibility("default"))) result name params { return answer<result>(#name); }
#pragma GCC diagnostic ignored "-Wunused-parameter"
RSCOM_ROUTINES(STUB_ROW)
