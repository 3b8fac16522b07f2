// The settings text as the library reads it: the one grammar of the settings
// line (settingsline/), under the names the library's code uses.
#pragma once

#include "settings_line.h"

namespace rscom {

using settingsline::Flow;
using settingsline::LineSettings;
using settingsline::ParseResult;
using settingsline::PortSettings;
using settingsline::RemoteAddress;
using settingsline::RemoteKind;
using settingsline::StopBits;
using settingsline::flowWords;
using settingsline::parityWord;
using settingsline::stopWord;

inline ParseResult parseSettings(std::string_view text) { return settingsline::parse(text); }

} // namespace rscom
