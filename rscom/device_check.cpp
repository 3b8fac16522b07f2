// The device check before an open: the very file checked, by its descriptor, is the one opened.
#include "device_check.h"

#include <cstdio>
#include <fstream>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace rscom {
namespace {

std::string q(const std::string &s) { return "„" + s + "“"; }

std::string kindOf(mode_t mode) {
    if (S_ISREG(mode))
        return "obyčejný soubor";
    if (S_ISDIR(mode))
        return "složka";
    if (S_ISFIFO(mode))
        return "roura";
    if (S_ISSOCK(mode))
        return "soket";
    if (S_ISBLK(mode))
        return "blokové zařízení";
    return "zařízení, které není terminál";
}

// The controlling terminal from /proc/self/stat (its seventh field), 0 for
// none. Opening /dev/tty to ask would be the very thing to avoid.
dev_t controllingTerminal() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')'); // the command name may hold spaces and parentheses
    if (close == std::string::npos)
        return 0;
    char state;
    int ppid, pgrp, session, ttyNr = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &ttyNr) != 5)
        return 0;
    const unsigned nr = static_cast<unsigned>(ttyNr);
    return nr == 0 ? 0 : makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
}

// The sysfs class of a character device ("tty", "mem", "misc"), empty when
// sysfs does not list it.
std::string sysfsClass(dev_t dev, const std::string &sysRoot) {
    const std::string link = sysRoot + "/dev/char/" + std::to_string(major(dev)) + ":" +
                             std::to_string(minor(dev)) + "/subsystem";
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    const std::string t(target, std::size_t(n));
    return t.substr(t.rfind('/') + 1);
}

} // namespace

std::string whyNotAPort(const std::string &path, const struct stat &st, const std::string &sysRoot) {
    const std::string notAPort = q(path) + " není sériový port, ale ";
    if (!S_ISCHR(st.st_mode))
        return notAPort + kindOf(st.st_mode);
    const dev_t dev = st.st_rdev;
    const unsigned maj = major(dev), min = minor(dev);
    if (maj == 5 && min == 0)
        return notAPort + "terminál, ze kterého byl program spuštěn (/dev/tty): ten musí zůstat, jak je";
    if (maj == 5 && min == 1)
        return notAPort + "systémová konzole (/dev/console)";
    if ((maj == 5 && min == 2) || maj == 2)
        return notAPort + "řídicí strana pseudoterminálu (ptmx): otevřete jeho druhou stranu, /dev/pts/…";
    if (maj == 4 && min < 64)
        return notAPort + "virtuální konzole";
    if (const dev_t own = controllingTerminal(); own != 0 && dev == own)
        return notAPort + "terminál, ze kterého byl program spuštěn: ten musí zůstat, jak je";
    if (maj >= 136 && maj <= 143) // pseudo-terminal slaves (devpts), not in sysfs
        return {};
    const std::string cls = sysfsClass(dev, sysRoot);
    if (cls == "tty")
        return {};
    return notAPort + (cls.empty() ? "zařízení, které není terminál"
                                   : "zařízení třídy " + q(cls) + ", které není terminál");
}

} // namespace rscom
