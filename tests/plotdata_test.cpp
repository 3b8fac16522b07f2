// The plot's reading of lines (a table of lines and the values they give,
// the common name:value plotter examples among them), its store against a plain reading
// of the same values, and the CSV it writes.
#include "csv.h"
#include "history.h"
#include "line_parser.h"
#include "plot_reader.h"
#include "series_store.h"

#include <gtest/gtest.h>

#include <charconv>
#include <condition_variable>
#include <functional>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace plotdata;

namespace {

// The shortest text that reads back as the same double, so the tables below can spell values
// plainly: 1.50 comes out as "1.5", -1.5e3 as "-1500", and a negative zero keeps its sign as "-0".
// That form needs at most 24 characters for a double, so 32 bytes are enough and the result's
// error code is not looked at.
std::string number(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Each row as "key=value …", a key being the series' name or #column.
std::vector<std::string> rowsOf(const SeriesStore &store) {
    // One string for every row of the store, filled or not. A row that got no value stays in the
    // result as "", so a line that wrongly made a row shows up in the comparison.
    std::vector<std::string> rows(store.rows());
    // Series are the outer loop, so the values within a row come in the order the series were
    // added, not in the order of the line.
    for (int s = 0; s < store.seriesCount(); ++s) {
        const SeriesKey &k = store.key(s);
        const std::string key = k.name.empty() ? "#" + std::to_string(k.column) : k.name;
        for (std::size_t i = 0; i < store.valueCount(s); ++i) {
            // A series holds only the values it got, so value i need not belong to row i; valueRow
            // gives the row. With the line "1;;3", the first value of "#3" goes to row 0 beside
            // "#1".
            std::string &row = rows[store.valueRow(s, i)];
            row += (row.empty() ? "" : " ") + key + "=" + number(store.value(s, i));
        }
    }
    return rows;
}

} // namespace

// Every case runs its lines through a fresh reader and store, then compares all the rows and the
// count of skipped lines. A words line that becomes the header is not counted as skipped; one
// replaced by a later words line, or not fitting the numbers that follow, is.
TEST(PlotLines, EachLineGivesItsValues) {
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::vector<std::string> rows;
        std::size_t skipped;
    } cases[] = {
        // The common name:value plotter format's own examples.
        {"one value a line", {"10", "11", "12"}, {"#1=10", "#1=11", "#1=12"}, 0},
        {"a label sent once", {"Label 1:", "10", "11"}, {"Label 1=10", "Label 1=11"}, 0},
        {"a label with every value", {"Label 1:10", "Label 1:11"}, {"Label 1=10", "Label 1=11"}, 0},
        {"two labelled values, tab", {"Value:377\tAVG5:431.01", "Value:338\tAVG5:408.81"},
         {"Value=377 AVG5=431.01", "Value=338 AVG5=408.81"}, 0},
        {"IDE 2's labels, comma", {"Variable_1:512,Variable_2:100"}, {"Variable_1=512 Variable_2=100"}, 0},
        {"labels with a trailing comma and spaces", {"a:0.84, b:0.99, c:1.50, "}, {"a=0.84 b=0.99 c=1.5"}, 0},
        {"labels only, then values by tab", {"label0:\tlabel1:\tlabel2:", "0\t1\t2"}, {"label0=0 label1=1 label2=2"}, 0},
        {"labels only, comma", {"var1:,var2:,var3:", "1,2,3"}, {"var1=1 var2=2 var3=3"}, 0},
        {"label pairs by spaces", {"i:1 j:2"}, {"i=1 j=2"}, 0},
        {"a value after its label and a space", {"Temp: 21.5 Hum: 40", "Temp: 21.5, Hum: 40"},
         {"Temp=21.5 Hum=40", "Temp=21.5 Hum=40"}, 0},
        {"names with spaces between spaces", {"Label 1: Label 2:", "1 2", "Label 1:3 Label 2:4"},
         {"Label 1=1 Label 2=2", "Label 1=3 Label 2=4"}, 0},
        {"values by spaces", {"1 2 3", "  4   5  "}, {"#1=1 #2=2 #3=3", "#1=4 #2=5"}, 0},
        // Plain numbers and the separators.
        {"semicolons", {"21.5;40"}, {"#1=21.5 #2=40"}, 0},
        {"decimal comma with semicolons", {"21,5;40", "-0,25;+3,"}, {"#1=21.5 #2=40", "#1=-0.25 #2=3"}, 0},
        {"comma separates without semicolons", {"21,5"}, {"#1=21 #2=5"}, 0},
        {"comma and tab both separate", {"21,5\t40"}, {"#1=21 #2=5 #3=40"}, 0},
        {"a point in a semicolon line", {"1.5;2"}, {"#1=1.5 #2=2"}, 0},
        {"empty fields keep their column", {"1;;3", "1,,3", "1\t\t3"}, {"#1=1 #3=3", "#1=1 #3=3", "#1=1 #3=3"}, 0},
        {"signs and exponents", {"-1.5e3 +2E-2 .5 7. -0"}, {"#1=-1500 #2=0.02 #3=0.5 #4=7 #5=-0"}, 0},
        {"CR and LF around the line", {"\n1,2\r"}, {"#1=1 #2=2"}, 0},
        // Headers.
        {"a CSV header", {"teplota;vlhkost", "21,5;40"}, {"teplota=21.5 vlhkost=40"}, 0},
        {"a header with spaces in names", {"Temp 1,Temp 2", "1,2"}, {"Temp 1=1 Temp 2=2"}, 0},
        {"a header by spaces (the plotter format's CSV style)", {"Temp Humidity", "21 40"}, {"Temp=21 Humidity=40"}, 0},
        {"the last words line before the numbers is the header", {"booting", "a;b", "1;2"}, {"a=1 b=2"}, 1},
        {"a words line that does not fit is no header", {"ready", "1;2"}, {"#1=1 #2=2"}, 1},
        {"a words line after the numbers is skipped", {"1;2", "a;b", "3;4"}, {"#1=1 #2=2", "#1=3 #2=4"}, 1},
        {"labels rename the columns later too", {"1;2", "x:;y:", "3;4"}, {"#1=1 #2=2", "x=3 y=4"}, 0},
        {"a named value and a named column are one series", {"t:", "5", "t:6"}, {"t=5", "t=6"}, 0},
        // What holds no number.
        {"lines without a number are skipped",
         {"", "hello world", "Error: sensor timeout", "t:nan", "inf", "0x1F", "1,2.3.4;", "12:30:01"},
         {},
         8},
        {"words among numbers are passed over", {"T 21.5 C", "t:abc,h:40"}, {"#2=21.5", "h=40"}, 0},
        {"a value twice in a line: the last counts", {"a:1,a:2"}, {"a=2"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case: the reader remembers column names from earlier lines, and a name left
        // by one case would turn the next one's "#1" into it.
        SeriesStore store;
        PlotReader reader(store);
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            reader.take(c.lines[i], Micros(i) * 1000);
        EXPECT_EQ(rowsOf(store), c.rows);
        EXPECT_EQ(reader.skippedLines(), c.skipped);
    }
}

// A line with a number makes one row with that line's time, and a line without one makes none. Two
// lines of the same time stay two rows: 7000 appears in rows 1 and 2.
TEST(PlotLines, ValuesTakeTheirLinesTimes) {
    SeriesStore store;
    PlotReader reader(store);
    reader.take("a:1", 5000);
    reader.take("no number", 6000);
    reader.take("b:2", 7000);
    reader.take("a:3,b:4", 7000);
    // An ASSERT, since the checks below index rows 0 to 2 and must not run on a shorter store.
    ASSERT_EQ(store.rows(), 3u);
    EXPECT_EQ(store.rowTime(0), 5000);
    EXPECT_EQ(store.rowTime(1), 7000);
    EXPECT_EQ(store.rowTime(2), 7000);
    EXPECT_EQ(store.valueTime(0, 1), 7000); // a's second value is in the third row
    EXPECT_EQ(store.valueRow(0, 1), 2u);
}

// The first line names s1 to s20. Sixteen get a series and s17 to s20 lose a value each, which
// makes 4; s20 in the second line is the fifth. A full store still takes values for the series it
// has, so s1 ends with two.
TEST(PlotLines, SixteenSeriesAtMostTheRestCounted) {
    SeriesStore store;
    PlotReader reader(store);
    std::string line;
    for (int i = 1; i <= 20; ++i)
        line += "s" + std::to_string(i) + ":" + std::to_string(i) + ",";
    reader.take(line, 0);
    reader.take("s20:1,s1:2", 1);
    EXPECT_EQ(store.seriesCount(), SeriesStore::kMaxSeries);
    EXPECT_EQ(store.key(15).name, "s16");
    EXPECT_EQ(reader.droppedValues(), 5u);
    EXPECT_EQ(store.valueCount(0), 2u);
}

// The number grammar against a regular expression of it, and each number's
// value against strtod's.
TEST(PlotLines, NumbersAreWhatStrtodReads) {
    // Narrower than what strtod takes: "inf", "nan" and hexadecimal are not in it. So strtod alone
    // cannot decide what parseNumber should accept; the expression decides that, and strtod only
    // gives the value.
    const std::regex grammar(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    const std::string alphabet = "0123456789+-.eE,x ";
    // A fixed seed, with plain remainders instead of a standard distribution, gives the same
    // strings on every run and with every standard library, so a failure can be repeated.
    std::mt19937 random(17);
    int accepted = 0;
    for (int n = 0; n < 200000; ++n) {
        std::string s(std::size_t(1 + random() % 9), ' ');
        for (char &c : s)
            c = alphabet[random() % alphabet.size()];
        // Each string is tried under both readings: "1,5" must be refused with a decimal point and
        // give 1.5 with a decimal comma.
        for (const bool comma : {false, true}) {
            std::string pointed = s;
            if (comma) {
                // After the replacement below, a point that was there from the start could not be
                // told from a comma, so such strings are left out of the decimal comma half.
                if (s.find('.') != std::string::npos)
                    continue;
                std::replace(pointed.begin(), pointed.end(), ',', '.');
            }
            const bool matches = std::regex_match(pointed, grammar) && (!comma || std::count(s.begin(), s.end(), ',') <= 1);
            const auto got = parseNumber(s, comma);
            SCOPED_TRACE("\"" + s + "\"" + (comma ? " with a decimal comma" : ""));
            // strtod goes by the decimal point of the C locale in force, so the comparison holds
            // only while that is a point, as it is at program start.
            const double expected = std::strtod(pointed.c_str(), nullptr);
            // A number may fit the grammar and still be too large: "9e999" gives infinity here,
            // and parseNumber must then return nothing. One too small, such as "1e-999", stays
            // finite and must be accepted with the value strtod gives.
            if (matches && std::isfinite(expected)) {
                ASSERT_TRUE(got.has_value());
                // Compared exactly, without a tolerance: both must round to the same double.
                EXPECT_EQ(*got, expected);
                ++accepted;
            } else {
                EXPECT_FALSE(got.has_value());
            }
        }
    }
    EXPECT_GT(accepted, 1000); // the alphabet makes numbers often enough to mean something
}

namespace {

// What decimate must give, read the plain way: every value in order, each
// column's first, least, greatest and last (earliest of equals), and the
// values just outside.
std::vector<SeriesStore::Point> plainReading(const std::vector<std::pair<Micros, double>> &values, Micros from,
                                             Micros to, int columns, bool ends = true) {
    std::vector<SeriesStore::Point> out;
    std::size_t first = 0;
    // The values must be in order of time. The range is half open: a value at `from` is inside,
    // one at `to` is outside.
    while (first < values.size() && values[first].first < from)
        ++first;
    std::size_t end = first;
    while (end < values.size() && values[end].first < to)
        ++end;
    // Added even when nothing lies inside the range: a view after all the data gives just the last
    // value.
    if (first > 0)
        out.push_back({values[first - 1].first, values[first - 1].second});
    for (std::size_t i = first; i < end;) {
        // The pixel column, by integer division. With from 0, to 1000 and 4 columns, time 249
        // falls in column 0 and 250 in column 1. Since times here are below `to`, the result stays
        // below `columns`.
        const Micros c = (values[i].first - from) * columns / (to - from);
        std::size_t j = i, lo = i, hi = i;
        // Takes the run of values that share column c. The first test holds for i itself, so j
        // ends past i and the outer loop moves on. Columns without values are never visited and
        // give no points.
        while (j < end && (values[j].first - from) * columns / (to - from) == c) {
            if (values[j].second < values[lo].second)
                lo = j;
            if (values[j].second > values[hi].second)
                hi = j;
            ++j;
        }
        // A set of indices puts the points in order of time and drops repeats. For the values 3,
        // 1, 4, 2 it holds 1 and 2, or 0 to 3 with the ends; a column with a single value gives
        // one point.
        std::set<std::size_t> at{lo, hi};
        if (ends)
            at.insert({i, j - 1});
        for (std::size_t k : at)
            out.push_back({values[k].first, values[k].second});
        i = j;
    }
    if (end < values.size())
        out.push_back({values[end].first, values[end].second});
    return out;
}

} // namespace

// Runs decimate and plainReading over the same 100,000 rows and wants the same points, in number,
// time and value. Series a has a value in every row, b only in some, and each view is tried with
// and without the columns' ends.
TEST(PlotStore, PixelColumnsAreTheValuesReadPlainly) {
    std::mt19937 random(5);
    SeriesStore store;
    const int a = store.add({"a", 0}), b = store.add({"b", 0});
    std::vector<std::pair<Micros, double>> as, bs;
    Micros t = 1'700'000'000'000'000;
    for (int row = 0; row < 100000; ++row) {
        t += Micros(random() % 3 == 0 ? 0 : random() % 2000); // rows of one read share a time
        // Micros(3) stands first so that the whole product is computed in that type:
        // 10,800,000,000 microseconds do not fit a 32-bit int.
        if (row == 60000)
            t += Micros(3) * 3600 * 1000000; // a gap of three hours: a block of whole times
        store.addRow(t);
        // Only 1,000 different values, 0.0 to 99.9, so wide columns hold their least and greatest
        // value many times over and the rule of the earliest of equals is put to the test.
        const double v = double(int(random() % 1000)) / 10;
        store.put(a, v);
        as.push_back({t, v});
        if (row % 3 == 0 || (row > 30000 && row < 30400)) { // b skips rows: its blocks keep row offsets
            store.put(b, -v);
            bs.push_back({t, -v});
        }
    }
    struct View {
        Micros from, to;
        int columns;
    };
    // Views use end + 1 because the range leaves out its upper bound; with `end` itself the last
    // value would count as outside.
    const Micros start = as.front().first, end = as.back().first;
    const View views[] = {
        {start, end + 1, 600},                       // all of it
        {start, end + 1, 40},                        // all of it: whole blocks within a column
        {start - 1000000, start + 10000000, 800},    // the first 10 s, from before the first value
        {end - 10000000, end + 1, 640},              // the last 10 s
        {as[30000].first, as[30500].first, 3000},    // more columns than values
        {as[59990].first, as[60010].first + 1, 50},  // across the gap
        {end + 1, end + 1000, 100},                  // after everything: only the last value
        {start + 123457, start + 987653, 1},         // one column
    };
    for (const View &v : views) {
        SCOPED_TRACE(std::to_string(v.from - start) + " to " + std::to_string(v.to - start) + " in " +
                     std::to_string(v.columns));
        for (const auto &[s, values] : {std::pair{a, &as}, std::pair{b, &bs}})
            for (const bool ends : {true, false}) {
                std::vector<SeriesStore::Point> got;
                store.decimate(s, v.from, v.to, v.columns, store.valueCount(s), got, ends);
                const auto expected = plainReading(*values, v.from, v.to, v.columns, ends);
                ASSERT_EQ(got.size(), expected.size()) << (ends ? "with" : "without") << " the columns' ends";
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].time, expected[i].time) << i;
                    ASSERT_EQ(got[i].value, expected[i].value) << i;
                }
            }
    }
    // Only the first values: what a paused picture shows.
    std::vector<SeriesStore::Point> got;
    // The limit is a count of values, and the view reaches far beyond them. Value 1,000 lies past
    // the limit, so it must not be added as the value just outside either. A column here is over
    // 108 s wide and the first 1,000 rows span 2 s at most, so all of them fall in column 0.
    store.decimate(a, start, end + 1, 100, 1000, got);
    const std::vector<std::pair<Micros, double>> firstThousand(as.begin(), as.begin() + 1000);
    EXPECT_EQ(got.size(), plainReading(firstThousand, start, end + 1, 100).size());
    EXPECT_EQ(got.back().time, as[999].first);
}

// Times that go back are raised to the last row's time, so rowTime never falls from one row to the
// next and lowerBound can rely on that order.
TEST(PlotStore, RowsKeepTheOrderOfTime) {
    SeriesStore store;
    const int s = store.add({"", 1});
    // 1500 comes after 2000 and 8,999,999,999 after 9,000,000,000: two steps back, one small and
    // one right after the long jump. The jump itself is about 150 minutes, twice what 32 bits of
    // microseconds can hold.
    const Micros times[] = {1000, 2000, 1500, 2000, 9'000'000'000, 8'999'999'999, 9'000'000'001};
    for (const Micros t : times) {
        store.addRow(t);
        // The value is the time as it was given, so a row whose time was raised can still be
        // recognised by its value.
        store.put(s, double(t));
    }
    // A clock set back takes the last row's time; a jump past an offset's
    // reach (71 minutes) keeps its exact time.
    const Micros expected[] = {1000, 2000, 2000, 2000, 9'000'000'000, 9'000'000'000, 9'000'000'001};
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(store.rowTime(i), expected[i]) << i;
    EXPECT_EQ(store.value(s, 2), 1500); // the value itself is as it came
    // Rows 1 to 3 all have the time 2000, and the first of them is wanted. A time after every
    // value gives the count, 7, as the last check shows.
    EXPECT_EQ(store.lowerBound(s, 2000, store.valueCount(s)), 1u);
    EXPECT_EQ(store.lowerBound(s, 9'000'000'001, store.valueCount(s)), 6u);
    EXPECT_EQ(store.lowerBound(s, 9'000'000'002, store.valueCount(s)), 7u);
}

// Czech CSV: semicolons between cells, a comma as the decimal mark, CRLF after each row and an
// empty cell where a series has no value in that row. The header line read from the port makes no
// row of its own.
TEST(PlotCsv, RowsWithTimeAndOneColumnASeries) {
    // In a POSIX TZ string the number is what must be added to local time to get UTC, so a zone
    // east of Greenwich has a minus.
    setenv("TZ", "CET-1", 1); // a zone of its own, one hour east, without the zone files
    // localtime_r need not look at TZ again by itself; tzset makes the change count.
    tzset();
    SeriesStore store;
    PlotReader reader(store);
    const Micros t0 = 1'766'235'807'123'456; // 2025-12-20 13:03:27.123456 UTC, 14:03:27 in Prague
    reader.take("teplota;vlhkost", t0);
    reader.take("21,5;40", t0);
    reader.take("-0,001;", t0 + 1'000'000);
    // 27.123456 s and 1.876544 s make exactly 29 s, so the carry into the seconds is checked, and
    // so are the six zeros written after the comma.
    reader.take("1e21;2", t0 + 1'876'544);
    reader.take("x:1", t0 + 2'000'000);
    // The headings come from the caller, one for each series in the store's order. The third
    // replaces "x" with a text that holds a semicolon and quotes, so it must be quoted and its
    // quotes doubled.
    std::vector<std::string> names = {"teplota", "vlhkost", "a;\"b\""};
    CsvWriter writer(store, names, store.rows());
    std::string out;
    // Written in pieces of two rows. `out` is not emptied between calls, so the text compared
    // below is all the pieces joined, with the heading once.
    while (writer.next(out, 2)) {
    }
    EXPECT_EQ(out, "čas;teplota;vlhkost;\"a;\"\"b\"\"\"\r\n"
                   "2025-12-20 14:03:27,123456;21,5;40;\r\n"
                   "2025-12-20 14:03:28,123456;-0,001;;\r\n"
                   "2025-12-20 14:03:29,000000;1e+21;2;\r\n"
                   "2025-12-20 14:03:29,123456;;;1\r\n");
}

namespace {

// Lines held in memory. `line` returns a view into `text` and leaves the caller's buffer unused,
// so `text` must not change while a HistoryRead's thread may be reading. Both vectors must have
// the same length.
struct TextLines final : LineSource {
    std::vector<std::string> text;
    std::vector<Micros> times;
    std::size_t lines() const override { return text.size(); }
    std::string_view line(std::size_t i, std::string &) const override { return text[i]; }
    Micros time(std::size_t i) const override { return times[i]; }
};

// Compares two readings down to each value and its row, then the counters and the column names.
// The ASSERTs on the counts guard the indexing after them; a failed one leaves only this function,
// not the calling test.
void expectSame(const PlotData &got, const PlotData &expected) {
    ASSERT_EQ(got.store.rows(), expected.store.rows());
    for (std::size_t r = 0; r < got.store.rows(); ++r)
        ASSERT_EQ(got.store.rowTime(r), expected.store.rowTime(r)) << r;
    ASSERT_EQ(got.store.seriesCount(), expected.store.seriesCount());
    for (int s = 0; s < got.store.seriesCount(); ++s) {
        EXPECT_EQ(got.store.key(s), expected.store.key(s)) << s;
        ASSERT_EQ(got.store.valueCount(s), expected.store.valueCount(s)) << s;
        for (std::size_t i = 0; i < got.store.valueCount(s); ++i) {
            ASSERT_EQ(got.store.valueRow(s, i), expected.store.valueRow(s, i)) << s << " " << i;
            ASSERT_EQ(got.store.value(s, i), expected.store.value(s, i)) << s << " " << i;
        }
    }
    EXPECT_EQ(got.reader.skippedLines(), expected.reader.skippedLines());
    EXPECT_EQ(got.reader.droppedValues(), expected.reader.droppedValues());
    EXPECT_EQ(got.reader.columnNames(), expected.reader.columnNames());
}

} // namespace

// The history read newest first and joined holds what one reader of every
// line in order holds, and the lines after it go on the same way.
TEST(PlotHistory, TailFirstThenHeadIsOneReadingOfEveryLine) {
    // `line` gives the text of line i. It is also called with `lines` and `lines` + 1, for the two
    // lines that arrive later, so it must work past the end.
    struct Case {
        const char *what;
        std::size_t lines;
        std::function<std::string(std::size_t)> line;
    } cases[] = {
        {"a CSV header and eight columns", 50000,
         [](std::size_t i) {
             if (i == 0)
                 return std::string("a;b;c;d;e;f;g;h");
             std::string l;
             for (int s = 0; s < 8; ++s)
                 l += (s ? ";" : "") + std::to_string(int(i) * (s + 1) % 997) + ",5";
             return l;
         }},
        {"named values, words between, a series only at the start and one only at the end", 30000,
         [](std::size_t i) {
             if (i % 101 == 0)
                 return std::string("chyba čidla");
             std::string l = "t:" + std::to_string(i % 50) + " h:" + std::to_string(i % 7);
             if (i < 100)
                 l += " early:1";
             if (i > 29990)
                 l += " late:2";
             return l;
         }},
        {"a header long before numbers that come only in the tail", 20000,
         [](std::size_t i) {
             if (i < 15000)
                 return i == 0 ? std::string("x y") : std::string(); // empty lines keep the header waiting
             return std::to_string(i) + " " + std::to_string(i % 3);
         }},
        {"words lines only before the tail", 20000,
         [](std::size_t i) {
             if (i < 15000)
                 return std::string(i % 2 ? "startuji" : "");
             return std::to_string(i);
         }},
        {"a short history: all of it is the tail", 500, [](std::size_t i) { return std::to_string(i); }},
        {"seventeen series", 5000,
         [](std::size_t i) { return "s" + std::to_string(i % 17) + ":" + std::to_string(i); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<TextLines>();
        for (std::size_t i = 0; i < c.lines; ++i) {
            source->text.push_back(c.line(i));
            source->times.push_back(1'700'000'000'000'000 + Micros(i) * 1000); // 1,000 lines a second
        }
        // The mutex, the condition variable and the counter are declared before `history`, so they
        // outlive it: its thread uses them in the callback until the destructor has joined it.
        std::mutex m;
        std::condition_variable cv;
        int ready = 0;
        // The callback runs on the reading thread, once when the tail can be taken and again when
        // the head can.
        HistoryRead history(source, 10'000'000, 1'000'000, [&] {
            std::lock_guard lock(m); // (the head's first 9,999 lines or fewer: the prelude may take all of them)
            ++ready;
            cv.notify_all();
        });
        // Declared after `history`, so it is released first when the scope ends, also after a
        // failed ASSERT. Otherwise the destructor could wait for a thread that itself waits for
        // this mutex in the callback.
        std::unique_lock lock(m);
        // The predicate asks for at least 1, since the thread may have signalled before the wait
        // began. The time limit turns a stuck reader into a failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready >= 1; }));
        auto tail = history.takeTail();
        ASSERT_TRUE(tail);
        // The tail is the last 10 s: at 1,000 lines a second, the last 10,001 lines.
        const std::size_t tailLines = std::min<std::size_t>(c.lines, 10001);
        std::size_t tailValues = 0;
        for (int s = 0; s < tail->store.seriesCount(); ++s)
            tailValues += tail->store.valueCount(s);
        // Without this, a tail that came empty, with all the work left to the head, would go
        // unnoticed in the comparison at the end.
        EXPECT_GT(tailValues, 0u);
        if (tail->store.rows() > 0) {
            EXPECT_GE(tail->store.rowTime(0), source->times[c.lines - tailLines]);
        }
        // Lines that come while the head is read go to the tail's reader.
        const std::vector<std::string> later = {c.line(c.lines), c.line(c.lines + 1)};
        for (std::size_t k = 0; k < later.size(); ++k)
            tail->reader.take(later[k], source->times.back() + Micros(k + 1) * 1000);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready >= 2; }));
        auto joined = join(history.takeHead(), std::move(tail), history.preludeTookHead());

        // The yardstick: one reader takes every line in order, the later two included, with the
        // same times.
        PlotData straight;
        for (std::size_t i = 0; i < c.lines; ++i)
            straight.reader.take(source->text[i], source->times[i]);
        for (std::size_t k = 0; k < later.size(); ++k)
            straight.reader.take(later[k], source->times.back() + Micros(k + 1) * 1000);
        expectSame(*joined, straight);
    }
}

// Nothing is checked by an EXPECT: the test passes when every destructor returns. Two million
// lines keep the thread busy, and the waits of 0, 5 and 10 ms let the drop come at different
// points of the read.
TEST(PlotHistory, ADroppedReadStopsItsThread) {
    auto source = std::make_shared<TextLines>();
    for (std::size_t i = 0; i < 2'000'000; ++i) {
        source->text.push_back("a:1,b:2,c:3");
        source->times.push_back(Micros(i) * 1000);
    }
    for (int k = 0; k < 3; ++k) {
        // Atomic, as the reading thread increments it, and declared before `history` so that it
        // still exists until that thread has been joined.
        std::atomic<int> ready{0};
        HistoryRead history(source, 10'000'000, 1'000'000, [&] { ++ready; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * k));
    } // each destructor stops and joins its thread, however far it came
}
