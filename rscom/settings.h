// The settings text: "PORT:BAUD,PARITY,DATA,STOP", as in "COM1:9600,N,8,1",
// or a port on another machine: "rfc2217://HOST:PORT[:BAUD,...]", "tcp://HOST:PORT".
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

// A port served over the network: RFC 2217 (telnet with the serial port's
// settings and lines) or raw TCP (bytes as they are, the far end decides the
// line).
enum class RemoteKind { None, Rfc2217, Tcp };

struct RemoteAddress {
    RemoteKind kind = RemoteKind::None;
    std::string host;        // a name or an address, IPv6 without its brackets
    std::uint16_t port = 0;  // 1 to 65535
    std::string name() const; // as written: "rfc2217://[::1]:2217"
};

struct PortSettings {
    bool loop = false;    // the built-in loopback plug
    std::string path;     // the device, when neither the plug nor remote (UTF-8)
    RemoteAddress remote; // when remote.kind != None
    LineSettings line;
};

struct ParseResult {
    bool ok = false;
    PortSettings settings;
    std::string error; // Czech, UTF-8, when !ok
};

// Ports: COMn is /dev/ttyS(n-1); a name starting with '/' is a device path
// (the settings follow its last colon); a bare name is looked for in /dev;
// LOOP is the loopback plug; rfc2217:// and tcp:// name a host (a name, an
// IPv4 address or a bracketed IPv6 one) and a TCP port. Missing trailing
// fields take 9600, N, 8, 1; a tcp:// port takes none.
ParseResult parseSettings(std::string_view text);

// The settings in the words of a refusal ("nepřijal sudou paritu",
// "nepřijal 1.5 stop bitů").
const char *parityWord(char parity);
const char *stopWord(StopBits stopBits);

} // namespace rscom
