// The receive queue's arrival times: readTimed never gives bytes of two
// times, serves the same bytes in the same order as readByte and read, and
// pushes of one millisecond are one time, the last's.
#include "rxqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Piece = std::pair<std::string, std::int64_t>; // bytes and their time

// n letters running through 26 characters from `first`, so text(28, 'a') ends in "zab". A byte
// lost, doubled or moved shifts what follows it and shows in a comparison.
std::string text(std::size_t n, char first) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(first + i % 26);
    return s;
}

void push(rscom::RxQueue &q, const std::string &bytes, std::int64_t when) {
    q.push(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), when);
}

// Everything readTimed gives with `size`, call by call.
std::vector<Piece> drain(rscom::RxQueue &q, std::size_t size) {
    std::vector<Piece> got;
    std::vector<std::uint8_t> buffer(size);
    std::int64_t when = -1;
    // The first call that gives 0 bytes ends the loop. Just the n bytes of this call are copied,
    // since the rest of the buffer still holds those of earlier calls.
    for (std::size_t n; (n = q.readTimed(buffer.data(), size, when)) > 0;)
        got.emplace_back(std::string(buffer.begin(), buffer.begin() + std::ptrdiff_t(n)), when);
    return got;
}

} // namespace

TEST(ReceiveQueue, ReadTimedGivesEachArrivalTimeApart) {
    // A whole multiple of 1000, so t + 900 is still in t's millisecond and t + 1000 starts the
    // next one.
    constexpr std::int64_t t = 1'700'000'000'000'000; // µs
    // The last case fills a chunk but for two bytes, so "XYZW" must split into "XY" and "ZW". Its
    // read size of two chunks shows that the chunk's end makes the split, not the caller's buffer.
    const std::size_t chunk = rscom::RxQueue::kChunk;
    struct Case {
        const char *what;
        std::vector<Piece> pushes;
        std::size_t size;
        std::vector<Piece> want;
    } cases[] = {
        {"two reads of different milliseconds", {{"abc", t}, {"de", t + 1000}}, 100, {{"abc", t}, {"de", t + 1000}}},
        {"reads within one millisecond are one time, the last's",
         {{"abc", t + 100}, {"de", t + 900}, {"f", t + 1000}},
         100,
         {{"abcde", t + 900}, {"f", t + 1000}}},
        {"the same millisecond again after another is a time of its own",
         {{"a", t}, {"b", t + 1000}, {"c", t + 10}},
         100,
         {{"a", t}, {"b", t + 1000}, {"c", t + 10}}},
        {"a block longer than the size comes in pieces of its time",
         {{"abcdefg", t}, {"hi", t + 5000}},
         3,
         {{"abc", t}, {"def", t}, {"g", t}, {"hi", t + 5000}}},
        {"a read across a chunk's end keeps its time in the next chunk",
         {{text(chunk - 2, 'a'), t}, {"XYZW", t + 2000}},
         chunk * 2,
         {{text(chunk - 2, 'a'), t}, {"XY", t + 2000}, {"ZW", t + 2000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rscom::RxQueue q;
        for (const auto &[bytes, when] : c.pushes)
            push(q, bytes, when);
        // Compares piece by piece, so a wrong boundary fails even where the joined bytes would be
        // right.
        EXPECT_EQ(drain(q, c.size), c.want);
    }
}

// One queue: readByte, read and readTimed take turns and together give every
// byte once, in order; a readTimed after readByte took part of a time gives
// the rest of it with that time.
TEST(ReceiveQueue, ReadTimedSharesTheQueueWithReadByteAndRead) {
    constexpr std::int64_t t = 1'700'000'000'000'000;
    rscom::RxQueue q;
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 1 to 5000: push 0 has 1 byte, push 1 has 998, push 6 has 983. The
        // search further down repeats this formula, so the two must change together.
        const std::string bytes = text(std::size_t(1 + i * 997 % 5000), char('A' + i % 20));
        push(q, bytes, t + i * 1000);
        sent += bytes;
    }
    std::string got;
    std::vector<std::int64_t> times;
    std::uint8_t buffer[3000];
    // The limit on turns ends the test if the queue stops giving bytes; the comparison after the
    // loop then fails.
    for (int turn = 0; got.size() < sent.size() && turn < 100000; ++turn) {
        if (turn % 3 == 0) {
            if (const int v = q.readByte(); v >= 0)
                got += char(v);
        } else if (turn % 3 == 1) {
            // At most 2999 bytes, within the buffer. The read fills the buffer before append
            // copies from it, since arguments are evaluated before the call.
            got.append(reinterpret_cast<const char *>(buffer), q.read(buffer, 1 + turn % 2999));
        } else {
            std::int64_t when = 0;
            const std::size_t n = q.readTimed(buffer, 1 + turn % 2999, when);
            if (n > 0) {
                // The time of the push these bytes came in with.
                std::size_t end = 0;
                // Adds up push lengths until they pass the position of this call's first byte. At
                // byte 1, push 0 ends at 1, which is not past it, so push 1, ending at 999, is the
                // one.
                int i = 0;
                for (; i < 200; ++i) {
                    end += 1 + std::size_t(i) * 997 % 5000;
                    if (end > got.size())
                        break;
                }
                EXPECT_EQ(when, t + i * 1000) << "at byte " << got.size();
                EXPECT_LE(got.size() + n, end) << "bytes of two times in one call, at byte " << got.size();
                times.push_back(when);
            }
            // Appended after the checks, which need got.size() to be the position of the call's
            // first byte.
            got.append(reinterpret_cast<const char *>(buffer), n);
        }
    }
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size();
    std::int64_t when = -1;
    EXPECT_EQ(q.readTimed(buffer, sizeof buffer, when), 0u);
    EXPECT_EQ(when, -1) << "nothing waiting leaves the time alone";
    // Without a timed read that gave bytes, the checks of the time would have passed by never
    // running.
    EXPECT_FALSE(times.empty());
}

TEST(ReceiveQueue, TheLoopbackPlugsPushIsOneTime) {
    constexpr std::int64_t t = 1'700'000'000'000'000;
    rscom::RxQueue q;
    // Longer than three chunks, so its one time has to hold across chunk ends.
    const std::string big = text(3 * rscom::RxQueue::kChunk + 5, 'a');
    ASSERT_TRUE(q.pushWhole(reinterpret_cast<const std::uint8_t *>(big.data()), big.size(), big.size(), t));
    ASSERT_TRUE(q.pushWhole(reinterpret_cast<const std::uint8_t *>("xy"), 2, big.size() + 2, t + 3000));
    std::string got;
    for (const auto &[bytes, when] : drain(q, 1 << 20)) {
        // The place of a piece's first byte tells which push it came from.
        EXPECT_EQ(when, got.size() < big.size() ? t : t + 3000) << "at byte " << got.size();
        got += bytes;
    }
    EXPECT_TRUE(got == big + "xy");
}
