// Any settings text, read as OPENCOM reads it: a clear verdict, never a crash;
// a remote port always has a host and a port.
#include "cp1250.h"
#include "settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string utf8 = cp1250::toUtf8(text.substr(0, text.find('\0')));
    const rscom::ParseResult r = rscom::parseSettings(utf8);
    if (!r.ok) {
        // A reason to show, in the code page the window shows it in.
        if (r.error.empty() || cp1250::fromUtf8(r.error).empty())
            std::abort();
        return 0;
    }
    const auto &s = r.settings;
    const auto &l = s.line;
    if (s.remote.kind != rscom::RemoteKind::None) {
        // A host and a port, and no device; a raw TCP port takes no settings.
        if (s.loop || !s.path.empty() || s.remote.host.empty() || s.remote.port == 0)
            std::abort();
        if (s.remote.kind == rscom::RemoteKind::Tcp && !(l == rscom::LineSettings{}))
            std::abort();
        if (rscom::parseSettings(s.remote.name()).settings.remote.host != s.remote.host)
            std::abort(); // the name messages give reads back as the same host
    } else if (s.loop == !s.path.empty() || (!s.loop && s.path.front() != '/')) {
        std::abort();
    }
    if (l.baud == 0 || l.dataBits < 5 || l.dataBits > 8 || std::string("NEOMS").find(l.parity) == std::string::npos)
        std::abort();
    if ((l.stopBits == rscom::StopBits::OneAndHalf) != (l.stopBits != rscom::StopBits::One && l.dataBits == 5))
        std::abort();
    return 0;
}
