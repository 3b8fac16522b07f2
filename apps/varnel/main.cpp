// varnel: the serial terminal, send pane above the receive pane.
#include "app.h"

int main(int argc, char **argv) { return terminal::run(terminal::kStacked, argc, argv); }
