// Any settings text, read as OPENCOM reads it: a clear verdict, never a crash;
// a remote port always has a host and a port; the cut the window makes gives
// the same port and settings back.
#include "cp1250.h"
#include "settings_line.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using settingsline::RemoteKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string utf8 = cp1250::toUtf8(text.substr(0, text.find('\0')));
    const settingsline::ParseResult r = settingsline::parse(utf8);

    // The cut lies within the text, and putting its own port back changes nothing.
    const auto parts = settingsline::split(utf8);
    if (parts.port.data() < utf8.data() || parts.port.data() + parts.port.size() > utf8.data() + utf8.size())
        std::abort();
    const auto again = settingsline::parse(settingsline::withPort(utf8, parts.port));
    if (again.ok != r.ok ||
        (r.ok && (again.settings.path != r.settings.path || !(again.settings.line == r.settings.line))))
        std::abort();

    if (!r.ok) {
        // A reason to show, in the code page the window shows it in.
        if (r.error.empty() || cp1250::fromUtf8(r.error).empty())
            std::abort();
        return 0;
    }
    const auto &s = r.settings;
    const auto &l = s.line;
    if (s.remote.kind != RemoteKind::None) {
        // A host and a port, and no device; a raw TCP port takes no settings.
        if (s.loop || !s.path.empty() || s.remote.host.empty() || s.remote.port == 0)
            std::abort();
        if (s.remote.kind == RemoteKind::Tcp && !(l == settingsline::LineSettings{}))
            std::abort();
        if (settingsline::parse(s.remote.name()).settings.remote.host != s.remote.host)
            std::abort(); // the name messages give reads back as the same host
    } else if (s.loop == !s.path.empty() || (!s.loop && s.path.front() != '/')) {
        std::abort();
    } else if (!s.devName.empty() && s.path != "/dev/" + s.devName) {
        std::abort();
    }
    // A port chosen from the list in the line's place keeps its settings.
    const auto chosen = settingsline::parse(settingsline::withPort(utf8, "ttyUSB0"));
    if (!chosen.ok || (s.remote.kind != RemoteKind::Tcp && !(chosen.settings.line == l)))
        std::abort();
    if (l.baud == 0 || l.dataBits < 5 || l.dataBits > 8 || std::string("NEOMS").find(l.parity) == std::string::npos)
        std::abort();
    using settingsline::StopBits;
    if ((l.stopBits == StopBits::OneAndHalf) != (l.stopBits != StopBits::One && l.dataBits == 5))
        std::abort();
    return 0;
}
