#include "portlist.h"

#include "ascii_text.h"
#include "settings_line.h"

#include <linux/serial.h>
#include <linux/serial_core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

namespace portlist {
namespace fs = std::filesystem;
namespace {

// The UART types serial_core reports in a port's `type`; 0 is no UART.
constexpr std::pair<int, std::string_view> kUartTypes[] = {
    {PORT_8250, "8250"},       {PORT_16450, "16450"},       {PORT_16550, "16550"},   {PORT_16550A, "16550A"},
    {PORT_CIRRUS, "Cirrus"},   {PORT_16650, "16650"},       {PORT_16650V2, "16650V2"}, {PORT_16750, "16750"},
    {PORT_STARTECH, "Startech"}, {PORT_16C950, "16C950"},   {PORT_16654, "16654"},   {PORT_16850, "16850"},
    {PORT_RSA, "RSA"},         {PORT_NS16550A, "NS16550A"}, {PORT_XSCALE, "XScale"}, {PORT_TEGRA, "Tegra"},
    {PORT_XR17D15X, "XR17D15x"}, {PORT_XR17V35X, "XR17V35x"}, {PORT_16550A_FSL64, "16550A"}, {PORT_AMBA, "AMBA"},
};

std::string trimmed(std::string_view s) { return std::string(asciitext::trim(s)); }

// A sysfs attribute's text without its line end; nullopt when it is not
// there or is not a regular file. The path is taken by an O_PATH descriptor,
// which opens nothing (no driver's open runs, a FIFO finds no reader), the
// descriptor is checked, and only a regular file is opened, through that
// descriptor, so that what is read is the very file checked. A link in an
// attribute's place is not followed; real sysfs attributes are never links.
std::optional<std::string> attribute(const fs::path &path) {
    const int at = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0)
        return std::nullopt;
    struct stat st {};
    int fd = -1;
    if (::fstat(at, &st) == 0 && S_ISREG(st.st_mode))
        fd = ::open(("/proc/self/fd/" + std::to_string(at)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    ::close(at);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n >= 0)
        text = trimmed(std::string_view(buffer, std::size_t(n)));
    ::close(fd);
    return text;
}

std::optional<long> number(const std::optional<std::string> &text, int base = 10) {
    if (!text)
        return std::nullopt;
    std::string_view s = *text;
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X")))
        s.remove_prefix(2);
    long v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (error != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

bool isLink(const fs::path &p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

bool present(const fs::path &p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// "ttyUSB10" after "ttyUSB9": the name's text, then its trailing number.
bool naturalLess(std::string_view a, std::string_view b) {
    auto split = [](std::string_view s) {
        std::size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])))
            --i;
        long n = -1;
        std::from_chars(s.data() + i, s.data() + s.size(), n);
        return std::pair(s.substr(0, i), n);
    };
    return split(a) < split(b);
}

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) {
        if (p.empty())
            continue;
        if (!out.empty())
            out += ", ";
        out += p;
    }
    return out;
}

// The UART a serial_core port reports: "UART 16550A, I/O 0x3F8, IRQ 4".
std::string uartDescription(const fs::path &tty, long type) {
    std::string uart = "UART";
    for (const auto &[value, name] : kUartTypes)
        if (value == type)
            uart += " " + std::string(name);
    std::vector<std::string> parts{uart};
    const auto port = attribute(tty / "port");
    if (const auto address = number(port, 16); address && *address != 0)
        parts.push_back("I/O " + *port);
    if (const auto irq = number(attribute(tty / "irq")); irq && *irq > 0)
        parts.push_back("IRQ " + std::to_string(*irq));
    return joined(parts);
}

// The driver behind a tty's device, "" when sysfs names none.
std::string driverName(const fs::path &tty) {
    std::error_code ec;
    const fs::path driver = fs::read_symlink(tty / "device" / "driver", ec);
    return ec ? std::string() : driver.filename().string();
}

// The USB device a port belongs to: the nearest folder above the tty's
// device with idVendor (a usb-serial port sits below its interface, an ACM
// port is the interface itself), and the interface below it.
struct UsbPlace {
    fs::path device;
    std::string interface; // bInterfaceNumber, hex as sysfs has it
};

std::optional<UsbPlace> usbPlace(const fs::path &tty, const fs::path &sysDevices) {
    std::error_code ec;
    fs::path dir = fs::canonical(tty / "device", ec);
    if (ec)
        return std::nullopt;
    fs::path below;
    for (int up = 0; up < 4; ++up, below = dir, dir = dir.parent_path()) {
        const auto [end, rest] = std::mismatch(sysDevices.begin(), sysDevices.end(), dir.begin(), dir.end());
        if (end != sysDevices.end() || rest == dir.end())
            return std::nullopt; // out of the device tree
        if (present(dir / "idVendor"))
            return UsbPlace{dir, below.empty() ? std::string() : attribute(below / "bInterfaceNumber").value_or("")};
    }
    return std::nullopt;
}

// "FTDI FT232R USB UART, sériové číslo A50285BI (0403:6001)".
std::string usbDescription(const fs::path &usb) {
    const std::string maker = attribute(usb / "manufacturer").value_or("");
    const std::string product = attribute(usb / "product").value_or("");
    std::string name = maker + " " + product; // unless the product names its maker itself
    if (product.empty())
        name = maker.empty() ? "USB" : maker;
    else if (maker.empty() || asciitext::containsNoCase(product, maker))
        name = product;
    const std::string serial = attribute(usb / "serial").value_or("");
    if (!serial.empty())
        name += ", sériové číslo " + serial;
    const std::string vendor = attribute(usb / "idVendor").value_or("?");
    const std::string id = attribute(usb / "idProduct").value_or("?");
    return name + " (" + vendor + ":" + id + ")";
}

struct Found {
    Entry entry;
    fs::path node;  // the device node in the /dev root
    UsbPlace usb;   // empty device when not on USB
};

} // namespace

std::vector<Entry> presentPorts(const Roots &roots) {
    std::error_code ec;
    const fs::path classTty = roots.sys / "class" / "tty";
    const fs::path sysDevices = fs::weakly_canonical(roots.sys / "devices", ec);
    std::vector<Found> ports, uarts;
    for (fs::directory_iterator it(classTty, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string kernelName = it->path().filename().string();
        std::string devName = kernelName; // sysfs writes a '/' of the device's name as '!'
        std::replace(devName.begin(), devName.end(), '!', '/');
        const fs::path tty = it->path();
        const fs::path node = roots.dev / devName;
        const bool isTtyS = kernelName.size() > 4 && kernelName.starts_with("ttyS") &&
                            std::all_of(kernelName.begin() + 4, kernelName.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        // Consoles, pseudo-terminals and the like have no device behind them.
        if (!isTtyS && !isLink(tty / "device"))
            continue;
        // serial_core ports report their UART; type 0 is a port with none,
        // as most of a PC's ttyS0 to ttyS31 are.
        const auto type = number(attribute(tty / "type"));
        if ((isTtyS && (!type || *type <= 0)) || (type && *type == 0) || !present(node))
            continue;
        if (isTtyS) {
            const auto index = number(kernelName.substr(4));
            if (!index)
                continue;
            uarts.push_back({{Source::Port, "COM" + std::to_string(*index + 1),
                              "/dev/" + devName + ", " + uartDescription(tty, *type), {}},
                             node, {}});
            continue;
        }
        Found f{{Source::Port, devName, {}, {}}, node, {}};
        if (const auto usb = usbPlace(tty, sysDevices)) {
            f.usb = *usb;
            f.entry.description = usbDescription(usb->device);
        } else if (type) {
            f.entry.description = uartDescription(tty, *type);
        } else if (const std::string driver = driverName(tty); !driver.empty()) {
            f.entry.description = "ovladač " + driver;
        }
        ports.push_back(std::move(f));
    }
    // Two ports of one USB device (a dual adapter) are told apart by interface.
    std::map<fs::path, int> perDevice;
    for (const Found &f : ports)
        if (!f.usb.device.empty())
            ++perDevice[f.usb.device];
    for (Found &f : ports)
        if (!f.usb.device.empty() && perDevice[f.usb.device] > 1)
            if (const auto n = number(f.usb.interface, 16))
                f.entry.description += ", rozhraní " + std::to_string(*n);

    const auto byName = [](const Found &a, const Found &b) { return naturalLess(a.entry.name, b.entry.name); };
    std::sort(ports.begin(), ports.end(), byName);
    std::sort(uarts.begin(), uarts.end(), byName);
    ports.insert(ports.end(), uarts.begin(), uarts.end());

    // udev's stable names: the same adapter has the same by-id name whatever
    // kernel name it gets. Each goes beside the port it leads to.
    const fs::path byIdDir = roots.dev / "serial" / "by-id";
    std::vector<std::pair<std::string, fs::path>> links;
    for (fs::directory_iterator it(byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(it->path(), linkError);
        if (!linkError)
            links.emplace_back(it->path().filename().string(), (byIdDir / target).lexically_normal());
    }
    std::sort(links.begin(), links.end());
    std::vector<Entry> unmatched;
    for (const auto &[name, target] : links) {
        auto port = std::find_if(ports.begin(), ports.end(),
                                 [&](const Found &f) { return f.node.lexically_normal() == target; });
        if (port != ports.end())
            port->entry.byId.push_back(name);
        else if (std::error_code e; fs::exists(target, e)) // stat only: nothing is opened
            unmatched.push_back(
                {Source::Port, (byIdDir / name).string(), "odkaz na " + target.filename().string(), {}});
    }

    std::vector<Entry> out;
    out.reserve(ports.size() + unmatched.size() + 1);
    for (Found &f : ports)
        out.push_back(std::move(f.entry));
    out.insert(out.end(), unmatched.begin(), unmatched.end());
    out.push_back({Source::Loop, "LOOP", "vestavěná smyčka: co odešlete, přijde zpět", {}});
    return out;
}

std::string deviceIdentity(std::string_view kernelName, const Roots &roots) {
    std::string sysName(kernelName); // sysfs writes a '/' of the device's name as '!'
    std::replace(sysName.begin(), sysName.end(), '/', '!');
    if (sysName.empty())
        return {};
    const fs::path tty = roots.sys / "class" / "tty" / sysName;
    std::error_code ec;
    const fs::path sysDevices = fs::weakly_canonical(roots.sys / "devices", ec);
    if (const auto usb = usbPlace(tty, sysDevices)) {
        const std::string serial = attribute(usb->device / "serial").value_or("");
        if (!serial.empty())
            return "usb " + attribute(usb->device / "idVendor").value_or("?") + ":" +
                   attribute(usb->device / "idProduct").value_or("?") + " serial " + serial + " interface " +
                   usb->interface;
    }
    const fs::path device = fs::canonical(tty / "device", ec);
    return ec ? std::string() : "device " + device.string();
}

void OpenedLines::remember(std::string_view line) {
    std::string text = trimmed(line);
    if (text.empty())
        return;
    std::erase(lines_, text);
    lines_.insert(lines_.begin(), std::move(text));
}

std::vector<Entry> listAll(const OpenedLines &opened, const Roots &roots) {
    std::vector<Entry> ports = presentPorts(roots);
    // A line that is only a port's name (LOOP in either case, as the library
    // reads it) is that port's row, listed once, where the port is.
    const auto isPortRow = [&](const std::string &line) {
        return std::any_of(ports.begin(), ports.end(), [&](const Entry &port) {
            return port.source == Source::Loop ? asciitext::equalsNoCase(line, port.name) : line == port.name;
        });
    };
    std::vector<Entry> out;
    for (const std::string &line : opened.lines())
        if (!isPortRow(line))
            out.push_back({Source::Opened, line, "otevřeno v tomto běhu", {}});
    out.insert(out.end(), std::make_move_iterator(ports.begin()), std::make_move_iterator(ports.end()));
    return out;
}

std::string chosenText(std::string_view field, const Entry &entry) {
    if (entry.source == Source::Opened)
        return entry.name;
    return settingsline::withPort(field, entry.name);
}

} // namespace portlist
