// Another program holding the lock a save takes on its file: flock(1) of
// util-linux running `sleep`, until it is stopped.
#pragma once

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path &file, int seconds = 60) : file_(file) {
        std::string path = file.string(), secs = std::to_string(seconds);
        char *argv[] = {const_cast<char *>("flock"), const_cast<char *>("-x"), path.data(),
                        const_cast<char *>("sleep"), secs.data(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP); // its own group, sleep included
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&pid_, "flock", nullptr, &attr, argv, environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~LockHolder() { stop(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // Waits until the lock is taken; false when it never was.
    bool held(int ms = 10000) const {
        for (int waited = 0; pid_ > 0 && waited < ms; waited += 10) {
            const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                const bool taken = !free && errno == EWOULDBLOCK;
                ::close(fd);
                if (taken)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Ends it (flock and its sleep, which shares the lock); the lock goes
    // with them.
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::filesystem::path file_;
    pid_t pid_ = -1;
};
