// The device watch's reading of settings lines: the device a line names, as
// the serial library opens it, and a line moved to a device's new name;
// a remote port's tries, a few seconds apart; folders that fail mid-walk.
// (How a lost device is known again is tested through the window, in
// port_life_test.cpp.)
#include "cp1250.h"
#include "device_watch.h"
#include "fake_ports.h"
#include "portlist.h"
#include "rscom.h"
#include "settings.h"

#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;

namespace {
// While set, the next read of a folder after one that gave an entry fails
// (EIO), as on a failing disk: a walk gets its first entry and then an error.
bool g_readdirFails = false;
bool g_readdirGaveOne = false;
} // namespace

// Takes the place of the C library's for the whole test program, the
// standard library's directory walks included; unarmed, it passes each call on.
extern "C" struct dirent *readdir(DIR *dir) {
    static const auto real = reinterpret_cast<struct dirent *(*)(DIR *)>(::dlsym(RTLD_NEXT, "readdir"));
    if (g_readdirFails && g_readdirGaveOne) {
        errno = EIO;
        return nullptr;
    }
    struct dirent *entry = real(dir);
    if (g_readdirFails && entry && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        g_readdirGaveOne = true;
    return entry;
}

// The names in the first three tests are only read as text: portPath and
// withPort look at no file, and noteOpened is given only lines without a
// device (a remote port, LOOP) or a fake /dev. The kernel names are made up
// (ttyFAKE…), so that none of them is a device of the machine the tests run on.
TEST(DeviceWatch, ALineNamesTheDeviceTheLibraryOpens) {
    for (const char *line : {"COM1:9600,N,8,1", "com12", "COM00001:9600", "ttyFAKE0:115200", " ttyFAKE1 :57600",
                             "ttyFAKE3", "ttyFAKE3:9600,N,8,1,RTS",
                             "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400,N,8,1",
                             "/dev/serial/by-id/usb-FTDI_A1-if00-port0:", "/dev/ttyFAKE0", "LOOP", "loop:9600",
                             "rfc2217://lab-pi:2217:115200,N,8,1", " RFC2217://[::1]:2217", "tcp://10.0.0.5:4001",
                             "Tcp://bridge:4001"}) {
        SCOPED_TRACE(line);
        const auto parsed = rscom::parseSettings(line);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(devicewatch::portPath(line).string(), parsed.settings.path);
    }
    // What the library itself tries to open, by the path its reason names: a
    // COM port by a number with leading zeros (one that no machine has, so
    // that nothing is opened) was watched under a name of its own.
    const std::string line = "COM04096:9600";
    ASSERT_EQ(OPENCOM(line.c_str()), 0);
    const std::string reason = cp1250::toUtf8(ERRORTEXT());
    EXPECT_EQ(reason, "Port „/dev/ttyS4095“ neexistuje");
    EXPECT_EQ(devicewatch::portPath(line), "/dev/ttyS4095");
    // A fake /dev stands for /dev: COMn and bare names are looked for there.
    EXPECT_EQ(devicewatch::portPath("COM00001:9600", "/tmp/fake/dev"), "/tmp/fake/dev/ttyS0");
    EXPECT_EQ(devicewatch::portPath("ttyFAKE0", "/tmp/fake/dev"), "/tmp/fake/dev/ttyFAKE0");
    EXPECT_EQ(devicewatch::portPath("/dev/ttyFAKE0:9600", "/tmp/fake/dev"), "/dev/ttyFAKE0");
}

TEST(DeviceWatch, ALineMovesToTheDevicesNewNameInTheFormItWasWritten) {
    struct Case {
        const char *line, *device, *moved;
    } cases[] = {
        {"ttyFAKE0:115200,N,8,1", "/dev/ttyFAKE1", "ttyFAKE1:115200,N,8,1"},
        {"ttyFAKE0", "/dev/ttyFAKE1", "ttyFAKE1"},
        {"/dev/ttyFAKE0:9600", "/dev/ttyFAKE1", "/dev/ttyFAKE1:9600"},
        {"ttyFAKE0:9600", "/tmp/dev/ttyFAKE1", "/tmp/dev/ttyFAKE1:9600"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400", "/dev/ttyFAKE3", "/dev/ttyFAKE3:38400"},
        {"COM00001:9600,N,8,1,XON", "/dev/ttyFAKE1", "/dev/ttyFAKE1:9600,N,8,1,XON"},
        {"ttyFAKE0", "/dev/serial/by-path/pci-0:1", "/dev/serial/by-path/pci-0:1:"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(devicewatch::withPort(c.line, c.device), c.moved) << c.line;
}

TEST(DeviceWatch, ARemotePortIsTriedAFewSecondsApartFromTheEndOfEachTry) {
    auto now = std::chrono::steady_clock::time_point();
    const auto lost = now;
    const std::string line = "rfc2217://lab-pi:2217:9600";
    const auto watch = devicewatch::watchFor(devicewatch::noteOpened(line), {}, [&] { return now; });
    ASSERT_TRUE(watch);
    // A look each tick; each try takes 3 s, during which the window does not
    // look, and the tick after it looks first.
    std::vector<std::chrono::milliseconds> tries;
    for (; now - lost < 60s; now += 100ms)
        if (const auto due = watch->due()) {
            EXPECT_EQ(*due, line);
            tries.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - lost));
            now += 3s - 100ms;
        }
    EXPECT_EQ(tries, (std::vector<std::chrono::milliseconds>{2s, 10s, 23s, 36s, 49s}));
    EXPECT_FALSE(devicewatch::watchFor(devicewatch::noteOpened("LOOP"))) << "the plug cannot come back by itself";
}

TEST(DeviceWatch, AFolderThatFailsMidWalkThrowsNothing) {
    // A kernel name with by-id links, and a port list, read while each
    // folder's second read fails: what was read is used, and no exception
    // leaves into the window's handler.
    FakePorts fake("walk");
    fake.tty("ttyFAKE0", "platform/fake.0");
    fake.tty("ttyFAKE1", "platform/fake.1");
    fake.byId("usb-Fake_A-if00-port0", "ttyFAKE0");
    fake.byId("usb-Fake_B-if00-port0", "ttyFAKE1");
    const std::string line = (fake.roots().dev / "ttyFAKE0").string() + ":9600";
    g_readdirFails = true;
    devicewatch::OpenedPort port;
    std::vector<portlist::Entry> entries;
    EXPECT_NO_THROW(port = devicewatch::noteOpened(line, fake.roots().dev, fake.roots().sys));
    EXPECT_TRUE(g_readdirGaveOne) << "the walk went through the C library's readdir, which failed it";
    g_readdirGaveOne = false;
    EXPECT_NO_THROW(entries = portlist::presentPorts(fake.roots()));
    EXPECT_TRUE(g_readdirGaveOne);
    g_readdirFails = g_readdirGaveOne = false;
    EXPECT_EQ(port.path, fake.roots().dev / "ttyFAKE0");
    EXPECT_FALSE(entries.empty());
}
