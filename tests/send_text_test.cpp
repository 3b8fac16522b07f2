// The send pane's text as the bytes that go out: line ends, escapes, the
// code page's gaps and NUL, as a table of cases with the bytes written out.
#include "send_text.h"

#include <gtest/gtest.h>

using sendtext::LineEnd;

namespace {

// A readable form of bytes for failure messages.
std::string shown(const std::string &bytes) {
    std::string s;
    for (const unsigned char b : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, b >= 32 && b < 127 ? "%c" : "<%02X>", b);
        s += hex;
    }
    return s;
}

} // namespace

TEST(SendText, EachCaseGoesOutAsItsBytes) {
    struct Case {
        std::u16string text;
        LineEnd lineEnd;
        bool append, escapes;
        std::string bytes;
    } cases[] = {
        // Line breaks: paragraphs (Enter), line separators (Shift+Enter), LF.
        {u"a\u2029b", LineEnd::CrLf, false, false, "a\r\nb"},
        {u"a\u2029b\u2028c\nd", LineEnd::Cr, false, false, "a\rb\rc\rd"},
        {u"a\u2029b", LineEnd::Lf, false, false, "a\nb"},
        {u"\u2029\u2029", LineEnd::CrLf, false, false, "\r\n\r\n"},
        {u"", LineEnd::CrLf, false, false, ""},
        // One more line end after the text, in the chosen form.
        {u"AT", LineEnd::CrLf, true, false, "AT\r\n"},
        {u"AT\u2029", LineEnd::Cr, true, false, "AT\r\r"},
        {u"", LineEnd::Lf, true, false, "\n"},
        // Escapes.
        {u"a\\r\\n\\t\\\\b", LineEnd::CrLf, false, true, "a\r\n\t\\b"},
        {u"\\x41\\x7a\\xFF\\xc8", LineEnd::CrLf, false, true, "Az\xFF\xC8"},
        {u"\\x00", LineEnd::CrLf, false, true, std::string("\0", 1)},
        {u"x\\x00\\x00y", LineEnd::CrLf, true, true, std::string("x\0\0y\r\n", 6)},
        {u"\\\\x41", LineEnd::CrLf, false, true, "\\x41"}, // an escaped backslash, then text
        {u"\\\\\\n", LineEnd::CrLf, false, true, "\\\n"},
        // Malformed escapes go out as typed.
        {u"\\q \\x4 \\xG1 \\x4g", LineEnd::CrLf, false, true, "\\q \\x4 \\xG1 \\x4g"},
        {u"end\\", LineEnd::CrLf, false, true, "end\\"},
        {u"a\\\u2029b", LineEnd::Lf, false, true, "a\\\nb"}, // a backslash before a break
        {u"\\x4", LineEnd::CrLf, false, true, "\\x4"},
        {u"\\", LineEnd::CrLf, true, true, "\\\r\n"},
        {u"\\č", LineEnd::CrLf, false, true, "\\\xE8"},
        // Without escapes a backslash is a backslash.
        {u"\\r\\x00", LineEnd::CrLf, false, false, "\\r\\x00"},
        // The code page: Czech letters map; what it lacks goes as '?', one
        // for a character beyond the BMP; NUL as '?'.
        {u"žluťoučký kůň", LineEnd::CrLf, false, false, "\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2"},
        {u"aЖb中c\U0001F600d", LineEnd::CrLf, false, true, "a?b?c?d"},
        {std::u16string(u"a\0b", 3), LineEnd::CrLf, false, false, "a?b"},
        {std::u16string(u"a\0b", 3), LineEnd::CrLf, false, true, "a?b"},
        {u"€\\x80", LineEnd::CrLf, false, true, "\x80\x80"},
        {u"\u0081 \u2400", LineEnd::CrLf, false, false, "\x81 ?"}, // an undefined byte's C1 control, the NUL symbol
    };
    for (const Case &c : cases) {
        const sendtext::Options options{c.lineEnd, c.append, c.escapes};
        const std::string got = sendtext::toBytes(c.text, options);
        EXPECT_EQ(got, c.bytes) << "case " << (&c - cases) << ": got " << shown(got) << ", want " << shown(c.bytes);
    }
}

TEST(SendText, ALineEndsAfterLFAndAfterACRThatNoLFFollows) {
    struct Case {
        std::uint8_t byte;
        int next;
        bool ends;
    } cases[] = {
        {'\n', 'a', true}, {'\n', -1, true}, {'\r', '\n', false}, {'\r', 'a', true},
        {'\r', '\r', true}, {'\r', -1, true}, {'a', '\n', false}, {0, -1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sendtext::endsLine(c.byte, c.next), c.ends) << int(c.byte) << " before " << c.next;
}
