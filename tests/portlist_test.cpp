// The port list read from fake /dev and /sys trees, this run's opened lines,
// and what choosing an entry makes of the settings field.
#include "fake_ports.h"
#include "portlist.h"
#include "pty_pair.h"
#include "settings.h"

#include <linux/serial.h>
#include <linux/serial_core.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ostream>

using portlist::Entry;
using portlist::Source;

namespace portlist {
void PrintTo(const Entry &e, std::ostream *os) {
    *os << "{" << int(e.source) << ", \"" << e.name << "\", \"" << e.description << "\", by-id:";
    for (const auto &b : e.byId)
        *os << " " << b;
    *os << "}";
}
} // namespace portlist

namespace {

const std::string kXhci = "pci0000:00/0000:00:14.0/usb1";

} // namespace

TEST(PortList, ShowsThePortsPresentWithWhatSysfsAndUdevSayOfThem) {
    FakePorts fake("present");
    fake.usbDevice(kXhci, {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"product", "xHCI Host Controller"}});
    // A USB adapter with a serial number.
    fake.usbDevice(kXhci + "/1-1", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                                    {"product", "FT232R USB UART"}, {"serial", "A50285BI"}});
    fake.usbInterface(kXhci + "/1-1/1-1:1.0", 0);
    fake.tty("ttyUSB0", kXhci + "/1-1/1-1:1.0/ttyUSB0");
    fake.byId("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");
    // An ACM device without one: its tty hangs off the interface itself.
    fake.usbDevice(kXhci + "/1-2", {{"idVendor", "0483"}, {"idProduct", "5740"},
                                    {"manufacturer", "STMicroelectronics"}, {"product", "STM32 Virtual ComPort"}});
    fake.usbInterface(kXhci + "/1-2/1-2:1.0", 0);
    fake.tty("ttyACM0", kXhci + "/1-2/1-2:1.0");
    fake.byId("usb-STMicroelectronics_STM32_Virtual_ComPort-if00", "ttyACM0");
    // A dual adapter: one device, two interfaces, told apart by interface.
    fake.usbDevice(kXhci + "/1-3", {{"idVendor", "0403"}, {"idProduct", "6010"}, {"manufacturer", "FTDI"},
                                    {"product", "Dual RS232-HS"}});
    fake.usbInterface(kXhci + "/1-3/1-3:1.0", 0);
    fake.usbInterface(kXhci + "/1-3/1-3:1.1", 1);
    fake.tty("ttyUSB2", kXhci + "/1-3/1-3:1.0/ttyUSB2");
    fake.tty("ttyUSB10", kXhci + "/1-3/1-3:1.1/ttyUSB10");
    fake.byId("usb-FTDI_Dual_RS232-HS-if00-port0", "ttyUSB2");
    fake.byId("usb-FTDI_Dual_RS232-HS-if01-port0", "ttyUSB10");
    // The PC's serial ports: a UART at ttyS0 and on a PCI card, none at ttyS1,
    // and one whose node is not in /dev.
    fake.uart("ttyS0", "pnp0/00:00", PORT_16550A, "0x3F8", 4);
    fake.uart("ttyS1", "platform/serial8250", PORT_UNKNOWN, "0x2F8", 3);
    fake.uart("ttyS4", "platform/serial8250", PORT_16550A, "0x0", 0, false);
    fake.uart("ttyS10", "pci0000:00/0000:00:1c.0/0000:03:00.0", PORT_NS16550A, "0x0", 17);
    // A board's UART, a console with no device, a port known only by its
    // driver, a by-id link whose port sysfs does not show, and one whose node
    // is gone.
    fake.uart("ttyAMA0", "platform/fe201000.serial", PORT_AMBA, "0x0", 0);
    fake.tty("tty0", "virtual", false);
    fake.tty("ttyGS0", "platform/gadget.0");
    fake.link("sys/devices/platform/gadget.0/driver", "../../../bus/platform/drivers/g_serial");
    fake.file("dev/ttyUSB7", "");
    fake.byId("usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0", "ttyUSB7");
    fake.byId("usb-Gone-if00-port0", "ttyUSB9");

    portlist::OpenedLines opened;
    // LOOP, in either case, and a bare port name are the ports' own rows.
    for (const char *line : {"COM1:9600,N,8,1", "LOOP", " COM1:9600,N,8,1 ", "ttyUSB0:115200", "", "loop", "ttyACM0",
                             "LOOP:9600"})
        opened.remember(line);

    const std::string byIdDir = (fake.roots().dev / "serial" / "by-id").string();
    // The rows' names are text read from the fake tree above; the list opens
    // no device node (sysfs attributes only, and only regular files).
    const std::vector<Entry> expected = {
        {Source::Opened, "LOOP:9600", "otevřeno v tomto běhu", {}},
        {Source::Opened, "ttyUSB0:115200", "otevřeno v tomto běhu", {}},
        {Source::Opened, "COM1:9600,N,8,1", "otevřeno v tomto běhu", {}},
        {Source::Port, "ttyACM0", "STMicroelectronics STM32 Virtual ComPort (0483:5740)",
         {"usb-STMicroelectronics_STM32_Virtual_ComPort-if00"}},
        {Source::Port, "ttyAMA0", "UART AMBA", {}},
        {Source::Port, "ttyGS0", "ovladač g_serial", {}},
        {Source::Port, "ttyUSB0", "FTDI FT232R USB UART, sériové číslo A50285BI (0403:6001)",
         {"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"}},
        {Source::Port, "ttyUSB2", "FTDI Dual RS232-HS (0403:6010), rozhraní 0",
         {"usb-FTDI_Dual_RS232-HS-if00-port0"}},
        {Source::Port, "ttyUSB10", "FTDI Dual RS232-HS (0403:6010), rozhraní 1",
         {"usb-FTDI_Dual_RS232-HS-if01-port0"}},
        {Source::Port, "COM1", "/dev/ttyS0, UART 16550A, I/O 0x3F8, IRQ 4", {}},
        {Source::Port, "COM11", "/dev/ttyS10, UART NS16550A, IRQ 17", {}},
        {Source::Port, byIdDir + "/usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0",
         "odkaz na ttyUSB7", {}},
        {Source::Loop, "LOOP", "vestavěná smyčka: co odešlete, přijde zpět", {}},
    };
    EXPECT_EQ(portlist::listAll(opened, fake.roots()), expected);
}

TEST(PortList, WithoutTheTreesOnlyLoopIsThere) {
    const auto entries = portlist::presentPorts({"/nonexistent/dev", "/nonexistent/sys"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "LOOP");
    EXPECT_EQ(entries[0].source, Source::Loop);
}

TEST(PortList, AUsbAdapterIsDescribedByWhatItTellsOfItself) {
    struct Case {
        std::map<std::string, std::string> strings;
        std::string description;
    } cases[] = {
        {{{"manufacturer", "Prolific Technology Inc."}, {"product", "USB-Serial Controller"}},
         "Prolific Technology Inc. USB-Serial Controller (067b:2303)"},
        {{{"manufacturer", "Silicon Labs"}, {"product", "CP2102 USB to UART Bridge Controller"}, {"serial", "0001"}},
         "Silicon Labs CP2102 USB to UART Bridge Controller, sériové číslo 0001 (067b:2303)"},
        {{{"manufacturer", "Silicon Labs"}, {"product", "Silicon Labs CP2102"}}, "Silicon Labs CP2102 (067b:2303)"},
        {{{"product", "USB Serial"}}, "USB Serial (067b:2303)"},
        {{{"manufacturer", "QinHeng"}}, "QinHeng (067b:2303)"},
        {{}, "USB (067b:2303)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        FakePorts fake("usb");
        auto attributes = c.strings;
        attributes["idVendor"] = "067b";
        attributes["idProduct"] = "2303";
        fake.usbDevice(kXhci + "/1-4", attributes);
        fake.tty("ttyUSB0", kXhci + "/1-4/1-4:1.0/ttyUSB0");
        const auto entries = portlist::presentPorts(fake.roots());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "ttyUSB0");
        EXPECT_EQ(entries[0].description, c.description);
    }
}

TEST(PortList, NothingButARegularFileIsOpenedAsAnAttribute) {
    // A FIFO in an attribute's place, and attributes that are links to a FIFO
    // and to a pseudo-terminal: the kernel tells (inotify) whether any was
    // opened.
    FakePorts fake("not-regular");
    fake.usbDevice(kXhci + "/1-1", {{"idVendor", "0403"}, {"idProduct", "6001"}});
    fake.usbInterface(kXhci + "/1-1/1-1:1.0", 0);
    fake.tty("ttyUSB0", kXhci + "/1-1/1-1:1.0/ttyUSB0");
    const auto usb = fake.roots().sys / "devices" / kXhci / "1-1";
    const auto elsewhere = fake.roots().dev.parent_path() / "fifo";
    PtyPair pty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(::mkfifo((usb / "product").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
    fake.link(std::filesystem::path("sys/devices") / kXhci / "1-1" / "manufacturer", elsewhere);
    fake.link(std::filesystem::path("sys/devices") / kXhci / "1-1" / "serial", pty.path);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto &file : {usb / "product", elsewhere, std::filesystem::path(pty.path)})
        ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0) << file;

    const auto entries = portlist::presentPorts(fake.roots());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].description, "USB (0403:6001)");
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a file that is no attribute was opened";
    ::close(watch);
}

TEST(PortList, ChoosingAPortKeepsTheSettingsTheFieldHolds) {
    const std::string byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0";
    const Entry usb{Source::Port, "ttyUSB0", "", {}};
    const Entry path{Source::Port, byPath, "", {}};
    const Entry loop{Source::Loop, "LOOP", "", {}};
    const Entry opened{Source::Opened, "ttyACM0:57600,E,7,1", "", {}};
    struct Case {
        std::string field;
        const Entry &chosen;
        std::string result;
    } cases[] = {
        {"COM1:9600,N,8,1", usb, "ttyUSB0:9600,N,8,1"},
        {"COM1", usb, "ttyUSB0"},
        {"", usb, "ttyUSB0"},
        {"COM1:", usb, "ttyUSB0:"},
        {byPath + ":38400,E,7,1", usb, "ttyUSB0:38400,E,7,1"}, // the settings follow the last colon
        {"COM1:9600,N,8,1", path, byPath + ":9600,N,8,1"},
        {"COM1", path, byPath + ":"},
        {"", path, byPath + ":"},
        {"ttyUSB0:115200", loop, "LOOP:115200"},
        {"COM1:9600,N,8,1", opened, "ttyACM0:57600,E,7,1"},
        {"", opened, "ttyACM0:57600,E,7,1"},
        // The fifth field goes with the rest; a remote port's settings follow its TCP port.
        {"COM1:9600,N,8,1,RTS", usb, "ttyUSB0:9600,N,8,1,RTS"},
        {"rfc2217://lab-pi:2217:115200,N,8,1,XON", usb, "ttyUSB0:115200,N,8,1,XON"},
        {"rfc2217://lab-pi:2217", usb, "ttyUSB0"},
        {"tcp://192.168.1.20:4001", usb, "ttyUSB0"},
        {"tcp://192.168.1.20:4001", path, byPath + ":"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field + " + " + c.chosen.name);
        const std::string result = portlist::chosenText(c.field, c.chosen);
        EXPECT_EQ(result, c.result);
        // The parser reads the chosen port back whole.
        const auto parsed = rscom::parseSettings(result);
        if (c.chosen.source == Source::Loop) {
            EXPECT_TRUE(parsed.settings.loop);
        } else if (c.chosen.source == Source::Port) {
            EXPECT_EQ(parsed.settings.path, c.chosen.name.starts_with("/") ? c.chosen.name : "/dev/" + c.chosen.name);
        }
    }
}
