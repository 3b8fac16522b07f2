// The search through the received bytes against Python's answer on the same
// bytes (its cp1250 codec and str.lower, its own split into the text view's
// lines): a table of cases, every byte's case, and many random searches over
// small extents.
#include "cp1250.h"
#include "search.h"
#include "store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

using namespace received;
namespace fs = std::filesystem;

namespace {

// Expectations lean on this value: the table's 4093 filler bytes put "needle" at 4093 to 4099,
// over the boundary at 4096, and the random test cuts its reads at 4095 and 4097. A new size needs
// those numbers moved with it.
constexpr std::size_t kSmallExtent = 4096; // a page: matches cross extents often

// The oracle. Each query line: the bytes' file, rule, needle in hex, from, f
// or b; each answer line: "begin end wrapped" or "none". Bytes the code page leaves undefined
// stand for themselves, as the pane copies them.
constexpr const char *kOracle = R"PY(
import sys

def char(b):
    try:
        return bytes([b]).decode('cp1250')
    except UnicodeDecodeError:
        return chr(b)

def lines(data, rule):
    out, cur, i, n = [], [], 0, len(data)
    while i < n:
        b = data[i]
        if rule == 'cr' and b == 13 or rule == 'lf' and b == 10:
            out.append(cur); cur = []
        elif rule == 'cr' and b == 10 or rule == 'lf' and b == 13:
            pass
        elif rule == 'crlf' and b == 13 and i + 1 < n and data[i + 1] == 10:
            out.append(cur); cur = []; i += 1
        elif rule == 'any' and b in (10, 13):
            out.append(cur); cur = []
            if b == 13 and i + 1 < n and data[i + 1] == 10:
                i += 1
        else:
            cur.append(i)
        i += 1
    out.append(cur)
    return out

cache = {}
def matches(name, rule, needle):
    if (name, rule, needle) not in cache:
        data = open(name, 'rb').read()
        found = []
        for line in lines(data, rule):
            text = ''.join(char(data[j]) for j in line).lower()
            at = text.find(needle)
            while needle and at >= 0:
                found.append((line[at], line[at + len(needle) - 1] + 1))
                at = text.find(needle, at + 1)
        cache[(name, rule, needle)] = sorted(found)
    return cache[(name, rule, needle)]

for query in sys.stdin:
    name, rule, hexneedle, start, way = query.split()
    needle = ''.join(char(b) for b in bytes.fromhex(hexneedle)).lower()
    start = int(start)
    found = matches(name, rule, needle)
    if way == 'f':
        after = [m for m in found if m[0] >= start]
        answer = (after[0], 0) if after else ((found[0], 1) if found else None)
    else:
        before = [m for m in found if m[0] < start]
        answer = (before[-1], 0) if before else ((found[-1], 1) if found else None)
    print('none' if answer is None else '%d %d %d' % (answer[0][0], answer[0][1], answer[1]))
)PY";

// These words must match the ones the oracle's lines() compares. A word it does not know would fit
// no branch there, and the whole file would count as one line.
const char *ruleName(LineEnd rule) {
    switch (rule) {
    case LineEnd::Cr:
        return "cr";
    case LineEnd::Lf:
        return "lf";
    case LineEnd::CrLf:
        return "crlf";
    case LineEnd::Any:
        return "any";
    }
    // Reached for a value outside the four enumerators. The query line would then have four
    // fields, and Python's unpacking into five would raise.
    return "";
}

// One search, put alike to Python and to the engine. `from` is a byte offset: forward takes a
// match that begins at or after it, backward one that begins strictly before it, so a search from
// a match's own start finds it forward but not backward.
struct Query {
    LineEnd rule;
    std::string needle; // Windows-1250
    std::uint64_t from;
    Direction direction;
};

// What the engine answers, in the oracle's form.
std::string answerOf(const Found &f) {
    // A cancelled search has no match either and would read "none" here, so the cancellation test
    // looks at the flag itself.
    if (!f.match)
        return "none";
    return std::to_string(f.match->begin) + " " + std::to_string(f.match->end) + " " + (f.wrapped ? "1" : "0");
}

// Runs the Python script as a child process over files in a temporary directory that the object
// owns and removes. Each call of answers() blocks until Python has read all the queries, and needs
// python3 on the path.
class Oracle {
public:
    Oracle() {
        std::string name = (fs::temp_directory_path() / "search-XXXXXX").string();
        // mkdtemp writes the directory's real name over the X's in place, so dir_ can be taken
        // from `name` after the call and not before.
        if (::mkdtemp(name.data()))
            dir_ = name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before Python is started on it.
        std::ofstream(dir_ / "oracle.py") << kOracle;
    }
    ~Oracle() {
        // With an error code remove_all reports a failed removal instead of throwing; an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Python's answers to the queries over `bytes`, one a query.
    std::vector<std::string> answers(std::string_view bytes, const std::vector<Query> &queries) {
        std::vector<std::pair<std::string_view, Query>> asked;
        // Every pair carries the same view, so the other overload sees one address and writes the
        // bytes to one file, however many the queries.
        for (const Query &q : queries)
            asked.push_back({bytes, q});
        return answers(asked);
    }
    // Each query over its own bytes, in one run of Python.
    std::vector<std::string> answers(const std::vector<std::pair<std::string_view, Query>> &asked) {
        std::ofstream q(dir_ / "queries");
        // The key is the pointer, not the contents: views that start at the same address share the
        // first one's file, even if their lengths differ. The callers therefore have to keep the
        // different byte strings alive side by side during the call.
        std::map<const char *, std::string> files; // by the bytes' address
        for (const auto &[bytes, query] : asked) {
            // The lookup inserts an empty name for a new address, so files.size() below already
            // counts it and the first file is "bytes1".
            std::string &file = files[bytes.data()];
            if (file.empty()) {
                file = (dir_ / ("bytes" + std::to_string(files.size()))).string();
                std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
            }
            std::string hex;
            // Python splits the query line at white space, so needles such as "a a" or "y\r" have
            // to travel as hex. The unsigned type matters: a negative char would be widened to
            // eight digits, and 0xE8 would be cut to "ff".
            for (const unsigned char c : query.needle) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", c);
                hex += two;
            }
            q << file << ' ' << ruleName(query.rule) << ' ' << hex << ' ' << query.from << ' '
              << (query.direction == Direction::Forward ? 'f' : 'b') << '\n';
        }
        // Closing flushes the queries; the shell below opens the file by name and would otherwise
        // miss what is still in the buffer.
        q.close();
        const std::string command =
            "python3 " + (dir_ / "oracle.py").string() + " < " + (dir_ / "queries").string();
        std::vector<std::string> out;
        // If Python cannot run or dies midway, the result just has fewer lines than there were
        // queries. That is why each caller asserts the count before it indexes the answers.
        if (FILE *p = ::popen(command.c_str(), "r")) {
            // Two 64-bit offsets of up to 20 digits, a flag, two spaces and the newline come to 44
            // characters, so an answer fits in one fgets and is not split into two entries.
            char line[128];
            while (std::fgets(line, sizeof line, p)) {
                std::string s(line);
                while (!s.empty() && s.back() == '\n')
                    s.pop_back();
                out.push_back(s);
            }
            ::pclose(p);
        }
        return out;
    }

private:
    fs::path dir_;
};

// The bytes in a store of small extents, appended in the given reads.
std::shared_ptr<Store> storeOf(std::string_view bytes, std::vector<std::size_t> cuts = {}) {
    // The cuts are offsets in ascending order, not lengths: {7} over "xxxxNEEDLExxxx" appends
    // "xxxxNEE" and then "DLExxxx". A descending cut would make the unsigned cut - at wrap round.
    auto store = std::make_shared<Store>(kSmallExtent);
    std::size_t at = 0;
    // The end of the bytes is the last cut, so with no cuts given everything is appended as one
    // read.
    cuts.push_back(bytes.size());
    for (const std::size_t cut : cuts) {
        store->append(bytes.substr(at, cut - at), 0);
        at = cut;
    }
    return store;
}

// Gives one byte per character, so the offsets expected below can be counted in letters although
// the source is UTF-8.
std::string cp(const char *utf8) { return cp1250::fromUtf8(utf8); }

} // namespace

// Every byte folds to what Python's lower() makes of its character, where
// that is one byte of the code page; else to itself.
TEST(Search, EachByteFoldsAsPythonLowersIt) {
    std::string all(256, '\0');
    // Each byte lies at the offset equal to its value. LF (10) comes before CR (13) and 14 follows
    // CR, so there is no CR LF pair and all 256 bytes form one line.
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    // Each byte alone as a needle over all 256 bytes under CR LF (where
    // every byte but a pair is shown): its matches are the bytes that fold
    // alike.
    std::vector<Query> queries;
    // Forward from 0 gives the lowest byte that folds alike, backward from 256 the highest,
    // neither wrapping: for 'A' these are "65 66 0" and "97 98 0". CR and LF are not tried as
    // needles.
    for (int b = 0; b < 256; ++b)
        if (b != '\r' && b != '\n')
            for (const Direction d : {Direction::Forward, Direction::Backward})
                queries.push_back({LineEnd::CrLf, std::string(1, char(b)), d == Direction::Forward ? 0u : 256u, d});
    Oracle oracle;
    const auto expected = oracle.answers(all, queries);
    ASSERT_EQ(expected.size(), queries.size());
    const auto store = storeOf(all);
    const Snapshot snap(store);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Finder finder(queries[i].needle, queries[i].rule);
        EXPECT_EQ(answerOf(find(finder, snap, queries[i].from, queries[i].direction)), expected[i])
            << "byte " << int(static_cast<unsigned char>(queries[i].needle[0]));
    }
}

TEST(Search, ATableOfCasesAsPythonFindsThem) {
    // The first line is 38 letters and CR LF, 40 bytes, so ŽLUŤOUČKÝ in the second begins at 40 +
    // 7 = 47 and KŮŇ ends at 60. The first search starts at 8 to pass the lower-case word at 7.
    const std::string czech = cp("Příliš žluťoučký kůň úpěl ďábelské ódy\r\n") + cp("PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ\r\n");
    // Offsets count the received bytes, hidden ones included: the two letters "bc" in "ab\ncd\r"
    // under CR span 1 to 4, because the LF between them lies inside the range.
    const struct Case {
        const char *what;
        std::string bytes;
        std::vector<std::size_t> reads; // where one read ends and the next begins
        LineEnd rule;
        std::string needle;
        std::uint64_t from;
        Direction direction;
        const char *expected; // begin end wrapped, or none
    } cases[] = {
        {"plain, either case", "say Hello WORLD\r", {}, LineEnd::Cr, "world", 0, Direction::Forward, "10 15 0"},
        {"Czech letters, lower to upper", czech, {}, LineEnd::Cr, cp("žluťoučký kůň"), 8, Direction::Forward,
         "47 60 0"},
        {"Czech letters, upper to lower", czech, {}, LineEnd::Cr, cp("ŽLUŤOUČKÝ"), 0, Direction::Forward, "7 16 0"},
        {"Czech letters, mixed", czech, {}, LineEnd::Cr, cp("ÚpĚl ĎáBeLsKé"), 0, Direction::Forward, "21 34 0"},
        {"at the very start", "abc\r\ndef", {}, LineEnd::Cr, "AB", 0, Direction::Forward, "0 2 0"},
        {"at the very end", "abc\r\ndef", {}, LineEnd::Cr, "ef", 0, Direction::Forward, "6 8 0"},
        {"split across two reads", "xxxxNEEDLExxxx", {7}, LineEnd::Cr, "needle", 0, Direction::Forward, "4 10 0"},
        {"split across two extents", std::string(4093, 'x') + "needle", {}, LineEnd::Cr, "needle", 0,
         Direction::Forward, "4093 4099 0"},
        {"across a line break: CR", "ab\rcd", {}, LineEnd::Cr, "bc", 0, Direction::Forward, "none"},
        {"across a line break: LF", "ab\ncd", {}, LineEnd::Lf, "bc", 0, Direction::Forward, "none"},
        {"across a line break: CR LF", "ab\r\ncd", {}, LineEnd::CrLf, "bc", 0, Direction::Forward, "none"},
        {"across a line break: any, LF", "ab\ncd", {}, LineEnd::Any, "bc", 0, Direction::Forward, "none"},
        {"across a line break: any, CR", "ab\rcd", {}, LineEnd::Any, "bc", 0, Direction::Forward, "none"},
        {"an LF hidden under CR joins its line", "ab\ncd\r", {}, LineEnd::Cr, "bc", 0, Direction::Forward, "1 4 0"},
        {"a CR hidden under LF joins its line", "ab\rcd\n", {}, LineEnd::Lf, "bc", 0, Direction::Forward, "1 4 0"},
        {"hidden bytes in a row", "ab\n\n\ncd", {}, LineEnd::Cr, "abcd", 0, Direction::Forward, "0 7 0"},
        {"the hidden LF of a CR LF starts a line", "ab\r\ncd", {}, LineEnd::Cr, "cd", 0, Direction::Forward, "4 6 0"},
        {"the CR of CR LF under LF ends a line", "ab\r\ncd", {}, LineEnd::Lf, "bc", 0, Direction::Forward, "none"},
        {"a lone CR under CR LF is a byte of its line", "ab\rcd\r\n", {}, LineEnd::CrLf, "b\rc", 0,
         Direction::Forward, "1 4 0"},
        {"a CR LF pair split across two reads", "ab\r\ncd", {3}, LineEnd::CrLf, "bc", 0, Direction::Forward, "none"},
        {"the next from a place", "one two one two one", {}, LineEnd::Cr, "one", 1, Direction::Forward, "8 11 0"},
        {"round the end to the first", "one two one two one", {}, LineEnd::Cr, "two", 13, Direction::Forward,
         "4 7 1"},
        {"backward: the one before", "one two one two one", {}, LineEnd::Cr, "one", 16, Direction::Backward,
         "8 11 0"},
        {"backward round the start to the last", "one two one two one", {}, LineEnd::Cr, "one", 0,
         Direction::Backward, "16 19 1"},
        {"the only match, from itself onward, wraps to itself", "a needle here", {}, LineEnd::Cr, "needle", 3,
         Direction::Forward, "2 8 1"},
        {"overlapping matches, each found", "aaaa", {}, LineEnd::Cr, "aa", 1, Direction::Forward, "1 3 0"},
        {"none", "nothing here\r", {}, LineEnd::Cr, "there", 0, Direction::Forward, "none"},
        {"one byte", "xyzY", {}, LineEnd::Cr, "y", 2, Direction::Forward, "3 4 0"},
        {"longer than the text", "abc", {}, LineEnd::Cr, "abcd", 0, Direction::Forward, "none"},
        {"cut off at the end", "abcab", {}, LineEnd::Cr, "abc", 1, Direction::Forward, "0 3 1"},
    };
    std::vector<std::pair<std::string_view, Query>> asked;
    // The view points into the table's own string, hence the loop by reference: with a copy it
    // would dangle, and successive copies could share an address and so a file in the oracle.
    for (const Case &c : cases)
        asked.push_back({c.bytes, {c.rule, c.needle, c.from, c.direction}});
    // The temporary Oracle lives to the end of this statement; its directory is gone afterwards,
    // but the answers are strings of their own.
    const auto expected = Oracle().answers(asked);
    ASSERT_EQ(expected.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        // The written expectation is checked against Python first and the engine second, so a
        // failure shows whether the table or the search disagrees.
        EXPECT_EQ(expected[i], c.expected) << "the oracle";
        const Snapshot snap(storeOf(c.bytes, c.reads));
        EXPECT_EQ(answerOf(find(Finder(c.needle, c.rule), snap, c.from, c.direction)), c.expected);
    }
}

// Many searches over bytes of a small alphabet (letters of both cases, CR,
// LF, bytes the needles lack) in extents of a page, so that matches cross
// extents, chunks and the sixteen-byte steps everywhere.
TEST(Search, RandomSearchesAgreeWithPython) {
    // The seed is fixed and the generator's sequence is set by the C++ standard. Plain remainders
    // are used rather than a library distribution, so a failing query number means the same query
    // on the next run.
    std::mt19937 random(15);
    const std::string alphabet = cp("aAčČřŘxy \r\n");
    std::string bytes;
    for (std::size_t i = 0; i < 3 * kSmallExtent + 77; ++i)
        bytes += alphabet[random() % alphabet.size()];
    // Somewhat longer needles have to be planted to be found at all.
    const std::string planted[] = {cp("ačřxačřxaČŘ"), cp("AaAaAaAaAaAaAaAaAaA")};
    // A given letter in either case turns up 2 times in 11, so three in a row such as "Ačř" occur
    // at about 12365 × (2/11)³ ≈ 74 places, but eleven in a row hardly ever. Each replacement
    // keeps the length, and a later one may overwrite part of an earlier one.
    for (const std::string &p : planted)
        for (int i = 0; i < 6; ++i)
            bytes.replace(random() % (bytes.size() - p.size()), p.size(), p);
    std::vector<Query> queries;
    // The last two needles can match under CR LF alone, where a lone CR or LF is a byte of its
    // line. Under the other rules that byte is either hidden or a line end, and the answer has to
    // be "none".
    const std::string needles[] = {"a", cp("č"), cp("aČ"), cp("řa"), "xy", cp("Ačř"), "a a", "aaa",
                                   cp("ačřxačřxačř"), cp("aAaAaAaAaAaAaAaAaA"), "y\r", "\n"};
    // 12 needles, 4 rules and 6 starts make 288 queries, half of them backward. The start may
    // equal the size, a place from which a forward search can only wrap.
    for (const std::string &needle : needles)
        for (const LineEnd rule : {LineEnd::Cr, LineEnd::Lf, LineEnd::CrLf, LineEnd::Any})
            for (int i = 0; i < 6; ++i)
                queries.push_back({rule, needle, random() % (bytes.size() + 1),
                                   i % 2 ? Direction::Backward : Direction::Forward});
    Oracle oracle;
    const auto expected = oracle.answers(bytes, queries);
    ASSERT_EQ(expected.size(), queries.size());
    // The read from 4095 to 4097 is two bytes long and lies across the first extent boundary.
    const Snapshot snap(storeOf(bytes, {1000, 4095, 4097, 9000}));
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Query &q = queries[i];
        EXPECT_EQ(answerOf(find(Finder(q.needle, q.rule), snap, q.from, q.direction)), expected[i])
            << "query " << i << ": rule " << ruleName(q.rule) << ", needle " << cp1250::toUtf8(q.needle) << ", from "
            << q.from << (q.direction == Direction::Forward ? " forward" : " backward");
    }
}

TEST(Search, ACancelledSearchGivesNothing) {
    const std::string bytes = std::string(3 << 20, 'x') + "needle";
    const Snapshot snap(storeOf(bytes));
    // The flag is set before the search begins, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    const Found f = find(Finder("needle", LineEnd::Cr), snap, 0, Direction::Forward, &cancel);
    EXPECT_TRUE(f.cancelled);
    EXPECT_FALSE(f.match);
    // The same search with the flag cleared finds the needle at 3145728, which shows that the
    // empty answer above came from the cancellation and not from the bytes.
    cancel = false;
    EXPECT_EQ(answerOf(find(Finder("needle", LineEnd::Cr), snap, 0, Direction::Forward, &cancel)),
              std::to_string(3 << 20) + " " + std::to_string((3 << 20) + 6) + " 0");
}

// Over 16 MiB several threads share the chunks: the answer is the one
// thread's, wherever the matches lie (in the first chunk, across chunk
// boundaries, in the last), forward and backward, round the end.
TEST(Search, ThreadsSharingAPaneFindWhatOneFinds) {
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    std::string bytes(40 * kMiB, 'x');
    // Must stay in ascending order, since the expected answers are found by scanning it. The
    // matches at 17 MiB - 2 and 17 MiB + 4 touch, one ending where the next begins, and the last
    // one ends on the final byte.
    const std::size_t planted[] = {100,           5 * kMiB - 3,  7 * kMiB + 10, 8 * kMiB + 10,
                                   17 * kMiB - 2, 17 * kMiB + 4, 33 * kMiB,     40 * kMiB - 6};
    for (const std::size_t at : planted)
        bytes.replace(at, 6, "NeEdLe");
    const Snapshot snap(storeOf(bytes));
    const Finder finder("needle", LineEnd::Cr);
    // The planted matches themselves are the oracle.
    const auto expected = [&](std::uint64_t from, Direction d) {
        // The first planted place at or after `from`, or else the first of all with the wrapped
        // flag: from 17 MiB the match at 17 MiB - 2 is passed over for 17 MiB + 4, and from 40 MiB
        // the answer is "100 106 1".
        if (d == Direction::Forward) {
            for (const std::size_t at : planted)
                if (at >= from)
                    return std::to_string(at) + " " + std::to_string(at + 6) + " 0";
            return std::to_string(planted[0]) + " " + std::to_string(planted[0] + 6) + " 1";
        }
        // Strictly before `from`, so from 17 MiB - 2 the match there does not count and 8 MiB + 10
        // is expected; from 0 nothing precedes, and the last match is the wrapped answer.
        for (auto it = std::rbegin(planted); it != std::rend(planted); ++it)
            if (*it < from)
                return std::to_string(*it) + " " + std::to_string(*it + 6) + " 0";
        const std::size_t at = planted[std::size(planted) - 1];
        return std::to_string(at) + " " + std::to_string(at + 6) + " 1";
    };
    // Seven starts, two directions and three thread counts make 42 searches. The run with one
    // thread is held to the same answers, so a failure with 2 or 4 threads alone points to the
    // sharing of the work rather than to the matching.
    for (const std::uint64_t from : {std::uint64_t(0), std::uint64_t(101), std::uint64_t(6 * kMiB),
                                     std::uint64_t(17 * kMiB - 2), std::uint64_t(17 * kMiB), std::uint64_t(39 * kMiB),
                                     std::uint64_t(40 * kMiB)})
        for (const Direction d : {Direction::Forward, Direction::Backward})
            for (const unsigned threads : {1u, 2u, 4u})
                EXPECT_EQ(answerOf(find(finder, snap, from, d, nullptr, threads)), expected(from, d))
                    << "from " << from << (d == Direction::Forward ? " forward, " : " backward, ") << threads
                    << " threads";
}
