// The settings text: "PORT:BAUD,PARITY,DATA,STOP", as in "COM1:9600,N,8,1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rscom {

enum class StopBits { One, OneAndHalf, Two };

struct LineSettings {
    std::uint32_t baud = 9600;
    char parity = 'N'; // N, E, O, M or S
    int dataBits = 8;  // 5 to 8
    StopBits stopBits = StopBits::One;
    bool operator==(const LineSettings &) const = default;
};

struct PortSettings {
    bool loop = false; // the built-in loopback plug
    std::string path;  // the device, when not the loopback plug (UTF-8)
    LineSettings line;
};

struct ParseResult {
    bool ok = false;
    PortSettings settings;
    std::string error; // Czech, UTF-8, when !ok
};

// Ports: COMn is /dev/ttyS(n-1); a name starting with '/' is a device path
// (the settings follow its last colon); a bare name is looked for in /dev;
// LOOP is the loopback plug. Missing trailing fields take 9600, N, 8, 1.
ParseResult parseSettings(std::string_view text);

} // namespace rscom
