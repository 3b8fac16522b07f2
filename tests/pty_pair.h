// A pseudo-terminal pair for tests: the library opens the slave by its path,
// the test plays the far end on the master.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

struct PtyPair {
    int master = -1;
    int slave = -1; // kept open to read the line settings back
    std::string path;

    PtyPair() {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
    }
    ~PtyPair() {
        closeMaster();
        closeSlave();
    }
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    void closeSlave() {
        if (slave >= 0)
            ::close(slave);
        slave = -1;
    }
    // Reads from the master until `count` bytes came or `seconds` passed.
    std::string readMaster(std::size_t count, double seconds = 20) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char buf[65536];
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                got.append(buf, std::size_t(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        return got;
    }
    // Writes byteAt(0), byteAt(1), ... into the master, a chunk at a time,
    // until `stop`, then closes the master: a cable pulled mid-stream. Run on
    // a thread of its own; no other thread touches the master meanwhile.
    template <class ByteAt> void floodThenHangUp(const std::atomic<bool> &stop, ByteAt byteAt) {
        std::string chunk(4096, '\0');
        for (std::size_t i = 0; !stop;) {
            for (auto &c : chunk)
                c = byteAt(i++);
            if (!writeMaster(chunk))
                break;
        }
        closeMaster();
    }
    // Writes byteAt(0), byteAt(1), ... into the master as the other side takes
    // them, 4 KiB at a time, until `stop`; counts what went out in `written`.
    // Never blocks for long, so that a far end that stops reading (a server
    // gone) does not hold the writer past `stop`. Run on a thread of its own.
    template <class ByteAt>
    void streamUntil(const std::atomic<bool> &stop, ByteAt byteAt, std::atomic<std::size_t> *written = nullptr) {
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        std::string chunk(4096, '\0');
        for (std::size_t i = 0; !stop;) {
            for (auto &c : chunk)
                c = byteAt(i++);
            for (std::size_t done = 0; done < chunk.size() && !stop;) {
                pollfd p{master, POLLOUT, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::write(master, chunk.data() + done, chunk.size() - done);
                if (n > 0)
                    done += std::size_t(n);
                else // no reader: wait for one rather than spin
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (written)
                *written += chunk.size();
        }
    }
    bool writeMaster(const std::string &bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }
};
