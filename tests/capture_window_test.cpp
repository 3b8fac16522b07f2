// The continuous capture in the window: the receive pane's menu, the file
// against the bytes a pseudo-terminal's far end wrote (cmp), through a lost
// and regained port and at every way out of the program, a write error under
// a file-size limit, --capture, and the stamped lines against the far end's
// clock.
#include "capture_control.h"
#include "cp1250.h"
#include "fake_serial.h"
#include "pty_pair.h"
#include "read_file.h"
#include "receive_view.h"
#include "rscom.h"
#include "rscom_binding.h"
#include "send_notice.h"
#include "terminal.h"
#include "wait.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

using namespace terminal;
namespace fs = std::filesystem;

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

struct TempDir {
    fs::path path;
    TempDir() {
        std::string name = (fs::temp_directory_path() / "capwin-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempDir() { fs::remove_all(path); }
};

// cmp's verdict on `file` against `expected`: "" when they are the same.
std::string cmpWith(const fs::path &file, const std::string &expected) {
    const fs::path oracle = file.string() + ".expected";
    std::ofstream(oracle, std::ios::binary) << expected;
    std::string said;
    if (FILE *out = ::popen(("cmp '" + file.string() + "' '" + oracle.string() + "' 2>&1").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, out))
            said += buf;
        if (::pclose(out) != 0 && said.empty())
            said = "cmp failed";
    }
    fs::remove(oracle);
    return said;
}

// Every byte value, three times in a shuffled order, and Czech in
// Windows-1250 with line ends of every kind.
std::string farEndBytes(unsigned seed) {
    std::string bytes;
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 256; ++b)
            bytes += char(b);
    std::mt19937 random(seed);
    std::shuffle(bytes.begin(), bytes.end(), random);
    return bytes + cp1250::fromUtf8("Příliš žluťoučký kůň úpěl ďábelské ódy\r\n\n\r") + std::string(1, '\0') + "\xFF";
}

void click(Terminal &w, const char *name) { w.findChild<QPushButton *>(name)->click(); }

// Points a symlink at a new target in one step, as udev replaces its links.
void repoint(const fs::path &link, const fs::path &target) {
    const fs::path next = link.string() + ".new";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link);
}

// The window on the real library; the capture's file is chosen through the
// menu with the dialog answered by the test.
struct Rig {
    TempDir dir;
    RscomBinding serial{[](int, const std::string &d) { throw std::runtime_error(d); }, {RSCOM_PATH}, false};
    std::vector<QString> errors;
    std::unique_ptr<Terminal> w;
    fs::path file = dir.path / "zaznam.bin";
    explicit Rig(StartOptions start = {}) {
        TerminalEnvironment env;
        env.showError = [this](int, const QString &text) { errors.push_back(text); };
        env.start = std::move(start);
        w = std::make_unique<Terminal>(kStacked, serial, std::move(env));
        w->show();
    }
    CaptureControl &capture() const { return *w->capture(); }
    void startFromMenu(CaptureControl::Form form = CaptureControl::Form::Bytes) {
        capture().askFile = [this](CaptureControl::Form) { return qs(file.string()); };
        capture().action(form == CaptureControl::Form::Bytes ? "bytes" : "lines")->trigger();
    }
    bool open(const std::string &path) {
        w->Text1->setText(qs(path + ":115200,N,8,1"));
        click(*w, "Command8");
        return w->Text2->text().endsWith(QStringLiteral(" : OTEVŘEN"));
    }
    bool paneHas(std::size_t n) const {
        return waitFor([&] { return w->Text5->size() >= n; }, 20000);
    }
    bool libraryLost() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (serial.PORTSTATE() != RSCOM_LOST && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return serial.PORTSTATE() == RSCOM_LOST;
    }
};

} // namespace

// From the menu on, every byte goes to the file as it came, through a lost
// port and its return; the menu then offers the stop, the badge names the
// file, and the status line keeps its words.
TEST(CaptureWindow, TheFileHoldsEveryByteThroughALossAndTheReturn) {
    Rig rig;
    std::ofstream(rig.file, std::ios::binary) << "earlier\n"; // appended to, never replaced
    PtyPair first;
    const fs::path port = rig.dir.path / "adapter";
    fs::create_symlink(first.path, port);
    ASSERT_TRUE(rig.open(port.string()));
    const QString status = rig.w->Text2->text();
    const QRect paneAt = rig.w->Text5->geometry();

    EXPECT_TRUE(rig.capture().action("bytes")->isVisible());
    EXPECT_FALSE(rig.capture().action("stop")->isVisible());
    rig.startFromMenu();
    ASSERT_TRUE(rig.capture().running()) << (rig.errors.empty() ? "" : rig.errors[0].toStdString());
    EXPECT_FALSE(rig.capture().action("bytes")->isVisible());
    EXPECT_FALSE(rig.capture().action("lines")->isVisible());
    EXPECT_TRUE(rig.capture().action("stop")->isVisible());
    EXPECT_TRUE(rig.w->Text5->actions().contains(rig.capture().action("stop")));
    EXPECT_EQ(rig.w->Text2->text(), status);
    EXPECT_EQ(rig.w->Text5->geometry(), paneAt);
    QLabel *badge = rig.capture().badge();
    EXPECT_TRUE(badge->isVisible());
    EXPECT_TRUE(badge->toolTip().startsWith(QStringLiteral("● záznam: ") + qs(rig.file.string()) + " ("))
        << badge->toolTip().toStdString();
    EXPECT_TRUE(rig.w->Text5->geometry().contains(badge->geometry())) << "over the pane, moving nothing";

    const std::string before = farEndBytes(1);
    ASSERT_TRUE(first.writeMaster(before));
    ASSERT_TRUE(rig.paneHas(before.size()));
    first.closeMaster();
    ASSERT_TRUE(rig.libraryLost());
    rig.w->Timer1_Timer();
    ASSERT_TRUE(rig.w->Text2->text().contains(" : ODPOJEN")) << rig.w->Text2->text().toStdString();

    PtyPair second;
    repoint(port, second.path);
    rig.w->Timer1_Timer();
    ASSERT_TRUE(rig.w->Text2->text().contains(" : OTEVŘEN – znovu připojeno")) << rig.w->Text2->text().toStdString();
    const std::string after = farEndBytes(2);
    ASSERT_TRUE(second.writeMaster(after));
    ASSERT_TRUE(rig.paneHas(before.size() + after.size()));
    // The badge's figure follows the file within a few of its updates.
    const std::uint64_t total = 8 + before.size() + after.size();
    EXPECT_TRUE(waitFor([&] { return badge->toolTip().endsWith(" (" + exactBytes(total) + ")"); }))
        << badge->toolTip().toStdString();

    rig.capture().action("stop")->trigger();
    EXPECT_FALSE(rig.capture().running());
    EXPECT_FALSE(badge->isVisible());
    EXPECT_TRUE(rig.capture().action("bytes")->isVisible());
    EXPECT_EQ(cmpWith(rig.file, "earlier\n" + before + after), "");
    // Bytes after the stop are the pane's alone.
    ASSERT_TRUE(second.writeMaster("later"));
    ASSERT_TRUE(rig.paneHas(before.size() + after.size() + 5));
    EXPECT_EQ(cmpWith(rig.file, "earlier\n" + before + after), "");
    EXPECT_TRUE(rig.errors.empty());
}

// Whichever way the program ends, the file has every byte the far end wrote,
// also those still in the library or on their way from the device when the
// window went: the closing steps drain them into the capture first.
TEST(CaptureWindow, AtTheEndTheFileHasAllThatCame) {
    enum class End { CloseWindow, QuitButton, Destroyed };
    for (const End end : {End::CloseWindow, End::QuitButton, End::Destroyed}) {
        SCOPED_TRACE(int(end));
        Rig rig;
        PtyPair pty;
        ASSERT_TRUE(rig.open(pty.path));
        rig.startFromMenu();
        ASSERT_TRUE(rig.capture().running());
        std::string bytes;
        for (int i = 0; i < 64; ++i)
            bytes += farEndBytes(unsigned(i));
        // Written without the window running: all of it waits in the library
        // or the kernel when the window goes.
        ASSERT_TRUE(pty.writeMaster(bytes));
        switch (end) {
        case End::CloseWindow:
            rig.w->close();
            break;
        case End::QuitButton:
            click(*rig.w, "Command3");
            break;
        case End::Destroyed:
            rig.w.reset();
            break;
        }
        EXPECT_EQ(cmpWith(rig.file, bytes), "");
        EXPECT_TRUE(rig.errors.empty());
    }
}

// --capture starts before the port opens, so the first byte is in the file.
TEST(CaptureWindow, TheCommandLinesCaptureStartsBeforeThePortOpens) {
    PtyPair pty;
    TempDir dir;
    StartOptions start;
    start.capture = qs((dir.path / "start.bin").string());
    start.settings = qs(pty.path + ":115200,N,8,1");
    Rig rig(start);
    EXPECT_TRUE(rig.capture().running());
    EXPECT_TRUE(fs::exists(dir.path / "start.bin"));
    EXPECT_TRUE(rig.w->Text2->text().isEmpty() || !rig.w->Text2->text().contains("OTEVŘEN"));
    ASSERT_TRUE(waitFor([&] { return rig.w->Text2->text().endsWith(" : OTEVŘEN"); }));
    const std::string bytes = farEndBytes(5);
    ASSERT_TRUE(pty.writeMaster(bytes));
    ASSERT_TRUE(rig.paneHas(bytes.size()));
    rig.w->close();
    EXPECT_EQ(cmpWith(dir.path / "start.bin", bytes), "");

    // A file that cannot be captured into is said, and nothing runs.
    StartOptions bad;
    bad.capture = qs(dir.path.string()); // a folder
    Rig refused(bad);
    EXPECT_FALSE(refused.capture().running());
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_TRUE(refused.errors[0].contains(QStringLiteral("je to složka"))) << refused.errors[0].toStdString();
    EXPECT_FALSE(refused.capture().badge()->isVisible());
}

namespace {

// In a child with a file-size limit: the window's capture of more than the
// limit stops at it, says so with what the file holds, and keeps what it
// wrote. Exits 0 when all holds.
[[noreturn]] void writeErrorChild() {
    int failures = 0;
    auto expect = [&](bool ok, const std::string &what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ++failures;
        }
    };
    {
        TempDir dir;
        const fs::path file = dir.path / "limited.bin";
        constexpr rlim_t kLimit = 100'000;
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = kLimit;
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0)
            _exit(3);
        FakeSerial serial;
        serial.timed.emplace();
        std::vector<QString> errors;
        Terminal w(kStacked, serial, {.showError = [&](int, const QString &text) { errors.push_back(text); }});
        w.show();
        w.capture()->askFile = [&](CaptureControl::Form) { return qs(file.string()); };
        w.capture()->action("bytes")->trigger();
        expect(w.capture()->running(), "the capture runs");
        std::string sent;
        for (int i = 0; sent.size() < 3 * kLimit; ++i) {
            const std::string bytes = farEndBytes(unsigned(i));
            serial.timed->push_back({bytes, received::now()});
            sent += bytes;
        }
        w.Timer1_Timer();
        expect(waitFor([&] { return !errors.empty(); }, 20000), "the failure is said");
        expect(!w.capture()->running(), "the capture stopped");
        expect(!w.capture()->badge()->isVisible(), "the badge is gone");
        expect(w.capture()->action("bytes")->isVisible(), "the menu offers a new capture");
        if (!errors.empty()) {
            const QString said = errors[0];
            expect(said.contains(QStringLiteral("se zastavil")) && said.contains(QStringLiteral("100000 bajtů")),
                   "the message: " + said.toStdString());
        }
        const std::string kept = readFile(file);
        expect(kept.size() == kLimit, "the file holds the limit: " + std::to_string(kept.size()));
        expect(kept == sent.substr(0, kept.size()), "what it holds is what came first");
        // More bytes go to the pane, not to a file.
        serial.timed->push_back({"more", received::now()});
        w.Timer1_Timer();
        expect(readFile(file).size() == kLimit, "nothing after the failure");
        w.close();
    }
    std::fflush(stderr);
    _exit(failures == 0 ? 0 : 1);
}

} // namespace

TEST(CaptureWindow, AWriteErrorStopsTheCaptureSaysSoAndKeepsWhatWasWritten) {
    EXPECT_EXIT(writeErrorChild(), testing::ExitedWithCode(0), "");
}

namespace {

// HH:MM:SS.mmm of a wall-clock time in microseconds, by the C library's
// local time: the stamps' oracle.
std::string localStamp(received::Micros when) {
    const std::time_t t = std::time_t(when / 1000000);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int(when / 1000 % 1000));
    return text;
}

// Milliseconds since midnight of a stamp.
long stampMs(const std::string &stamp) {
    return ((std::stol(stamp.substr(0, 2)) * 60 + std::stol(stamp.substr(3, 2))) * 60 + std::stol(stamp.substr(6, 2))) *
               1000 +
           std::stol(stamp.substr(9, 3));
}

} // namespace

// The second form: the text view's lines under the pane's line end, each
// with its first byte's arrival, in UTF-8; a line is written once its break
// has come, the last one at the stop.
TEST(CaptureWindow, TheLinesFormWritesStampedLinesInUtf8) {
    TempDir dir;
    const fs::path file = dir.path / "radky.txt";
    FakeSerial serial;
    serial.timed.emplace();
    Terminal w(kStacked, serial);
    w.capture()->askFile = [&](CaptureControl::Form form) {
        EXPECT_EQ(form, CaptureControl::Form::Lines);
        return qs(file.string());
    };
    w.capture()->action("lines")->trigger();
    ASSERT_TRUE(w.capture()->running());
    EXPECT_TRUE(w.capture()->badge()->toolTip().startsWith(QStringLiteral("● záznam řádků: ")));
    // Its stamps want the library to read bytes as they come, as shown stamps do.
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"GATHER(0)"}));
    const received::Micros t1 = 1'766'000'000'123'456, t2 = t1 + 2'500'000, t3 = t2 + 40'000;
    serial.timed->push_back({cp1250::fromUtf8("žluťoučký\r"), t1});
    serial.timed->push_back({cp1250::fromUtf8("\nkůň\tA") + std::string("\0\x1B\r", 3), t2});
    serial.timed->push_back({cp1250::fromUtf8("\r\nposlední"), t3});
    w.Timer1_Timer();
    // Under CR (the pane's default) the LF after a CR starts the next line
    // and is not shown; the line still open waits for the stop. The writer
    // thread gets there when a loaded machine lets it.
    const std::string complete =
        localStamp(t1) + " žluťoučký\n" + localStamp(t2) + " kůň\tA␀\x1B\n" + localStamp(t3) + " \n";
    EXPECT_TRUE(waitFor([&] { return readFile(file) == complete; }, 20000)) << readFile(file);
    w.capture()->action("stop")->trigger();
    EXPECT_EQ(readFile(file), complete + localStamp(t3) + " poslední\n");
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"GATHER(0)", "GATHER(1)"}));
}

// Against the far end's own clock: each line's stamp is when its first byte
// was written, give or take the line and a loaded machine.
TEST(CaptureWindow, TheLinesStampsFollowTheFarEndsClock) {
    Rig rig;
    PtyPair pty;
    ASSERT_TRUE(rig.open(pty.path));
    rig.w->Text5->setLineEnd(received::LineEnd::Lf);
    rig.startFromMenu(CaptureControl::Form::Lines);
    ASSERT_TRUE(rig.capture().running());
    std::vector<received::Micros> wrote;
    std::string all;
    for (int i = 0; i < 5; ++i) {
        const std::string line = "radek " + std::to_string(i) + "\n";
        wrote.push_back(received::now());
        ASSERT_TRUE(pty.writeMaster(line));
        all += line;
        ASSERT_TRUE(rig.paneHas(all.size()));
        QTest::qWait(150);
    }
    rig.w->close();
    std::istringstream lines(readFile(rig.file));
    std::string line;
    std::size_t n = 0;
    for (; std::getline(lines, line); ++n) {
        ASSERT_LT(n, wrote.size()) << line;
        ASSERT_EQ(line.substr(12), " radek " + std::to_string(n));
        const long late = stampMs(line.substr(0, 12)) - stampMs(localStamp(wrote[n]));
        EXPECT_GE(late, -1) << line << " written at " << localStamp(wrote[n]);
        EXPECT_LE(late, 2000) << line << " written at " << localStamp(wrote[n]);
    }
    EXPECT_EQ(n, wrote.size());
}

// The menu's item asks for the file in Qt's own save dialog (Czech), which
// does not ask about an existing file: it is appended to.
TEST(CaptureWindow, TheMenuAsksForTheFileInQtsOwnDialog) {
    TempDir dir;
    const fs::path file = dir.path / "existing.bin";
    std::ofstream(file) << "old";
    FakeSerial serial;
    Terminal w(kStacked, serial);
    w.show();
    QString title, label;
    bool native = true, confirms = true;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        title = dialog->windowTitle();
        label = dialog->labelText(QFileDialog::FileName);
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        confirms = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
        dialog->selectFile(qs(file.string()));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    w.capture()->action("bytes")->trigger();
    EXPECT_EQ(title, QStringLiteral("Zaznamenávat příjem do souboru"));
    EXPECT_EQ(label, QStringLiteral("Připsat na konec souboru:"));
    EXPECT_FALSE(native);
    EXPECT_FALSE(confirms);
    EXPECT_TRUE(w.capture()->running());
    EXPECT_EQ(w.capture()->file(), qs(file.string()));
    w.capture()->stop();
    EXPECT_EQ(readFile(file), "old");
}
