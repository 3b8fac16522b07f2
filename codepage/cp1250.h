// Windows-1250 (Central European), the code page of every 8-bit text the
// program exchanges: with the serial library, on the line, and in the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cp1250 {

// What the byte stands for, as a Unicode code point. The five bytes the code
// page leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98) give kUndefined.
constexpr char16_t kUndefined = 0xFFFD;
char16_t toUnicode(std::uint8_t byte);
bool isDefined(std::uint8_t byte);

// The byte for a code point, or -1 when the code page cannot hold it. The C1
// controls U+0081, U+0083, U+0088, U+0090 and U+0098 give the five undefined
// bytes of their value, as Windows and the WHATWG encoding standard map them,
// so that a received undefined byte copied as its C1 control goes out again
// as itself.
int fromUnicode(char32_t codePoint);

// UTF-16 to Windows-1250, for the window's texts, which go to the library's
// routines as texts that end at NUL: a character the code page cannot hold
// becomes '?' (one '?' for a whole surrogate pair, as for any other
// character), and so does NUL, so that nothing after it is lost.
std::string fromUtf16(std::u16string_view text);
void appendFromUtf16(std::string &out, std::u16string_view text);

// UTF-8 to Windows-1250 and back, for texts kept in UTF-8 sources and for
// file names, which Linux keeps in UTF-8.
std::string fromUtf8(std::string_view text);
std::string toUtf8(std::string_view bytes);
// Appends a code point of the Basic Multilingual Plane to `out` as UTF-8.
void appendUtf8(std::string &out, char32_t c);

// What a received byte becomes in a copy of the receive pane, and so in
// anything written as the pane copies it: its character, NUL as U+2400 (␀:
// text cannot carry NUL), an undefined byte as the C1 control of its value
// (which fromUnicode takes back to the byte).
char16_t copiedAs(std::uint8_t byte);

} // namespace cp1250
