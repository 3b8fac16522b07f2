#include "read_file.h"
#include "cp1250.h"
#include "datalog.h"
#include "lock_holder.h"
#include "pipe_reader.h"
#include "pty_pair.h"
#include "sample_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DataLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("datalog-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / datalog::kFileName;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir, file;
};

struct SaveReport {
    int error = 0;
    bool mayHoldPart = false;
    std::string description;
};

// Runs the saving helper in a process of its own; give the arguments after
// its name. It gets ready and waits for go(), so that several start saving
// together. The reports are indexed by the save's number.
class Saver {
public:
    explicit Saver(std::vector<std::string> args) : report_(args.at(1)) {
        std::vector<char *> argv{const_cast<char *>(SAVE_BLOCKS_PATH)};
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t io;
        posix_spawn_file_actions_init(&io);
        posix_spawn_file_actions_adddup2(&io, in[0], 0);
        posix_spawn_file_actions_adddup2(&io, out[1], 1);
        if (posix_spawn(&pid_, SAVE_BLOCKS_PATH, &io, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&io);
        ::close(in[0]);
        ::close(out[1]);
        go_ = in[1];
        ready_ = out[0];
    }
    // Waits until the helper is ready to save; false if it ended instead.
    bool ready() {
        char c;
        return pid_ > 0 && ::read(ready_, &c, 1) == 1;
    }
    void go() {
        if (go_ >= 0)
            ::close(go_);
        go_ = -1;
    }
    // The helper's exit status as waitpid gives it, or -1.
    int wait() {
        go();
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) != pid_)
            status = -1;
        pid_ = -1;
        return status;
    }
    ~Saver() {
        wait();
        if (ready_ >= 0)
            ::close(ready_);
    }
    std::map<int, SaveReport> reports() const {
        std::map<int, SaveReport> out;
        std::istringstream lines(readFile(report_));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            int i = -1;
            SaveReport r;
            fields >> i >> r.error >> r.mayHoldPart;
            fields.get();
            std::getline(fields, r.description);
            out[i] = r;
        }
        return out;
    }

private:
    fs::path report_;
    pid_t pid_ = -1;
    int go_ = -1, ready_ = -1;
};

bool exitedCleanly(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

} // namespace

TEST(DataLogBlock, IsLaidOutByteForByte) {
    struct Case {
        datalog::TimeOfDay time;
        std::string send, receive, expected; // expected in UTF-8
    } cases[] = {
        {{9, 5, 7}, "", "", "ČAS ZÁPISU :09:05:07\r\nZÁPIS TEXT :\r\n\r\nČTENÍ TEXT :\r\n\r\n"},
        {{23, 59, 0}, "AT", "OK\r\n", "ČAS ZÁPISU :23:59:00\r\nZÁPIS TEXT :\r\nAT\r\nČTENÍ TEXT :\r\nOK\r\n\r\n"},
        {{0, 0, 0}, "a\r\nb", "x", "ČAS ZÁPISU :00:00:00\r\nZÁPIS TEXT :\r\na\r\nb\r\nČTENÍ TEXT :\r\nx\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(datalog::buildBlock(c.time, c.send, c.receive), cp1250::fromUtf8(c.expected));
    // The panes' bytes go in untouched, all 256 of them.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_NE(datalog::buildBlock({}, all, all).find(all + "\r\n" + cp1250::fromUtf8("ČTENÍ")), std::string::npos);
}

TEST_F(DataLog, BlocksAreAppendedAndAnExistingFileKept) {
    { std::ofstream(file, std::ios::binary) << "earlier\r\n"; }
    const auto block = datalog::buildBlock({12, 0, 1}, "A", "B");
    ASSERT_TRUE(datalog::appendBlock(file, block));
    ASSERT_TRUE(datalog::appendBlock(file, block));
    EXPECT_EQ(readFile(file), "earlier\r\n" + block + block);
}

TEST_F(DataLog, AMissingFileIsCreated) {
    ASSERT_TRUE(datalog::appendBlock(file, "x"));
    EXPECT_EQ(readFile(file), "x");
}

TEST_F(DataLog, FailuresAreReportedWithTheirNumberAndTheFullPath) {
    // The window names the log relative to the current folder; the message
    // names it from the root, without "." or ".." steps.
    const fs::path home = fs::current_path();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const fs::path here = fs::current_path();
    struct Case {
        const char *what;
        std::function<fs::path(const fs::path &dir)> make; // gives the log's path
        int error;
        const char *text;
        fs::path shown; // relative to the test's folder
    } cases[] = {
        {"a folder of that name, named as the window does",
         [](const fs::path &d) { fs::create_directory(d / "DATA.TXT"); return fs::path(".") / "DATA.TXT"; }, EISDIR,
         "je to složka", "DATA.TXT"},
        {"a link to a full disk",
         [](const fs::path &d) { fs::create_symlink("/dev/full", d / "DATA.TXT"); return d / "DATA.TXT"; },
         ENOSPC, "na disku není místo", "DATA.TXT"},
        {"a missing folder", [](const fs::path &d) { return d / "gone" / ".." / "gone" / "DATA.TXT"; }, ENOENT,
         "soubor nebo složka neexistuje", "gone/DATA.TXT"},
        {"a name too long", [](const fs::path &) { return fs::path(std::string(300, 'x')); }, ENAMETOOLONG,
         "název souboru je příliš dlouhý", std::string(300, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        const auto r = datalog::appendBlock(c.make(here), "block");
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(r.mayHoldPart);
        EXPECT_NE(r.description.find(c.text), std::string::npos) << r.description;
        EXPECT_NE(r.description.find("„" + (here / c.shown).string() + "“"), std::string::npos) << r.description;
    }
    ASSERT_EQ(chdir(home.c_str()), 0);
}

TEST_F(DataLog, AFailedWriteNeverEndsTheProgramWhateverItsSignalsDo) {
    // A file-size limit raises SIGXFSZ and a pipe whose reader left raises
    // SIGPIPE, both in the thread that wrote. Whether the process has them at
    // their default (which ends it), has a handler that re-raises them at
    // their default (as a library's fatal-signal hook does), or has a port
    // open through the serial library, the save fails with the errno and the
    // helper lives on to write its report. The limit also shows that no half
    // block is left: a small block stopped in its first write, a large one
    // stopped after whole pieces went out, and a file the save made itself is
    // not left behind empty.
    const struct Cause {
        const char *what;
        const char *size, *limit; // limit "fifo": the log is a pipe whose reader stops early
        bool fileBefore;
        int error;
    } causes[] = {
        {"a small block at a file-size limit", "1000", "100", true, EFBIG},
        {"a large block at a file-size limit", "20971520", "12582912", true, EFBIG},
        {"a first save at a file-size limit", "1000", "100", false, EFBIG},
        {"a pipe whose reader stops early", "1048576", "fifo", false, EPIPE},
    };
    for (const char *signals : {"default", "handler", "port"}) {
        for (const auto &c : causes) {
            SCOPED_TRACE(std::string(c.what) + ", signals " + signals);
            fs::remove_all(file);
            const bool fifo = std::string_view(c.limit) == "fifo";
            int reader = -1;
            if (fifo) {
                ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
                reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
            } else if (c.fileBefore) {
                std::ofstream(file, std::ios::binary) << "kept";
            }
            const fs::path named = dir / "." / datalog::kFileName;
            Saver saver({named.string(), (dir / "report").string(), "S", "1", c.size, fifo ? "none" : c.limit,
                         signals});
            ASSERT_TRUE(saver.ready());
            saver.go();
            if (fifo) {
                EXPECT_EQ(readThenClose(reader, 100), 100u);
            }
            const int status = saver.wait();
            ASSERT_TRUE(exitedCleanly(status)) << (WIFSIGNALED(status) ? "ended by signal " : "exit status ")
                                               << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            const auto reports = saver.reports();
            ASSERT_EQ(reports.size(), 1u);
            const SaveReport &r = reports.begin()->second;
            EXPECT_EQ(r.error, c.error) << r.description;
            EXPECT_NE(r.description.find("„" + file.string() + "“"), std::string::npos) << r.description;
            if (fifo) {
                EXPECT_TRUE(r.mayHoldPart) << "a part went into the pipe";
            } else {
                EXPECT_FALSE(r.mayHoldPart);
                EXPECT_NE(r.description.find("soubor je příliš velký"), std::string::npos) << r.description;
                if (c.fileBefore)
                    EXPECT_EQ(readFile(file), "kept");
                else
                    EXPECT_FALSE(fs::exists(file)) << "the save left the file it made";
            }
        }
    }
}

// The helper run in a mount namespace of its own, on a small file system of
// its own that fills up (tmpfs, mounted without privileges in a user
// namespace): "" when that cannot be had here.
std::string onSmallFileSystem(const fs::path &mount, const std::string &script) {
    const std::string probe = "unshare -rm true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0)
        return {};
    const std::string command = "unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\" && " + script + "' '" +
                                mount.string() + "' " + SAVE_BLOCKS_PATH + " </dev/null >/dev/null";
    return std::system(command.c_str()) == 0 ? "ok" : "failed";
}

TEST_F(DataLog, AFullDiskTakesTheBlockBackAndLeavesNoFileTheSaveMade) {
    // $0 is the small file system, $1 the saving helper; what is left there
    // is listed into the test's folder, which the namespace shares.
    const fs::path mount = dir / "small";
    fs::create_directories(mount);
    const std::string listing = (dir / "listing").string(), kept = (dir / "kept").string();
    const std::string script =
        "\"$1\" \"$0/DATA.TXT\" " + (dir / "report-first").string() + " S 1 200000 none; ls -A \"$0\" > " + listing +
        "; printf kept > \"$0/DATA.TXT\"; \"$1\" \"$0/DATA.TXT\" " + (dir / "report-kept").string() +
        " S 1 200000 none; cat \"$0/DATA.TXT\" > " + kept;
    const std::string ran = onSmallFileSystem(mount, script);
    if (ran.empty())
        GTEST_SKIP() << "no user namespace for a small file system of the test's own";
    ASSERT_EQ(ran, "ok");
    for (const char *report : {"report-first", "report-kept"}) {
        SCOPED_TRACE(report);
        std::istringstream line(readFile(dir / report));
        int i = -1, error = 0, mayHoldPart = -1;
        line >> i >> error >> mayHoldPart;
        EXPECT_EQ(error, ENOSPC);
        EXPECT_EQ(mayHoldPart, 0);
    }
    EXPECT_EQ(readFile(listing), "") << "a first save that failed left its file";
    EXPECT_EQ(readFile(kept), "kept");
}

TEST_F(DataLog, ABlockThatCannotBeTakenBackIsReportedAsPerhapsLeftInTheFile) {
    // An append-only file takes the write but refuses to be cut back.
    { std::ofstream(file, std::ios::binary) << "kept"; }
    {
        const int fd = ::open(file.c_str(), O_RDONLY);
        int flags = 0;
        const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        ::close(fd);
        if (!set)
            GTEST_SKIP() << "this file system or user cannot make a file append-only";
    }
    Saver saver({file.string(), (dir / "report").string(), "S", "1", "1000", "100"});
    ASSERT_TRUE(saver.ready());
    const int status = saver.wait();
    const std::string log = readFile(file);
    {
        const int fd = ::open(file.c_str(), O_RDONLY);
        int flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_APPEND_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
    }
    ASSERT_TRUE(exitedCleanly(status));
    const SaveReport r = saver.reports()[0];
    EXPECT_EQ(r.error, EFBIG);
    EXPECT_TRUE(r.mayHoldPart);
    EXPECT_NE(r.description.find("(operace není povolena)"), std::string::npos) << r.description;
    EXPECT_EQ(log, "kept" + sampleBlock("S", 0, 1000).substr(0, 96));
}

TEST_F(DataLog, TwoProgramsSavingIntoOneLogKeepEveryWholeBlockOnce) {
    // One saves freely; the other's file-size limit is moved before each save
    // to cut its block off at nothing, half or none of it, so its saves fail
    // part-way among the first one's. What is left must be whole blocks: every
    // block reported saved exactly once, no other.
    constexpr int kSaves = 300;
    const std::map<std::string, std::size_t> sizes{{"A", 150}, {"B", 700}};
    { std::ofstream(file, std::ios::binary) << sampleBlock("0", 0, 10); }
    Saver a({file.string(), (dir / "report-A").string(), "A", std::to_string(kSaves), "150", "none"});
    Saver b({file.string(), (dir / "report-B").string(), "B", std::to_string(kSaves), "700", "stepped"});
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    a.go();
    b.go();
    ASSERT_TRUE(exitedCleanly(a.wait()));
    ASSERT_TRUE(exitedCleanly(b.wait()));

    std::set<std::string> saved{"0 0"};
    int failedB = 0;
    for (const auto &[tag, saver] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
        const auto reports = saver->reports();
        ASSERT_EQ(reports.size(), std::size_t(kSaves)) << tag;
        for (const auto &[i, r] : reports) {
            if (r.error == 0) {
                saved.insert(std::string(tag) + " " + std::to_string(i));
                continue;
            }
            EXPECT_EQ(std::string(tag), "B") << i << ": " << r.description;
            EXPECT_EQ(r.error, EFBIG) << tag << " " << i << ": " << r.description;
            EXPECT_FALSE(r.mayHoldPart) << r.description;
            ++failedB;
        }
    }
    EXPECT_GT(failedB, 0);

    const std::string log = readFile(file);
    const std::string head = cp1250::fromUtf8("ČAS ZÁPISU :00:00:00\r\nZÁPIS TEXT :\r\n");
    std::set<std::string> found;
    for (std::size_t at = 0; at < log.size();) {
        ASSERT_EQ(log.compare(at, head.size(), head), 0) << "no block starts at byte " << at;
        const std::size_t nameEnd = log.find("\r\n", at + head.size());
        ASSERT_NE(nameEnd, std::string::npos);
        const std::string name = log.substr(at + head.size(), nameEnd - at - head.size());
        const auto space = name.find(' ');
        ASSERT_NE(space, std::string::npos) << name;
        const std::string tag = name.substr(0, space);
        const std::string expected =
            sampleBlock(tag, std::stoi(name.substr(space + 1)), tag == "0" ? 10 : sizes.at(tag));
        ASSERT_EQ(log.compare(at, expected.size(), expected), 0) << name << " is not whole at byte " << at;
        EXPECT_TRUE(found.insert(name).second) << name << " is there twice";
        at += expected.size();
    }
    EXPECT_EQ(found, saved);
}

TEST_F(DataLog, ABlockInPiecesIsTheBlockByteForByte) {
    // The receive text as a source gives it: in one piece, in pieces of one
    // byte, and a text past the 8 MiB a regular file is written in, in
    // pieces that straddle that size.
    std::string small;
    for (int b = 0; b < 256; ++b)
        small += char(b);
    std::string large(20 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = char('a' + (i * 7 + i / 4096) % 26);
    const struct Case {
        const char *what;
        const std::string &text;
        std::size_t piece; // 0: one piece
    } cases[] = {
        {"one piece", small, 0},
        {"bytes one by one", small, 1},
        {"nothing", std::string(), 0},
        {"a large text in one piece", large, 0},
        {"a large text in pieces of 3 MiB and a byte", large, 3 * 1024 * 1024 + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        datalog::TextSource source = datalog::wholeText(c.text);
        if (c.piece > 0)
            source = [&c, at = std::size_t(0)]() mutable {
                const std::string_view piece = std::string_view(c.text).substr(at, c.piece);
                at += piece.size();
                return piece;
            };
        ASSERT_TRUE(datalog::appendBlock(file, datalog::blockParts({7, 8, 9}, "AT", source)));
        EXPECT_TRUE(readFile(file) == datalog::buildBlock({7, 8, 9}, "AT", c.text));
    }
}

// Waits until the save is at `step`; false when it never got there.
bool reaches(const datalog::Save &save, datalog::Step step, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (save.step() == step)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return save.step() == step;
}

TEST_F(DataLog, ALockHeldByAnotherProgramIsWaitedForAndTheWaitCanBeGivenUp) {
    { std::ofstream(file, std::ios::binary) << "kept"; }
    const std::string block = datalog::buildBlock({}, "A", "B");
    {
        LockHolder holder(file);
        ASSERT_TRUE(holder.held());
        datalog::Save save(file, datalog::blockParts({}, "A", datalog::wholeText("B")));
        ASSERT_TRUE(reaches(save, datalog::Step::WaitingForLock));
        EXPECT_FALSE(save.finished());
        save.cancel();
        ASSERT_TRUE(save.waitFinished(std::chrono::seconds(5))) << "the wait was not given up";
        EXPECT_EQ(save.result().error, ECANCELED);
        EXPECT_FALSE(save.result().mayHoldPart);
        EXPECT_EQ(readFile(file), "kept");
    }
    {
        // Waited for: the block goes in once the holder is gone.
        LockHolder holder(file);
        ASSERT_TRUE(holder.held());
        datalog::Save save(file, datalog::blockParts({}, "A", datalog::wholeText("B")));
        ASSERT_TRUE(reaches(save, datalog::Step::WaitingForLock));
        holder.stop();
        ASSERT_TRUE(save.waitFinished(std::chrono::seconds(10)));
        EXPECT_TRUE(save.result()) << save.result().description;
        EXPECT_EQ(readFile(file), "kept" + block);
    }
    {
        // The file removed while the save waits: the block goes into the
        // file of that name, not into the removed one.
        LockHolder holder(file);
        ASSERT_TRUE(holder.held());
        datalog::Save save(file, datalog::blockParts({}, "A", datalog::wholeText("B")));
        ASSERT_TRUE(reaches(save, datalog::Step::WaitingForLock));
        fs::remove(file);
        holder.stop();
        ASSERT_TRUE(save.waitFinished(std::chrono::seconds(10)));
        EXPECT_TRUE(save.result()) << save.result().description;
        EXPECT_EQ(readFile(file), block);
    }
}

TEST_F(DataLog, APipeOrDeviceThatTakesNothingNeverHoldsTheSave) {
    // Without the save's own thread and a write that does not block, each of
    // these would hold the caller for ever; a helper ends each wait after a
    // while (a reader for the pipe, a drain for the terminal), so that a
    // save that blocks is seen to fail rather than hang.
    {
        SCOPED_TRACE("a pipe nobody reads");
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        std::atomic<bool> done{false};
        std::thread rescue([&] {
            for (int i = 0; i < 500 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done)
                ::close(::open(file.c_str(), O_RDONLY | O_NONBLOCK));
        });
        const auto r = datalog::appendBlock(file, "block");
        done = true;
        rescue.join();
        EXPECT_EQ(r.error, ENXIO) << r.description;
        EXPECT_FALSE(r.mayHoldPart);
        EXPECT_NE(r.description.find("nikdo z ní nečte"), std::string::npos) << r.description;
        fs::remove(file);
    }
    {
        SCOPED_TRACE("a terminal nobody reads");
        PtyPair pty;
        ASSERT_FALSE(pty.path.empty());
        fs::create_symlink(pty.path, file);
        const std::string text(1 << 20, 'x');
        datalog::Save save(file, datalog::blockParts({}, "A", datalog::wholeText(text)));
        std::atomic<bool> done{false};
        std::thread rescue([&] {
            for (int i = 0; i < 1000 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done)
                pty.readMaster(2 << 20, 10);
        });
        const bool waiting = reaches(save, datalog::Step::WaitingForReader, 5000);
        save.cancel();
        const bool ended = save.waitFinished(std::chrono::seconds(5));
        done = true;
        rescue.join();
        ASSERT_TRUE(waiting) << save.result().description;
        ASSERT_TRUE(ended);
        EXPECT_EQ(save.result().error, ECANCELED);
        EXPECT_TRUE(save.result().mayHoldPart) << "a part went to the terminal";
        EXPECT_GT(save.written(), 0u);
    }
}

TEST_F(DataLog, ACancelWhileWritingTakesTheBytesBack) {
    // The source gives a first piece, then waits until the test has
    // cancelled: what was written by then is cut off again.
    { std::ofstream(file, std::ios::binary) << "kept"; }
    std::mutex m;
    std::condition_variable cv;
    bool second = false, cancelled = false;
    const std::string piece(3 << 20, 'p');
    datalog::Save save(file, datalog::blockParts({}, "A", [&, n = 0]() mutable -> std::string_view {
                           if (n++ == 0)
                               return piece;
                           std::unique_lock lock(m);
                           second = true;
                           cv.notify_all();
                           cv.wait(lock, [&] { return cancelled; });
                           return piece;
                       }));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return second; }));
    }
    EXPECT_GT(save.written(), piece.size());
    save.cancel();
    {
        std::lock_guard lock(m);
        cancelled = true;
        cv.notify_all();
    }
    ASSERT_TRUE(save.waitFinished(std::chrono::seconds(10)));
    EXPECT_EQ(save.result().error, ECANCELED);
    EXPECT_FALSE(save.result().mayHoldPart) << save.result().description;
    EXPECT_EQ(readFile(file), "kept");
}
