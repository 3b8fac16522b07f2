#include "settings.h"

#include <array>
#include <cctype>
#include <vector>

namespace rscom {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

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
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max)
            return false;
    }
    out = v;
    return true;
}

std::string quoted(std::string_view s) { return "„" + std::string(s) + "“"; }

ParseResult fail(std::string message) {
    ParseResult r;
    r.error = std::move(message);
    return r;
}

} // namespace

ParseResult parseSettings(std::string_view text) {
    ParseResult r;
    std::string_view portName = text;
    std::string_view fields;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        portName = text.substr(0, colon);
        fields = text.substr(colon + 1);
    }
    portName = trim(portName);

    if (portName.empty())
        return fail("Chybí název portu (například COM1:9600,N,8,1)");
    if (equalsNoCase(portName, "LOOP")) {
        r.settings.loop = true;
    } else if (portName.size() > 3 && equalsNoCase(portName.substr(0, 3), "COM") &&
               allDigits(portName.substr(3))) {
        std::uint64_t n = 0;
        if (!parseNumber(portName.substr(3), 4096, n) || n == 0)
            return fail("Chybné číslo portu " + quoted(portName) + " (porty COM se číslují od 1)");
        r.settings.path = "/dev/ttyS" + std::to_string(n - 1);
    } else if (portName.front() == '/') {
        r.settings.path = std::string(portName);
    } else {
        r.settings.path = "/dev/" + std::string(portName);
    }

    // Up to four fields; an empty or missing one keeps its default.
    std::vector<std::string_view> parts;
    if (!trim(fields).empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto comma = fields.find(',', start);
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
        const char p = parts[1].size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0]))) : '?';
        if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S')
            return fail("Chybná parita " + quoted(parts[1]) + " (čeká se N, E, O, M nebo S)");
        line.parity = p;
    }
    if (parts.size() > 2 && !parts[2].empty()) {
        std::uint64_t bits = 0;
        if (!parseNumber(parts[2], 99, bits) || bits < 5 || bits > 8)
            return fail("Chybný počet datových bitů " + quoted(parts[2]) + " (čeká se 5 až 8)");
        line.dataBits = static_cast<int>(bits);
    }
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

} // namespace rscom
