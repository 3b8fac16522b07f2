// The settings line's grammar: one cut of a line into its port and fields
// (split), and the strict reading of both (parse).
#include "settings_line.h"

#include "ascii_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <iterator>
#include <vector>

namespace settingsline {
namespace {

using asciitext::equalsNoCase;
using asciitext::startsWithNoCase;
using asciitext::trim;

// Turns a settings line into a PortSettings, or into a Czech message that says what is wrong with
// it. split() only finds the cut between port and fields, and takes half-typed text too. parse()
// starts from that same cut, hands the port to parseAddress() or parseLocalPort(), then reads the
// comma-separated fields over the defaults already in the result. withPort() relies on the cut as
// well, so all three agree on where a port ends. The views in Parts and Cut point into the
// caller's text, which must outlive them.
bool allDigits(std::string_view s) {
    // An empty text is no number. parseLocalPort() counts on this too: "COM" alone is then a bare
    // device name, /dev/COM, and not a COMn without its n.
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
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so v is at most `max` before the next multiplication and
        // cannot wrap, however long the text. With max 65535, "70000" is refused at its fifth
        // digit. Leading zeros are accepted.
        if (v > max)
            return false;
    }
    // Written only on success; after a failure the caller's value stands.
    out = v;
    return true;
}

std::string quoted(std::string_view s) { return "„" + std::string(s) + "“"; }

ParseResult fail(std::string message) {
    // Starts from a fresh result, so whatever parse() had filled in before the failure is dropped
    // with it.
    ParseResult r;
    r.error = std::move(message);
    return r;
}

struct Scheme {
    // The slashes are left out so that "tcp:server" is still recognised as remote, and parse() can
    // answer with the right way to write it.
    std::string_view prefix; // without "//"
    RemoteKind kind;
};
constexpr Scheme kSchemes[] = {{"rfc2217:", RemoteKind::Rfc2217}, {"tcp:", RemoteKind::Tcp}};

bool isHostNameChar(char c) {
    // The cast is needed: isalnum() is undefined for negative values, which a byte of an accented
    // UTF-8 letter can be in a plain char.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Where a remote line's address ends, in the text after "SCHEME//": a
// bracketed host up to its ']', or a name up to the first colon; then the TCP
// port up to the next colon. What follows that colon is the settings.
struct Cut {
    std::string_view address;
    // Nothing when there is no second colon; empty, but present, when the text ends with it.
    std::optional<std::string_view> fields;
};
// For "[::1]:2217:9600,N" the bracket closes at 4, the port's colon is at 5 and the fields' at 10,
// which gives "[::1]:2217" and "9600,N". An unclosed bracket leaves the whole text as the address,
// for parseAddress() to refuse.
Cut cutAddress(std::string_view text) {
    std::size_t hostEnd = 0;
    if (!text.empty() && text.front() == '[') {
        hostEnd = text.find(']');
        if (hostEnd == std::string_view::npos)
            return {text, std::nullopt};
    }
    const auto portColon = text.find(':', hostEnd);
    // The test for npos keeps portColon + 1 from wrapping to 0: the search would then start over
    // and cut "[::1]" at a colon inside its brackets.
    const auto fieldsColon = portColon == std::string_view::npos ? portColon : text.find(':', portColon + 1);
    if (fieldsColon == std::string_view::npos)
        return {text, std::nullopt};
    return {text.substr(0, fieldsColon), text.substr(fieldsColon + 1)};
}

// The text must be trimmed already, as the prefix is looked for at its very start. The pointer
// leads into the static table and stays valid; null means a local port.
const Scheme *schemeOf(std::string_view trimmed) {
    for (const auto &s : kSchemes)
        if (startsWithNoCase(trimmed, s.prefix))
            return &s;
    return nullptr;
}

// "HOST:PORT", the host a name, an IPv4 address or a bracketed IPv6 one.
std::optional<std::string> parseAddress(std::string_view scheme, std::string_view text, RemoteAddress &out) {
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
        // Only the verdict is used: the address is kept as text, not as the bytes in `addr`. The
        // copy gives inet_pton() the terminating NUL that a view lacks.
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1)
            return "Chybná adresa IPv6 " + quoted("[" + std::string(host) + "]") + " v " + quoted(url);
        if (!afterHost.empty() && afterHost.front() != ':')
            return "Za adresou " + quoted("[" + std::string(host) + "]") + " se čeká dvojtečka a číslo portu (například " +
                   std::string(scheme) + "//[::1]:2217)";
    } else {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        afterHost = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.empty())
            return "Chybí název počítače v " + quoted(url) + " (například " + example + ")";
        // A dotted IPv4 address passes here as a name; its numbers are not checked. A blank is no
        // name character, so "server :2217" is refused, while "server: 2217" passes because the
        // port text is trimmed.
        for (const char c : host)
            if (!isHostNameChar(c))
                return "Chybný název počítače " + quoted(host) + " (písmena, číslice, tečky a pomlčky; IPv6 v hranatých závorkách)";
    }
    // afterHost is empty or starts with ':'; cutAddress left no further colon
    const std::string_view portText = trim(afterHost.empty() ? std::string_view() : afterHost.substr(1));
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
        // The path and devName stay empty for the plug.
        out.loop = true;
        return std::nullopt;
    }
    // "tcp :9600" is not a device named tcp: the name is a scheme's.
    for (const auto &s : kSchemes)
        if (equalsNoCase(portName, s.prefix.substr(0, s.prefix.size() - 1)))
            return "Adresa portu na jiném počítači se píše " + std::string(s.prefix) + "//POČÍTAČ:PORT (například " +
                   std::string(s.prefix) + "//server:2217)";
    if (startsWithNoCase(portName, "COM") && allDigits(portName.substr(3))) {
        std::uint64_t n = 0;
        // Zero has to be refused before the subtraction below, which would wrap around in an
        // unsigned number. COM1 becomes ttyS0, COM4096 becomes ttyS4095.
        if (!parseNumber(portName.substr(3), 4096, n) || n == 0)
            return "Chybné číslo portu " + quoted(portName) + " (porty COM se číslují od 1)";
        out.devName = "ttyS" + std::to_string(n - 1);
    } else if (portName.front() == '/') {
        // A full path is taken as written and returns here, before "/dev/" is put in front;
        // devName stays empty.
        out.path = std::string(portName);
        return std::nullopt;
    } else {
        out.devName = std::string(portName);
    }
    out.path = "/dev/" + out.devName;
    return std::nullopt;
}

struct FlowName {
    std::string_view name;
    Flow flow;
};
constexpr FlowName kFlows[] = {{"N", Flow::None}, {"RTS", Flow::RtsCts}, {"XON", Flow::XonXoff}};

} // namespace

std::string RemoteAddress::name() const {
    const std::string scheme = kind == RemoteKind::Tcp ? "tcp://" : "rfc2217://";
    // A colon can only come from an IPv6 address, since parseAddress() lets none into a host name.
    // The brackets it stripped are put back here.
    const bool v6 = host.find(':') != std::string::npos;
    return scheme + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Parts split(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (const Scheme *scheme = schemeOf(trimmed)) {
        const std::string_view rest = trimmed.substr(scheme->prefix.size());
        const std::size_t slashes = rest.substr(0, 2) == "//" ? 2 : 0;
        const Cut cut = cutAddress(rest.substr(slashes));
        return {trimmed.substr(0, scheme->prefix.size() + slashes + cut.address.size()), cut.fields};
    }
    // The last colon, because device paths may hold colons themselves. The price is that
    // "/dev/serial/by-path/pci-0000:00:14.0" without settings is cut before "14.0"; a colon at its
    // end prevents that, and withPort() adds one.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return {trimmed, std::nullopt};
    return {trim(text.substr(0, colon)), text.substr(colon + 1)};
}

std::string withPort(std::string_view line, std::string_view port) {
    const Parts parts = split(line);
    std::string out(port);
    // Fields that are present but empty keep their colon: "COM1:" with COM2 becomes "COM2:".
    if (parts.fields)
        out += ":" + std::string(*parts.fields);
    else if (port.find(':') != std::string_view::npos)
        out += ':';
    return out;
}

ParseResult parse(std::string_view text) {
    ParseResult r;
    const Parts parts = split(text);
    // No colon, a bare colon and blanks after it all come to the same: every field keeps its
    // default.
    const std::string_view fields = trim(parts.fields.value_or(std::string_view()));
    if (const Scheme *scheme = schemeOf(parts.port)) {
        const std::string_view afterScheme = parts.port.substr(scheme->prefix.size());
        if (afterScheme.substr(0, 2) != "//")
            return fail("Adresa portu na jiném počítači se píše " + std::string(scheme->prefix) +
                        "//POČÍTAČ:PORT (například " + std::string(scheme->prefix) + "//server:2217)");
        // Set before the address is read, as name() needs the kind for the message below.
        r.settings.remote.kind = scheme->kind;
        if (auto why = parseAddress(scheme->prefix, afterScheme.substr(2), r.settings.remote))
            return fail(*why);
        if (scheme->kind == RemoteKind::Tcp && !fields.empty())
            return fail("Port " + quoted(r.settings.remote.name()) + " nastavení " + quoted(fields) +
                        " nebere: rychlost, formát znaku a řízení toku určuje druhá strana (nastavit je umí jen "
                        "rfc2217://)");
    } else if (auto why = parseLocalPort(parts.port, r.settings)) {
        return fail(*why);
    }

    // Up to five fields; an empty or missing one keeps its default.
    std::vector<std::string_view> each;
    if (!fields.empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto comma = fields.find(',', start);
            // Without a further comma the count is huge and substr() stops at the end of the text.
            // After a closing comma `start` equals the size, which gives one more empty field.
            each.push_back(trim(fields.substr(start, comma - start)));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
    }
    // A closing comma counts: "9600,N,8,1,N," has a sixth, empty field and is refused.
    if (each.size() > 5)
        return fail("Nadbytečné pole " + quoted(each[5]) +
                    " v nastavení (čeká se rychlost, parita, datové bity, stop bity a řízení toku)");

    LineSettings &line = r.settings.line;
    if (each.size() > 0 && !each[0].empty()) {
        std::uint64_t baud = 0;
        if (!parseNumber(each[0], 100'000'000, baud) || baud == 0)
            return fail("Chybná rychlost " + quoted(each[0]) + " (čeká se kladné celé číslo, například 9600)");
        line.baud = static_cast<std::uint32_t>(baud);
    }
    if (each.size() > 1 && !each[1].empty()) {
        // A text longer than one character becomes '?', which the test below refuses; a lower-case
        // letter is accepted.
        const char p = each[1].size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(each[1][0]))) : '?';
        if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S')
            return fail("Chybná parita " + quoted(each[1]) + " (čeká se N, E, O, M nebo S)");
        line.parity = p;
    }
    if (each.size() > 2 && !each[2].empty()) {
        std::uint64_t bits = 0;
        if (!parseNumber(each[2], 99, bits) || bits < 5 || bits > 8)
            return fail("Chybný počet datových bitů " + quoted(each[2]) + " (čeká se 5 až 8)");
        line.dataBits = static_cast<int>(bits);
    }
    if (each.size() > 3 && !each[3].empty()) {
        // Compared as text, so "1.0" is refused. "1,5" never arrives whole: the comma makes it
        // stop bits 1 and flow control "5".
        if (each[3] == "1")
            line.stopBits = StopBits::One;
        else if (each[3] == "1.5")
            line.stopBits = StopBits::OneAndHalf;
        else if (each[3] == "2")
            line.stopBits = StopBits::Two;
        else
            return fail("Chybný počet stop bitů " + quoted(each[3]) + " (čeká se 1, 1.5 nebo 2)");
        // A UART's second stop bit is one and a half with 5 data bits.
        if (line.stopBits == StopBits::OneAndHalf && line.dataBits != 5)
            return fail("Stop bity 1.5 jsou možné jen s 5 datovými bity, ne s " + std::to_string(line.dataBits));
        // Both checks need the data bits read already, so this field must stay after them.
        // "9600,N,,1.5" is held against the default 8 and refused.
        if (line.stopBits == StopBits::Two && line.dataBits == 5)
            return fail("Stop bity 2 nejsou možné s 5 datovými bity (tam jsou 1.5)");
    }
    if (each.size() > 4 && !each[4].empty()) {
        const auto known = std::find_if(std::begin(kFlows), std::end(kFlows),
                                        [&](const FlowName &f) { return equalsNoCase(each[4], f.name); });
        if (known == std::end(kFlows))
            return fail("Chybné řízení toku " + quoted(each[4]) +
                        " (čeká se N bez řízení, RTS pro RTS/CTS nebo XON pro XON/XOFF)");
        line.flow = known->flow;
    }
    // The only place that sets ok; every refusal has left through fail().
    r.ok = true;
    return r;
}

// Inflected to stand before "paritu". 'N' and any unknown letter share the default.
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

const char *flowWords(Flow flow) {
    switch (flow) {
    case Flow::RtsCts: return "řízení toku RTS/CTS";
    case Flow::XonXoff: return "řízení toku XON/XOFF";
    default: return "vypnuté řízení toku";
    }
}

} // namespace settingsline
