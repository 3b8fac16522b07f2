// A real ser2net for tests: it serves a pseudo-terminal that the test holds
// as its device, on 127.0.0.1, both as RFC 2217 and as raw TCP, each on a
// free port. The test plays the device's far end on the master.
#pragma once

#include "pty_pair.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

// `count` different TCP ports on 127.0.0.1 that nothing listens on at the
// moment (each held while the next is taken, so that they differ).
inline std::vector<int> freeLoopbackPorts(std::size_t count) {
    std::vector<int> sockets, ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        sockets.push_back(s);
        ports.push_back(port);
    }
    for (const int s : sockets)
        ::close(s);
    return ports;
}
inline int freeLoopbackPort() { return freeLoopbackPorts(1).front(); }

// True once something listens on 127.0.0.1:port, as the kernel tells in
// /proc/net/tcp (no connection is made: a connection would open the device).
inline bool listeningOn(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

class Ser2net {
public:
    PtyPair pty;
    const std::vector<int> ports = freeLoopbackPorts(2);
    const int rfc2217Port = ports[0];
    const int rawPort = ports[1];

    // `options`: lines of ser2net.yaml's connection options for both ports
    // ("dev-to-net-bufsize: 65536"); none gives ser2net's defaults.
    explicit Ser2net(const std::vector<std::string> &options = {}) {
        dir_ = std::filesystem::temp_directory_path() /
               ("rscom-ser2net-" + std::to_string(::getpid()) + "-" + std::to_string(rfc2217Port));
        std::filesystem::create_directories(dir_);
        std::string optionLines;
        if (!options.empty()) {
            optionLines = "  options:\n";
            for (const auto &o : options)
                optionLines += "    " + o + "\n";
        }
        std::ofstream(dir_ / "ser2net.yaml") << "%YAML 1.1\n---\n"
                                             << "connection: &rfc2217\n"
                                             << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << rfc2217Port << "\n"
                                             << "  connector: serialdev," << pty.path << ",9600n81,local\n"
                                             << optionLines << "connection: &raw\n"
                                             << "  accepter: tcp,127.0.0.1," << rawPort << "\n"
                                             << "  connector: serialdev," << pty.path << ",9600n81,local\n"
                                             << optionLines;
        start();
    }
    ~Ser2net() {
        kill(SIGTERM);
        std::filesystem::remove_all(dir_);
    }

    // Starts the server and waits until it listens on both ports.
    bool start() {
        const std::string config = (dir_ / "ser2net.yaml").string();
        const std::string log = (dir_ / "ser2net.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // -n: stay in the foreground; -u: no UUCP lock files; -d: log to stdout.
        const char *argv[] = {"ser2net", "-n", "-d", "-u", "-c", config.c_str(), nullptr};
        const char *program = std::filesystem::exists("/usr/sbin/ser2net") ? "/usr/sbin/ser2net" : "ser2net";
        const int rc = ::posix_spawnp(&pid_, program, &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(listeningOn(rfc2217Port) && listeningOn(rawPort))) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool running() const { return pid_ > 0; }

    // Ends the server (SIGKILL: as a crash, with no goodbye) and waits for it.
    void kill(int signal = SIGKILL) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string rfc2217(const std::string &settings = "") const {
        return "rfc2217://127.0.0.1:" + std::to_string(rfc2217Port) + (settings.empty() ? "" : ":" + settings);
    }
    std::string tcp() const { return "tcp://127.0.0.1:" + std::to_string(rawPort); }
    std::string log() const {
        std::ifstream in(dir_ / "ser2net.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};
