// The code page both ways on any input: bytes survive the trip through
// Unicode, and any UTF-8 or UTF-16 comes out as one byte per character.
#include "cp1250.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    const std::string back = cp1250::fromUtf8(cp1250::toUtf8(bytes));
    if (back.size() != bytes.size())
        std::abort();
    for (std::size_t i = 0; i < size; ++i)
        if (back[i] != (cp1250::isDefined(data[i]) ? bytes[i] : '?'))
            std::abort();

    if (cp1250::fromUtf8(bytes).size() > size)
        std::abort();

    const std::u16string units(reinterpret_cast<const char16_t *>(data), size / 2);
    const std::string narrowed = cp1250::fromUtf16(units);
    if (narrowed.size() > units.size())
        std::abort();
    for (std::size_t i = 0, j = 0; i < units.size(); ++i, ++j) {
        // Whatever the code page holds comes through as its own byte; NUL,
        // which would end the text, as '?'.
        const int b = units[i] == 0 ? '?' : cp1250::fromUnicode(units[i]);
        if (b >= 0 && (units[i] < 0xD800 || units[i] > 0xDFFF) && static_cast<unsigned char>(narrowed[j]) != b)
            std::abort();
        if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            ++i; // a pair is one character
    }
    return 0;
}
