// Opening safely: what cannot be a port is refused without being opened, a
// holder's death does not leave the port exclusive, and failures inside the
// library give 0 and a reason instead of ending the process.
#include "cp1250.h"
#include "device_check.h"
#include "helper_run.h"
#include "pty_pair.h"
#include "rscom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <map>
#include <sched.h>
#include <set>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string reasonUtf8() { return cp1250::toUtf8(ERRORTEXT()); }

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("rscom-safety-" + std::to_string(getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The names in `dir` opened since the last call, as inotify saw them.
std::set<std::string> openedSince(int watch) {
    std::set<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char *p = buf; p < buf + n;) {
            const auto *e = reinterpret_cast<inotify_event *>(p);
            if (e->len > 0)
                names.insert(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    return names;
}

// Runs `body` in a forked child and gives what it wrote to the pipe it gets.
template <class Body> std::string inChild(Body body) {
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        const std::string said = body();
        [[maybe_unused]] auto n = write(out[1], said.data(), said.size());
        _exit(0);
    }
    close(out[1]);
    return readToEndAndReap(out[0], child);
}

// OPENCOM by an ordinary user (nobody), whom TIOCEXCL holds off as it does
// not root: "1", or "0" and the reason.
std::string openAsNobody(const std::string &path) {
    return inChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return std::string("cannot become nobody");
        const int ok = OPENCOM(path.c_str());
        CLOSECOM();
        return ok ? std::string("1") : "0 " + reasonUtf8();
    });
}

int exclusiveMode(int fd) {
    int on = -1;
    ioctl(fd, TIOCGEXCL, &on);
    return on;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

} // namespace

class Opening : public ::testing::Test {
protected:
    void TearDown() override { CLOSECOM(); }
};

// Device nodes of our own, watched with inotify: a refused one is never opened.
TEST_F(Opening, DevicesThatCannotBeAPortAreRefusedWithoutBeingOpened) {
    TempDir dir;
    struct Case {
        const char *name;
        unsigned major, minor;
        const char *reason;
    } cases[] = {
        {"null", 1, 3, "zařízení třídy „mem“, které není terminál"},
        {"zero", 1, 5, "zařízení třídy „mem“, které není terminál"},
        {"full", 1, 7, "zařízení třídy „mem“, které není terminál"},
        {"urandom", 1, 9, "zařízení třídy „mem“, které není terminál"},
        {"random", 1, 8, "zařízení třídy „mem“, které není terminál"},
        {"ptmx", 5, 2, "řídicí strana pseudoterminálu (ptmx)"},
        {"tty", 5, 0, "terminál, ze kterého byl program spuštěn (/dev/tty)"},
        {"console", 5, 1, "systémová konzole"},
        {"tty0", 4, 0, "virtuální konzole"},
        {"tty63", 4, 63, "virtuální konzole"},
    };
    for (const auto &c : cases)
        if (mknod((dir.path / c.name).c_str(), S_IFCHR | 0600, makedev(c.major, c.minor)) != 0)
            GTEST_SKIP() << "mknod is not permitted here: " << std::strerror(errno);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_OPEN), 0);

    for (const auto &c : cases) {
        const std::string path = (dir.path / c.name).string();
        SCOPED_TRACE(path);
        EXPECT_EQ(OPENCOM((path + ":9600,N,8,1").c_str()), 0);
        EXPECT_EQ(reasonUtf8().rfind("„" + path + "“ není sériový port, ale ", 0), 0u) << reasonUtf8();
        EXPECT_NE(reasonUtf8().find(c.reason), std::string::npos) << reasonUtf8();
        EXPECT_EQ(PORTSTATE(), RSCOM_NONE);
    }
    EXPECT_EQ(openedSince(watch), std::set<std::string>{}) << "a refused device was opened";

    // The watch does see an open of these nodes.
    const int null = open((dir.path / "null").c_str(), O_RDONLY);
    if (null < 0)
        GTEST_SKIP() << "device nodes cannot be opened in " << dir.path << ": " << std::strerror(errno);
    close(null);
    EXPECT_EQ(openedSince(watch), std::set<std::string>{"null"});
    close(watch);
}

TEST_F(Opening, TheSystemsOwnDevicesThatCannotBeAPortAreRefused) {
    PtyPair pty;
    struct Case {
        std::string settings;
        std::string reason;
    } cases[] = {
        {"/dev/null", "„/dev/null“ není sériový port, ale zařízení třídy „mem“"},
        {"/dev/zero", "„/dev/zero“ není sériový port, ale zařízení třídy „mem“"},
        {"/dev/full", "„/dev/full“ není sériový port, ale zařízení třídy „mem“"},
        {"/dev/urandom", "„/dev/urandom“ není sériový port, ale zařízení třídy „mem“"},
        {"/dev/ptmx:9600", "„/dev/ptmx“ není sériový port, ale řídicí strana pseudoterminálu"},
        {"ptmx", "„/dev/ptmx“ není sériový port, ale řídicí strana pseudoterminálu"},
        {"/dev/pts/ptmx", "„/dev/pts/ptmx“ není sériový port, ale řídicí strana pseudoterminálu"},
        {"/proc/self/fd/" + std::to_string(pty.master) + ":9600",
         "„/proc/self/fd/" + std::to_string(pty.master) + "“ není sériový port, ale řídicí strana pseudoterminálu"},
        {"/dev/tty", "„/dev/tty“ není sériový port, ale terminál, ze kterého byl program spuštěn (/dev/tty)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string path = c.reason.substr(std::strlen("„"), c.reason.find("“") - std::strlen("„"));
        if (!fs::exists(path))
            continue; // not on this machine
        EXPECT_EQ(OPENCOM(c.settings.c_str()), 0);
        EXPECT_NE(reasonUtf8().find(c.reason), std::string::npos) << reasonUtf8();
    }
    pollfd p{pty.master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "no byte may reach the master";
}

// The program's own terminal is refused: a child that has the pseudo-terminal
// as its controlling terminal may not open it as a port.
TEST_F(Opening, TheProgramsOwnTerminalIsRefused) {
    PtyPair pty;
    const std::string said = inChild([&] {
        setsid();
        const int own = open(pty.path.c_str(), O_RDWR); // the session's controlling terminal now
        if (own < 0 || ioctl(own, TIOCSCTTY, 0) != 0)
            return std::string("no controlling terminal");
        const int ok = OPENCOM(pty.path.c_str());
        return std::to_string(ok) + " " + reasonUtf8();
    });
    EXPECT_EQ(said, "0 „" + pty.path + "“ není sériový port, ale terminál, ze kterého byl program spuštěn: ten musí "
                                       "zůstat, jak je");
}

// sysfs decides for every other device: a fake tree under an injected root.
TEST(DeviceCheck, SysfsSaysWhatIsATerminal) {
    TempDir dir;
    fs::create_directories(dir.path / "class" / "tty");
    fs::create_directories(dir.path / "class" / "mem");
    auto entry = [&](const char *dev, const char *cls) {
        fs::create_directories(dir.path / "dev" / "char" / dev);
        fs::create_symlink("../../../class/" + std::string(cls), dir.path / "dev" / "char" / dev / "subsystem");
    };
    entry("4:64", "tty");   // a UART
    entry("188:0", "tty");  // a USB adapter
    entry("1:3", "mem");
    entry("4:1", "tty");    // a virtual console is in the tty class too
    entry("5:2", "tty");
    struct Case {
        unsigned major, minor;
        std::string why; // empty: can be a port
    } cases[] = {
        {4, 64, ""},
        {188, 0, ""},
        {136, 7, ""}, // a pseudo-terminal slave, not in sysfs
        {143, 1048575, ""},
        {166, 0, "„p“ není sériový port, ale zařízení, které není terminál"}, // not in this tree
        {1, 3, "„p“ není sériový port, ale zařízení třídy „mem“, které není terminál"},
        {4, 1, "„p“ není sériový port, ale virtuální konzole"},
        {5, 2, "„p“ není sériový port, ale řídicí strana pseudoterminálu (ptmx): otevřete jeho druhou stranu, "
               "/dev/pts/…"},
        {2, 0, "„p“ není sériový port, ale řídicí strana pseudoterminálu (ptmx): otevřete jeho druhou stranu, "
               "/dev/pts/…"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
        struct stat st {};
        st.st_mode = S_IFCHR | 0660;
        st.st_rdev = makedev(c.major, c.minor);
        EXPECT_EQ(rscom::whyNotAPort("p", st, dir.path.string()), c.why);
    }
}

// A holder that dies of a signal it did not handle leaves the port free: the
// library's handlers release the exclusive mode, and the process still dies
// of the signal. A handler of the program's own still runs; an ignored signal
// stays ignored.
TEST_F(Opening, AHolderEndedByASignalLeavesThePortFree) {
    struct Case {
        int sig;
        const char *mode; // what hold_port does with the signal
        int diesOf;       // the signal it dies of; 0: exits with `status`; -1: stays
        int status;
    } cases[] = {
        {SIGTERM, "", SIGTERM, 0}, {SIGINT, "", SIGINT, 0},   {SIGHUP, "", SIGHUP, 0},
        {SIGQUIT, "", SIGQUIT, 0}, {SIGSEGV, "", SIGSEGV, 0}, {SIGBUS, "", SIGBUS, 0},
        {SIGABRT, "", SIGABRT, 0}, {SIGFPE, "", SIGFPE, 0},   {SIGILL, "", SIGILL, 0},
        {SIGUSR1, "", SIGUSR1, 0}, {SIGTERM, "own-handler", 0, 3},
        {SIGHUP, "ignore", -1, 0},
    };
    const bool root = geteuid() == 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << strsignal(c.sig) << " " << c.mode);
        PtyPair pty;
        chmod(pty.path.c_str(), 0666);
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            // As a program starts from a desktop: a shell running this in the
            // background would hand SIGINT and SIGQUIT on ignored.
            for (const auto &other : cases)
                signal(other.sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // The sanitizer's own fault handlers would end it by a report instead.
            setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0", 1);
            const std::string arg = pty.path + ":9600,N,8,1";
            execl(HOLD_PORT_PATH, HOLD_PORT_PATH, arg.c_str(), c.mode, nullptr);
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        char answer[4] = {};
        ASSERT_GT(read(fromChild[0], answer, sizeof answer - 1), 0);
        ASSERT_EQ(answer[0], '1') << "the helper could not open the port";
        ASSERT_EQ(exclusiveMode(pty.slave), 1);

        kill(child, c.sig);
        if (c.diesOf < 0) {
            EXPECT_EQ(exclusiveMode(pty.slave), 1);
            if (root) {
                EXPECT_NE(openAsNobody(pty.path).find("používá jiný program: který, ukáže fuser -v " + pty.path),
                          std::string::npos);
            }
            close(toChild[1]); // now it closes the port and ends
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "the helper did not end";
            }
            std::this_thread::sleep_for(5ms);
        }
        close(toChild[1]);
        close(fromChild[0]);
        if (c.diesOf > 0)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.diesOf) << "status " << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status;
        EXPECT_EQ(exclusiveMode(pty.slave), 0);
        if (root) {
            EXPECT_EQ(openAsNobody(pty.path), "1");
        }
    }
}

// A pseudo-terminal left exclusive by a holder that could not release it
// (SIGKILL) is refused to ordinary users with what clears it.
TEST_F(Opening, APortLeftExclusiveSaysWhatClearsIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to open as another user";
    PtyPair pty;
    chmod(pty.path.c_str(), 0666);
    ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
    EXPECT_EQ(openAsNobody(pty.path),
              "0 Port „" + pty.path + "“ používá jiný program: který, ukáže fuser -v " + pty.path +
                  "; neukáže-li žádný, zůstal port výhradně otevřený po programu, který skončil bez jeho zavření, "
                  "a uvolní ho až odpojení a připojení zařízení (u pseudoterminálu konec programu na jeho druhé "
                  "straně)");
}

// A step after the open that fails says why from its own errno: a device
// that stops answering while it is opened is not "not a serial port".
TEST_F(Opening, AStepThatFailsAfterTheOpenKeepsItsErrno) {
    PtyPair pty;
    struct Case {
        int err;
        std::string reason;
    } cases[] = {
        {EIO, "0 Port „" + pty.path + "“ neodpovídá (chybí zařízení?): "},
        {ENOTTY, "0 „" + pty.path + "“ není sériový port, ale zařízení, které není terminál"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        const std::string said = run({HOLD_PORT_PATH, pty.path}, {{"LD_PRELOAD", FAIL_IOCTL_PATH},
                                                                  {"FAIL_TCGETS2_ERRNO", std::to_string(c.err)},
                                                                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        EXPECT_EQ(cp1250::toUtf8(said).rfind(c.reason, 0), 0u) << cp1250::toUtf8(said);
        EXPECT_EQ(exclusiveMode(pty.slave), 0);
    }
}

// No exception leaves a routine: a thread that cannot be made in OPENCOM and
// memory that runs out in SENDSTRING give 0 and a reason, and leave nothing
// open, locked or exclusive.
TEST_F(Opening, ThreadAndMemoryFailuresGiveAReasonAndLeaveNothingHeld) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than a limit that makes these fail";
    PtyPair pty;
    auto thread = valuesOf(run({LIMIT_CHILD_PATH, "thread", pty.path}));
    EXPECT_EQ(thread["open"], "0");
    EXPECT_EQ(cp1250::toUtf8(thread["reason"]).rfind("Port „" + pty.path + "“ nelze otevřít: nepodařilo se spustit "
                                                     "vlákno, které ho obsluhuje (", 0), 0u)
        << cp1250::toUtf8(thread["reason"]);
    EXPECT_EQ(thread["fds"], "0");
    EXPECT_EQ(thread["flock"], "free");
    EXPECT_EQ(thread["exclusive"], "0");
    EXPECT_EQ(thread["reopen"], "1");
    EXPECT_EQ(thread["fdsAtEnd"], "0");

    for (const std::string &settings : {std::string("LOOP"), pty.path}) {
        SCOPED_TRACE(settings);
        auto memory = valuesOf(run({LIMIT_CHILD_PATH, "memory", settings}));
        EXPECT_EQ(memory["open"], "1");
        EXPECT_EQ(memory["send"], "0");
        EXPECT_EQ(cp1250::toUtf8(memory["reason"]), "Nic nebylo odesláno: nedostatek paměti");
        EXPECT_EQ(memory["after"], "1");
        EXPECT_EQ(memory["fdsAtEnd"], "0");
        if (settings == "LOOP")
            EXPECT_EQ(memory["back"], "ok") << "nothing of the failed text may be queued";
        else
            EXPECT_EQ(pty.readMaster(3, 2), "ok") << "nothing of the failed text may go out";
    }
}

// SIGXFSZ and SIGPIPE come only from a write, and a program that means to go
// on ignores them where they are at their default (as the save to DATA.TXT
// does), so that a write past the file-size limit fails with EFBIG and a
// write into a pipe with no reader with EPIPE. With a port open they are
// still at their default, and such writes fail without ending the program.
TEST_F(Opening, SignalsOnlyAWriteRaisesAreLeftToTheProgram) {
    PtyPair pty;
    TempDir dir;
    const std::string file = (dir.path / "limited").string();
    const std::string said = inChild([&] {
        if (OPENCOM(pty.path.c_str()) != 1)
            return "no port: " + reasonUtf8();
        std::string out;
        for (const int sig : {SIGXFSZ, SIGPIPE}) {
            struct sigaction now {};
            sigaction(sig, nullptr, &now);
            const bool atDefault = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
            out += atDefault ? "default " : "taken ";
            if (atDefault)
                signal(sig, SIG_IGN);
        }
        const rlimit small{4096, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &small);
        const std::string block(4096, 'x');
        const int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        out += std::to_string(write(f, block.data(), block.size())) + " ";
        out += write(f, block.data(), block.size()) < 0 && errno == EFBIG ? "EFBIG " : "written ";
        close(f);
        int p[2];
        if (pipe(p) != 0)
            return out + "no pipe";
        close(p[0]);
        out += write(p[1], "x", 1) < 0 && errno == EPIPE ? "EPIPE" : "written";
        close(p[1]);
        CLOSECOM();
        return out;
    });
    EXPECT_EQ(said, "default default 4096 EFBIG EPIPE");
}

// The path is looked at and opened as one file: a link that another thread
// keeps swapping by rename between a pseudo-terminal and a device that is no
// port is opened only while it leads to the pseudo-terminal. The device is a
// node of our own with /dev/null's numbers, which inotify watches (or, where
// nodes cannot be made, /dev/null itself, told by the refusals alone).
TEST_F(Opening, ALinkSwappedWhileOpeningNeverOpensWhatIsNoPort) {
    TempDir dir;
    PtyPair pty;
    const fs::path own = dir.path / "null";
    const bool ownNode = mknod(own.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    const std::string notAPort = ownNode ? own.string() : "/dev/null";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_OPEN), 0);
    const fs::path link = dir.path / "port";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (unsigned i = 0; !stop; ++i) {
            const fs::path next = dir.path / "next";
            if (symlink(i % 2 ? pty.path.c_str() : notAPort.c_str(), next.c_str()) == 0)
                rename(next.c_str(), link.c_str());
        }
    });
    int opened = 0, refused = 0;
    std::set<std::string> reasons;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (OPENCOM(link.c_str()) == 1) {
            ++opened;
            CLOSECOM();
        } else {
            ++refused;
            reasons.insert(reasonUtf8());
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
    // Refused as what it was looked at as, or not found at all (a lookup
    // racing a rename can miss the name for a moment).
    reasons.erase("Port „" + link.string() + "“ neexistuje");
    EXPECT_EQ(reasons, std::set<std::string>{"„" + link.string() + "“ není sériový port, ale zařízení třídy „mem“, "
                                                                  "které není terminál"});
    if (ownNode) {
        EXPECT_EQ(openedSince(watch), std::set<std::string>{}) << "the device that is no port was opened";
    }
    close(watch);
}

// A port lost at the very moment it opens (its thread finds the line hung up
// before OPENCOM returns: a preloaded helper sees to it) opens lost, and the
// reason stays.
TEST_F(Opening, APortLostAsItOpensKeepsItsReason) {
    PtyPair pty;
    const std::string said = run({HOLD_PORT_PATH, pty.path}, {{"LD_PRELOAD", HANG_UP_AT_OPEN_PATH},
                                                              {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(cp1250::toUtf8(said), "1 ODPOJEN Port „" + pty.path + "“ byl odpojen (zavěšení linky); port je zavřen\n");
}

namespace {
std::atomic<int> g_handlerStage{0}; // 1: the program's handler runs; 2: it may return
void waitingHandler(int) {
    g_handlerStage = 1;
    while (g_handlerStage != 2)
        sched_yield();
}
} // namespace

// The program's own handler of a fatal signal is running when the port is
// lost, and the descriptor's number goes to another terminal meanwhile. When
// the handler returns, the library takes its exclusive hold back only on its
// own port, never on what now has that number.
TEST_F(Opening, AfterTheProgramsHandlerTheHoldIsNeverTakenOnAnotherTerminal) {
    PtyPair pty, other;
    struct sigaction before {}, mine {};
    mine.sa_handler = waitingHandler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &mine, &before), 0);
    ASSERT_EQ(OPENCOM(pty.path.c_str()), 1) << reasonUtf8();
    int held = -1; // the library's descriptor of the port
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code ec;
        if (fd != pty.slave && fs::read_symlink(entry.path(), ec) == pty.path)
            held = fd;
    }
    ASSERT_GE(held, 0);
    ASSERT_EQ(exclusiveMode(pty.slave), 1);

    std::thread signalled([] { raise(SIGUSR1); }); // the handler runs on this thread
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (g_handlerStage != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(exclusiveMode(pty.slave), 0) << "the hold is released before the program's handler runs";
    pty.closeMaster(); // the port is lost: its thread closes the descriptor
    while (PORTSTATE() != RSCOM_LOST && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(PORTSTATE(), RSCOM_LOST);
    ASSERT_EQ(dup2(other.slave, held), held); // the number is another terminal's now
    g_handlerStage = 2;
    signalled.join();
    EXPECT_EQ(exclusiveMode(other.slave), 0) << "the hold was taken on another terminal";
    CLOSECOM();
    close(held);
    sigaction(SIGUSR1, &before, nullptr);
}

// The test programs' own guard: opening a name of this machine's serial
// devices ends the program before the C library is asked (names no machine
// has, so that even a guard gone wrong opens nothing); a look by O_PATH,
// which opens no device, is let through.
TEST(TestGuard, OpeningTheMachinesSerialDevicesEndsTheTestProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *name : {"/dev/ttyS4095", "/dev/ttyUSB4095", "/dev/ttyACM4095"}) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK), "serial device");
        EXPECT_DEATH(::openat(AT_FDCWD, name, O_RDONLY), "serial device");
        EXPECT_EQ(::open(name, O_PATH), -1); // let through, and not there
    }
}
