#include "cp1250.h"

#include <gtest/gtest.h>
#include <iconv.h>

// The table against the C library's own converter, byte by byte.
TEST(CodePage, EveryByteMatchesTheSystemConverter) {
    iconv_t cd = iconv_open("UTF-16LE", "CP1250");
    ASSERT_NE(cd, iconv_t(-1));
    for (int b = 0; b < 256; ++b) {
        char in = char(b);
        char16_t out[2] = {};
        char *pin = &in, *pout = reinterpret_cast<char *>(out);
        size_t inLeft = 1, outLeft = sizeof out;
        const bool defined = iconv(cd, &pin, &inLeft, &pout, &outLeft) != size_t(-1);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(cp1250::isDefined(std::uint8_t(b)), defined) << "byte " << b;
        if (defined) {
            EXPECT_EQ(cp1250::toUnicode(std::uint8_t(b)), out[0]) << "byte " << b;
            EXPECT_EQ(cp1250::fromUnicode(out[0]), b) << "byte " << b;
        }
    }
    iconv_close(cd);
}

TEST(CodePage, CharactersOutsideTheCodePageBecomeOneQuestionMarkEach) {
    // Czech letters map; a Cyrillic letter, a CJK one and an emoji (a
    // surrogate pair) do not; a lone surrogate is no character either.
    EXPECT_EQ(cp1250::fromUtf16(u"Čeština ŽŘ"), "\xC8" "e\x9Atina \x8E\xD8");
    EXPECT_EQ(cp1250::fromUtf16(u"aЖb中c\U0001F600d"), "a?b?c?d");
    EXPECT_EQ(cp1250::fromUtf16(std::u16string_view(u"x\xD800y", 3)), "x?y");
    EXPECT_EQ(cp1250::fromUtf8("Přístup „odepřen“ – ok"), "P\xF8\xEDstup \x84odep\xF8" "en\x93 \x96 ok");
    EXPECT_EQ(cp1250::fromUtf8("bad \xC3 end"), "bad ? end");
    EXPECT_EQ(cp1250::toUtf8("\xC8" "au"), "Čau");
    // NUL would end the text at the library's routines: it goes as '?'.
    EXPECT_EQ(cp1250::fromUtf16(std::u16string_view(u"a\0b", 3)), "a?b");
}

TEST(CodePage, TheUndefinedFiveComeBackFromTheirC1Controls) {
    // As Windows and the WHATWG encoding standard map them; no other C1
    // control has a byte.
    for (char32_t c = 0x80; c < 0xA0; ++c) {
        const bool undefined = !cp1250::isDefined(std::uint8_t(c));
        EXPECT_EQ(cp1250::fromUnicode(c), undefined ? int(c) : -1) << int(c);
    }
    EXPECT_EQ(cp1250::fromUtf16(u"\u0081\u0098"), "\x81\x98");
}
