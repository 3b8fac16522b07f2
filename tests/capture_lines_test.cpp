// The capture's lines form: where lines break under each line end (the same
// table of cases as the pane's), what each byte becomes in UTF-8, and which
// arrival stamps a line.
#include "line_form.h"
#include "stamp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

using received::LineEnd;

// The lines written for `reads` (each read a block of its own, a second
// apart) and at the stop, without their stamps.
std::vector<std::string> linesOf(LineEnd rule, const std::vector<std::string> &reads, std::string *whole = nullptr) {
    capture::LineForm form(rule);
    std::string out;
    received::Micros when = 1'766'000'000'000'000;
    for (const std::string &read : reads) {
        const received::Arrival arrival{0, when += 1'000'000};
        form.add({read, std::span(&arrival, 1)}, out);
    }
    form.finish(out);
    if (whole)
        *whole = out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(received::Stamper::kLength + 1));
    return lines;
}

std::string localStamp(received::Micros when) {
    const std::time_t t = std::time_t(when / 1000000);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int(when / 1000 % 1000));
    return text;
}

} // namespace

TEST(CaptureLines, EachLineEndBreaksAsThePaneDoes) {
    struct Case {
        LineEnd rule;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {LineEnd::Cr, {"a\rb\r\nc", "\nd"}, {"a", "b", "cd"}},
        {LineEnd::Cr, {"\r\n\r\n"}, {"", ""}},
        {LineEnd::Lf, {"a\nb\r\nc\r"}, {"a", "b", "c"}},
        {LineEnd::Lf, {"a\n\rb"}, {"a", "b"}},
        // A lone CR or LF is shown under CR LF, as its picture, so that every
        // LF in the file ends a line; a CR at the end of one read pairs with
        // the LF at the start of the next.
        {LineEnd::CrLf, {"a\r\nb\rc\nd\r", "\ne\r"}, {"a", "b␍c␊d", "e␍"}},
        {LineEnd::CrLf, {"x\r", "y"}, {"x␍y"}},
        {LineEnd::Any, {"a\r\nb\n\rc\rd", "\n"}, {"a", "b", "", "c", "d"}},
        {LineEnd::Any, {"x\r", "\ny"}, {"x", "y"}},
        {LineEnd::Any, {"m\nn\r\n"}, {"m", "n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reads) + " under rule " + std::to_string(int(c.rule)));
        EXPECT_EQ(linesOf(c.rule, c.reads), c.lines);
    }
}

// Windows-1250 letters become UTF-8; control bytes stay what they are, the
// five undefined ones C1 controls, NUL the picture ␀, as a copy of the pane.
TEST(CaptureLines, BytesBecomeTheirUtf8AsACopyOfThePaneHasThem) {
    const std::string czech = "\xC8\x9E\x9D\xEC\xF9"; // Čžťěů in Windows-1250
    EXPECT_EQ(linesOf(LineEnd::Cr, {czech + std::string("\t\x1B\x00\x81\xFF", 5)}),
              (std::vector<std::string>{"Čžťěů\t\x1B␀\xC2\x81˙"}));
}

// A line's stamp is its first byte's arrival, also when the line spans reads
// and when that byte is one the line end does not show.
TEST(CaptureLines, ALineIsStampedWithItsFirstBytesArrival) {
    capture::LineForm form(LineEnd::Cr);
    std::string out;
    const received::Micros t1 = 1'766'000'000'250'000, t2 = t1 + 1'500'000, t3 = t2 + 7'000;
    const received::Arrival two[] = {{0, t1}, {2, t2}};
    form.add({"ab\r", std::span(two)}, out); // "ab" at t1, the CR at t2
    const received::Arrival three[] = {{0, t2}, {3, t3}};
    form.add({"\ncd", std::span(three)}, out); // the hidden LF at t2, "d" at t3
    EXPECT_EQ(out, localStamp(t1) + " ab\n");
    form.finish(out);
    EXPECT_EQ(out, localStamp(t1) + " ab\n" + localStamp(t2) + " cd\n");
    out.clear();
    form.finish(out); // nothing open
    EXPECT_EQ(out, "");
}
