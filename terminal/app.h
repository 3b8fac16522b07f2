// Starting one edition of the program, and its end on a fatal error.
#pragma once

#include "controls.h"

#include <string>

namespace terminal {

class Terminal;

// Runs the edition's window until the program ends; gives the exit status.
int run(const Edition &edition, int argc, char **argv);

// Shows the error once, on stderr and in a message box, and ends the program
// with status 1. Polling stops first, so that no second box stacks up; a
// second fatal error meanwhile waits for the first box.
[[noreturn]] void endOnFatalError(Terminal *window, const Edition &edition, int number,
                                  const std::string &description);

} // namespace terminal
