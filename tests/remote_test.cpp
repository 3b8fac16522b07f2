// Ports on other machines: the library against a real ser2net serving a
// pseudo-terminal, and against small servers for what ser2net cannot play
// (modem lines, refused settings, silence, hostility). Loopback only.
#include "cp1250.h"
#include "fake_server.h"
#include "helper_run.h"
#include "line.h"
#include "remote_port.h"
#include "rfc2217_proxy.h"
#include "rscom.h"
#include "ser2net_server.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

using namespace std::chrono_literals;

// libgensio 2.6 allocates a small record for each RFC 2217 setting asked and
// frees it only when the answer or its own timeout comes: a connection that
// drops while one is asked (a server that refuses with a hang-up) leaves it
// behind, 24 bytes inside gensio. The suppression names gensio's functions,
// not ours.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:sergensio_baud\nleak:sergensio_datasize\nleak:sergensio_parity\nleak:sergensio_stopbits\n"
           "leak:sergensio_flowcontrol\nleak:sergensio_dtr\nleak:sergensio_rts\n";
}

namespace {

std::string reasonUtf8() { return cp1250::toUtf8(ERRORTEXT()); }

template <class Done> bool waitUntil(Done done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return done();
}

template <class ReadByte> std::string readBytes(ReadByte readByte, std::size_t count, std::chrono::seconds limit = 20s) {
    std::string got;
    waitUntil(
        [&] {
            for (int v; got.size() < count && (v = readByte()) >= 0;)
                got += char(v);
            return got.size() >= count;
        },
        limit);
    return got;
}

std::string everyByte() {
    std::string s(256, '\0');
    for (int i = 0; i < 256; ++i)
        s[std::size_t(i)] = char(i);
    return s;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + i / 251) % 256);
    return s;
}

// Resident memory of this process, in MiB.
double residentMiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

std::unique_ptr<rscom::Port> openPort(const std::string &url, std::string &error) {
    const auto parsed = rscom::parseSettings(url);
    if (!parsed.ok) {
        error = parsed.error;
        return nullptr;
    }
    return rscom::openRemote(parsed.settings, nullptr, error);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

class Remote : public ::testing::Test {
protected:
    void TearDown() override { CLOSECOM(); }
};

} // namespace

// Every byte value both ways, 0xFF (telnet's IAC) and NUL among them, and a
// megabyte of them, over RFC 2217 and over raw TCP.
TEST_F(Remote, EveryByteValueGoesBothWaysIntact) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    const std::string in = everyByte() + pattern(1 << 20);
    const std::string out = everyByte() + std::string("\xFF\xFF\0\xFF", 4) + pattern(1 << 20);
    for (const std::string &url : {server.rfc2217("115200,N,8,1"), server.tcp()}) {
        SCOPED_TRACE(url);
        std::string error;
        // A connection just closed may still hold ser2net's device a moment.
        auto port = openPort(url, error);
        ASSERT_TRUE(port) << error;

        std::thread writer([&] { server.pty.writeMaster(in); });
        EXPECT_TRUE(readBytes([&] { return port->rx().readByte(); }, in.size()) == in) << "received bytes differ";
        writer.join();

        std::string atDevice;
        std::thread reader([&] { atDevice = server.pty.readMaster(out.size()); });
        EXPECT_TRUE(port->send(out));
        reader.join();
        EXPECT_TRUE(atDevice == out) << "sent " << out.size() << ", the device got " << atDevice.size();
        port->close();
    }
}

// What comes from another machine is stamped as the library takes it from
// the network: after the device wrote it, and within a few seconds at most.
TEST_F(Remote, ReceivedBytesComeWithTheTimeTheyArrived) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    auto wallMicros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (const std::string &url : {server.rfc2217("115200"), server.tcp()}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(OPENCOM(url.c_str()), 1) << reasonUtf8();
        const std::string line = "stamped " + url + "\r\n";
        const std::int64_t before = wallMicros();
        ASSERT_TRUE(server.pty.writeMaster(line));
        const std::int64_t after = wallMicros();
        std::string got;
        std::vector<std::int64_t> stamps;
        EXPECT_TRUE(waitUntil([&] {
            std::uint8_t buffer[256];
            std::int64_t when = 0;
            for (int32_t n; (n = READTIMED(buffer, sizeof buffer, &when)) > 0;) {
                got.append(reinterpret_cast<const char *>(buffer), std::size_t(n));
                stamps.push_back(when);
            }
            return got.size() >= line.size();
        }));
        EXPECT_EQ(got, line);
        for (const std::int64_t at : stamps) {
            EXPECT_GE(at, before);
            EXPECT_LE(at, after + 5'000'000);
        }
        CLOSECOM();
    }
}

TEST_F(Remote, TheLineIsSetAtTheFarEndAndTheControlLinesNeverBlock) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    // A pseudo-terminal keeps only the rate: it is read back from the device.
    // Data bits, parity and stop bits are checked against what the server
    // answered, which OPENCOM compares with what was asked.
    struct Case {
        std::string url;
        std::uint32_t baud;
    } cases[] = {
        {server.rfc2217("57600,E,7,1"), 57600},
        {server.rfc2217("115200,N,8,2"), 115200},
        {server.rfc2217("250000,O,8,1"), 250000},
        {server.rfc2217(), 9600},
        {server.rfc2217("19200"), 19200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(OPENCOM(c.url.c_str()), 1) << reasonUtf8();
        EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
        rscom::LineSettings line;
        ASSERT_EQ(rscom::readLine(server.pty.slave, line), 0);
        EXPECT_EQ(line.baud, c.baud);
        // ser2net never answers DTR on a device without modem lines: the
        // calls return at once and the port goes on.
        EXPECT_EQ(DTR(1), 1);
        EXPECT_EQ(RTS(1), 1);
        EXPECT_EQ(DTR(0), 1);
        EXPECT_EQ(CTS() + DSR() + DCD() + RI(), 0);
        ASSERT_EQ(SENDSTRING("after the lines\r\n"), 1);
        EXPECT_EQ(server.pty.readMaster(17), "after the lines\r\n");
    }
    ASSERT_EQ(OPENCOM(server.tcp().c_str()), 1) << reasonUtf8();
    EXPECT_EQ(DTR(1), 0) << "a raw TCP port has no control lines";
    EXPECT_EQ(RTS(1), 0);
    EXPECT_EQ(CTS() + DSR() + DCD() + RI(), 0);
}

// Flow control over RFC 2217 as a recording proxy in front of a real ser2net
// sees it: SET-CONTROL 3 for RTS/CTS, 2 for XON/XOFF, 1 for none, each
// answered with the same value, and the server's device (the test's
// pseudo-terminal, read from its other side) set so.
TEST_F(Remote, FlowControlIsAskedOfTheServerAndSetOnItsDevice) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    Rfc2217Proxy proxy(server.rfc2217Port);
    struct Case {
        const char *settings;
        int control;
        bool rtsCts, xonXoff;
    } cases[] = {
        {"9600,N,8,1,RTS", 3, true, false},
        {"9600,N,8,1,XON", 2, false, true},
        {"9600,N,8,1", 1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        proxy.clear();
        ASSERT_EQ(OPENCOM(proxy.url(c.settings).c_str()), 1) << reasonUtf8();
        EXPECT_EQ(proxy.values(true, 5), std::vector<int>{c.control}) << "SET-CONTROL asked";
        EXPECT_EQ(proxy.values(false, 105), std::vector<int>{c.control}) << "SET-CONTROL answered";
        termios t{};
        ASSERT_EQ(tcgetattr(server.pty.slave, &t), 0);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts);
        EXPECT_EQ((t.c_iflag & IXON) != 0 && (t.c_iflag & IXOFF) != 0, c.xonXoff);
        CLOSECOM();
    }
}

// A break over RFC 2217, as a recording proxy in front of a real ser2net
// sees it: SET-CONTROL 5 (break on), its length later 6 (off), answered by
// the server; SENDBREAK does not wait for it, and what is sent after it
// reaches the device after the break's end. A raw TCP port has no break.
TEST_F(Remote, ABreakIsSetControlOnThenOffAtTheServer) {
    using Clock = std::chrono::steady_clock;
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    Rfc2217Proxy proxy(server.rfc2217Port);
    ASSERT_EQ(OPENCOM(proxy.url("115200").c_str()), 1) << reasonUtf8();
    ASSERT_EQ(SENDSTRING("before"), 1);
    ASSERT_EQ(server.pty.readMaster(6), "before");
    proxy.clear();
    ASSERT_EQ(SENDBREAK(250), 1) << reasonUtf8();
    const auto returned = Clock::now();
    ASSERT_EQ(SENDSTRING("after"), 1);
    ASSERT_EQ(server.pty.readMaster(5), "after");
    const auto arrived = Clock::now();
    EXPECT_EQ(proxy.values(true, 5), (std::vector<int>{5, 6}));
    EXPECT_TRUE(waitUntil([&] { return proxy.values(false, 105).size() >= 2; }, 5s))
        << "the server answers both";
    std::vector<ComPortCommand> controls;
    for (const auto &c : proxy.commands())
        if (c.fromClient && c.command == 5)
            controls.push_back(c);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_LT(returned, controls[1].at) << "SENDBREAK waited for the break's end";
    EXPECT_GE(controls[1].at - controls[0].at, 250ms);
    EXPECT_LT(controls[1].at - controls[0].at, 2250ms);
    EXPECT_GT(arrived, controls[1].at) << "what was sent during the break went out in it";
    CLOSECOM();

    ASSERT_EQ(OPENCOM(server.tcp().c_str()), 1) << reasonUtf8();
    EXPECT_EQ(SENDBREAK(250), 0);
    EXPECT_EQ(reasonUtf8(), "most tcp:// přenáší jen bajty, BREAK po něm poslat nejde");
    EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
}

// A server that answers some settings and leaves one unanswered speaks RFC
// 2217: the reason names that setting. ser2net never answers 1.5 stop bits
// on 5 data bits (on its pseudo-terminal, which forces 8).
TEST_F(Remote, ASettingTheServerLeavesUnansweredIsNamed) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(OPENCOM(server.rfc2217("9600,N,5,1.5").c_str()), 0);
    EXPECT_EQ(reasonUtf8(), "Server „" + server.rfc2217() + "“ neodpověděl do 3 s na nastavení stop bitů (1.5), ač "
                            "předchozí nastavení přijal: to nastavení asi neumí");
    EXPECT_EQ(PORTSTATE(), RSCOM_NONE);
}

TEST_F(Remote, ModemLinesComeFromTheServerAndControlsGoToIt) {
    Rfc2217Peer peer;
    peer.modemState = 0x10 | 0x80; // CTS and DCD
    FakeServer server([&](int fd) { peer.serve(server, fd); });
    // Opened on a worker thread, as a window that keeps painting meanwhile
    // does; the calls after it come from this one.
    int opened = -1;
    std::thread([&] { opened = OPENCOM(server.url("rfc2217", "9600,N,8,1").c_str()); }).join();
    ASSERT_EQ(opened, 1) << reasonUtf8();
    EXPECT_TRUE(waitUntil([] { return CTS() == 1; }));
    EXPECT_EQ(DCD(), 1);
    EXPECT_EQ(DSR(), 0);
    EXPECT_EQ(RI(), 0);
    EXPECT_EQ(DTR(1), 1);
    EXPECT_EQ(RTS(0), 1);
    EXPECT_EQ(DTR(0), 1);
    // SET-CONTROL: 1 no flow control (at open), 8 DTR on, 12 RTS off, 9 DTR off.
    const std::vector<int> want{1, 8, 12, 9};
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(peer.mutex);
        return peer.controls.size() >= want.size();
    }));
    std::lock_guard lock(peer.mutex);
    EXPECT_EQ(peer.controls, want);
}

TEST_F(Remote, AnIPv6AddressInBracketsReachesItsServer) {
    Rfc2217Peer peer;
    FakeServer server([&](int fd) { peer.serve(server, fd); }, true);
    if (server.port == 0)
        GTEST_SKIP() << "no ::1 here";
    ASSERT_EQ(OPENCOM(server.url("rfc2217", "19200").c_str()), 1) << reasonUtf8();
    ASSERT_EQ(SENDSTRING("over IPv6 \xFF"), 1);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(peer.mutex);
        return peer.data == "over IPv6 \xFF";
    }));
}

TEST_F(Remote, AnOpenThatFailsSaysWhy) {
    Rfc2217Peer slowBaud, eightBits, noParity, noFlow;
    slowBaud.answers[1] = std::string("\0\0\x25\x80", 4); // 9600
    eightBits.answers[2] = "\x08";
    noParity.answers[3] = "\x01";
    noFlow.answers[5] = "\x01";
    FakeServer refusesBaud([&](int fd) { slowBaud.serve(refusesBaud, fd); });
    FakeServer refusesBits([&](int fd) { eightBits.serve(refusesBits, fd); });
    FakeServer refusesParity([&](int fd) { noParity.serve(refusesParity, fd); });
    FakeServer refusesFlow([&](int fd) { noFlow.serve(refusesFlow, fd); });
    FakeServer silent([&](int fd) { // accepts, reads, never says a thing
        char buf[256];
        while (!silent.stop)
            if (silent.readable(fd) && ::recv(fd, buf, sizeof buf, 0) <= 0)
                return;
    });
    FakeServer plainTelnet([&](int fd) { // a telnet server without RFC 2217
        plainTelnet.sendAll(fd, "\xFF\xFE\x2C"); // IAC DONT COM-PORT
        while (!plainTelnet.stop && plainTelnet.readable(fd, 5000)) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                return;
        }
    });
    FakeServer endlessSub([&](int fd) { // IAC SB, then never SE, until the client gives up
        endlessSub.sendAll(fd, "\xFF\xFA\x2C\x6B");
        const std::string junk(1 << 16, 'x');
        while (endlessSub.sendAll(fd, junk) == junk.size()) {
        }
    });
    const int nobody = freeLoopbackPort(); // taken after the servers', so none of theirs
    // The first open makes gensio's descriptors for the process (its poll
    // set); from then on a failed open leaves none.
    OPENCOM(("tcp://127.0.0.1:" + std::to_string(nobody)).c_str());
    const std::size_t descriptors = openDescriptors();
    struct Case {
        std::string url;
        const char *reason;
    } cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(nobody), "odmítl spojení"},
        {"tcp://127.0.0.1:" + std::to_string(nobody), "odmítl spojení"},
        {refusesBaud.url("rfc2217", "57600"), "nepřijal rychlost 57600 Bd (nastavil 9600 Bd)"},
        {refusesBits.url("rfc2217", "9600,N,7,1"), "nepřijal 7 datových bitů"},
        {refusesParity.url("rfc2217", "9600,E,8,1"), "nepřijal sudou paritu"},
        {refusesFlow.url("rfc2217", "9600,N,8,1,RTS"), "nepřijal řízení toku RTS/CTS"},
        {silent.url("rfc2217"), "neodpověděl na nastavení linky do 3 s"},
        {plainTelnet.url("rfc2217"), "nemluví RFC 2217"},
        {endlessSub.url("rfc2217"), "neodpověděl na nastavení linky do 3 s"},
        {"rfc2217://[::1:9600", "Neuzavřená hranatá závorka"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(OPENCOM(c.url.c_str()), 0);
        EXPECT_NE(reasonUtf8().find(c.reason), std::string::npos) << reasonUtf8();
        EXPECT_EQ(PORTSTATE(), RSCOM_NONE);
        EXPECT_EQ(SENDSTRING("x"), 0);
    }
    // Nothing is left open by a failed open (the servers close their side
    // once they see the hang-up).
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == descriptors; })) << openDescriptors() << " vs " << descriptors;
}

// ser2net serves one client at a time and tells the next one so.
TEST_F(Remote, APortInUseByAnotherClientIsRefused) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    std::string error;
    auto other = openPort(server.rfc2217(), error); // another client, on the same device
    ASSERT_TRUE(other) << error;
    for (const std::string &url : {server.rfc2217(), server.tcp()}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(OPENCOM(url.c_str()), 0);
        EXPECT_NE(reasonUtf8().find("používá jiný klient"), std::string::npos) << reasonUtf8();
    }
    other->close();
    other.reset();
    EXPECT_TRUE(waitUntil([&] { return OPENCOM(server.tcp().c_str()) == 1; })) << reasonUtf8();
}

// The server dies mid-stream: the port reads as lost with a reason, what
// arrived before stays readable and is the start of what the device sent,
// and once the server is back the same text opens the port again.
TEST_F(Remote, AServerKilledMidStreamIsALostPortAndFoundAgain) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    ASSERT_EQ(OPENCOM(server.rfc2217("115200").c_str()), 1) << reasonUtf8();
    auto byteAt = [](std::size_t i) { return char((i / 4) >> (8 * (i % 4))); }; // a counter, little-endian
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> written{0};
    std::thread device([&] { server.pty.streamUntil(stop, byteAt, &written); }); // as ser2net takes it
    std::size_t got = 0, wrong = std::string::npos;
    auto take = [&] {
        for (int v; (v = READBYTE()) >= 0; ++got)
            if (wrong == std::string::npos && char(v) != byteAt(got))
                wrong = got;
    };
    EXPECT_TRUE(waitUntil([&] { take(); return got >= 65536; }));
    // Reading stops; the library goes on taking what comes, far past what
    // ser2net and the sockets can hold in between.
    const std::size_t seen = got;
    EXPECT_TRUE(waitUntil([&] { return written >= (16u << 20); }));
    server.kill();
    EXPECT_TRUE(waitUntil([] { return PORTSTATE() == RSCOM_LOST; }));
    EXPECT_NE(reasonUtf8().find("byl odpojen (server ukončil spojení)"), std::string::npos) << reasonUtf8();
    EXPECT_EQ(SENDSTRING("x"), 0);
    take();
    EXPECT_GT(got, seen) << "bytes received before the loss must stay readable";
    EXPECT_EQ(wrong, std::string::npos) << "byte " << wrong << " of " << got;
    stop = true;
    device.join();

    ::tcflush(server.pty.slave, TCIOFLUSH); // what the device sent to nobody meanwhile
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_EQ(OPENCOM(server.rfc2217("115200").c_str()), 1) << reasonUtf8();
    EXPECT_EQ(PORTSTATE(), RSCOM_OPEN);
    ASSERT_TRUE(server.pty.writeMaster("again"));
    EXPECT_EQ(readBytes(READBYTE, 5), "again");
}

// Nothing from the network grows the library without bound: a subnegotiation
// that never ends is dropped as it comes, and a flood that is not read holds
// the server back once the receive queue's high-water mark is reached.
TEST_F(Remote, AHostileServerCannotGrowTheLibrary) {
    Rfc2217Peer peer;
    std::atomic<std::size_t> sent{0};
    FakeServer endless([&](int fd) {
        peer.serve(endless, fd, [&] {
            std::lock_guard lock(peer.mutex);
            return peer.maskSet;
        });
        std::string junk = "\xFF\xFA\x2C\x6B";
        junk += std::string(1 << 20, 'x'); // inside the subnegotiation: never data
        for (int i = 0; i < 64; ++i)
            sent += endless.sendAll(fd, junk);
    });
    const double before = residentMiB();
    ASSERT_EQ(OPENCOM(endless.url().c_str()), 1) << reasonUtf8();
    EXPECT_TRUE(waitUntil([] { return PORTSTATE() == RSCOM_LOST; }, 60s));
    EXPECT_GE(sent.load(), 64u << 20);
    EXPECT_EQ(READBYTE(), -1) << "nothing of a subnegotiation is data";
    EXPECT_LT(residentMiB() - before, 32.0);
    CLOSECOM();

    std::atomic<std::size_t> flooded{0};
    std::atomic<bool> stalled{false};
    FakeServer flood([&](int fd) {
        const std::string block = pattern(1 << 20);
        for (int i = 0; i < 512; ++i) {
            const std::size_t n = flood.sendAll(fd, block);
            flooded += n;
            if (n < block.size())
                break; // the client stopped taking
        }
        stalled = true;
    });
    ASSERT_EQ(OPENCOM(flood.url("tcp").c_str()), 1) << reasonUtf8();
    EXPECT_TRUE(waitUntil([&] { return stalled.load(); }, 60s));
    EXPECT_LT(flooded.load(), 256u << 20) << "the library took all the server had";
    EXPECT_LT(residentMiB() - before, 160.0);
    // Reading makes room: what was held back comes, then the hang-up.
    std::size_t got = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (; READBYTE() >= 0; ++got) {
            }
            return PORTSTATE() == RSCOM_LOST && READBYTE() < 0;
        },
        60s));
    EXPECT_EQ(got, flooded.load());
}

TEST_F(Remote, TheSendQueueHasACeiling) {
    FakeServer deaf([&](int) {
        while (!deaf.stop)
            std::this_thread::sleep_for(10ms);
    });
    ASSERT_EQ(OPENCOM(deaf.url("tcp").c_str()), 1) << reasonUtf8();
    const std::string block(30 << 20, 'a');
    int refused = -1;
    for (int i = 0; i < 4 && refused < 0; ++i)
        if (SENDSTRING(block.c_str()) == 0)
            refused = i;
    EXPECT_GE(refused, 2) << "64 MiB must fit";
    EXPECT_NE(reasonUtf8().find("64 MiB"), std::string::npos) << reasonUtf8();
    EXPECT_EQ(PORTSTATE(), RSCOM_OPEN) << "a full queue is no lost port";
    // What waits is the queue, less what the sockets took (a few MiB).
    const int32_t waiting = TXPENDING();
    EXPECT_GT(waiting, refused * int32_t(block.size()) - (16 << 20));
    EXPECT_LE(waiting, refused * int32_t(block.size()));
    EXPECT_EQ(SENDBLOCK(reinterpret_cast<const uint8_t *>(block.data()), int32_t(block.size())), 0);
    EXPECT_EQ(SENDSTRING("small"), 1) << "a text that fits still goes in";
    EXPECT_EQ(SENDBLOCK(reinterpret_cast<const uint8_t *>("\0\xFF"), 2), 1);
    EXPECT_GE(TXPENDING(), waiting + 7);
}

// An open that gives up takes the time its reason names: 3 s for a server
// that never answers the settings, and for a connect that nothing answers
// (a listener whose queue is full drops it). It took a second more.
TEST_F(Remote, AnOpenThatGivesUpTakesTheTimeItNames) {
    FakeServer silent([&](int fd) {
        char buf[256];
        while (!silent.stop)
            if (silent.readable(fd) && ::recv(fd, buf, sizeof buf, 0) <= 0)
                return;
    });
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::vector<int> queued; // never accepted: the queue stays full
    for (int i = 0; i < 2; ++i) {
        queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(queued.back(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    std::this_thread::sleep_for(100ms);
    struct Case {
        std::string url;
        const char *reason;
    } cases[] = {
        {silent.url("rfc2217"), "neodpověděl na nastavení linky do 3 s"},
        {"tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "neodpověděl do 3 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OPENCOM(c.url.c_str()), 0);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(reasonUtf8().find(c.reason), std::string::npos) << reasonUtf8();
        EXPECT_GE(took.count(), 2.9);
        EXPECT_LT(took.count(), 3.6) << "the reason says 3 s";
    }
    for (const int fd : queued)
        ::close(fd);
    ::close(full);
}

// Memory running out while a tcp:// open takes what the server sends is
// told as such, not as the server hanging up with those bytes for a message.
TEST_F(Remote, MemoryRunningOutDuringAnOpenSaysSo) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than a limit that makes this fail";
    FakeServer flood([&](int fd) {
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 512 && flood.sendAll(fd, block) == block.size(); ++i) {
        }
    });
    // Memory runs out once a few MiB have come; on a loaded machine they may
    // come too slowly for the open's half second, and the open succeeds.
    std::map<std::string, std::string> said;
    for (int attempt = 0; attempt < 5 && said["open"] != "0"; ++attempt)
        said = valuesOf(run({LIMIT_CHILD_PATH, "open-memory", flood.url("tcp")}, {{"MALLOC_ARENA_MAX", "1"}}));
    EXPECT_EQ(said["open"], "0");
    // The whole reason, or its short form where even that could not be made.
    const std::string reason = cp1250::toUtf8(said["reason"]);
    EXPECT_TRUE(reason == "Port „" + flood.url("tcp") + "“ nelze otevřít: nedostatek paměti" ||
                reason == "Port nelze otevřít: nedostatek paměti")
        << reason;
    EXPECT_LE(std::stoi("0" + said["fdsAtEnd"]), 1) << "only gensio's own poll set may be left";
}

// With the process's descriptors all but used up, an open that fails for
// want of one says so, with the errno, the first remote open of the process
// among them; with enough of them, a later one opens.
TEST_F(Remote, RunningOutOfDescriptorsDuringAnOpenSaysSo) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizers' own checks take a descriptor (a pipe) and fail when there is none";
    FakeServer rfc2217([&](int fd) {
        Rfc2217Peer peer;
        peer.serve(rfc2217, fd);
    });
    FakeServer raw([&](int fd) {
        char buf[256];
        while (!raw.stop)
            if (raw.readable(fd) && ::recv(fd, buf, sizeof buf, 0) <= 0)
                return;
    });
    for (const std::string &url : {rfc2217.url("rfc2217"), raw.url("tcp")}) {
        SCOPED_TRACE(url);
        auto said = valuesOf(run({LIMIT_CHILD_PATH, "open-files", url}));
        said.erase("fdsAtEnd");
        ASSERT_EQ(said.size(), 8u);
        EXPECT_EQ(said["left0"].substr(0, 2), "0 ");
        EXPECT_EQ(said["left7"], "1 ") << "after failures for want of descriptors, an open with enough of them";
        for (const auto &[left, outcome] : said) {
            if (outcome != "1 ") {
                EXPECT_NE(cp1250::toUtf8(outcome).find("program má otevřeno příliš mnoho souborů (errno 24)"),
                          std::string::npos)
                    << left << ": " << cp1250::toUtf8(outcome);
            }
        }
    }
}
