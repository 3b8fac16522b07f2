// A port on another machine: RFC 2217 (telnet carrying the serial port's
// settings and lines) or raw TCP, as ser2net serves them.
#pragma once

#include "port.h"

namespace rscom {

// Connects and, for RFC 2217, sets the line and checks what the server
// answers. Bounded: name lookup and connect about 3 s together, the settings'
// answers about 3 s more. On failure gives null and the reason in `error`.
// `onReason` is told why the connection dropped, from the port's own thread.
std::unique_ptr<Port> openRemote(const PortSettings &settings, LostHandler onReason, std::string &error);

} // namespace rscom
