// The device watch's reading of settings lines: the device a line names, by
// the serial library's own parser, and a line moved to a device's new name;
// a remote port's tries, a few seconds apart.
#include "device_watch.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;

// The names below are only read as text: portPath, withPort, isRemote and
// isRawTcp look at no file, and noteOpened is given only lines without a
// device (a remote port, LOOP). The kernel names are made up (ttyFAKE…), so
// that none of them is a device of the machine the tests run on.
TEST(DeviceWatch, ALineNamesTheDeviceTheLibraryOpens) {
    for (const char *line : {"COM1:9600,N,8,1", "com12", "ttyFAKE0:115200", " ttyFAKE1 :57600", "ttyFAKE3",
                             "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400,N,8,1",
                             "/dev/serial/by-id/usb-FTDI_A1-if00-port0:", "/dev/ttyFAKE0", "LOOP", "loop:9600",
                             "rfc2217://lab-pi:2217:115200,N,8,1", " RFC2217://[::1]:2217", "tcp://10.0.0.5:4001",
                             "Tcp://bridge:4001"}) {
        SCOPED_TRACE(line);
        const auto parsed = rscom::parseSettings(line);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        const rscom::RemoteKind kind = parsed.settings.remote.kind;
        EXPECT_EQ(devicewatch::isRemote(line), kind != rscom::RemoteKind::None);
        EXPECT_EQ(devicewatch::isRawTcp(line), kind == rscom::RemoteKind::Tcp);
        EXPECT_EQ(devicewatch::portPath(line).string(), parsed.settings.path);
    }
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
