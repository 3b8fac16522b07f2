// Opens the port named on the command line through the serial library, says
// "1", or "0" and the reason ("1 ODPOJEN" and the reason when it opened lost),
// on stdout, and holds it until stdin closes. A second argument
// sets SIGTERM's disposition first, as a program of its own might:
// "own-handler" (the handler ends the process with status 3) or "ignore"
// (SIGHUP ignored).
#include "rscom.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    if (argc > 2 && std::strcmp(argv[2], "own-handler") == 0)
        std::signal(SIGTERM, [](int) { _exit(3); });
    if (argc > 2 && std::strcmp(argv[2], "ignore") == 0)
        std::signal(SIGHUP, SIG_IGN);
    const int ok = OPENCOM(argv[1]);
    const bool lost = ok && PORTSTATE() == RSCOM_LOST;
    std::printf("%d%s%s\n", ok, ok && !lost ? "" : lost ? " ODPOJEN " : " ", ok && !lost ? "" : ERRORTEXT());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    CLOSECOM();
    return ok == 1 ? 0 : 1;
}
