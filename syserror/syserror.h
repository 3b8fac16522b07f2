// Czech descriptions of system error numbers (errno), in place of strerror's
// English: the library's port messages and the data log's both use them.
#pragma once

#include <string>

namespace syserror {

// A short Czech phrase in lower case (UTF-8) for the error number, such as
// "název souboru je příliš dlouhý" for ENAMETOOLONG; "systémová chyba" for a
// number the system does not define. Never English.
std::string describe(int err);

} // namespace syserror
