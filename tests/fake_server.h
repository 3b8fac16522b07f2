// A TCP server on 127.0.0.1 for what a real ser2net cannot show: a server
// that never answers, one that refuses a setting, one that reports modem
// lines, and hostile ones. It takes one connection at a time and runs the
// test's script on it, on a thread of its own.
#pragma once

#include "ser2net_server.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

class FakeServer {
public:
    // Runs on the server's thread with the connection; returns to hang up.
    using Script = std::function<void(int fd)>;

    // On 127.0.0.1, or on ::1 when `ipv6` (port stays 0 if ::1 is not there).
    explicit FakeServer(Script script, bool ipv6 = false) : script_(std::move(script)), ipv6_(ipv6) {
        listen_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (ipv6) {
            auto &a6 = reinterpret_cast<sockaddr_in6 &>(a);
            a6.sin6_family = AF_INET6;
            a6.sin6_addr = in6addr_loopback;
        } else {
            auto &a4 = reinterpret_cast<sockaddr_in &>(a);
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(listen_, 4) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 &>(a).sin6_port : reinterpret_cast<sockaddr_in &>(a).sin_port);
        thread_ = std::thread([this] {
            while (!stop) {
                pollfd p{listen_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                script_(fd);
                ::close(fd);
            }
        });
    }
    ~FakeServer() {
        stop = true;
        thread_.join();
        ::close(listen_);
    }

    std::string url(const char *scheme = "rfc2217", const std::string &settings = "") const {
        return std::string(scheme) + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port) +
               (settings.empty() ? "" : ":" + settings);
    }

    // Waits up to `ms` for the fd to be readable; false when stopping.
    bool readable(int fd, int ms = 50) const {
        pollfd p{fd, POLLIN, 0};
        return !stop && ::poll(&p, 1, ms) > 0;
    }

    // Sends all of `bytes` unless the client stops taking them for two
    // seconds or the server is stopping; gives how many went.
    std::size_t sendAll(int fd, const std::string &bytes) const {
        std::size_t done = 0;
        while (done < bytes.size() && !stop) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        return done;
    }

    int port = 0;
    std::atomic<bool> stop{false};

private:
    Script script_;
    bool ipv6_;
    int listen_ = -1;
    std::thread thread_;
};

// The server's half of telnet with the COM-PORT option: it agrees to the
// option, answers each setting with the value asked (or one of `answers`),
// answers SET-MODEMSTATE-MASK and then reports `modemState`, and records the
// SET-CONTROL values it is sent. Data bytes are kept in `data`.
struct Rfc2217Peer {
    static constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, COM_PORT = 44;

    std::map<int, std::string> answers; // setting number -> the value to answer instead
    unsigned char modemState = 0;
    std::mutex mutex;
    std::vector<int> controls; // SET-CONTROL values, in order
    std::string data;
    bool maskSet = false; // the client has finished setting up

    static std::string escaped(const std::string &s) {
        std::string out;
        for (const char c : s) {
            out += c;
            if (static_cast<unsigned char>(c) == IAC)
                out += c;
        }
        return out;
    }
    static std::string option(int command, const std::string &value) {
        return std::string{char(IAC), char(SB), char(COM_PORT), char(command)} + escaped(value) +
               std::string{char(IAC), char(SE)};
    }

    // Answers what the client said; gives the bytes to send back.
    std::string take(const std::string &in) {
        std::string out;
        for (const char ch : in) {
            const auto c = static_cast<unsigned char>(ch);
            switch (state_) {
            case 0:
                if (c == IAC)
                    state_ = 1;
                else {
                    std::lock_guard lock(mutex);
                    data += ch;
                }
                break;
            case 1:
                if (c == IAC) {
                    std::lock_guard lock(mutex);
                    data += ch;
                    state_ = 0;
                } else if (c == SB) {
                    sub_.clear();
                    state_ = 3;
                } else if (c >= WILL) {
                    verb_ = c;
                    state_ = 2;
                } else {
                    state_ = 0;
                }
                break;
            case 2:
                if (verb_ == WILL && c == COM_PORT)
                    out += std::string{char(IAC), char(DO), char(COM_PORT)};
                state_ = 0;
                break;
            case 3:
                if (c == IAC)
                    state_ = 4;
                else
                    sub_ += ch;
                break;
            case 4:
                if (c == SE) {
                    out += answer();
                    state_ = 0;
                } else {
                    sub_ += ch; // IAC IAC
                    state_ = 3;
                }
                break;
            }
        }
        return out;
    }

    // The whole conversation: answers until the client hangs up or `until`.
    void serve(const FakeServer &server, int fd, const std::function<bool()> &until = [] { return false; }) {
        server.sendAll(fd, std::string{char(IAC), char(DO), char(COM_PORT)});
        char buf[4096];
        while (!until() && !server.stop) {
            if (!server.readable(fd, 20))
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            server.sendAll(fd, take(std::string(buf, std::size_t(n))));
        }
    }

private:
    std::string answer() {
        if (sub_.size() < 2 || static_cast<unsigned char>(sub_[0]) != COM_PORT)
            return {};
        const int command = static_cast<unsigned char>(sub_[1]);
        std::string value = sub_.substr(2);
        if (command == 5 && !value.empty()) {
            std::lock_guard lock(mutex);
            controls.push_back(static_cast<unsigned char>(value[0]));
        }
        if (auto it = answers.find(command); it != answers.end())
            value = it->second;
        std::string out = option(command + 100, value);
        if (command == 11) {
            out += option(107, std::string(1, char(modemState)));
            std::lock_guard lock(mutex);
            maskSet = true;
        }
        return out;
    }

    int state_ = 0;
    unsigned char verb_ = 0;
    std::string sub_;
};
