// The send pane's text turned into the bytes that go out.
#include "send_text.h"

#include "cp1250.h"

namespace sendtext {
namespace {

bool isBreak(char16_t c) { return c == u'\u2029' || c == u'\u2028' || c == u'\n'; }

// Gives 0 to 15, or -1 for any other character, so that the \x case can tell a bad digit from a
// valid 0.
int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

struct Escape {
    std::size_t length = 0; // 0: no escape starts here
    char byte = 0;
};

// The escape that starts with the backslash at `at`.
Escape escapeAt(std::u16string_view text, std::size_t at) {
    if (at + 1 >= text.size())
        return {};
    switch (text[at + 1]) {
    case u'r':
        return {2, '\r'};
    case u'n':
        return {2, '\n'};
    case u't':
        return {2, '\t'};
    case u'\\':
        return {2, '\\'};
    case u'x': {
        if (at + 3 >= text.size())
            return {};
        const int high = hexDigit(text[at + 2]), low = hexDigit(text[at + 3]);
        if (high < 0 || low < 0)
            return {};
        // The high digit comes first: \x41 gives 4 * 16 + 1 = 65, the letter A.
        return {4, char(high * 16 + low)};
    }
    default:
        return {};
    }
}

} // namespace

namespace {
std::string_view bytesOf(LineEnd lineEnd) {
    switch (lineEnd) {
    case LineEnd::Cr:
        return "\r";
    case LineEnd::Lf:
        return "\n";
    case LineEnd::CrLf:
        break;
    }
    return "\r\n";
}
} // namespace

std::string toBytes(std::u16string_view text, const Options &options) {
    const std::string_view lineEnd = bytesOf(options.lineEnd);
    std::string out;
    out.reserve(text.size() + lineEnd.size());
    std::size_t plain = 0; // where the text not yet converted starts
    // Converts the pending run from `plain` up to `end` in one go. Runs are cut only at the edges
    // of a break or an escape, so a valid surrogate pair is never split between two calls.
    auto convertUpTo = [&](std::size_t end) { cp1250::appendFromUtf16(out, text.substr(plain, end - plain)); };
    for (std::size_t i = 0; i < text.size();) {
        if (isBreak(text[i])) {
            // The run before the break has to go out first, or the line end would overtake it.
            convertUpTo(i);
            out += lineEnd;
            plain = ++i;
            continue;
        }
        if (options.escapes && text[i] == u'\\') {
            if (const Escape e = escapeAt(text, i); e.length > 0) {
                convertUpTo(i);
                out += e.byte;
                // Both positions jump past the whole escape, so none of it is read again: two
                // backslashes and an n give one backslash and an n, not a line feed.
                plain = i += e.length;
                continue;
            }
        }
        // `plain` stays behind, so this character, even a backslash that starts no escape, joins
        // the run converted later.
        ++i;
    }
    convertUpTo(text.size());
    if (options.appendLineEnd)
        out += lineEnd;
    return out;
}

} // namespace sendtext
