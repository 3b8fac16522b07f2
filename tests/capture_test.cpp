// The continuous capture against the kernel and cmp: bytes from a
// pseudo-terminal's far end through the real library into the file, a
// file-size limit in a process of its own, and what it refuses to write to.
#include "capture.h"
#include "capture_pattern.h"
#include "pty_pair.h"
#include "read_file.h"
#include "rscom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Capturing : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("capture-" + std::to_string(getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "capture.bin";
    }
    void TearDown() override { fs::remove_all(dir); }
    // cmp's verdict on the capture against `expected`: "" when they are the same.
    std::string cmpWith(const std::string &expected) const {
        const fs::path oracle = dir / "expected.bin";
        std::ofstream(oracle, std::ios::binary) << expected;
        const std::string command = "cmp '" + file.string() + "' '" + oracle.string() + "' 2>&1";
        std::string said;
        if (FILE *out = ::popen(command.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, out))
                said += buf;
            if (::pclose(out) != 0 && said.empty())
                said = "cmp failed";
        }
        return said;
    }
    fs::path dir, file;
};

// capture_child's name=value lines and its exit status.
struct ChildRun {
    int status = -1;
    std::map<std::string, std::string> said;
};

ChildRun runChild(const std::vector<std::string> &args) {
    std::vector<char *> argv{const_cast<char *>(CAPTURE_CHILD_PATH)};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    ChildRun run;
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_adddup2(&io, out[1], 1);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, CAPTURE_CHILD_PATH, &io, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&io);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(n));
    ::close(out[0]);
    if (spawned)
        waitpid(pid, &run.status, 0);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            run.said[line.substr(0, eq)] = line.substr(eq + 1);
    return run;
}

} // namespace

TEST_F(Capturing, WhatTheLineCarriedIsInTheFileByteForByte) {
    // Every byte value, from the far end through the library's reader into
    // the capture, appended after what the file held; the last slice is taken
    // just before the stop, which must still write it.
    { std::ofstream(file, std::ios::binary) << "before\n"; }
    PtyPair pty;
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(OPENCOM((pty.path + ":115200,N,8,1").c_str()), 1) << ERRORTEXT();
    std::string sent(4 << 20, '\0');
    std::mt19937 random(15);
    for (char &c : sent)
        c = char(random());
    capture::Capture capture;
    ASSERT_EQ(capture.start(file), "");
    EXPECT_TRUE(capture.running());
    std::thread farEnd([&] { pty.writeMaster(sent); });
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got < sent.size() && std::chrono::steady_clock::now() < deadline) {
        std::uint8_t buf[16384];
        const std::int32_t n = READBLOCK(buf, sizeof buf);
        if (n > 0) {
            capture.take(std::string_view(reinterpret_cast<const char *>(buf), std::size_t(n)));
            got += std::size_t(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    farEnd.join();
    CLOSECOM();
    capture.take("last");
    EXPECT_EQ(capture.stop(), "");
    EXPECT_FALSE(capture.running());
    EXPECT_EQ(got, sent.size());
    EXPECT_EQ(capture.written(), sent.size() + 4);
    EXPECT_EQ(cmpWith("before\n" + sent + "last"), "");
}

TEST_F(Capturing, AFileSizeLimitStopsItWithAReasonAndKeepsWhatWasWritten) {
    // In a process of its own, with SIGXFSZ at its default and with a handler
    // that re-raises it: the capture stops, says why and how much the file
    // holds, and the file is the start of what was taken, to the limit.
    constexpr std::size_t kLimit = 300000, kTotal = 1 << 20;
    for (const char *signals : {"default", "handler"}) {
        SCOPED_TRACE(signals);
        fs::remove(file);
        const ChildRun run = runChild({file.string(), std::to_string(kLimit), std::to_string(kTotal), signals});
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << (WIFSIGNALED(run.status) ? "ended by signal " + std::to_string(WTERMSIG(run.status)) : "exit status");
        const std::string error = run.said.count("error") ? run.said.at("error") : "";
        EXPECT_NE(error.find("soubor je příliš velký"), std::string::npos) << error;
        EXPECT_NE(error.find(std::to_string(kLimit) + " bajtů"), std::string::npos) << error;
        EXPECT_EQ(run.said.count("written") ? run.said.at("written") : "", std::to_string(kLimit));
        EXPECT_EQ(run.said.count("stop") ? run.said.at("stop") : "", error) << "the stop gives the same reason";
        EXPECT_EQ(cmpWith(capturePattern(kLimit)), "");
    }
}

TEST_F(Capturing, OnlyARegularFileIsTakenAndNothingElseIsOpened) {
    const fs::path fifo = dir / "fifo", folder = dir / "folder", null = dir / "null", reader = dir / "read-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(reader.c_str(), 0600), 0);
    fs::create_directory(folder);
    fs::create_symlink("/dev/null", null);
    // A pipe that someone reads: a capture that opened it would show there.
    const int readEnd = ::open(reader.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(readEnd, 0);
    const struct Case {
        const char *what;
        fs::path path;
        const char *says;
    } cases[] = {
        {"a pipe nobody reads", fifo, "roura (FIFO)"},
        {"a pipe that someone reads", reader, "roura (FIFO)"},
        {"a folder", folder, "je to složka"},
        {"a link to a device", null, "zařízení"},
        {"a missing folder", dir / "gone" / "capture.bin", "neexistuje"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        capture::Capture capture;
        const auto started = std::chrono::steady_clock::now();
        const std::string why = capture.start(c.path);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_NE(why.find("„" + c.path.string() + "“"), std::string::npos) << why;
        EXPECT_FALSE(capture.running());
        capture.take("x");
    }
    // Had the pipe been opened for writing, its reader would have seen a
    // writer come and go: poll would report the hang-up.
    pollfd p{readEnd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(readEnd);
}
