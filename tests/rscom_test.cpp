// The serial library over pseudo-terminals and its loopback plug.
#include "cp1250.h"
#include "cpu_time.h"
#include "ioctl_log.h"
#include "line.h"
#include "pty_pair.h"
#include "rscom.h"
#include "txqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string reason() { return ERRORTEXT(); }
std::string reasonUtf8() { return cp1250::toUtf8(reason()); }

// Reads `count` bytes through READBYTE, waiting up to `seconds` for them.
std::string readBytes(std::size_t count, double seconds = 20) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        const int v = READBYTE();
        if (v < 0)
            std::this_thread::sleep_for(1ms);
        else
            got += char(v);
    }
    return got;
}

// The wall clock in microseconds since 1970, as READTIMED stamps bytes.
std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads `count` bytes through READTIMED, `size` at most a call, waiting up to
// `seconds` for them; gives them with each byte's stamp, and the stamps of
// each call (one a call).
struct Stamped {
    std::string bytes;
    std::vector<std::int64_t> at; // at[i]: the stamp bytes[i] came with
};
Stamped readTimed(std::size_t count, std::size_t size = 4096, double seconds = 20) {
    Stamped got;
    std::vector<std::uint8_t> buffer(size);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::int64_t when = -1;
        const int32_t n = READTIMED(buffer.data(), int32_t(std::min(size, count - got.bytes.size())), &when);
        if (n <= 0) {
            EXPECT_EQ(when, -1) << "no bytes, yet the time was set";
            std::this_thread::sleep_for(1ms);
            continue;
        }
        got.bytes.append(reinterpret_cast<const char *>(buffer.data()), std::size_t(n));
        got.at.insert(got.at.end(), std::size_t(n), when);
    }
    return got;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(1 + (i * 131 + seed + i / 251) % 255); // every value but NUL
    return s;
}

} // namespace

class Library : public ::testing::Test {
protected:
    void TearDown() override { CLOSECOM(); }
    PtyPair pty;
};

TEST_F(Library, EveryRoutineAnswersAtOnceWithNoPortOpen) {
    EXPECT_EQ(CLOSECOM(), 1);
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_EQ(SENDSTRING("abc"), 0);
    EXPECT_NE(reasonUtf8().find("Žádný port není otevřen"), std::string::npos);
    EXPECT_EQ(DTR(1), 0);
    EXPECT_EQ(RTS(1), 0);
    EXPECT_EQ(CTS(), 0);
    EXPECT_EQ(DSR(), 0);
    EXPECT_EQ(DCD(), 0);
    EXPECT_EQ(RI(), 0);
    EXPECT_EQ(CLOSECOM(), 1);
}

TEST_F(Library, BytesGoBothWaysExactlyIncludingSeveralMegabytes) {
    ASSERT_EQ(OPENCOM((pty.path + ":115200,N,8,1").c_str()), 1) << reasonUtf8();
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[std::size_t(i)] = char(i);
    const std::string in = all + pattern(4 << 20, 7);
    std::thread writer([&] { pty.writeMaster(in); });
    EXPECT_TRUE(readBytes(in.size()) == in) << "received bytes differ";
    writer.join();
    EXPECT_EQ(READBYTE(), -1);

    const std::string out = pattern(2 << 20, 3); // no NUL: the text ends at one
    std::string atFarEnd;
    std::thread reader([&] { atFarEnd = pty.readMaster(out.size()); });
    EXPECT_EQ(SENDSTRING(out.c_str()), 1); // returns before the bytes are out
    reader.join();
    EXPECT_TRUE(atFarEnd == out) << "sent " << out.size() << ", far end got " << atFarEnd.size();
}

TEST_F(Library, CloseLetsQueuedBytesOut) {
    ASSERT_EQ(OPENCOM(pty.path.c_str()), 1) << reasonUtf8();
    const std::string out = pattern(200000, 1);
    std::string atFarEnd;
    std::thread reader([&] { atFarEnd = pty.readMaster(out.size(), 5); });
    SENDSTRING(out.c_str());
    CLOSECOM();
    reader.join();
    EXPECT_EQ(atFarEnd.size(), out.size());
    EXPECT_EQ(SENDSTRING("x"), 0);
}

// A device that talks line by line, then floods, then talks on. Between the
// reads of a trickle the port's thread lets bytes gather: a text sent
// meanwhile still goes out, the flood comes whole and in order after the
// lines, and a close in the midst of the lines closes.
TEST_F(Library, ATrickleLetsSendsOutAndAFloodInWhole) {
    ASSERT_EQ(OPENCOM((pty.path + ":115200,N,8,1").c_str()), 1) << reasonUtf8();
    const std::string flood = pattern(1 << 20, 9);
    std::atomic<int> phase{0};            // 0: lines, 1: the flood then lines, 2: stop
    std::atomic<std::size_t> written{0};  // bytes the far end has written
    std::atomic<int> linesAfterFlood{0};
    std::string sent; // in order; read once the writer has ended
    std::thread writer([&] {
        bool flooded = false;
        for (int i = 0; phase < 2; ++i) {
            std::string next = "radek " + std::to_string(i) + "\r\n";
            if (phase == 1 && !flooded) {
                next = flood + next;
                flooded = true;
            }
            if (!pty.writeMaster(next))
                break;
            sent += next;
            written = sent.size();
            if (flooded)
                ++linesAfterFlood;
            std::this_thread::sleep_for(2ms); // a device's pace, not a wait for anything
        }
    });
    std::string got;
    auto readUntil = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const int v = READBYTE();
            if (v < 0)
                std::this_thread::sleep_for(1ms);
            else
                got += char(v);
        }
        return done();
    };
    const bool trickling = readUntil([&] { return std::count(got.begin(), got.end(), '\n') >= 20; });
    EXPECT_TRUE(trickling) << "lines received: " << got.size() << " bytes";
    const std::string text = "odpoved\r\n";
    EXPECT_EQ(SENDSTRING(text.c_str()), 1);
    EXPECT_EQ(pty.readMaster(text.size()), text);

    phase = 1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (linesAfterFlood < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const std::size_t target = written;
    EXPECT_TRUE(readUntil([&] { return got.size() >= target; })) << got.size() << " of " << target << " bytes";
    EXPECT_EQ(CLOSECOM(), 1); // the far end still talking
    phase = 2;
    writer.join();
    EXPECT_GT(target, flood.size());
    EXPECT_TRUE(got == sent.substr(0, got.size())) << "received bytes differ from what was sent";
    EXPECT_EQ(READBYTE(), -1);
}

TEST_F(Library, SettingsTextsAgainstTheDevice) {
    // A pseudo-terminal keeps the baud rate, standard or not; it forces 8 data
    // bits and no parity, so only the rate is read back.
    struct Good {
        std::string settings;
        std::uint32_t baud;
    } good[] = {
        {":9600,N,8,1", 9600}, {":115200,E,7,2", 115200}, {":12345,O,8,1", 12345},
        {":1000000", 1000000}, {"", 9600},                 {":300,M,5,1.5", 300},
    };
    for (const auto &g : good) {
        SCOPED_TRACE(g.settings);
        ASSERT_EQ(OPENCOM((pty.path + g.settings).c_str()), 1) << reasonUtf8();
        rscom::LineSettings line;
        ASSERT_EQ(rscom::readLine(pty.slave, line), 0);
        EXPECT_EQ(line.baud, g.baud);
        EXPECT_EQ(reason(), "");
    }
    CLOSECOM();

    struct Bad {
        std::string settings;
        const char *reason;
    } bad[] = {
        {pty.path + ":9600,Q,8,1", "Chybná parita „Q“"},
        {pty.path + ":fast", "Chybná rychlost „fast“"},
        {"/dev/rscom-test-no-such-port:9600", "Port „/dev/rscom-test-no-such-port“ neexistuje"},
        {"rscom-test-no-such-port", "Port „/dev/rscom-test-no-such-port“ neexistuje"},
        {"/dev/null:9600", "„/dev/null“ není sériový port"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.settings);
        EXPECT_EQ(OPENCOM(b.settings.c_str()), 0);
        EXPECT_NE(reasonUtf8().find(b.reason), std::string::npos) << reasonUtf8();
        EXPECT_EQ(SENDSTRING("x"), 0) << "nothing may be open after a refusal";
    }
    pollfd p{pty.master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "no byte may reach the device";
}

// Flow control as the device holds it, read from the pseudo-terminal's
// other side through the C library's termios: CRTSCTS for RTS, IXON and IXOFF
// (with the usual 0x11 and 0x13) for XON, neither for none.
TEST_F(Library, FlowControlIsSetOnTheDevice) {
    struct Case {
        const char *fields;
        bool rtsCts, xonXoff;
    } cases[] = {
        {":9600,N,8,1", false, false}, {":9600,N,8,1,N", false, false}, {":9600,N,8,1,RTS", true, false},
        {":,,,,rts", true, false},     {":9600,N,8,1,XON", false, true}, {":115200,E,7,1,xon", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        ASSERT_EQ(OPENCOM((pty.path + c.fields).c_str()), 1) << reasonUtf8();
        termios t{};
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonXoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonXoff);
        if (c.xonXoff) {
            EXPECT_EQ(t.c_cc[VSTART], 0x11);
            EXPECT_EQ(t.c_cc[VSTOP], 0x13);
        }
        CLOSECOM();
    }
}

// With XON/XOFF a far end that sends XOFF, waits 2 s and sends XON gets
// nothing during the pause (once its XOFF has had half a second to arrive)
// and then everything, in order, once; neither byte reaches the reader.
TEST_F(Library, AnXoffHoldsWhatIsSentUntilTheXon) {
    ASSERT_EQ(OPENCOM((pty.path + ":115200,N,8,1,XON").c_str()), 1) << reasonUtf8();
    const std::string text = pattern(256 << 10, 9);
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::string got;
    std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
    std::mutex mutex;
    std::thread farEnd([&] {
        char buf[65536];
        while (!stop) {
            pollfd p{pty.master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(pty.master, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard lock(mutex);
                got.append(buf, std::size_t(n));
                arrivals.emplace_back(Clock::now(), std::size_t(n));
            }
        }
    });
    ASSERT_TRUE(pty.writeMaster(""));
    const auto xoff = Clock::now();
    ASSERT_EQ(SENDSTRING(text.c_str()), 1);
    std::this_thread::sleep_until(xoff + 2s);
    const auto xon = Clock::now();
    ASSERT_TRUE(pty.writeMaster(""));
    const auto deadline = Clock::now() + 20s;
    for (bool all = false; !all && Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        std::lock_guard lock(mutex);
        all = got.size() >= text.size();
    }
    stop = true;
    farEnd.join();
    std::size_t duringPause = 0;
    for (const auto &[at, n] : arrivals)
        if (at >= xoff + 500ms && at < xon)
            duringPause += n;
    EXPECT_EQ(duringPause, 0u) << "bytes went out while the far end had stopped them";
    EXPECT_TRUE(got == text) << "the far end got " << got.size() << " of " << text.size() << " bytes, or others";
    EXPECT_EQ(READBYTE(), -1) << "XOFF and XON are the line's, not data";
}

// A break on a local port: TIOCSBRK and, its length later, TIOCCBRK, made by
// the library's thread, so that SENDBREAK returns before the break ends;
// what is sent meanwhile goes out after it; breaks asked together make one
// as long as the longest; a close ends a break under way. (A pseudo-terminal
// takes a break and shows its far end nothing: no \377\0\0 with PARMRK, no
// TIOCGICOUNT. So the calls themselves are looked at.)
TEST_F(Library, ABreakHoldsTheLineForItsLengthAndWhatIsSentMeanwhile) {
    using Clock = std::chrono::steady_clock;
    ASSERT_EQ(OPENCOM((pty.path + ":115200").c_str()), 1) << reasonUtf8();
    ASSERT_EQ(SENDSTRING("before"), 1);
    ASSERT_EQ(pty.readMaster(6), "before");
    clearBreakCalls();
    ASSERT_EQ(SENDBREAK(250), 1) << reasonUtf8();
    const auto returned = Clock::now();
    ASSERT_EQ(SENDSTRING("after"), 1);
    ASSERT_EQ(pty.readMaster(5), "after");
    const auto arrived = Clock::now();
    auto calls = breakCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].on);
    EXPECT_FALSE(calls[1].on);
    EXPECT_EQ(calls[0].fd, calls[1].fd);
    EXPECT_LT(returned, calls[1].at) << "SENDBREAK waited for the break's end";
    EXPECT_GE(calls[1].at - calls[0].at, 250ms);
    EXPECT_LT(calls[1].at - calls[0].at, 2250ms);
    EXPECT_GT(arrived, calls[1].at) << "what was sent during the break went out in it";

    clearBreakCalls();
    ASSERT_EQ(SENDBREAK(100), 1);
    ASSERT_EQ(SENDBREAK(400), 1);
    const auto deadline = Clock::now() + 20s;
    while (breakCalls().size() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    calls = breakCalls();
    ASSERT_EQ(calls.size(), 2u) << "one break for the two asked";
    EXPECT_GE(calls[1].at - calls[0].at, 400ms);

    clearBreakCalls();
    ASSERT_EQ(SENDBREAK(10000), 1);
    while (breakCalls().empty() && Clock::now() < deadline + 20s)
        std::this_thread::sleep_for(5ms);
    CLOSECOM();
    calls = breakCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].on) << "the close ends the break";
    EXPECT_LT(calls[1].at - calls[0].at, 9s);
    EXPECT_EQ(SENDBREAK(250), 0) << "no port open";
}

TEST_F(Library, ThePlugSaysWhyItSendsNoBreak) {
    ASSERT_EQ(OPENCOM("LOOP"), 1);
    EXPECT_EQ(SENDBREAK(250), 0);
    EXPECT_EQ(reasonUtf8(), "zkušební smyčka LOOP nemá linku, po které by BREAK šel");
    EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
    EXPECT_EQ(SENDBREAK(0), 0);
    EXPECT_NE(reasonUtf8().find("Chybná délka BREAK 0 ms"), std::string::npos) << reasonUtf8();
}

TEST_F(Library, WhatIsNotATerminalIsRefusedUntouched) {
    const fs::path dir = fs::temp_directory_path() / ("rscom-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "plain", fifo = dir / "fifo";
    std::ofstream(file) << "keep";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    struct Case {
        fs::path path;
        const char *kind;
    } cases[] = {{file, "obyčejný soubor"}, {dir, "složka"}, {fifo, "roura"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(OPENCOM((c.path.string() + ":9600,N,8,1").c_str()), 0);
        EXPECT_NE(reasonUtf8().find("není sériový port, ale " + std::string(c.kind)), std::string::npos)
            << reasonUtf8();
        EXPECT_EQ(SENDSTRING("x"), 0);
    }
    char c;
    EXPECT_LE(read(fifoReader, &c, 1), 0) << "the FIFO got a byte";
    EXPECT_EQ(fs::file_size(file), 4u);
    close(fifoReader);
    fs::remove_all(dir);
}

TEST_F(Library, APortHeldByAnotherProcessIsRefusedThenFreed) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string arg = pty.path + ":9600,N,8,1";
    char *argv[] = {const_cast<char *>(HOLD_PORT_PATH), arg.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, HOLD_PORT_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    char answer[4] = {};
    ASSERT_GT(read(fromChild[0], answer, sizeof answer - 1), 0);
    ASSERT_EQ(answer[0], '1') << "the helper could not open the port";

    EXPECT_EQ(OPENCOM(arg.c_str()), 0);
    EXPECT_EQ(reasonUtf8(), "Port „" + pty.path + "“ používá jiný program: který, ukáže fuser -v " + pty.path +
                                "; port se uvolní, až ho ten program zavře");

    close(toChild[1]); // the helper closes the port and ends
    int status = 0;
    waitpid(child, &status, 0);
    close(fromChild[0]);
    EXPECT_EQ(OPENCOM(arg.c_str()), 1) << reasonUtf8();
}

TEST_F(Library, TheOtherSideClosingClosesThePortQuietly) {
    ASSERT_EQ(OPENCOM(pty.path.c_str()), 1) << reasonUtf8();
    ASSERT_TRUE(pty.writeMaster("before"));
    EXPECT_EQ(readBytes(6), "before");
    pty.closeMaster(); // as a pulled cable

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reasonUtf8().find("byl odpojen") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(reasonUtf8().find("Port „" + pty.path + "“ byl odpojen"), std::string::npos) << reasonUtf8();
    // No thread spins on the dead device.
    const double before = cpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuSeconds() - before, 0.2);
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_EQ(SENDSTRING("x"), 0);
    EXPECT_EQ(CTS(), 0);

    PtyPair next;
    ASSERT_EQ(OPENCOM(next.path.c_str()), 1) << reasonUtf8();
    ASSERT_TRUE(next.writeMaster("after"));
    EXPECT_EQ(readBytes(5), "after");
}

namespace {

// Waits until the port is lost and everything it left is read; gives what
// READBYTE gave meanwhile, or nothing when the port was not lost in time.
std::optional<std::string> readUntilLost(std::chrono::steady_clock::time_point deadline) {
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
        const int v = READBYTE();
        if (v >= 0)
            got += char(v);
        else if (PORTSTATE() == RSCOM_LOST && READBYTE() < 0)
            return got; // lost, then nothing more waiting
        else
            std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

} // namespace

// A flood cut off mid-stream, many rounds: the kernel's hang-up of a line
// drops what its buffers hold, which can leave a gap of a few KiB just before
// the last bytes that came through. What READBYTE gives must be in the order
// sent, never a byte twice, and whole up to where the far end was told to stop.
TEST(LibraryHangUp, AFloodCutOffMidStreamComesInOrderNeverTwice) {
    auto byteAt = [](std::size_t i) { return char((i / 4) >> (8 * (i % 4))); }; // a counter, little-endian
    // Where in the stream `got` goes on at `k`, at or after `from`: the four
    // bytes of a counter word say which word it is. npos when nowhere.
    auto resync = [&](const std::string &got, std::size_t k, std::size_t from) {
        for (std::size_t a = 0; a < 4 && k + a + 4 <= got.size(); ++a) {
            std::uint32_t word = 0;
            for (int j = 3; j >= 0; --j)
                word = word << 8 | std::uint8_t(got[k + a + std::size_t(j)]);
            const std::size_t at = std::size_t(word) * 4;
            if (at < a || at - a < from)
                continue;
            bool same = true;
            for (std::size_t j = 0; j < 16 && k + j < got.size() && same; ++j)
                same = got[k + j] == byteAt(at - a + j);
            if (same)
                return at - a;
        }
        if (got.size() - k < 4) // too short a tail to name its word: look for it ahead
            for (std::size_t at = from; at < from + (8u << 20); ++at) {
                std::size_t j = 0;
                while (k + j < got.size() && got[k + j] == byteAt(at + j))
                    ++j;
                if (k + j == got.size())
                    return at;
            }
        return std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s; // for all rounds together
    for (int round = 0; round < 150; ++round) {
        PtyPair pty;
        ASSERT_EQ(OPENCOM(pty.path.c_str()), 1) << reasonUtf8();
        std::atomic<bool> stop{false};
        std::thread writer([&] { pty.floodThenHangUp(stop, byteAt); });
        const std::size_t cutAt = 32768 + std::size_t(round % 16) * 8192;
        std::string got;
        while (got.size() < cutAt && std::chrono::steady_clock::now() < deadline) {
            const int v = READBYTE();
            if (v >= 0)
                got += char(v);
            else
                std::this_thread::sleep_for(1ms);
        }
        stop = true;
        const auto rest = readUntilLost(deadline);
        writer.join();
        CLOSECOM();
        ASSERT_TRUE(rest) << "round " << round << ": the cut-off was not noticed in time";
        got += *rest;
        std::size_t at = 0, firstGap = std::string::npos;
        for (std::size_t k = 0; k < got.size();) {
            if (got[k] == byteAt(at)) {
                ++k, ++at;
                continue;
            }
            const std::size_t next = resync(got, k, at + 1);
            ASSERT_NE(next, std::string::npos) << "round " << round << ": byte " << k << " of " << got.size()
                                               << " is not later in the stream (repeated or wrong)";
            if (firstGap == std::string::npos)
                firstGap = k;
            at = next;
        }
        EXPECT_TRUE(firstGap == std::string::npos || firstGap >= cutAt)
            << "round " << round << ": a gap at byte " << firstGap << ", before the far end stopped at " << cutAt;
    }
}

// The far end writes its last message and hangs up as soon as the line has
// handed the message over (no byte left unread on the line): it arrives whole.
TEST(LibraryHangUp, TheLastMessageBeforeAHangUpArrives) {
    const std::string message = "posledni zprava 0123456789\r\n";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; round < 100; ++round) {
        PtyPair pty;
        ASSERT_EQ(OPENCOM(pty.path.c_str()), 1) << reasonUtf8();
        ASSERT_TRUE(pty.writeMaster(message));
        // A poll of the slave moves what the master wrote onto the line first;
        // once it finds nothing to read, the library's read has taken it all.
        for (pollfd p{pty.slave, POLLIN, 0}; poll(&p, 1, 0) > 0 && std::chrono::steady_clock::now() < deadline;)
            p.revents = 0;
        pty.closeMaster();
        ASSERT_EQ(readUntilLost(deadline).value_or("(not lost in time)"), message) << "round " << round;
        CLOSECOM();
    }
}

TEST_F(Library, PortStateFollowsThePortsLife) {
    EXPECT_EQ(PORTSTATE(), RSCOM_NONE) << "before any open";
    EXPECT_EQ(OPENCOM("/dev/rscom-test-no-such-port"), 0);
    EXPECT_EQ(PORTSTATE(), RSCOM_NONE) << "after a failed open";
    ASSERT_EQ(OPENCOM("LOOP"), 1);
    EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
    CLOSECOM();
    EXPECT_EQ(PORTSTATE(), RSCOM_NONE) << "after CLOSECOM";
    ASSERT_EQ(OPENCOM("LOOP"), 1);
    EXPECT_EQ(OPENCOM("/dev/null"), 0);
    EXPECT_EQ(PORTSTATE(), RSCOM_NONE) << "a failed open closed the port before it";

    ASSERT_EQ(OPENCOM(pty.path.c_str()), 1) << reasonUtf8();
    EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
    ASSERT_TRUE(pty.writeMaster("bye"));
    for (pollfd p{pty.slave, POLLIN, 0}; poll(&p, 1, 0) > 0;) // until the library has read it
        p.revents = 0;
    pty.closeMaster();
    const auto left = readUntilLost(std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(PORTSTATE(), RSCOM_LOST);
    EXPECT_EQ(left.value_or("(not lost in time)"), "bye") << "what came before the loss stays readable";
    EXPECT_EQ(reasonUtf8().rfind("Port „" + pty.path + "“ byl odpojen (", 0), 0u) << reasonUtf8();
    EXPECT_EQ(SENDSTRING("x"), 0);
    EXPECT_EQ(PORTSTATE(), RSCOM_LOST) << "it stays lost";
    CLOSECOM();
    EXPECT_EQ(PORTSTATE(), RSCOM_NONE);
}

// The line is put back as it was found: every mode, control character and
// speed, read back through the C library's own termios.
TEST_F(Library, CloseLeavesTheLineAsFound) {
    termios found {};
    ASSERT_EQ(tcgetattr(pty.slave, &found), 0);
    found.c_iflag = ICRNL | IXON | IXOFF | ISTRIP;
    found.c_oflag = OPOST | ONLCR | TAB3;
    found.c_lflag = ECHO | ECHOE | ICANON | ISIG | IEXTEN;
    found.c_cflag = (found.c_cflag & ~CSIZE) | CS7 | PARENB | CREAD | HUPCL;
    found.c_cc[VMIN] = 7;
    found.c_cc[VTIME] = 3;
    found.c_cc[VINTR] = 0x1d;
    cfsetispeed(&found, B4800);
    cfsetospeed(&found, B4800);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &found), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &found), 0);

    ASSERT_EQ(OPENCOM((pty.path + ":115200,N,8,1").c_str()), 1) << reasonUtf8();
    termios open {};
    ASSERT_EQ(tcgetattr(pty.slave, &open), 0);
    ASSERT_EQ(open.c_lflag, 0u) << "the library set its own line";
    ASSERT_EQ(SENDSTRING("x"), 1);
    CLOSECOM();

    termios after {};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, found.c_cc, sizeof found.c_cc), 0);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&found));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
}

// What waits to go out has a ceiling: a text that would take it past 64 MiB
// is refused whole; what was queued before goes out, and the next text after
// it, with nothing of the refused one between.
TEST_F(Library, TheSendQueueHasACeiling) {
    const std::string text = pattern(33 << 20, 5); // two of them are past the ceiling
    struct Case {
        std::string settings;
        std::function<std::string(std::size_t)> drain; // what came out at the far end
    } cases[] = {
        {"LOOP", [](std::size_t n) { return readBytes(n, 60); }},
        {pty.path, [&](std::size_t n) { return pty.readMaster(n, 60); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_EQ(OPENCOM(c.settings.c_str()), 1) << reasonUtf8();
        EXPECT_EQ(SENDSTRING(text.c_str()), 1);
        EXPECT_EQ(SENDSTRING(text.c_str()), 0);
        EXPECT_EQ(reasonUtf8(), "Nic nebylo odesláno: text by frontu k odeslání zvětšil nad 64 MiB");
        EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
        const std::string out = c.drain(text.size());
        EXPECT_TRUE(out == text) << "came out " << out.size() << " of " << text.size();
        EXPECT_EQ(SENDSTRING("\x01"), 1) << "room again once it went out";
        EXPECT_EQ(c.drain(1), "\x01");
        CLOSECOM();
    }
}

// SENDBLOCK carries NUL and every other byte value, as much as SENDSTRING
// would and under the same ceiling; TXPENDING counts what has not gone out:
// on a pseudo-terminal whose far end does not read, nearly all of a large
// block; on LOOP, what was sent and not read back; nothing without a port.
TEST_F(Library, SendBlockCarriesEveryByteAndTxPendingCountsWhatWaits) {
    EXPECT_EQ(TXPENDING(), 0);
    EXPECT_EQ(SENDBLOCK(reinterpret_cast<const uint8_t *>("a"), 1), 0);
    EXPECT_EQ(reasonUtf8(), "Žádný port není otevřen");

    ASSERT_EQ(OPENCOM("LOOP"), 1) << reasonUtf8();
    EXPECT_EQ(SENDBLOCK(reinterpret_cast<const uint8_t *>("a\0b"), 3), 1);
    EXPECT_EQ(TXPENDING(), 3);
    EXPECT_EQ(readBytes(3), std::string("a\0b", 3));
    EXPECT_EQ(TXPENDING(), 0);

    ASSERT_EQ(OPENCOM((pty.path + ":115200,N,8,1").c_str()), 1) << reasonUtf8();
    std::string block(4 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = char((i * 131 + i / 251) % 256); // NUL every 256 bytes or so
    ASSERT_EQ(SENDBLOCK(reinterpret_cast<const uint8_t *>(block.data()), int32_t(block.size())), 1);
    // The pseudo-terminal takes some kilobytes, and then nothing while its
    // far end does not read.
    std::this_thread::sleep_for(200ms);
    const int32_t waiting = TXPENDING();
    EXPECT_GT(waiting, int32_t(block.size()) - (1 << 20));
    EXPECT_LE(waiting, int32_t(block.size()));
    const std::string atFarEnd = pty.readMaster(block.size());
    EXPECT_TRUE(atFarEnd == block) << "sent " << block.size() << ", far end got " << atFarEnd.size();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (TXPENDING() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(TXPENDING(), 0);

    const std::string big(65 << 20, '\0');
    EXPECT_EQ(SENDBLOCK(reinterpret_cast<const uint8_t *>(big.data()), int32_t(big.size())), 0);
    EXPECT_EQ(reasonUtf8(), "Nic nebylo odesláno: data by frontu k odeslání zvětšila nad 64 MiB");
    EXPECT_EQ(TXPENDING(), 0) << "nothing of a refused block is queued";
    EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
}

// The send queue gives the bytes in the order queued, and bytes handed out
// for writing stay where they are while more is queued, small sends joined to
// a block and large ones in blocks of their own; the ceiling refuses a send
// whole.
TEST(TxQueue, BytesComeOutInOrderAndStayPutWhileMoreIsQueued) {
    rscom::TxQueue q;
    std::string in, out;
    const std::size_t sizes[] = {1, 7, 100, 5000, 70000, 200000, 3};
    unsigned seed = 1;
    auto queue = [&] {
        seed = seed * 1103515245 + 12345;
        const std::size_t n = sizes[(seed >> 16) % std::size(sizes)];
        const std::string piece = pattern(n, unsigned(in.size()));
        if (n > rscom::TxQueue::kJoinUpTo && seed % 2)
            ASSERT_TRUE(q.append(std::string(piece), 1 << 30));
        else
            ASSERT_TRUE(q.append(std::string_view(piece), 1 << 30));
        in += piece;
    };
    for (int round = 0; round < 400; ++round) {
        queue();
        const std::string_view next = q.next(30000);
        const std::string copy(next);
        for (int k = 0; k < 3; ++k)
            queue();
        ASSERT_TRUE(next == copy) << "queued bytes moved in round " << round;
        out += next;
        q.wrote(next.size());
        ASSERT_EQ(q.waiting(), in.size() - out.size());
    }
    while (!q.empty()) {
        const std::string_view next = q.next(65536);
        out += next;
        q.wrote(next.size());
    }
    EXPECT_TRUE(out == in) << "order differs";
    EXPECT_TRUE(q.append(std::string_view("abc"), 4));
    EXPECT_FALSE(q.append(std::string_view("de"), 4));
    EXPECT_FALSE(q.append(std::string("de"), 4));
    EXPECT_EQ(q.waiting(), 3u);
    EXPECT_EQ(q.next(10), "abc");
}

TEST_F(Library, APseudoTerminalHasNoModemLines) {
    ASSERT_EQ(OPENCOM(pty.path.c_str()), 1) << reasonUtf8();
    EXPECT_EQ(DTR(1), 0);
    EXPECT_EQ(RTS(1), 0);
    EXPECT_EQ(CTS() + DSR() + DCD() + RI(), 0);
}

TEST_F(Library, TheLoopbackPlugEchoesAndLinksTheModemLines) {
    ASSERT_EQ(OPENCOM("LOOP"), 1) << reasonUtf8();
    ASSERT_EQ(SENDSTRING("AT\r\n\xC8"), 1);
    EXPECT_EQ(readBytes(5, 1), "AT\r\n\xC8");
    EXPECT_EQ(READBYTE(), -1);
    struct Case {
        int dtr, rts, cts, dsr, dcd;
    } cases[] = {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 1}, {0, 1, 1, 0, 0}, {1, 1, 1, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "DTR " << c.dtr << " RTS " << c.rts);
        EXPECT_EQ(DTR(int16_t(c.dtr)), 1);
        EXPECT_EQ(RTS(int16_t(c.rts)), 1);
        EXPECT_EQ(CTS(), c.cts);
        EXPECT_EQ(DSR(), c.dsr);
        EXPECT_EQ(DCD(), c.dcd);
        EXPECT_EQ(RI(), 0);
    }
    // Opening again closes first: the lines and the buffer start afresh.
    SENDSTRING("left over");
    ASSERT_EQ(OPENCOM("LOOP:115200,E,7,1"), 1);
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_EQ(DSR(), 0);
}

// READTIMED against the clock of the far end's writes. A device that talks
// line by line (a line every 3 ms): with gathering on, the reader lets lines
// gather for up to 20 ms; GATHER(0), on the open port and for the next one
// opened, makes it read each as it comes, so each line's stamp is within a
// few milliseconds of its write. Stamps follow the order of the bytes, and
// the bytes are those written.
TEST_F(Library, StampsAreTheTimesTheFarEndWrote) {
    struct Line {
        std::int64_t before, after; // the wall clock around its write
    };
    // Writes `count` lines 3 ms apart and reads them back: how late each
    // line's first byte was stamped, after the write began (µs).
    auto lateness = [&](int count, const char *what) {
        SCOPED_TRACE(what);
        std::vector<Line> lines;
        std::string sent;
        std::thread writer([&] {
            for (int i = 0; i < count; ++i) {
                const std::string line =
                    std::string(what) + " " + std::to_string(i) + " " + std::string(60, 'x') + "\r\n";
                const std::int64_t before = wallMicros();
                ASSERT_TRUE(pty.writeMaster(line));
                lines.push_back({before, wallMicros()});
                sent += line;
                std::this_thread::sleep_for(3ms);
            }
        });
        writer.join();
        const Stamped got = readTimed(sent.size());
        EXPECT_TRUE(got.bytes == sent) << "got " << got.bytes.size() << " of " << sent.size() << " bytes";
        EXPECT_TRUE(std::is_sorted(got.at.begin(), got.at.end())) << "stamps out of order";
        std::vector<std::int64_t> late;
        std::size_t start = 0;
        for (std::size_t i = 0; i < lines.size() && start < got.at.size(); ++i) {
            const std::int64_t at = got.at[start];
            EXPECT_GE(at, lines[i].before) << "line " << i << " stamped before it was written";
            EXPECT_LE(at, lines[i].after + 1'000'000) << "line " << i << " stamped a second late";
            late.push_back(at - lines[i].before);
            start = sent.find('\n', start) + 1;
        }
        std::sort(late.begin(), late.end());
        return late.empty() ? std::int64_t(-1) : late[late.size() / 2];
    };
    ASSERT_EQ(OPENCOM((pty.path + ":115200").c_str()), 1) << reasonUtf8();
    lateness(30, "gathered"); // the reader gathers this trickle
    ASSERT_EQ(GATHER(0), 1);
    const std::int64_t open = lateness(60, "open");
    EXPECT_LE(open, 5000) << "median lateness, µs, with gathering off on the open port";
    CLOSECOM();
    ASSERT_EQ(OPENCOM((pty.path + ":115200").c_str()), 1) << reasonUtf8();
    const std::int64_t reopened = lateness(60, "reopened");
    EXPECT_LE(reopened, 5000) << "median lateness, µs, on a port opened with gathering off";
    EXPECT_EQ(GATHER(1), 1);
}

// READTIMED shares the queue with READBLOCK and READBYTE: taken in turns, a
// flood comes whole and in order; each stamp lies between the first write
// and a moment after the last.
TEST_F(Library, READTIMEDMixedWithREADBLOCKAndREADBYTEGivesWhatWasWritten) {
    ASSERT_EQ(OPENCOM((pty.path + ":115200").c_str()), 1) << reasonUtf8();
    const std::string in = pattern(2 << 20, 11);
    const std::int64_t first = wallMicros();
    std::int64_t last = 0;
    std::thread writer([&] {
        for (std::size_t at = 0; at < in.size(); at += 10000)
            pty.writeMaster(in.substr(at, 10000));
        last = wallMicros();
    });
    std::string got;
    std::int64_t previous = 0;
    bool ordered = true, inTime = true;
    std::vector<std::uint8_t> buffer(70000);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int turn = 0; got.size() < in.size() && std::chrono::steady_clock::now() < deadline; ++turn) {
        const std::size_t size = 1 + std::size_t(turn) * 7919 % buffer.size();
        std::size_t n = 0;
        if (turn % 3 == 0) {
            std::int64_t when = 0;
            n = std::size_t(std::max(0, READTIMED(buffer.data(), int32_t(size), &when)));
            if (n > 0) {
                ordered = ordered && when >= previous;
                inTime = inTime && when >= first;
                previous = when;
            }
        } else if (turn % 3 == 1) {
            n = std::size_t(std::max(0, READBLOCK(buffer.data(), int32_t(size))));
        } else if (const int v = READBYTE(); v >= 0) {
            buffer[0] = std::uint8_t(v);
            n = 1;
        }
        got.append(reinterpret_cast<const char *>(buffer.data()), n);
        if (n == 0)
            std::this_thread::sleep_for(1ms);
    }
    writer.join();
    EXPECT_TRUE(got == in) << "got " << got.size() << " of " << in.size() << " bytes";
    EXPECT_TRUE(ordered) << "stamps out of order";
    EXPECT_TRUE(inTime) << "a stamp before the first write";
    EXPECT_LE(previous, last + 1'000'000) << "a stamp long after the last write";
    EXPECT_GT(previous, 0) << "READTIMED gave nothing";
}

// The loopback plug stamps a text as it is sent: two sends a few
// milliseconds apart are two times, never one READTIMED; with no port
// open, READTIMED gives nothing and leaves the time alone, and GATHER
// answers all the same.
TEST_F(Library, TheLoopbackPlugStampsWhatIsSentAsItIsSent) {
    std::uint8_t buffer[100];
    std::int64_t when = -1;
    EXPECT_EQ(READTIMED(buffer, sizeof buffer, &when), 0);
    EXPECT_EQ(when, -1);
    EXPECT_EQ(GATHER(1), 1);

    ASSERT_EQ(OPENCOM("LOOP"), 1) << reasonUtf8();
    const std::int64_t t0 = wallMicros();
    ASSERT_EQ(SENDSTRING("first"), 1);
    const std::int64_t t1 = wallMicros();
    std::this_thread::sleep_for(3ms);
    const std::int64_t t2 = wallMicros();
    ASSERT_EQ(SENDSTRING("second"), 1);
    const std::int64_t t3 = wallMicros();
    ASSERT_EQ(READTIMED(buffer, sizeof buffer, &when), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 5), "first");
    EXPECT_TRUE(when >= t0 && when <= t1) << when - t0 << " µs after the send began, which took " << t1 - t0;
    ASSERT_EQ(READTIMED(buffer, sizeof buffer, &when), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 6), "second");
    EXPECT_TRUE(when >= t2 && when <= t3) << when - t2 << " µs after the send began, which took " << t3 - t2;
    const std::int64_t kept = when;
    EXPECT_EQ(READTIMED(buffer, sizeof buffer, &when), 0);
    EXPECT_EQ(when, kept);
}

// The routines called from several threads at once take turns: opening and
// closing the loopback plug, two opens at once among them, while others send,
// read, set lines and ask for the state and the reason (this crashed, under
// AddressSanitizer a use after free, before the routines took one lock).
TEST(LibraryThreads, RoutinesCalledFromSeveralThreadsAtOnceTakeTurns) {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::function<void()>> bodies = {
        [] { OPENCOM("LOOP"); },
        [] { OPENCOM("LOOP:115200"); },
        [] { CLOSECOM(); },
        [] { SENDSTRING("abc"); },
        [] { READBYTE(); },
        [] {
            std::uint8_t b[64];
            READBLOCK(b, sizeof b);
        },
        [] {
            std::uint8_t b[64];
            std::int64_t when = 0;
            READTIMED(b, sizeof b, &when);
        },
        [] {
            DTR(1);
            DSR();
            PORTSTATE();
            GATHER(1);
        },
        [] {
            const std::string why = ERRORTEXT(); // copied: valid until this thread's next call
            (void)why;
        },
    };
    std::vector<std::thread> threads;
    for (const auto &body : bodies)
        threads.emplace_back([&, body] {
            while (!stop) {
                body();
                ++calls;
            }
        });
    std::this_thread::sleep_for(2s);
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_GT(calls.load(), 1000);
    CLOSECOM();
    EXPECT_EQ(PORTSTATE(), RSCOM_NONE);
    ASSERT_EQ(OPENCOM("LOOP"), 1);
    ASSERT_EQ(SENDSTRING("after"), 1);
    EXPECT_EQ(readBytes(5, 5), "after");
    CLOSECOM();
}
