// A recording proxy for tests: it stands on 127.0.0.1 in front of a real
// server (ser2net), relays one connection at a time both ways unchanged, and
// notes each RFC 2217 command either side sends (IAC SB COM-PORT-OPTION
// command value IAC SE) with the moment it passed.
#pragma once

#include "fake_server.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

struct ComPortCommand {
    bool fromClient = false;
    int command = 0;   // 1 to 12 from the client, 101 to 112 from the server
    std::string value; // with IAC IAC undone
    std::chrono::steady_clock::time_point at;
};

class Rfc2217Proxy {
public:
    explicit Rfc2217Proxy(int serverPort) : serverPort_(serverPort), front_([this](int fd) { relay(fd); }) {}

    std::string url(const std::string &settings = "") const { return front_.url("rfc2217", settings); }

    std::vector<ComPortCommand> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // The values, in order, of one command from one side (each value's first byte).
    std::vector<int> values(bool fromClient, int command) const {
        std::vector<int> out;
        for (const auto &c : commands())
            if (c.fromClient == fromClient && c.command == command && !c.value.empty())
                out.push_back(static_cast<unsigned char>(c.value[0]));
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        commands_.clear();
    }

private:
    static constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, COM_PORT = 44;

    // One direction's telnet stream, read for its COM-PORT subnegotiations.
    struct Reader {
        int state = 0; // 0 data, 1 after IAC, 2 after a verb, 3 in SB, 4 after IAC in SB
        std::string sub;
        template <class Found> void take(const char *data, std::size_t n, Found found) {
            for (std::size_t i = 0; i < n; ++i) {
                const auto c = static_cast<unsigned char>(data[i]);
                switch (state) {
                case 0: state = c == IAC ? 1 : 0; break;
                case 1:
                    state = c == SB ? 3 : c >= WILL && c != IAC ? 2 : 0; // IAC IAC is a data byte
                    sub.clear();
                    break;
                case 2: state = 0; break;
                case 3:
                    if (c == IAC)
                        state = 4;
                    else
                        sub += char(c);
                    break;
                case 4:
                    if (c == SE) {
                        if (sub.size() >= 2 && static_cast<unsigned char>(sub[0]) == COM_PORT)
                            found(static_cast<unsigned char>(sub[1]), sub.substr(2));
                        state = 0;
                    } else {
                        sub += char(c); // IAC IAC
                        state = 3;
                    }
                    break;
                }
            }
        }
    };

    void relay(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(serverPort_));
        if (::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(server);
            return;
        }
        Reader fromClient, fromServer;
        char buf[65536];
        while (!front_.stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(p[side].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                const bool isClient = side == 0;
                (isClient ? fromClient : fromServer).take(buf, std::size_t(n), [&](int command, std::string value) {
                    std::lock_guard lock(mutex_);
                    commands_.push_back({isClient, command, std::move(value), std::chrono::steady_clock::now()});
                });
                if (front_.sendAll(isClient ? server : client, std::string(buf, std::size_t(n))) != std::size_t(n))
                    ended = true;
            }
            if (ended)
                break;
        }
        ::close(server);
    }

    const int serverPort_;
    mutable std::mutex mutex_;
    std::vector<ComPortCommand> commands_;
    FakeServer front_; // last: its thread starts once the rest stands, and ends first
};
