// The ports a user can choose from, as /dev and /sys show them now, the
// settings lines that opened in this run, and how a choice goes into the
// settings field. Reads directories, links and regular files (sysfs
// attributes) only: no device, FIFO or other special file is opened, so
// making the list has no effect on a port.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace portlist {

// Where to look; tests point both at fake trees.
struct Roots {
    std::filesystem::path dev = "/dev";
    std::filesystem::path sys = "/sys";
};

enum class Source {
    Opened, // a settings line that opened in this run: chosen whole
    Port,   // a port present now: chosen in front of the field's settings
    Loop,   // the library's loopback plug, chosen as a port
};

struct Entry {
    Source source = Source::Port;
    std::string name;              // UTF-8: the port part of a settings line, or the whole line (Opened)
    std::string description;       // Czech, UTF-8; may be empty
    std::vector<std::string> byId; // the /dev/serial/by-id names that lead to this port, sorted
    bool operator==(const Entry &) const = default;
};

// The ports present now, in this order: the kernel's serial ports with a
// device behind them (ttyUSB, ttyACM, ttyAMA, …; by name, numbers in number
// order), COMn for each ttyS(n-1) where sysfs shows a UART, the by-id links
// that lead to none of those, and LOOP. A port is listed only where its
// name is in the /dev root.
std::vector<Entry> presentPorts(const Roots &roots = {});

// Settings lines that opened, most recent first, each once (ends trimmed).
class OpenedLines {
public:
    void remember(std::string_view line);
    const std::vector<std::string> &lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// What sysfs tells of the device behind a tty (its kernel name, as in /dev:
// "ttyUSB0"), to tell it from another device that takes the name: for a USB
// port whose device has a serial number, the USB ids, the serial number and
// the interface; otherwise the place of the tty's device in the device tree,
// so that a device without a serial number is known only by where it is
// plugged in. Empty when sysfs shows no device behind the name. Read by
// name, as the list is, so it tells nothing of which node had the name.
std::string deviceIdentity(std::string_view kernelName, const Roots &roots = {});

// The whole list: this run's opened lines first, then the ports present now.
// An opened line that is only the name of a port listed (LOOP, ttyUSB0) is
// not listed again: the port's own row stands for it.
std::vector<Entry> listAll(const OpenedLines &opened, const Roots &roots = {});

// The settings field's text after choosing `entry` while it held `field`.
// A port keeps the field's settings, all five fields as written, where the
// settings line's grammar finds them (after the last colon of a local port,
// after the TCP port of a remote one). A port whose own name has a colon gets
// a colon after it even when the field had no settings, so that the grammar
// does not take the end of its name for settings.
std::string chosenText(std::string_view field, const Entry &entry);

} // namespace portlist
