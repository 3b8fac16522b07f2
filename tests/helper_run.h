// Runs the tests' helper programs and reads what they say.
#pragma once

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Everything a child writes into `fd` until it closes it; then waits for
// the child.
inline std::string readToEndAndReap(int fd, pid_t child) {
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        said.append(buf, std::size_t(n));
    close(fd);
    waitpid(child, nullptr, 0);
    return said;
}

// name=value lines of a helper's output.
inline std::map<std::string, std::string> valuesOf(const std::string &lines) {
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    for (std::size_t end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = lines.substr(at, end - at);
        if (const auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Runs a helper program to its end, with `env` added to its environment;
// gives its stdout.
inline std::string run(const std::vector<std::string> &args,
                       const std::vector<std::pair<const char *, std::string>> &env = {}) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(open("/dev/null", O_RDONLY), 0); // a helper that holds a port ends at once
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        for (const auto &[name, value] : env)
            setenv(name, value.c_str(), 1);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    return readToEndAndReap(out[0], child);
}
