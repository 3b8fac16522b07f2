// Preloaded into a helper: TCGETS2 fails with the errno named by
// FAIL_TCGETS2_ERRNO, as on a device that goes away while it is being opened.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == TCGETS2)
        if (const char *err = std::getenv("FAIL_TCGETS2_ERRNO")) {
            errno = std::atoi(err);
            return -1;
        }
    static const auto real = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
