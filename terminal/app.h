// Starting one edition of the program, and its end on a fatal error.
#pragma once

#include "controls.h"

#include <string>

namespace terminal {

class Terminal;

// Runs the edition's window until the program ends; gives the exit status.
// Without a display it can reach, it says so on stderr and gives 1.
int run(const Edition &edition, int argc, char **argv);

// Qt's own texts (standard menus, dialog buttons) in Czech whatever the
// user's locale, from Qt's Czech catalogue, and Czech number and date
// formats. Without the catalogue Qt's texts stay English; gives whether it
// was found. Needs the application object.
bool speakCzech();

// Shows the error once, on stderr and in a message box, and ends the program
// with status 1. Polling stops first, so that no second box stacks up; a
// second fatal error meanwhile waits for the first box.
[[noreturn]] void endOnFatalError(Terminal *window, const Edition &edition, int number,
                                  const std::string &description);

} // namespace terminal
