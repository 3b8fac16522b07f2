// tosmik: the serial terminal, send pane beside the receive pane.
#include "app.h"

int main(int argc, char **argv) { return terminal::run(terminal::kSideBySide, argc, argv); }
