// The device watch's reading of settings lines: the device a line names, by
// the serial library's own parser, and a line moved to a device's new name.
#include "device_watch.h"
#include "settings.h"

#include <gtest/gtest.h>

TEST(DeviceWatch, ALineNamesTheDeviceTheLibraryOpens) {
    for (const char *line : {"COM1:9600,N,8,1", "com12", "ttyUSB0:115200", " ttyACM0 :57600", "ttyS3",
                             "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400,N,8,1",
                             "/dev/serial/by-id/usb-FTDI_A1-if00-port0:", "/dev/ttyUSB0", "LOOP", "loop:9600"}) {
        SCOPED_TRACE(line);
        const auto parsed = rscom::parseSettings(line);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(devicewatch::portPath(line).string(), parsed.settings.loop ? "" : parsed.settings.path);
    }
}

TEST(DeviceWatch, ALineMovesToTheDevicesNewNameInTheFormItWasWritten) {
    struct Case {
        const char *line, *device, *moved;
    } cases[] = {
        {"ttyUSB0:115200,N,8,1", "/dev/ttyUSB1", "ttyUSB1:115200,N,8,1"},
        {"ttyUSB0", "/dev/ttyUSB1", "ttyUSB1"},
        {"/dev/ttyUSB0:9600", "/dev/ttyUSB1", "/dev/ttyUSB1:9600"},
        {"ttyUSB0:9600", "/tmp/dev/ttyUSB1", "/tmp/dev/ttyUSB1:9600"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400", "/dev/ttyUSB3", "/dev/ttyUSB3:38400"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(devicewatch::withPort(c.line, c.device), c.moved) << c.line;
}
