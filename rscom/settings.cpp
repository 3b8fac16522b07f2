/*
 * Turns the text that names a port and its line settings into a ParseResult, which holds either
 * the settings or an error sentence in Czech. A text with a remote scheme goes to the address
 * parser, which hands back what follows the port number; other text is cut at its last colon into
 * a local port name and its fields. Both paths then share one check of the comma-separated fields,
 * where data bits must come before stop bits, because the two are judged together. The pieces are
 * views into the caller's text, and what the result keeps is copied out of them.
 */
#include "settings.h"

#include "ascii_text.h"

#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace rscom {
namespace {

using asciitext::equalsNoCase;
using asciitext::startsWithNoCase;
using asciitext::trim;

// An empty text is not a number, which is also what keeps a bare "COM" from counting as a numbered
// port.
bool allDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Digits only, no sign; false on overflow past `max`.
bool parseNumber(std::string_view s, std::uint64_t max, std::uint64_t &out) {
    if (!allDigits(s))
        return false;
    std::uint64_t v = 0;
    for (const char c : s) {
        // Checking after each digit keeps v at or below max before the next multiplication, so v
        // cannot wrap as long as max * 10 + 9 fits in 64 bits. With max 65535, "70000" reaches
        // 7000, then 70000, and fails; `out` is then left untouched. Leading zeros are accepted.
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max)
            return false;
    }
    out = v;
    return true;
}

std::string quoted(std::string_view s) { return "„" + std::string(s) + "“"; }

// Starts from a fresh result, so settings already filled in before the failure do not reach the
// caller.
ParseResult fail(std::string message) {
    ParseResult r;
    r.error = std::move(message);
    return r;
}

// The prefix leaves out "//" so that "tcp:server" is still recognised as remote and gets a message
// about the missing slashes, instead of being taken for a local port.
struct Scheme {
    std::string_view prefix; // without "//"
    RemoteKind kind;
};
constexpr Scheme kSchemes[] = {{"rfc2217:", RemoteKind::Rfc2217}, {"tcp:", RemoteKind::Tcp}};

bool isHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// "HOST:PORT" after the scheme's "//", the host a name, an IPv4 address or a
// bracketed IPv6 one; what follows a further colon is left in `rest`.
std::optional<std::string> parseAddress(std::string_view scheme, std::string_view text, RemoteAddress &out,
                                        std::string_view &rest) {
    // Both strings serve only the error messages. The function returns a message on failure and
    // nullopt on success, and sets `out.host` and `out.port` only once everything has passed.
    const std::string url = std::string(scheme) + "//" + std::string(text);
    const std::string example = std::string(scheme) + "//server:2217";
    std::string_view host, afterHost;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return "Neuzavřená hranatá závorka v adrese " + quoted(url) + " (IPv6 se píše v hranatých závorkách: " +
                   std::string(scheme) + "//[::1]:2217)";
        host = text.substr(1, close - 1);
        afterHost = text.substr(close + 1);
        if (host.empty())
            return "Chybí název počítače v " + quoted(url) + " (například " + example + ")";
        in6_addr addr{};
        // inet_pton needs a terminated string, which a view does not promise, hence the copy. Only
        // its verdict is used: the host is kept as typed, without brackets.
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1)
            return "Chybná adresa IPv6 " + quoted("[" + std::string(host) + "]") + " v " + quoted(url);
        if (!afterHost.empty() && afterHost.front() != ':')
            return "Za adresou " + quoted("[" + std::string(host) + "]") + " se čeká dvojtečka a číslo portu (například " +
                   std::string(scheme) + "//[::1]:2217)";
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1"
        // gives the host "fe80" and an empty port.
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        afterHost = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.empty())
            return "Chybí název počítače v " + quoted(url) + " (například " + example + ")";
        for (const char c : host)
            if (!isHostNameChar(c))
                return "Chybný název počítače " + quoted(host) + " (písmena, číslice, tečky a pomlčky; IPv6 v hranatých závorkách)";
    }
    // afterHost is empty or starts with ':'
    std::string_view portText = afterHost.empty() ? std::string_view() : afterHost.substr(1);
    // For "server:2217:9600,N" portText is "2217:9600,N" here, which splits into the port "2217"
    // and the rest "9600,N". Without a second colon, substr(0, npos) keeps the whole text as the
    // port.
    const auto colon = portText.find(':');
    rest = colon == std::string_view::npos ? std::string_view() : portText.substr(colon + 1);
    portText = trim(portText.substr(0, colon));
    if (portText.empty())
        return "Chybí číslo portu TCP v " + quoted(url) + " (například " + example + ")";
    std::uint64_t port = 0;
    if (!parseNumber(portText, 65535, port) || port == 0)
        return "Chybné číslo portu TCP " + quoted(portText) + " (čeká se 1 až 65535)";
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(port);
    return std::nullopt;
}

// COMn, a path, a bare name in /dev, or LOOP.
std::optional<std::string> parseLocalPort(std::string_view portName, PortSettings &out) {
    if (portName.empty())
        return "Chybí název portu (například COM1:9600,N,8,1)";
    if (equalsNoCase(portName, "LOOP")) {
        // Tested before the bare names, which would otherwise turn it into /dev/LOOP.
        out.loop = true;
    } else if (startsWithNoCase(portName, "COM") && allDigits(portName.substr(3))) {
        std::uint64_t n = 0;
        if (!parseNumber(portName.substr(3), 4096, n) || n == 0)
            return "Chybné číslo portu " + quoted(portName) + " (porty COM se číslují od 1)";
        // COM ports count from 1 and ttyS devices from 0, so COM1 becomes /dev/ttyS0. A name such
        // as "COMX" has no number and falls through to /dev/COMX.
        out.path = "/dev/ttyS" + std::to_string(n - 1);
    } else if (portName.front() == '/') {
        out.path = std::string(portName);
    } else {
        out.path = "/dev/" + std::string(portName);
    }
    return std::nullopt;
}

} // namespace

std::string RemoteAddress::name() const {
    const std::string scheme = kind == RemoteKind::Tcp ? "tcp://" : "rfc2217://";
    const bool v6 = host.find(':') != std::string::npos;
    return scheme + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ParseResult parseSettings(std::string_view text) {
    ParseResult r;
    std::string_view fields;
    const std::string_view trimmed = trim(text);
    const Scheme *scheme = nullptr;
    for (const auto &s : kSchemes)
        if (startsWithNoCase(trimmed, s.prefix))
            scheme = &s;
    if (scheme) {
        const std::string_view afterScheme = trimmed.substr(scheme->prefix.size());
        if (afterScheme.substr(0, 2) != "//")
            return fail("Adresa portu na jiném počítači se píše " + std::string(scheme->prefix) +
                        "//POČÍTAČ:PORT (například " + std::string(scheme->prefix) + "//server:2217)");
        r.settings.remote.kind = scheme->kind;
        if (auto why = parseAddress(scheme->prefix, afterScheme.substr(2), r.settings.remote, fields))
            return fail(*why);
        // The address is complete by now, so name() can be used in the message. A trailing colon
        // with only blanks after it passes.
        if (scheme->kind == RemoteKind::Tcp && !trim(fields).empty())
            return fail("Port " + quoted(r.settings.remote.name()) + " nastavení " + quoted(trim(fields)) +
                        " nebere: rychlost a formát znaku určuje druhá strana (nastavit je umí jen rfc2217://)");
    } else {
        std::string_view portName = text;
        // Cutting at the last colon lets a path contain colons itself, as in "/dev/a:b:9600". Such
        // a path needs a closing colon even when no settings follow, or its own last part is read
        // as fields.
        if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
            portName = text.substr(0, colon);
            fields = text.substr(colon + 1);
        }
        if (auto why = parseLocalPort(trim(portName), r.settings))
            return fail(*why);
    }

    // Up to four fields; an empty or missing one keeps its default.
    std::vector<std::string_view> parts;
    if (!trim(fields).empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto comma = fields.find(',', start);
            // At the last field comma is npos, and the huge count is clamped by substr to the end
            // of the text. A trailing comma adds an empty field, so "9600,N,8,1," has five and is
            // refused.
            parts.push_back(trim(fields.substr(start, comma - start)));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
    }
    if (parts.size() > 4)
        return fail("Nadbytečné pole " + quoted(parts[4]) +
                    " v nastavení (čeká se rychlost, parita, datové bity a stop bity)");

    LineSettings &line = r.settings.line;
    if (parts.size() > 0 && !parts[0].empty()) {
        std::uint64_t baud = 0;
        if (!parseNumber(parts[0], 100'000'000, baud) || baud == 0)
            return fail("Chybná rychlost " + quoted(parts[0]) + " (čeká se kladné celé číslo, například 9600)");
        line.baud = static_cast<std::uint32_t>(baud);
    }
    if (parts.size() > 1 && !parts[1].empty()) {
        // Anything longer than one character becomes '?', which the test below refuses. The cast
        // matters because toupper is undefined for negative char values.
        const char p = parts[1].size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0]))) : '?';
        if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S')
            return fail("Chybná parita " + quoted(parts[1]) + " (čeká se N, E, O, M nebo S)");
        line.parity = p;
    }
    if (parts.size() > 2 && !parts[2].empty()) {
        std::uint64_t bits = 0;
        // "9" passes the bound of 99 and fails the range test, while "100" fails the bound; both
        // end in the same message.
        if (!parseNumber(parts[2], 99, bits) || bits < 5 || bits > 8)
            return fail("Chybný počet datových bitů " + quoted(parts[2]) + " (čeká se 5 až 8)");
        line.dataBits = static_cast<int>(bits);
    }
    // The pairing with data bits is checked only when this field is given, against the data bits
    // just read or their default.
    if (parts.size() > 3 && !parts[3].empty()) {
        if (parts[3] == "1")
            line.stopBits = StopBits::One;
        else if (parts[3] == "1.5")
            line.stopBits = StopBits::OneAndHalf;
        else if (parts[3] == "2")
            line.stopBits = StopBits::Two;
        else
            return fail("Chybný počet stop bitů " + quoted(parts[3]) + " (čeká se 1, 1.5 nebo 2)");
        // A UART's second stop bit is one and a half with 5 data bits.
        if (line.stopBits == StopBits::OneAndHalf && line.dataBits != 5)
            return fail("Stop bity 1.5 jsou možné jen s 5 datovými bity, ne s " + std::to_string(line.dataBits));
        if (line.stopBits == StopBits::Two && line.dataBits == 5)
            return fail("Stop bity 2 nejsou možné s 5 datovými bity (tam jsou 1.5)");
    }
    r.ok = true;
    return r;
}

// The words are in the accusative, to fit before "paritu" in a sentence; any letter not listed,
// 'N' included, reads as no parity.
const char *parityWord(char parity) {
    switch (parity) {
    case 'E': return "sudou";
    case 'O': return "lichou";
    case 'M': return "značkovou (M)";
    case 'S': return "mezerovou (S)";
    default: return "žádnou";
    }
}

const char *stopWord(StopBits stopBits) {
    switch (stopBits) {
    case StopBits::OneAndHalf: return "1.5";
    case StopBits::Two: return "2";
    default: return "1";
    }
}

} // namespace rscom
