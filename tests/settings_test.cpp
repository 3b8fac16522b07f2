#include "settings.h"

#include <gtest/gtest.h>

using rscom::LineSettings;
using rscom::parseSettings;
using rscom::StopBits;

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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parseSettings(c.text);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.settings.loop, c.loop);
        EXPECT_EQ(r.settings.path, c.path);
        EXPECT_EQ(r.settings.line, c.line);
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
        {"COM1:9600,N,8,1,X", "Nadbytečné pole „X“"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parseSettings(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    }
}
