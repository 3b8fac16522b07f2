// A fake /dev and /sys in a temporary folder, laid out as the kernel and
// udev lay them out: class links into the device tree, `device` links up to
// the port's device, USB attributes on the USB device, by-id links.
#pragma once

#include "portlist.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

class FakePorts {
public:
    explicit FakePorts(const std::string &name)
        : root_(std::filesystem::temp_directory_path() / ("ports-" + std::to_string(getpid()) + "-" + name)) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "dev");
        std::filesystem::create_directories(root_ / "sys" / "class" / "tty");
    }
    ~FakePorts() { std::filesystem::remove_all(root_); }
    FakePorts(const FakePorts &) = delete;
    FakePorts &operator=(const FakePorts &) = delete;

    portlist::Roots roots() const { return {root_ / "dev", root_ / "sys"}; }

    void file(const std::filesystem::path &relative, const std::string &text) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text << '\n';
    }
    void link(const std::filesystem::path &relative, const std::filesystem::path &target) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::filesystem::create_symlink(target, root_ / relative);
    }

    // A tty at sys/devices/<at>/tty/<name> with its class link, its node in
    // dev, and a `device` link to the folder above "tty" unless `device` is false.
    std::filesystem::path tty(const std::string &name, const std::filesystem::path &at, bool device = true,
                              bool node = true) {
        const auto dir = std::filesystem::path("sys/devices") / at / "tty" / name;
        std::filesystem::create_directories(root_ / dir);
        link(std::filesystem::path("sys/class/tty") / name, std::filesystem::path("../../devices") / at / "tty" / name);
        if (device)
            link(dir / "device", std::filesystem::path("../..") / ".." / at.filename());
        if (node)
            file(std::filesystem::path("dev") / name, "");
        return dir;
    }

    // A serial_core port: its UART type, I/O address and interrupt.
    void uart(const std::string &name, const std::filesystem::path &at, int type, const std::string &port,
              int irq, bool node = true) {
        const auto dir = tty(name, at, true, node);
        file(dir / "type", std::to_string(type));
        file(dir / "port", port);
        file(dir / "irq", std::to_string(irq));
    }

    // A USB device at sys/devices/<at> with these attributes (idVendor, product, serial, …).
    void usbDevice(const std::filesystem::path &at, const std::map<std::string, std::string> &attributes) {
        for (const auto &[key, value] : attributes)
            file(std::filesystem::path("sys/devices") / at / key, value);
    }
    void usbInterface(const std::filesystem::path &at, int number) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", number);
        file(std::filesystem::path("sys/devices") / at / "bInterfaceNumber", hex);
    }

    void byId(const std::string &name, const std::string &target) {
        link(std::filesystem::path("dev/serial/by-id") / name, std::filesystem::path("../..") / target);
    }

private:
    std::filesystem::path root_;
};
