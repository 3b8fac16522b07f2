// The settings line, the one grammar for the serial library (which opens what
// it names) and the window (which watches its device, lists ports and shows
// its fields): "PORT:BAUD,PARITY,DATA,STOP,FLOW", as in "COM1:9600,N,8,1", or a
// port on another machine, "rfc2217://HOST:PORT[:BAUD,...]", "tcp://HOST:PORT".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace settingsline {

enum class StopBits { One, OneAndHalf, Two };

// Flow control: none, RTS/CTS (the hardware lines) or XON/XOFF (bytes 0x11 and 0x13).
enum class Flow { None, RtsCts, XonXoff };

struct LineSettings {
    std::uint32_t baud = 9600;
    char parity = 'N'; // N, E, O, M or S
    int dataBits = 8;  // 5 to 8
    StopBits stopBits = StopBits::One;
    Flow flow = Flow::None;
    bool operator==(const LineSettings &) const = default;
};

// A port served over the network: RFC 2217 (telnet with the serial port's
// settings and lines) or raw TCP (bytes as they are, the far end decides the
// line).
enum class RemoteKind { None, Rfc2217, Tcp };

struct RemoteAddress {
    RemoteKind kind = RemoteKind::None;
    std::string host;         // a name or an address, IPv6 without its brackets
    std::uint16_t port = 0;   // 1 to 65535
    std::string name() const; // as written: "rfc2217://[::1]:2217"
};

struct PortSettings {
    bool loop = false;    // the built-in loopback plug
    std::string path;     // the device, when neither the plug nor remote (UTF-8)
    std::string devName;  // for COMn and a bare name: the path's name under /dev ("ttyS0"); else empty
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
// fields take 9600, N, 8, 1, N; a tcp:// port takes none.
ParseResult parse(std::string_view text);

// A line cut where parse() cuts it, whether or not it parses (a line being
// typed): the port, trimmed ("COM1", "/dev/serial/by-path/pci-0000:00:14.0",
// "rfc2217://[::1]:2217"), and the settings after the colon that follows it,
// as written; nothing when no colon follows the port.
struct Parts {
    std::string_view port;
    std::optional<std::string_view> fields;
};
Parts split(std::string_view text);

// The line with `port` in place of its own, its settings kept as written. A
// port whose name holds a colon gets one after it even where the line had no
// settings, so that the end of its name is not taken for them.
std::string withPort(std::string_view line, std::string_view port);

// The settings in the words of a refusal: "nepřijal sudou paritu",
// "nepřijal 1.5 stop bitů", "nepřijal řízení toku RTS/CTS".
const char *parityWord(char parity);
const char *stopWord(StopBits stopBits);
const char *flowWords(Flow flow);

} // namespace settingsline
