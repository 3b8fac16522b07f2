// The settings line's grammar, a table of cases each: the port and line a
// text names, in the old forms and with the fifth field (flow control);
// remote ports; errors with their Czech reasons; where the window cuts a
// line, and a port put in front of its settings.
#include "settings_line.h"

#include <gtest/gtest.h>

using settingsline::Flow;
using settingsline::LineSettings;
using settingsline::RemoteKind;
using settingsline::StopBits;
using settingsline::parse;

namespace {
// The device a port name stands for; these tests only parse, never open.
std::string dev(const char *name) { return std::string("/dev/") + name; }
} // namespace

TEST(SettingsText, GoodTextsNameTheirPortAndLine) {
    struct Case {
        const char *text;
        bool loop;
        std::string path;
        LineSettings line;
    } cases[] = {
        {"COM1:9600,N,8,1", false, dev("ttyS0"), {9600, 'N', 8, StopBits::One}},
        {"com12:115200,e,7,2", false, dev("ttyS11"), {115200, 'E', 7, StopBits::Two}},
        {"COM2", false, dev("ttyS1"), {}},
        {"COM2:", false, dev("ttyS1"), {}},
        {"COM3:19200", false, dev("ttyS2"), {19200, 'N', 8, StopBits::One}},
        {"COM3:250000,O", false, dev("ttyS2"), {250000, 'O', 8, StopBits::One}},
        {" ttyUSB0 : 57600 , M , 6 , 1 ", false, dev("ttyUSB0"), {57600, 'M', 6, StopBits::One}},
        {"ttyACM0:1200,S,5,1.5", false, dev("ttyACM0"), {1200, 'S', 5, StopBits::OneAndHalf}},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400,N,8,1", false,
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", {38400, 'N', 8, StopBits::One}},
        {"/dev/pts/3:9600,,7", false, "/dev/pts/3", {9600, 'N', 7, StopBits::One}},
        {"LOOP", true, "", {}},
        {"loop:300,E,7,1", true, "", {300, 'E', 7, StopBits::One}},
        // COMn by its number, leading zeros and all.
        {"COM00001:9600", false, dev("ttyS0"), {}},
        {"com0012", false, dev("ttyS11"), {}},
        // The fifth field: flow control, in either case; the plug takes it too.
        {"COM1:9600,N,8,1,RTS", false, dev("ttyS0"), {9600, 'N', 8, StopBits::One, Flow::RtsCts}},
        {"ttyUSB0:115200,e,7,2,xon", false, dev("ttyUSB0"), {115200, 'E', 7, StopBits::Two, Flow::XonXoff}},
        {"ttyUSB0:115200,N,8,1,n", false, dev("ttyUSB0"), {115200, 'N', 8, StopBits::One, Flow::None}},
        {"ttyUSB0:,,,,Rts", false, dev("ttyUSB0"), {9600, 'N', 8, StopBits::One, Flow::RtsCts}},
        {"ttyUSB0:57600,N,8,1, XON ", false, dev("ttyUSB0"), {57600, 'N', 8, StopBits::One, Flow::XonXoff}},
        {"/dev/pts/3:9600,N,8,1,", false, "/dev/pts/3", {}},
        {"LOOP:9600,N,8,1,XON", true, "", {9600, 'N', 8, StopBits::One, Flow::XonXoff}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse(c.text);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.settings.loop, c.loop);
        EXPECT_EQ(r.settings.path, c.path);
        EXPECT_EQ(r.settings.line, c.line);
    }
}

TEST(SettingsText, RemotePortsNameTheirHostPortAndLine) {
    struct Case {
        const char *text;
        RemoteKind kind;
        std::string host;
        std::uint16_t port;
        LineSettings line;
        const char *name; // as messages write it
    } cases[] = {
        {"rfc2217://server:2217", RemoteKind::Rfc2217, "server", 2217, {}, "rfc2217://server:2217"},
        {"RFC2217://lab-pi.local:7000:57600,E,7,1", RemoteKind::Rfc2217, "lab-pi.local", 7000,
         {57600, 'E', 7, StopBits::One}, "rfc2217://lab-pi.local:7000"},
        {" rfc2217://192.168.1.20:4001:115200 ", RemoteKind::Rfc2217, "192.168.1.20", 4001,
         {115200, 'N', 8, StopBits::One}, "rfc2217://192.168.1.20:4001"},
        {"rfc2217://[::1]:2217:9600,N,8,2", RemoteKind::Rfc2217, "::1", 2217, {9600, 'N', 8, StopBits::Two},
         "rfc2217://[::1]:2217"},
        {"rfc2217://[fe80::1:2]:65535:", RemoteKind::Rfc2217, "fe80::1:2", 65535, {}, "rfc2217://[fe80::1:2]:65535"},
        {"tcp://bridge:23", RemoteKind::Tcp, "bridge", 23, {}, "tcp://bridge:23"},
        {"TCP://[2001:db8::5]:1", RemoteKind::Tcp, "2001:db8::5", 1, {}, "tcp://[2001:db8::5]:1"},
        {"tcp://10.0.0.7:4000:", RemoteKind::Tcp, "10.0.0.7", 4000, {}, "tcp://10.0.0.7:4000"},
        {"rfc2217://server:2217:9600,N,8,1,XON", RemoteKind::Rfc2217, "server", 2217,
         {9600, 'N', 8, StopBits::One, Flow::XonXoff}, "rfc2217://server:2217"},
        {"rfc2217://[::1]:2217:,,,,rts", RemoteKind::Rfc2217, "::1", 2217, {9600, 'N', 8, StopBits::One, Flow::RtsCts},
         "rfc2217://[::1]:2217"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse(c.text);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.settings.loop);
        EXPECT_EQ(r.settings.path, "");
        EXPECT_EQ(r.settings.remote.kind, c.kind);
        EXPECT_EQ(r.settings.remote.host, c.host);
        EXPECT_EQ(r.settings.remote.port, c.port);
        EXPECT_EQ(r.settings.line, c.line);
        EXPECT_EQ(r.settings.remote.name(), c.name);
    }
    // Local names are not taken for remote ones (parsed only, never opened).
    for (const char *local : {"COM1:9600", "/dev/ttyUSB0:9600", "ttyACM0", "LOOP"}) {
        SCOPED_TRACE(local);
        EXPECT_EQ(parse(local).settings.remote.kind, RemoteKind::None);
    }
}

TEST(SettingsText, BadTextsSayWhichFieldAndValue) {
    struct Case {
        const char *text;
        const char *reason;
    } cases[] = {
        {"", "Chybí název portu"},
        {":9600,N,8,1", "Chybí název portu"},
        {"COM0:9600", "Chybné číslo portu „COM0“"},
        {"COM1:96k,N,8,1", "Chybná rychlost „96k“"},
        {"COM1:0,N,8,1", "Chybná rychlost „0“"},
        {"COM1:-9600", "Chybná rychlost „-9600“"},
        {"COM1:99999999999999999999", "Chybná rychlost „99999999999999999999“"},
        {"COM1:9600,X,8,1", "Chybná parita „X“"},
        {"COM1:9600,NE,8,1", "Chybná parita „NE“"},
        {"COM1:9600,N,9,1", "Chybný počet datových bitů „9“"},
        {"COM1:9600,N,4,1", "Chybný počet datových bitů „4“"},
        {"COM1:9600,N,8,3", "Chybný počet stop bitů „3“"},
        {"COM1:9600,N,8,1.5", "Stop bity 1.5 jsou možné jen s 5 datovými bity"},
        {"COM1:9600,N,5,2", "Stop bity 2 nejsou možné s 5 datovými bity"},
        {"COM1:9600,N,8,1,X", "Chybné řízení toku „X“ (čeká se N bez řízení, RTS pro RTS/CTS nebo XON pro XON/XOFF)"},
        {"COM1:9600,N,8,1,RTSCTS", "Chybné řízení toku „RTSCTS“"},
        {"COM1:9600,N,8,1,XONXOFF", "Chybné řízení toku „XONXOFF“"},
        {"COM1:9600,N,8,1,RTS,X", "Nadbytečné pole „X“"},
        {"COM1:9600,N,8,1,N,", "Nadbytečné pole „“"},
        {"rfc2217://server:2217:9600,N,8,1,HW", "Chybné řízení toku „HW“"},
        {"tcp://server:23:,,,,XON", "Port „tcp://server:23“ nastavení „,,,,XON“ nebere"},
        {"rfc2217://server", "Chybí číslo portu TCP v „rfc2217://server“"},
        {"rfc2217://server:", "Chybí číslo portu TCP"},
        {"rfc2217://[::1]", "Chybí číslo portu TCP"},
        {"rfc2217://server:0", "Chybné číslo portu TCP „0“ (čeká se 1 až 65535)"},
        {"rfc2217://server:65536", "Chybné číslo portu TCP „65536“"},
        {"tcp://server:23x", "Chybné číslo portu TCP „23x“"},
        {"rfc2217://:2217", "Chybí název počítače v „rfc2217://:2217“"},
        {"tcp://[]:23", "Chybí název počítače"},
        {"rfc2217://[::1:2217", "Neuzavřená hranatá závorka v adrese „rfc2217://[::1:2217“"},
        {"rfc2217://[nonsense]:2217", "Chybná adresa IPv6 „[nonsense]“"},
        {"rfc2217://[::1]2217", "Za adresou „[::1]“ se čeká dvojtečka a číslo portu"},
        {"rfc2217://::1:2217", "Chybí název počítače"},
        {"rfc2217://my server:2217", "Chybný název počítače „my server“"},
        {"rfc2217:server:2217", "se píše rfc2217://POČÍTAČ:PORT"},
        {"TCP :9600", "se píše tcp://POČÍTAČ:PORT"},
        {"rfc2217://server:2217:fast", "Chybná rychlost „fast“"},
        {"tcp://server:23:9600,N,8,1", "Port „tcp://server:23“ nastavení „9600,N,8,1“ nebere"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    }
}

// Where a line is cut into its port and its settings, whether it parses or
// not (the window cuts lines being typed): a local port's settings follow its
// last colon, a remote port's the colon after its TCP port. A port put in
// front of the settings keeps all five fields as written.
TEST(SettingsText, ALineIsCutWhereTheGrammarCutsIt) {
    struct Case {
        const char *text;
        const char *port;
        const char *fields; // null: no colon after the port
        const char *withLoop; // LOOP put in the line's port's place
    } cases[] = {
        {"COM1:9600,N,8,1,RTS", "COM1", "9600,N,8,1,RTS", "LOOP:9600,N,8,1,RTS"},
        {" ttyUSB0 : 57600 ", "ttyUSB0", " 57600 ", "LOOP: 57600 "},
        {"ttyUSB0", "ttyUSB0", nullptr, "LOOP"},
        {"ttyUSB0:", "ttyUSB0", "", "LOOP:"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400,N,8,1",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "38400,N,8,1", "LOOP:38400,N,8,1"},
        {"rfc2217://lab-pi:2217:115200,N,8,1,XON", "rfc2217://lab-pi:2217", "115200,N,8,1,XON",
         "LOOP:115200,N,8,1,XON"},
        {"rfc2217://lab-pi:2217", "rfc2217://lab-pi:2217", nullptr, "LOOP"},
        {"RFC2217://[::1]:2217:9600", "RFC2217://[::1]:2217", "9600", "LOOP:9600"},
        {"tcp://10.0.0.7:4001", "tcp://10.0.0.7:4001", nullptr, "LOOP"},
        {"tcp://10.0.0.7:4001:", "tcp://10.0.0.7:4001", "", "LOOP:"},
        // Lines being typed, which do not parse yet.
        {"rfc2217://lab-", "rfc2217://lab-", nullptr, "LOOP"},
        {"rfc2217://[::1:2217:9600", "rfc2217://[::1:2217:9600", nullptr, "LOOP"},
        {"rfc2217:lab-pi:2217:9600", "rfc2217:lab-pi:2217", "9600", "LOOP:9600"},
        {"", "", nullptr, "LOOP"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = settingsline::split(c.text);
        EXPECT_EQ(parts.port, c.port);
        ASSERT_EQ(parts.fields.has_value(), c.fields != nullptr);
        if (c.fields) {
            EXPECT_EQ(*parts.fields, c.fields);
        }
        const std::string moved = settingsline::withPort(c.text, "LOOP");
        EXPECT_EQ(moved, c.withLoop);
        // Where the line parses, the port put in its place takes the same settings.
        if (const auto before = parse(c.text); before.ok) {
            const auto after = parse(moved);
            ASSERT_TRUE(after.ok) << after.error;
            if (before.settings.remote.kind != RemoteKind::Tcp) {
                EXPECT_EQ(after.settings.line, before.settings.line);
            }
        }
    }
    // A port whose name holds a colon gets one after it, so that its name's end is not taken for settings.
    EXPECT_EQ(settingsline::withPort("tcp://bridge:4001", "/dev/serial/by-path/pci-0:1"),
              "/dev/serial/by-path/pci-0:1:");
    EXPECT_EQ(parse(settingsline::withPort("COM1", "/dev/serial/by-path/pci-0:1")).settings.path,
              "/dev/serial/by-path/pci-0:1");
}
