// The receive pane's store: bytes that never move, read on another thread
// while appended; arrivals; the line index under each line end; the text the
// data log takes.
#include "lines.h"
#include "store.h"
#include "text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sys/resource.h>
#include <thread>

using namespace received;

namespace {

constexpr std::size_t kSmallExtent = 4096; // a page: tests cross extents often

// Byte i of a test stream.
char patternAt(std::size_t i) { return char('a' + (i * 7 + i / 4099) % 26); }

std::string pattern(std::size_t from, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = patternAt(from + i);
    return s;
}

Widths ones() {
    Widths w;
    w.fill(1);
    return w;
}

// The lines as the index gives them, each without its break and without
// what the rule hides, joined by '|'.
std::string linesOf(const Store &store, const Lines &lines) {
    std::string out;
    for (std::size_t l = 0; l < lines.count(); ++l) {
        if (l)
            out += '|';
        const Lines::Span s = lines.span(l, store);
        for (std::uint64_t i = s.begin; i < s.end; ++i)
            if (!lines.hides(store[i]))
                out += char(store[i]);
    }
    return out;
}

std::string joined(std::string_view lines, std::string_view with) {
    std::string out;
    for (const char c : lines)
        c == '|' ? out.append(with) : out.append(1, c);
    return out;
}

} // namespace

TEST(ReceivedStore, BytesComeBackAcrossExtentsAndStayWhereTheyAre) {
    auto store = std::make_shared<Store>(kSmallExtent);
    std::mt19937 random(7);
    std::size_t size = 0;
    const char *first = nullptr;
    while (size < 20 * kSmallExtent + 123) {
        const std::size_t n = random() % 9000;
        store->append(pattern(size, n), 0);
        size += n;
        if (!first && size > 0)
            first = &store->bytes()[0];
    }
    EXPECT_EQ(&store->bytes()[0], first) << "nothing moved";
    EXPECT_FALSE(store->bytes().contiguous());
    const Snapshot snap(store);
    ASSERT_EQ(snap.size(), size);
    EXPECT_EQ(snap.copy(0, size), pattern(0, size));
    for (const std::size_t at : {std::size_t(0), kSmallExtent - 1, kSmallExtent, 5 * kSmallExtent + 17, size - 1}) {
        EXPECT_EQ(char(snap[at]), patternAt(at)) << at;
        const std::string_view run = snap.runFrom(at);
        EXPECT_EQ(run, pattern(at, run.size()));
        EXPECT_LE((at % kSmallExtent) + run.size(), kSmallExtent) << "a run stays in its extent";
    }
    std::size_t pieces = 0;
    std::string whole;
    snap.pieces(100, size - 100, [&](std::string_view p) {
        ++pieces;
        whole += p;
    });
    EXPECT_EQ(whole, pattern(100, size - 200));
    EXPECT_GT(pieces, 19u);

    Store plain; // the usual case: one piece
    plain.append(pattern(0, 3 * kSmallExtent), 0);
    EXPECT_TRUE(plain.bytes().contiguous());
}

// A reader on another thread checks every byte it was shown while the
// writer appends through many extents; what a snapshot shows never changes.
TEST(ReceivedStore, AReaderOnAnotherThreadSeesWholeBytesWhileTheWriterAppends) {
    auto store = std::make_shared<Store>(std::size_t(1) << 16);
    constexpr std::size_t kTotal = std::size_t(32) << 20;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> checked{0}, wrong{0};
    std::thread reader([&] {
        std::size_t from = 0;
        while (!done || from < store->size()) {
            const Snapshot snap(store);
            snap.pieces(from, snap.size(), [&](std::string_view p) {
                for (std::size_t i = 0; i < p.size(); ++i)
                    if (p[i] != patternAt(from + i))
                        ++wrong;
                from += p.size();
            });
            checked = from;
        }
    });
    for (std::size_t at = 0; at < kTotal;) {
        const std::size_t n = std::min<std::size_t>(kTotal - at, 1 + (at * 31) % 70000);
        store->append(pattern(at, n), 0);
        at += n;
    }
    done = true;
    reader.join();
    EXPECT_EQ(checked, kTotal);
    EXPECT_EQ(wrong, 0u);
}

TEST(ReceivedStore, AClearedPaneLeavesAReaderItsGeneration) {
    auto store = std::make_shared<Store>();
    store->append("before the clear", 5);
    const Snapshot snap(store);
    store = std::make_shared<Store>(); // the pane's new generation
    store->append("after", 6);
    EXPECT_EQ(snap.copy(0, snap.size()), "before the clear");
    EXPECT_EQ(snap.arrivalOf(3), 5);
}

TEST(ReceivedStore, EachByteKnowsWhenItCame) {
    auto store = std::make_shared<Store>();
    const Micros t = 1'700'000'000'000'000;
    store->append("ab", t + 100);
    store->append("cd", t + 900);   // the same millisecond: one arrival
    store->append("ef", t + 1'000); // the next
    const Arrival within[] = {{0, t + 5'000}, {2, t + 7'250}};
    store->append(Slice{"ghij", within});
    const Snapshot snap(store);
    const Micros expected[] = {t + 100, t + 100, t + 100, t + 100, t + 1'000, t + 1'000,
                               t + 5'000, t + 5'000, t + 7'250, t + 7'250};
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(snap.arrivalOf(i), expected[i]) << i;
    EXPECT_EQ(snap.arrivalOf(10), std::nullopt) << "past the end";
    EXPECT_EQ(snap.store()->arrivals().size(), 4u);
}

// Under a limit on address space the store takes extents of 64 MiB, which
// count little against it, and holds more than one of them.
TEST(ReceivedStore, UnderALimitOnAddressSpaceTheStoreStillGrows) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory cannot run under a limit on address space";
#else
    EXPECT_EXIT(
        {
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = rlim_t(2) << 30;
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(3);
            auto store = std::make_shared<Store>();
            const std::string chunk = pattern(0, std::size_t(1) << 20);
            for (int i = 0; i < 200; ++i)
                store->append(chunk, 0);
            const Snapshot snap(store);
            const bool whole = snap.size() == std::size_t(200) << 20 && snap[(std::size_t(150) << 20) + 5] == patternAt(5) &&
                               !snap.store()->bytes().contiguous();
            _exit(whole ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
#endif
}

// The line end's cases, under each rule: the lines shown ('|' between them)
// and so the text saved (CR LF between them).
TEST(ReceivedLines, EachRuleBreaksAndHidesAsItSays) {
    struct Case {
        const char *what;
        std::string bytes;
        const char *cr, *lf, *crlf, *any;
    } cases[] = {
        {"nothing", "", "", "", "", ""},
        {"CR", "a\rb", "a|b", "ab", "a\rb", "a|b"},
        {"LF", "a\nb", "ab", "a|b", "a\nb", "a|b"},
        {"CR LF", "a\r\nb", "a|b", "a|b", "a|b", "a|b"},
        {"LF CR", "a\n\rb", "a|b", "a|b", "a\n\rb", "a||b"},
        {"CR CR", "a\r\rb", "a||b", "ab", "a\r\rb", "a||b"},
        {"LF LF", "a\n\nb", "ab", "a||b", "a\n\nb", "a||b"},
        {"CR CR LF", "a\r\r\nb", "a||b", "a|b", "a\r|b", "a||b"},
        {"CR LF LF", "a\r\n\nb", "a|b", "a||b", "a|\nb", "a||b"},
        {"mixed", "1\r\n2\n3\r4\n\r5", "1|23|4|5", "1|2|34|5", "1|2\n3\r4\n\r5", "1|2|3|4||5"},
        {"a CR at the end", "a\r", "a|", "a", "a\r", "a|"},
        {"a CR LF at the end", "a\r\n", "a|", "a|", "a|", "a|"},
        {"only breaks", "\r\n\r\n", "||", "||", "||", "||"},
    };
    const LineEnd rules[] = {LineEnd::Cr, LineEnd::Lf, LineEnd::CrLf, LineEnd::Any};
    for (const Case &c : cases) {
        const char *const expected[] = {c.cr, c.lf, c.crlf, c.any};
        for (int r = 0; r < 4; ++r) {
            SCOPED_TRACE(std::string(c.what) + ", rule " + std::to_string(r));
            auto store = std::make_shared<Store>();
            store->append(c.bytes, 0);
            Lines lines(rules[r], ones());
            lines.add(c.bytes.data(), c.bytes.size());
            EXPECT_EQ(linesOf(*store, lines), expected[r]);
            EXPECT_EQ(textOf(Snapshot(store), rules[r]), joined(expected[r], "\r\n"));
            // Every split into two reads (a CR at the end of one, the LF at
            // the start of the next among them) gives the same lines.
            for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
                Lines split(rules[r], ones());
                split.add(c.bytes.data(), cut);
                split.add(c.bytes.data() + cut, c.bytes.size() - cut);
                EXPECT_EQ(linesOf(*store, split), expected[r]) << "cut at " << cut;
            }
            // Widths count shown bytes: the widest line is the longest.
            std::size_t longest = 0;
            for (std::size_t at = 0, next; at <= std::strlen(expected[r]); at = next + 1) {
                next = std::string_view(expected[r]).find('|', at);
                if (next == std::string_view::npos)
                    next = std::strlen(expected[r]);
                longest = std::max(longest, next - at);
            }
            EXPECT_EQ(lines.widest(), double(longest));
        }
    }
}

TEST(ReceivedLines, ALineIsFoundByAnyOfItsBytes) {
    const std::string bytes = "one\r\ntwo\r\n\r\nfour";
    Store store;
    store.append(bytes, 0);
    Lines lines(LineEnd::CrLf, ones());
    lines.add(bytes.data(), bytes.size());
    ASSERT_EQ(lines.count(), 4u);
    const std::size_t expected[] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(lines.lineOf(i), expected[i]) << i;
    EXPECT_EQ(lines.lineOf(bytes.size()), 3u);
}

// The index from the store in steps, as a worker builds it, is the index of
// the appends; a cancel stops it part-way.
TEST(ReceivedLines, AnIndexBuiltFromTheStoreIsTheAppendsIndex) {
    auto store = std::make_shared<Store>(std::size_t(1) << 16);
    Lines live(LineEnd::Any, ones());
    std::mt19937 random(3);
    const char alphabet[] = "ab\r\n";
    for (int i = 0; i < 400; ++i) {
        std::string piece(random() % 20000, 'x');
        for (char &ch : piece)
            ch = alphabet[random() % 4];
        store->append(piece, 0);
        live.add(piece.data(), piece.size());
    }
    Lines rebuilt(LineEnd::Any, ones());
    ASSERT_TRUE(rebuilt.addFrom(Snapshot(store), store->size()));
    ASSERT_EQ(rebuilt.count(), live.count());
    for (std::size_t l = 0; l < live.count(); l += 997)
        EXPECT_EQ(rebuilt.start(l), live.start(l));
    EXPECT_EQ(rebuilt.widest(), live.widest());
    std::atomic<bool> cancel{true};
    Lines cancelled(LineEnd::Any, ones());
    EXPECT_FALSE(cancelled.addFrom(Snapshot(store), store->size(), &cancel));
}

// The default rule's text is, byte for byte, what the program wrote before
// the store kept the wire's bytes: each CR a CR LF, each LF left out.
TEST(ReceivedText, TheDefaultRuleSavesWhatTheOldProgramSaved) {
    std::mt19937 random(11);
    const char alphabet[] = {'a', '\r', '\n', '\0', char(0xC8)};
    for (int round = 0; round < 50; ++round) {
        std::string bytes(random() % 3000, 'x');
        for (char &c : bytes)
            c = alphabet[random() % 5];
        std::string old;
        for (const char c : bytes)
            if (c == '\r')
                old += "\r\n";
            else if (c != '\n')
                old += c;
        auto store = std::make_shared<Store>(kSmallExtent);
        for (std::size_t at = 0; at < bytes.size(); at += 333)
            store->append(std::string_view(bytes).substr(at, 333), 0);
        EXPECT_EQ(textOf(Snapshot(store), LineEnd::Cr), old);
        // Pieces of any size give the same text.
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(5000)}) {
            TextPieces pieces(Snapshot(store), LineEnd::Cr, piece);
            std::string got;
            for (std::string_view p; !(p = pieces.next()).empty();)
                got += p;
            EXPECT_EQ(got, old) << "pieces of " << piece;
        }
    }
}

// Two ways to one text: the index's lines joined by CR LF, and the pieces
// that edit the bytes at lone CRs and LFs; on random bytes, under each rule.
TEST(ReceivedText, ThePiecesAreTheIndexsLines) {
    std::mt19937 random(5);
    const char alphabet[] = "xy\r\n\r\n";
    for (const LineEnd rule : {LineEnd::Cr, LineEnd::Lf, LineEnd::CrLf, LineEnd::Any})
        for (int round = 0; round < 30; ++round) {
            std::string bytes(random() % 5000, 'x');
            for (char &c : bytes)
                c = alphabet[random() % 6];
            auto store = std::make_shared<Store>(kSmallExtent);
            store->append(bytes, 0);
            Lines lines(rule, ones());
            lines.add(bytes.data(), bytes.size());
            EXPECT_EQ(textOf(Snapshot(store), rule), joined(linesOf(*store, lines), "\r\n"));
        }
}

// Where the text is the bytes, pieces are views into the store a few MiB
// long; a lone LF now and then is edited in a piece of its own making.
TEST(ReceivedText, PiecesPointIntoTheStoreWhereTheTextIsTheBytes) {
    auto store = std::make_shared<Store>();
    std::string line(78, 'x');
    line += "\r\n";
    std::string all;
    while (all.size() < (std::size_t(12) << 20))
        all += line;
    all.insert(std::size_t(9) << 20, "\n"); // one lone LF, shown as nothing
    store->append(all, 0);
    const char *begin = &store->bytes()[0], *end = begin + store->size();
    TextPieces pieces(Snapshot(store), LineEnd::Cr);
    std::string got;
    std::size_t views = 0, copies = 0;
    for (std::string_view p; !(p = pieces.next()).empty();) {
        EXPECT_LE(p.size(), TextPieces::kPiece);
        (p.data() >= begin && p.data() < end ? views : copies)++;
        got += p;
    }
    all.erase(std::size_t(9) << 20, 1);
    EXPECT_TRUE(got == all);
    EXPECT_GE(views, 3u);
    EXPECT_LE(copies, 1u);
}
