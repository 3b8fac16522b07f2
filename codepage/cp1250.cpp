// Windows-1250 to and from Unicode, by one table of the code page's upper half.
#include "cp1250.h"

#include <algorithm>
#include <array>
#include <utility>

namespace cp1250 {
namespace {

// Bytes 0x80 to 0xFF; below 0x80 the code page is ASCII.
constexpr std::array<char16_t, 128> kHigh = {
    0x20AC, kUndefined, 0x201A, kUndefined, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    kUndefined, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,     // 88
    kUndefined, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,     // 90
    kUndefined, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,     // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,         // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,         // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,         // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,         // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,         // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,         // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,         // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,         // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,         // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,         // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,         // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,         // F8
};

// The high half sorted by code point, for the way back.
using Pair = std::pair<char16_t, std::uint8_t>;
struct Reverse {
    std::array<Pair, 128> pairs{};
    std::size_t count = 0;
    constexpr Reverse() {
        for (std::size_t i = 0; i < kHigh.size(); ++i)
            if (kHigh[i] != kUndefined)
                pairs[count++] = {kHigh[i], static_cast<std::uint8_t>(0x80 + i)};
        std::sort(pairs.begin(), pairs.begin() + count);
    }
};
constexpr Reverse kReverse;

} // namespace

void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char16_t copiedAs(std::uint8_t byte) {
    if (byte == 0)
        return 0x2400;
    return isDefined(byte) ? toUnicode(byte) : char16_t(byte);
}

char16_t toUnicode(std::uint8_t byte) {
    return byte < 0x80 ? char16_t(byte) : kHigh[byte - 0x80];
}

bool isDefined(std::uint8_t byte) { return toUnicode(byte) != kUndefined; }

int fromUnicode(char32_t c) {
    if (c < 0x80)
        return static_cast<int>(c);
    if (c > 0xFFFF)
        return -1;
    if (c < 0xA0)
        return isDefined(std::uint8_t(c)) ? -1 : static_cast<int>(c); // the undefined five as C1 controls
    const auto end = kReverse.pairs.begin() + kReverse.count;
    const auto it = std::lower_bound(kReverse.pairs.begin(), end, Pair{char16_t(c), 0});
    return it != end && it->first == c ? it->second : -1;
}

void appendFromUtf16(std::string &out, std::u16string_view text) {
    // Written through a pointer into room made at once: a pane of megabytes
    // is converted at the click of send or save, on the window's thread.
    const std::size_t at = out.size();
    out.resize(at + text.size());
    char *p = out.data() + at;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u < 0x80) {
            *p++ = u == 0 ? '?' : static_cast<char>(u);
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            ++i; // a character beyond the BMP: never in the code page
        const int b = (u >= 0xD800 && u <= 0xDFFF) ? -1 : fromUnicode(u);
        *p++ = b < 0 ? '?' : static_cast<char>(b);
    }
    out.resize(std::size_t(p - out.data()));
}

std::string fromUtf16(std::u16string_view text) {
    std::string out;
    appendFromUtf16(out, text);
    return out;
}

std::string fromUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            c = 0xFFFFFFFF; // stray continuation or invalid lead byte
        }
        std::size_t k = 1;
        for (; k < len && i + k < text.size(); ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80)
                break;
            c = (c << 6) | (cb & 0x3F);
        }
        if (k < len)
            c = 0xFFFFFFFF; // truncated sequence
        i += k;
        const int byte = c == 0xFFFFFFFF ? -1 : fromUnicode(c);
        out += byte < 0 ? '?' : static_cast<char>(byte);
    }
    return out;
}

std::string toUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes)
        appendUtf8(out, toUnicode(static_cast<std::uint8_t>(ch)));
    return out;
}

} // namespace cp1250
