// The window's save: both panes into DATA.TXT as one block, on a thread of
// the save's own, so that the window answers whatever the file is and whoever
// holds it; the note that says what it did, what it waits for, and its cancel.
#include "read_file.h"
#include "cp1250.h"
#include "fake_serial.h"
#include "lock_holder.h"
#include "pipe_reader.h"
#include "pty_pair.h"
#include "receive_view.h"
#include "save_notice.h"
#include "terminal.h"
#include "wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace terminal;
namespace fs = std::filesystem;

namespace {

QPushButton *button(const Terminal &w, const char *name) { return w.findChild<QPushButton *>(name); }
// Found by object name; findChild gives null where no child has that name and type.
SaveNotice *notice(const Terminal &w) { return w.findChild<SaveNotice *>("saveNotice"); }

// How late the window's event loop turns: the worst gap between ticks of a
// 10 ms timer, from its start.
class LoopProbe {
public:
    // Ticks arrive only while the event loop turns, so a blocked window shows as a long gap. The
    // slot holds `this`, but its connection ends with timer_, a member, and so cannot outlive the
    // probe.
    LoopProbe() {
        timer_.setInterval(10);
        // restart() gives the time since the last tick and starts counting anew in one step.
        QObject::connect(&timer_, &QTimer::timeout, [this] { worstMs_ = std::max(worstMs_, since_.restart()); });
        since_.start();
        timer_.start();
    }
    // Counts the gap still open as well, so a loop that froze and has not ticked since is not
    // missed.
    qint64 worstMs() const { return std::max(worstMs_, since_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 worstMs_ = 0;
};

// Generous, for a loaded machine with two cores: a frozen window is seconds.
constexpr qint64 kAnswersWithinMs = 1000;

// Gives each test a folder of its own, and keeps the serial port and the reported errors outside
// the window. Tests make their Terminal as a local, so it is gone before these members, which it
// refers to, and before TearDown removes the folder.
class SaveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Process number and test name together keep tests that run side by side out of each
        // other's files.
        dir = fs::temp_directory_path() / ("save-" + std::to_string(getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process may have had the same number and left its folder behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        log = dir / "DATA.TXT";
    }
    void TearDown() override { fs::remove_all(dir); }
    TerminalEnvironment env() {
        // The fixed time is the one block() uses, so the expected bytes can be known beforehand.
        // Errors are collected instead of being shown in a dialog, which would wait for a user.
        return {.clock = [] { return datalog::TimeOfDay{9, 5, 7}; },
                .logFolder = dir,
                .showError = [this](int n, const QString &t) { errors.emplace_back(n, t); }};
    }
    // Clicks save and says how long the click held the window.
    static qint64 clickSave(Terminal &w) {
        QElapsedTimer t;
        t.start();
        // click() runs the button's handler before it returns, so the time measured is what the
        // handler took.
        button(w, "Command10")->click();
        return t.elapsed();
    }
    static bool saved(Terminal &w, int ms = 20000) {
        // Tells that no save is running any more, not that it succeeded; the tests read `errors`
        // and the log for that.
        return waitFor([&] { return !w.saving(); }, ms);
    }
    // Waits until the note offers to give the save up.
    static bool offersCancel(Terminal &w, int ms = 10000) {
        return waitFor([&] { return notice(w)->cancellable(); }, ms);
    }
    fs::path dir, log;
    FakeSerial serial;
    // Number and text of each reported error, in order of arrival. A test that makes several saves
    // sees them all here.
    std::vector<std::pair<int, QString>> errors;
};

// What the log should hold after one save at the time env() gives.
std::string block(const std::string &send, const std::string &receive) {
    return datalog::buildBlock({9, 5, 7}, send, receive);
}

} // namespace

TEST_F(SaveWindow, BothPanesGoToTheLogAsOneBlock) {
    Terminal w(kStacked, serial, env());
    w.Text4->setPlainText("AT");
    w.Text5->append("OK\r\n");
    button(w, "Command10")->click();
    ASSERT_TRUE(saved(w));
    button(w, "Command10")->click();
    ASSERT_TRUE(saved(w));
    // Spelled out by hand instead of through block(), so that the layout and the code page are
    // checked too. The pane's own line end stays and the block adds another, hence the two after
    // OK. The second save goes behind the first.
    const std::string one = cp1250::fromUtf8("ČAS ZÁPISU :09:05:07\r\nZÁPIS TEXT :\r\nAT\r\nČTENÍ TEXT :\r\nOK\r\n\r\n");
    EXPECT_EQ(readFile(log), one + one);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(w.Text4->toPlainText(), "AT");
    EXPECT_EQ(w.Text5->bytes(), "OK\r\n");
}

TEST_F(SaveWindow, ALogThatCannotBeWrittenIsReportedAndThePanesStay) {
    // A folder in the log's place makes opening it for writing fail with EISDIR, even for root,
    // whom file permissions would not stop.
    fs::create_directory(log);
    Terminal w(kStacked, serial, env());
    w.Text4->setPlainText("unsaved");
    w.Text5->append("kept");
    button(w, "Command10")->click();
    ASSERT_TRUE(saved(w));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, EISDIR);
    EXPECT_TRUE(errors[0].second.contains(QString::fromStdString("„" + log.string() + "“")))
        << errors[0].second.toStdString();
    EXPECT_EQ(w.Text4->toPlainText(), "unsaved");
    EXPECT_EQ(w.Text5->bytes(), "kept");
    // A later save tries again.
    fs::remove(log);
    // The folder is gone, so this save can create the file. The error count stays at 1, the one
    // from the first try.
    button(w, "Command10")->click();
    ASSERT_TRUE(saved(w));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(readFile(log), block("unsaved", "kept"));
}

TEST_F(SaveWindow, ASaveSaysBrieflyThatItSavedAndWhereAndMovesNothing) {
    for (const Edition *edition : {&kStacked, &kSideBySide}) {
        SCOPED_TRACE(std::string(edition->program));
        Terminal w(*edition, serial, env());
        w.show();
        // A known text in the status line, so that a save that wrote its outcome there would be
        // noticed.
        w.Text2->showStatus(QStringLiteral("LOOP"), StatusLine::Verdict::Open);
        const QString status = w.Text2->text();
        // Places before the save, compared afterwards: the note has to lie over the pane without
        // pushing a control aside. Controls for which the window has no widget are passed over.
        std::vector<std::pair<QWidget *, QRect>> places;
        for (const Control &c : kControls)
            if (auto *widget = w.findChild<QWidget *>(QString::fromUtf8(c.name.data(), qsizetype(c.name.size()))))
                places.emplace_back(widget, widget->geometry());
        button(w, "Command10")->click();
        ASSERT_TRUE(saved(w));
        SaveNotice *note = notice(w);
        ASSERT_TRUE(note);
        EXPECT_TRUE(note->isVisible());
        EXPECT_TRUE(note->text().contains(QString::fromStdString(log.string()))) << note->text().toStdString();
        EXPECT_TRUE(w.Text5->geometry().contains(note->geometry())) << "over the receive pane";
        EXPECT_EQ(w.Text2->text(), status);
        for (const auto &[widget, place] : places)
            EXPECT_EQ(widget->geometry(), place) << widget->objectName().toStdString();
        // Waiting for the note to go takes time, so it is done for one edition.
        if (edition == &kStacked) {
            EXPECT_TRUE(waitFor([&] { return !note->isVisible(); })) << "the note stays";
        }
        EXPECT_TRUE(errors.empty());
    }
}

TEST_F(SaveWindow, ALockHeldByAnotherProgramIsShownAndTheWaitCanBeGivenUp) {
    { std::ofstream(log, std::ios::binary) << "kept"; }
    LockHolder holder(log, 20); // ends by itself, so that a window that waits for it comes back
    ASSERT_TRUE(holder.held());
    Terminal w(kStacked, serial, env());
    w.show();
    // Widgets get the keyboard focus only in the active window, and the typing and Escape below
    // depend on it.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    w.Text4->setPlainText("AT");
    w.Text5->append("OK\r\n");
    // Started before the click, so that time spent in the click counts as a gap too.
    LoopProbe probe;
    EXPECT_LT(clickSave(w), kAnswersWithinMs) << "the click waited for the lock";
    // The save reaches the lock on its own thread, some time after the click has returned, so the
    // note's text can be checked only after this wait.
    ASSERT_TRUE(offersCancel(w));
    EXPECT_TRUE(notice(w)->text().contains(QStringLiteral("zamkl"))) << notice(w)->text().toStdString();
    EXPECT_TRUE(notice(w)->text().contains(QString::fromStdString(log.string())));
    // The panes stay usable; a second save is refused with a word.
    w.Text4->setFocus();
    QTest::keyClicks(w.Text4, "x");
    // setPlainText leaves the cursor at the start, so the typed x lands before AT.
    EXPECT_EQ(w.Text4->toPlainText(), "xAT");
    button(w, "Command10")->click();
    EXPECT_TRUE(notice(w)->text().contains(QStringLiteral("neskončilo"))) << notice(w)->text().toStdString();
    QTest::keyClick(&w, Qt::Key_Escape);
    ASSERT_TRUE(saved(w, 5000)) << "Escape did not give the save up";
    EXPECT_LT(probe.worstMs(), kAnswersWithinMs);
    EXPECT_TRUE(notice(w)->text().contains(QStringLiteral("zrušeno"))) << notice(w)->text().toStdString();
    // Giving up before a byte was written is no error: the note says it, and the log keeps its old
    // content.
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(readFile(log), "kept");
}

TEST_F(SaveWindow, APipeNobodyReadsIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    // A window whose open waits for a reader is let go after a while.
    std::atomic<bool> done{false};
    // Waits up to 500 times 10 ms, 5 s. Opening the read end without blocking returns at once and
    // releases a writer that is stuck in its own open.
    std::thread rescue([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done)
            ::close(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    });
    Terminal w(kStacked, serial, env());
    w.Text5->append("OK\r\n");
    const qint64 held = clickSave(w);
    const bool ended = saved(w);
    // The thread is joined before the first ASSERT, because a failed ASSERT returns from the test,
    // and destroying a thread that is still joinable ends the program.
    done = true;
    rescue.join();
    EXPECT_LT(held, kAnswersWithinMs);
    ASSERT_TRUE(ended);
    ASSERT_EQ(errors.size(), 1u);
    // ENXIO is what a non-blocking open for writing gives on a pipe without a reader.
    EXPECT_EQ(errors[0].first, ENXIO);
    EXPECT_TRUE(errors[0].second.contains(QString::fromStdString("„" + log.string() + "“")));
}

TEST_F(SaveWindow, APipeWhoseReaderStopsEarlyFailsTheSaveNotTheProgram) {
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    // Opened without blocking, as there is no writer yet. The pipe thus has a reader before the
    // save opens it, unlike in the test above.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::thread stopsEarly([&] { readThenClose(reader, 100); });
    Terminal w(kStacked, serial, env());
    // 1 MiB is far more than a pipe holds by default on Linux (64 KiB), so the save is still
    // writing when the reader goes.
    w.Text5->append(std::string(1 << 20, 'x'));
    LoopProbe probe;
    const qint64 held = clickSave(w);
    const bool ended = saved(w);
    stopsEarly.join();
    EXPECT_LT(held, kAnswersWithinMs);
    ASSERT_TRUE(ended);
    EXPECT_LT(probe.worstMs(), kAnswersWithinMs);
    ASSERT_EQ(errors.size(), 1u);
    // Writing to a pipe that has lost its reader also raises SIGPIPE, whose default ends the
    // process. That the test gets here with EPIPE shows the signal did not do so.
    EXPECT_EQ(errors[0].first, EPIPE) << errors[0].second.toStdString();
    EXPECT_TRUE(errors[0].second.contains(QStringLiteral("odeslána"))) << "a part went into the pipe";
}

TEST_F(SaveWindow, ATerminalNobodyReadsIsShownAndTheWaitCanBeGivenUp) {
    PtyPair pty;
    ASSERT_FALSE(pty.path.empty());
    // The log's name leads to the terminal device, so the save opens and writes that instead of a
    // file.
    fs::create_symlink(pty.path, log);
    std::atomic<bool> done{false};
    std::thread rescue([&] { // lets a window that blocks in its write go, after a while
        for (int i = 0; i < 1000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done)
            pty.readMaster(4 << 20, 10);
    });
    Terminal w(kStacked, serial, env());
    w.show();
    w.Text5->append(std::string(1 << 20, 'x'));
    LoopProbe probe;
    const qint64 held = clickSave(w);
    const bool offered = offersCancel(w);
    // Kept before the cancel below, which changes what the note says.
    const QString waiting = notice(w)->text();
    if (offered)
        notice(w)->findChild<QPushButton *>("saveCancel")->click();
    const bool ended = saved(w, 5000);
    // Ends the rescue before the ASSERTs, so that it neither drains the terminal nor is left
    // unjoined when one of them returns.
    done = true;
    rescue.join();
    EXPECT_LT(held, kAnswersWithinMs) << "the click waited for the terminal";
    ASSERT_TRUE(offered);
    EXPECT_TRUE(waiting.contains(QStringLiteral("nikdo z něj nečte"))) << waiting.toStdString();
    ASSERT_TRUE(ended);
    EXPECT_LT(probe.worstMs(), kAnswersWithinMs);
    // What went to the device cannot be taken back: that is said.
    ASSERT_EQ(errors.size(), 1u);
    // Here the cancel is reported as an error, unlike the one given while waiting for a lock,
    // because a part had already gone out.
    EXPECT_EQ(errors[0].first, ECANCELED);
    EXPECT_TRUE(errors[0].second.contains(QStringLiteral("odeslána"))) << errors[0].second.toStdString();
}

TEST_F(SaveWindow, ThePaneIsSavedAsItWasAtTheClickWhateverHappensToItMeanwhile) {
    // More than a few of the pieces the save is handed, then appends and a
    // clear while the save waits for the lock.
    std::string pane(40 << 20, '\0');
    // The letters skip one at each hundred: byte 99 is 'v' and byte 100 is 'x'. Neighbouring
    // hundreds therefore differ, and a piece left out, repeated or swapped is likely to show.
    for (std::size_t i = 0; i < pane.size(); ++i)
        pane[i] = char('a' + (i / 100 + i) % 26);
    // Held before the click, so the save cannot write before the pane has been changed.
    LockHolder holder(log);
    ASSERT_TRUE(holder.held());
    Terminal w(kStacked, serial, env());
    w.Text4->setPlainText("AT");
    w.Text5->append(pane);
    button(w, "Command10")->click();
    // Once cancel is offered the save is waiting, so the changes below fall between the click and
    // the writing.
    ASSERT_TRUE(offersCancel(w));
    w.Text5->append("later\r\n");
    button(w, "Command7")->click();
    // The pane itself is empty although the running save still needs the old text.
    EXPECT_TRUE(w.Text5->bytes().empty());
    w.Text5->append("after the clear\r\n");
    // Lets the save go on; it has to write the text from the click, without the later lines.
    holder.stop();
    ASSERT_TRUE(saved(w));
    EXPECT_TRUE(errors.empty());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 40 MiB texts on a failure.
    EXPECT_TRUE(readFile(log) == block("AT", pane)) << "the block differs";
}

TEST_F(SaveWindow, AFolderRemovedSinceTheStartIsNamedByItsFullPath) {
    // The path is taken while the folder exists, and home is kept to return to.
    const fs::path home = fs::current_path(), work = dir / "work";
    fs::create_directories(work);
    // The current folder belongs to the whole process, so it is put back below for the tests that
    // follow.
    ASSERT_EQ(chdir(work.c_str()), 0);
    TerminalEnvironment e = env();
    e.logFolder.clear(); // the current folder, as the programs have it
    {
        Terminal w(kStacked, serial, e);
        // Removed after the window was made. From here on the system cannot tell the current
        // folder's path, so the full name in the message has to come from before.
        fs::remove_all(work);
        button(w, "Command10")->click();
        ASSERT_TRUE(saved(w));
    }
    ASSERT_EQ(chdir(home.c_str()), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, ENOENT);
    EXPECT_TRUE(errors[0].second.contains(QString::fromStdString("„" + (work / "DATA.TXT").string() + "“")))
        << errors[0].second.toStdString();
}

TEST_F(SaveWindow, LeavingWhileASaveRunsEndsItCleanlyAndInTime) {
    // A save that waits for the lock is given up at once; one that a slow
    // reader takes is given time, then given up, and what went out is said.
    {
        SCOPED_TRACE("waiting for the lock");
        { std::ofstream(log, std::ios::binary) << "kept"; }
        LockHolder holder(log);
        ASSERT_TRUE(holder.held());
        Terminal w(kStacked, serial, env());
        w.show();
        w.Text5->append("OK\r\n");
        button(w, "Command10")->click();
        ASSERT_TRUE(offersCancel(w));
        QElapsedTimer t;
        t.start();
        // The first close is refused and the window stays while the save winds up; it then hides
        // without a second request from the test.
        EXPECT_FALSE(w.close()) << "the window goes once the save has ended";
        EXPECT_TRUE(waitFor([&] { return !w.isVisible(); }, 5000));
        EXPECT_LT(t.elapsed(), 3000);
        EXPECT_FALSE(w.saving());
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(readFile(log), "kept");
        // The port is closed once, although leaving took more than the refused first close.
        EXPECT_EQ(std::count(serial.calls.begin(), serial.calls.end(), "CLOSECOM"), 1);
        // mkfifo below fails if something already has this name.
        fs::remove(log);
    }
    {
        SCOPED_TRACE("a slow reader");
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::atomic<bool> done{false};
        // Reads at most 1 KiB every 50 ms, about 20 KiB a second, so the 4 MiB below would take
        // some 200 s. An empty pipe makes read fail or give 0; both are ignored and tried again.
        std::thread slow([&] {
            char buf[1024];
            while (!done) {
                [[maybe_unused]] const ssize_t n = ::read(reader, buf, sizeof buf);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        Terminal w(kStacked, serial, env());
        w.show();
        w.Text5->append(std::string(4 << 20, 'x'));
        button(w, "Command10")->click();
        // Keeps the event loop turning while the save starts and fills the pipe, so that part of
        // the block is out before the window is closed.
        QTest::qWait(200);
        ASSERT_TRUE(w.saving());
        QElapsedTimer t;
        t.start();
        w.close();
        // Waits 10 s longer than the window's own limit, so that a late close is still measured by
        // the check on the time below.
        const bool closed = waitFor([&] { return !w.isVisible(); }, Terminal::kExitSaveMs + 10000);
        done = true;
        // The thread must have ended before its descriptor is closed, or it could read from a
        // number already given to another file.
        slow.join();
        ::close(reader);
        EXPECT_TRUE(closed);
        // The time a save is given on leaving, then two waits for it to give up, and 2 s for a
        // slow machine.
        EXPECT_LT(t.elapsed(), Terminal::kExitSaveMs + 2 * datalog::Save::kGiveUpWait.count() + 2000);
        ASSERT_EQ(errors.size(), 1u) << "what the pipe already took is not said";
        EXPECT_TRUE(errors[0].second.contains(QStringLiteral("odeslána"))) << errors[0].second.toStdString();
    }
}
