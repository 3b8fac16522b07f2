// Starting without a display the program can reach: the real program says why
// in Czech and ends with status 1, never in Qt's abort, and the virtual
// display it advises works and shows its window with its icon; the choice
// behind it, case by case; and the two probes against a real X server and
// real sockets.
#include "display.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <thread>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace terminal;
namespace fs = std::filesystem;

namespace {

// If the program cannot be started, status stays -1, which no exit or signal gives, so a
// comparison with an expected status fails as well.
struct Outcome {
    int status = -1; // the exit status, or 128 and the signal
    std::string err;
};

// Runs a program with only the given environment (and PATH); a deadline
// generous for a slow machine ends one that never stops.
Outcome run(const std::vector<std::string> &command, std::vector<std::string> env) {
    // Added before any pointer is taken: push_back may move the strings, and the pointers in envp
    // would then dangle.
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char *> argv, envp;
    for (const auto &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy that dup2 puts on
    // descriptor 2. The parent drops its own write end right after the spawn; while it held one,
    // the read loop would never see the end of the stream.
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns the error
    // number itself.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    Outcome out;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << command[0];
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    // The stream ends once every holder of the write end has closed it, normally when the program
    // exits. Reading while it runs also keeps a long message from filling the pipe and blocking
    // it.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pipeFds[0], POLLIN, 0};
        // The time left is checked first because a negative timeout would make poll wait for ever.
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) {
            // After the kill the code still goes on to waitpid, so the child is reaped and its
            // status reads 128 + 9 = 137.
            ADD_FAILURE() << command[0] << " did not end";
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.err.append(buffer, std::size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An abort (SIGABRT, 6) becomes 134, so it cannot pass for the status 1 of an orderly refusal.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

// An X display number with no server behind it.
std::string freeDisplay() {
    // Counts up from a number far above those servers usually take, and goes by the socket file a
    // local X server keeps in this folder. Nothing is reserved: the number is only free at the
    // moment of the look.
    for (int n = 9999;; ++n)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return ":" + std::to_string(n);
}

// A Unix socket listening at a path, closed with the object.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string &path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path always ends in
        // a null.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Listening is enough for a probe to connect: the kernel completes the connection from the
        // backlog, so no accept and no second thread are needed.
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~Listener() { ::close(fd); }
};

// The name depends only on the process id, so a process may have just one of these alive at a
// time; a second would delete the first one's folder. Clearing the path first removes what an
// earlier process with the same id left.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("display-" + std::to_string(::getpid()));
    TempDir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

} // namespace

TEST(Display, TheProgramSaysWhyInCzechAndEndsWithStatusOne) {
    // The advice is expected to name the program by its full path with links resolved, whatever
    // form VARNEL_PATH has.
    const std::string program = fs::canonical(VARNEL_PATH).string();
    const std::string display = freeDisplay();
    TempDir runtime;
    struct Case {
        const char *what;
        std::vector<std::string> env;
        std::vector<std::string> says;
    } cases[] = {
        {"no display at all", {}, {"není k dispozici žádný displej", "(balíky xvfb a xauth):\n  xvfb-run -a " + program + "\n"}},
        {"a DISPLAY with nothing there", {"DISPLAY=" + display},
         {"displej není dosažitelný", "DISPLAY=" + display + " – X server", "xvfb-run -a " + program + "\n"}},
        {"only a WAYLAND_DISPLAY, and no runtime folder", {"WAYLAND_DISPLAY=nonexistent-0"},
         {"WAYLAND_DISPLAY=nonexistent-0 – není nastaveno XDG_RUNTIME_DIR", "xvfb-run -a " + program + "\n"}},
        {"a WAYLAND_DISPLAY with no socket", {"WAYLAND_DISPLAY=nonexistent-0", "XDG_RUNTIME_DIR=" + runtime.path.string()},
         {"soket „" + (runtime.path / "nonexistent-0").string() + "“ neexistuje"}},
        {"X asked for by name", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display},
         {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb xvfb-run -a " + program + "\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = run({VARNEL_PATH}, c.env);
        EXPECT_EQ(out.status, 1) << out.err;
        // rfind limited to position 0 is a test for a prefix: the message must open with the
        // program's name.
        EXPECT_EQ(out.err.rfind("varnel: ", 0), 0u) << out.err;
        for (const auto &part : c.says)
            EXPECT_NE(out.err.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << out.err;
    }
}

namespace {

// The display number and cookie of the first entry of an X authority file,
// as xauth writes them: big-endian 16-bit lengths before each field.
struct Cookie {
    std::string number, name, data;
};
// A file that is absent or still being written gives nullopt rather than an error, so the caller
// can simply try again later.
std::optional<Cookie> readAuthority(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    const auto field = [&]() -> std::optional<std::string> {
        unsigned char length[2];
        if (!in.read(reinterpret_cast<char *>(length), 2))
            return std::nullopt;
        // Bytes 0x00 0x12 give 0 << 8 | 18 = 18, the length of the name MIT-MAGIC-COOKIE-1. A
        // length of 0 gives an empty field, not a failure.
        std::string text(std::size_t(length[0] << 8 | length[1]), '\0');
        if (!in.read(text.data(), std::streamsize(text.size())))
            return std::nullopt;
        return text;
    };
    unsigned char family[2];
    if (!in.read(reinterpret_cast<char *>(family), 2))
        return std::nullopt;
    // The declarators are evaluated from left to right, and each call moves the stream on, so
    // their order must stay that of the file.
    const auto address = field(), number = field(), name = field(), data = field();
    if (!address || !number || !name || !data)
        return std::nullopt;
    return Cookie{*number, *name, *data};
}

// The length is asked for in 32-bit units: the default of 1 << 20 allows 4 MiB, and a longer value
// would be cut. A missing property and a failed request both give an empty string.
std::string property(xcb_connection_t *x, xcb_window_t window, xcb_atom_t name, std::uint32_t words = 1 << 20) {
    auto *reply = xcb_get_property_reply(x, xcb_get_property(x, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
                                         nullptr);
    std::string value;
    if (reply) {
        value.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                     std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
    return value;
}

// The 0 lets the server create an unknown name, so XCB_ATOM_NONE comes back only when the request
// itself fails.
xcb_atom_t atom(xcb_connection_t *x, const char *name) {
    auto *reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

} // namespace

TEST(Display, TheAdvicesVirtualDisplayWorksAndShowsTheWindowWithItsOwnIcon) {
    // The command the program itself advises when there is no display.
    const Outcome none = run({VARNEL_PATH}, {});
    std::string advice;
    for (std::size_t at = 0, end; at < none.err.size(); at = end + 1) {
        // A last line without a newline ends at the text's size, which puts the next start past it
        // and stops the loop. For "a\nb" the lines start at 0 and 2, then at = 4.
        end = std::min(none.err.find('\n', at), none.err.size());
        const std::string line = none.err.substr(at, end - at);
        if (const std::size_t from = line.find("xvfb-run -a "); from != std::string::npos)
            advice = line.substr(from);
    }
    ASSERT_FALSE(advice.empty()) << none.err;

    // Run as it says, in a folder of the test's own: xvfb-run puts its
    // authority file under TMPDIR, which tells the test the display and cookie.
    TempDir dir;
    fs::create_directory(dir.path / "run");
    // A runtime folder is expected to be open to its owner alone.
    fs::permissions(dir.path / "run", fs::perms::owner_all);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir.path.string(), "HOME=" + dir.path.string(),
                                    "XDG_RUNTIME_DIR=" + (dir.path / "run").string()};
    // The shell parses the advice as it would for a user who pastes it, quotes included. With exec
    // the command takes over the shell's process, so the pid waited for below is the command's
    // own.
    std::vector<std::string> command = {"/bin/sh", "-c", "exec " + advice};
    std::vector<char *> argv, envp;
    for (auto &a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (dir.path / "log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, since it copies whatever 1 is at that point. A file,
    // unlike a pipe, needs nobody to drain it while the loop below watches the display.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's pid. The kill of -shell at the end thus
    // reaches the virtual server and the program too, not just the script that started them.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t shell = -1;
    ASSERT_EQ(posix_spawn(&shell, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    const auto output = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Until the window is shown on that display (a generous bound), or the command ends.
    xcb_connection_t *x = nullptr;
    xcb_window_t shown = XCB_WINDOW_NONE;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shown == XCB_WINDOW_NONE && std::chrono::steady_clock::now() < deadline) {
        // This reaps the process, so `ended` must keep the cleanup below from signalling or
        // waiting for a pid that is no longer the test's.
        if (::waitpid(shell, nullptr, WNOHANG) == shell) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!x) {
            // Each entry is tried as the folder that holds the authority file; "run" and "log"
            // have no such file and yield no cookie.
            for (const auto &entry : fs::directory_iterator(dir.path))
                if (const auto cookie = readAuthority(entry.path() / "Xauthority")) {
                    xcb_auth_info_t auth{int(cookie->name.size()), const_cast<char *>(cookie->name.data()),
                                         int(cookie->data.size()), const_cast<char *>(cookie->data.data())};
                    x = xcb_connect_to_display_with_auth_info((":" + cookie->number).c_str(), &auth, nullptr);
                    // xcb returns a connection object even on failure, and it must be released.
                    // Back at null, x makes the next turn try again, as the server may not be
                    // listening yet.
                    if (xcb_connection_has_error(x)) {
                        xcb_disconnect(x);
                        x = nullptr;
                    }
                }
            continue;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        auto *tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
        // No reply means the connection is lost; the loop ends with nothing shown, and the
        // assertion after the cleanup reports it.
        if (!tree)
            break;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto *attributesReply =
                xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr);
            // A window may vanish between the two requests; its reply is then null and it counts
            // as not viewable.
            const bool viewable = attributesReply && attributesReply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributesReply);
            // WM_CLASS holds null-ended strings, the instance name first. The explicit length 7
            // keeps the null in the comparison, so a name such as "varnelx" does not match.
            if (viewable && property(x, children[i], XCB_ATOM_WM_CLASS).rfind(std::string("varnel\0", 7), 0) == 0)
                shown = children[i];
        }
        // The children array lies inside this reply, so it is freed only after the loop over them.
        std::free(tree);
    }
    std::string icon;
    if (shown != XCB_WINDOW_NONE)
        icon = property(x, shown, atom(x, "_NET_WM_ICON"));
    if (x)
        xcb_disconnect(x);
    if (!ended) {
        ::kill(-shell, SIGTERM);
        ::waitpid(shell, nullptr, 0);
    }
    // Checked only now, after the processes are stopped: a failed ASSERT returns at once and would
    // otherwise leave the server running.
    ASSERT_FALSE(ended) << "the advised command ended:\n" << output();
    ASSERT_NE(shown, XCB_WINDOW_NONE) << "no window on the virtual display:\n" << output();

    // _NET_WM_ICON: for each size, its width, its height and the ARGB pixels.
    std::vector<std::uint32_t> words(icon.size() / 4);
    std::memcpy(words.data(), icon.data(), words.size() * 4);
    std::vector<int> sizes;
    std::size_t opaque = 0, pixels = 0;
    // A 16×16 image takes 2 + 256 = 258 words, so the next header is at 258. The bound check below
    // must precede the pixel loop, or a cut icon would be read past its end.
    for (std::size_t at = 0; at + 2 <= words.size();) {
        const std::size_t w = words[at], h = words[at + 1];
        ASSERT_LE(at + 2 + w * h, words.size()) << "a cut icon";
        sizes.push_back(int(w));
        EXPECT_EQ(w, h);
        for (std::size_t p = 0; p < w * h; ++p)
            opaque += (words[at + 2 + p] >> 24) == 0xFF;
        pixels += w * h;
        at += 2 + w * h;
    }
    ASSERT_FALSE(sizes.empty()) << "the window has no icon of its own";
    // Together the two bounds demand at least two sizes: a lone 48 fails both, while 32 and 64
    // pass.
    EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), 64);
    EXPECT_LE(*std::min_element(sizes.begin(), sizes.end()), 32);
    // Counted over all sizes together, so the large ones weigh most: 32×32 and 64×64 make 5120
    // pixels, of which more than 2560 must be fully opaque.
    EXPECT_GT(opaque, pixels / 2) << "the icon is mostly the picture, not blank";
}

TEST(Display, TheChoiceFollowsWhatAnswers) {
    struct Case {
        const char *what;
        // Members a case does not name keep the defaults of DisplaySetting.
        DisplaySetting setting;
        bool x11Answers, waylandAnswers;
        DisplayChoice::Kind kind;
        std::vector<std::string> says;
    } cases[] = {
        {"an X display that answers", {.x11 = ":5"}, true, false, DisplayChoice::AsIs, {}},
        {"both answer: Qt chooses", {.x11 = ":5", .wayland = "w-1"}, true, true, DisplayChoice::AsIs, {}},
        {"X answers, Wayland does not: X", {.x11 = ":5", .wayland = "w-1"}, true, false, DisplayChoice::X11, {}},
        {"only Wayland answers: Wayland", {.x11 = ":5", .wayland = "w-1"}, false, true, DisplayChoice::Wayland, {}},
        {"Wayland answers but Qt cannot speak it", {.wayland = "w-1", .waylandPlugin = false}, false, true,
         DisplayChoice::Unavailable, {"WAYLAND_DISPLAY=w-1 – ", "qt6-wayland"}},
        {"neither answers", {.x11 = ":5", .wayland = "w-1"}, false, false, DisplayChoice::Unavailable,
         {"DISPLAY=:5 – selhalo", "WAYLAND_DISPLAY=w-1 – selhalo", "\n  xvfb-run -a /opt/a/varnel\n"}},
        {"a platform that needs no display", {.platform = "offscreen"}, false, false, DisplayChoice::AsIs, {}},
        {"a list falls back to what answers", {.platform = "wayland;xcb", .x11 = ":5", .wayland = "w-1"}, true, false,
         DisplayChoice::AsIs, {}},
        {"X asked for and not set", {.platform = "xcb", .wayland = "w-1"}, false, true, DisplayChoice::Unavailable,
         {"DISPLAY není nastaveno", "QT_QPA_PLATFORM=xcb xvfb-run -a /opt/a/varnel"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto probe = [](bool answers) {
            return [answers](const std::string &) { return Reach{answers, answers ? "" : "selhalo"}; };
        };
        const DisplayChoice choice =
            chooseDisplay(c.setting, "varnel", "/opt/a/varnel", probe(c.x11Answers), probe(c.waylandAnswers));
        EXPECT_EQ(choice.kind, c.kind) << choice.message;
        for (const auto &part : c.says)
            EXPECT_NE(choice.message.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << choice.message;
    }
    // A path the shell would split is quoted.
    const DisplayChoice quoted = chooseDisplay({}, "varnel", "/home/já/moje programy/varnel");
    EXPECT_NE(quoted.message.find("xvfb-run -a '/home/já/moje programy/varnel'"), std::string::npos) << quoted.message;
}

TEST(Display, TheX11ProbeTellsARunningServerFromNone) {
    // A virtual X server of the test's own, on a display number it picks.
    int ready[2];
    // A plain pipe, without close-on-exec: the server must inherit the write end under the very
    // number given to it after -displayfd.
    ASSERT_EQ(::pipe(ready), 0);
    const std::string fd = std::to_string(ready[1]);
    pid_t server = -1;
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "64x64x24"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, argv.data(), environ), 0) << "xvfb is installed by setup.sh";
    ::close(ready[1]);
    std::string number;
    char ch;
    pollfd p{ready[0], POLLIN, 0};
    // The server writes its display number and a newline once it is ready, so "7\n" becomes ":7".
    // If it dies first, the read meets the end of the pipe and the number stays empty. The 60 s
    // limit applies to each character.
    while (::poll(&p, 1, 60000) == 1 && ::read(ready[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    ::close(ready[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    const std::string display = ":" + number;
    EXPECT_TRUE(reachX11(display).ok);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // The server has been waited for, so it is certainly gone and the same name must now fail.
    const Reach gone = reachX11(display);
    EXPECT_FALSE(gone.ok);
    EXPECT_FALSE(gone.why.empty());
    EXPECT_FALSE(reachX11("not a display").ok);
}

TEST(Display, TheWaylandProbeConnectsToTheSocket) {
    TempDir runtime;
    const std::string dir = runtime.path.string();
    {
        Listener listening(dir + "/wayland-7");
        EXPECT_TRUE(reachWayland("wayland-7", dir).ok);
        EXPECT_TRUE(reachWayland(dir + "/wayland-7", "").ok) << "a full path needs no runtime folder";
    }
    // The socket file stays behind its closed listener.
    const Reach refused = reachWayland("wayland-7", dir);
    // The file exists but nobody listens, which must be told apart from the missing file below:
    // each has its own reason in the text.
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.why.find("nikdo nenaslouchá"), std::string::npos) << refused.why;
    const Reach missing = reachWayland("wayland-8", dir);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.why.find("neexistuje"), std::string::npos) << missing.why;
    // A bare name without a runtime folder cannot be turned into a socket path.
    EXPECT_FALSE(reachWayland("wayland-8", "").ok);
}
