// Opens the port named on the command line through the serial library, says
// "1" or "0" on stdout, and holds it until stdin closes.
#include "rscom.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const int ok = OPENCOM(argv[1]);
    std::printf("%d\n", ok);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    CLOSECOM();
    return ok == 1 ? 0 : 1;
}
