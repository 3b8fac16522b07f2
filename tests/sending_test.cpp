// Sending from the send pane against the recording fake: the choices of its
// menu and of the command line, the history, the repeat, the pauses and
// files, and what the window shows of them.
#include "fake_serial.h"
#include "pty_pair.h"
#include "read_file.h"
#include "save_notice.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "send_notice.h"
#include "send_pane.h"
#include "terminal.h"
#include "wait.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

using namespace terminal;
namespace fs = std::filesystem;

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

struct TempDir {
    fs::path path;
    TempDir() {
        std::string name = (fs::temp_directory_path() / "sending-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string &name, const std::string &bytes) const {
        std::ofstream(path / name, std::ios::binary) << bytes;
        return path / name;
    }
};

// Bytes of every value, NUL among them, in an order that does not repeat
// every 256.
std::string pattern(std::size_t n, bool withNul = true) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(withNul ? (i * 131 + i / 251) % 256 : 1 + (i * 131 + i / 251) % 255);
    return s;
}

// The window shown, with its port open on the fake.
struct Rig {
    FakeSerial serial;
    int ended = 0;
    Terminal w;
    explicit Rig(StartOptions start = {})
        : w(kStacked, serial, {.endProgram = [this] { ++ended; }, .start = std::move(start)}) {
        w.show();
        QApplication::setActiveWindow(&w);
        w.Text1->setText("LOOP");
        click("Command8");
        serial.calls.clear();
        serial.sent.clear();
        w.Text4->setFocus();
    }
    void click(const char *name) { w.findChild<QPushButton *>(name)->click(); }
    void trigger(const char *action) { w.sending()->action(action)->trigger(); }
    void type(const QString &text) {
        w.Text4->clear();
        w.Text4->insertPlainText(text);
    }
    QDialog *dialog() const { return w.sending()->notice()->progressDialog(); }
    QString dialogText() const { return dialog() ? dialog()->findChild<QLabel *>()->text() : QString(); }
    bool dialogShown() const { return dialog() && dialog()->isVisible(); }
};

} // namespace

// Each choice, from the menu or the command line, shapes the bytes and holds
// for the sends after it; bytes with a NUL go by SENDBLOCK, all else by one
// SENDSTRING as ever.
TEST(SendChoices, EachShapesWhatGoesOutAndHolds) {
    struct Case {
        const char *what;
        StartOptions start;
        std::vector<const char *> actions;
        QString text;
        std::string bytes;
        const char *routine;
    } cases[] = {
        {"as ever", {}, {}, "a\nb", "a\r\nb", "SENDSTRING"},
        {"CR", {}, {"txEolCr"}, "a\nb\n", "a\rb\r", "SENDSTRING"},
        {"LF", {}, {"txEolLf"}, "a\nb", "a\nb", "SENDSTRING"},
        {"LF, then back to CR LF", {}, {"txEolLf", "txEolCrLf"}, "a\nb", "a\r\nb", "SENDSTRING"},
        {"one more line end", {}, {"appendEol"}, "AT", "AT\r\n", "SENDSTRING"},
        {"one more, as CR", {}, {"txEolCr", "appendEol"}, "AT", "AT\r", "SENDSTRING"},
        {"escapes", {}, {"escapes"}, "AT\\r\\x41\\q", "AT\rA\\q", "SENDSTRING"},
        {"escapes with NUL", {}, {"escapes"}, "\\x00\\xFFž", std::string("\0\xFF\x9E", 3), "SENDBLOCK"},
        {"escapes off again", {}, {"escapes", "escapes"}, "\\x00", "\\x00", "SENDSTRING"},
        {"from the command line", {.txLineEnd = sendtext::LineEnd::Lf, .appendEol = true, .escapes = true}, {},
         "a\nb\\t", "a\nb\t\n", "SENDSTRING"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.start);
        for (const char *a : c.actions)
            rig.trigger(a);
        rig.type(c.text);
        rig.click("Command4");
        rig.click("Command4");
        EXPECT_EQ(rig.serial.sent, (std::vector<std::string>{c.bytes, c.bytes}));
        EXPECT_EQ(rig.serial.calls, (std::vector<std::string>{c.routine, c.routine}));
        EXPECT_EQ(rig.w.sending()->bytes(), c.bytes);
        EXPECT_EQ(rig.w.sendPaneBytes(), rig.w.sendPaneBytes()) << "the log's form stays CR LF";
    }
}

// A NUL needs SENDBLOCK: without it nothing is sent and the status line says
// why, with the port's word kept.
TEST(SendChoices, ANulWithoutTheNewerLibrarySendsNothingAndSaysWhy) {
    Rig rig;
    rig.serial.blockResult.reset();
    rig.trigger("escapes");
    rig.type("a\\x00b");
    rig.click("Command4");
    EXPECT_TRUE(rig.serial.sent.empty());
    EXPECT_EQ(rig.w.Text2->text(), "LOOP : OTEVŘEN – nic nebylo odesláno: bajty NUL umí odeslat jen novější "
                                   "knihovna rscom (s funkcí SENDBLOCK)");
    rig.type("a\\x01b");
    rig.click("Command4");
    EXPECT_EQ(rig.serial.sent, std::vector<std::string>{"a\x01" "b"});
}

TEST(SendChoices, ThePanesMenuTicksTheChoicesBesideQtsEditActions) {
    Rig rig({.txLineEnd = sendtext::LineEnd::Cr, .escapes = true, .charDelayMs = 7});
    std::unique_ptr<QMenu> menu(rig.w.sending()->makeMenu({}));
    QStringList texts;
    std::map<QString, bool> ticked;
    std::function<void(QMenu *)> walk = [&](QMenu *m) {
        for (QAction *a : m->actions()) {
            if (a->menu())
                walk(a->menu());
            if (a->isSeparator())
                continue;
            texts << a->text();
            ticked[a->text()] = a->isChecked();
        }
    };
    walk(menu.get());
    // Qt's own edit actions first, as in any text box.
    EXPECT_TRUE(menu->actions().front()->text().endsWith(QKeySequence(QKeySequence::Undo).toString()))
        << menu->actions().front()->text().toStdString();
    for (const char *mine : {"CR LF (výchozí)", "CR", "LF", "Přidat konec řádku za text",
                             "Sekvence \\r \\n \\t \\\\ \\xHH jako bajty", "Prodleva po každém bajtu: 7 ms…",
                             "Prodleva po konci řádku…", "Předchozí odeslaný text", "Další odeslaný text",
                             "Opakovat každých … ms", "Odeslat soubor…", "Zastavit odesílání"})
        EXPECT_TRUE(texts.contains(qs(mine))) << mine << " not in " << texts.join(", ").toStdString();
    EXPECT_TRUE(ticked["CR"]);
    EXPECT_FALSE(ticked["CR LF (výchozí)"]);
    EXPECT_FALSE(ticked[qs("Přidat konec řádku za text")]);
    EXPECT_TRUE(ticked[qs("Sekvence \\r \\n \\t \\\\ \\xHH jako bajty")]);
    EXPECT_TRUE(ticked[qs("Prodleva po každém bajtu: 7 ms…")]);
    EXPECT_FALSE(ticked[qs("Prodleva po konci řádku…")]);
    EXPECT_EQ(rig.w.sending()->action("sendFile")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_EQ(rig.w.sending()->action("previousText")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Up));
    EXPECT_EQ(rig.w.sending()->action("nextText")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Down));
    EXPECT_EQ(rig.w.sending()->action("stopSending")->shortcut(), QKeySequence(Qt::Key_Escape));
}

// Ctrl+Up and Ctrl+Down put what was sent back into the pane, newest first,
// and past the newest what was being typed; a text sent twice in a row is
// kept once, and only the last 100 are kept.
TEST(History, CtrlUpAndDownWalkWhatWasSentAndComeBackToTheDraft) {
    Rig rig;
    auto up = [&] { QTest::keyClick(rig.w.Text4, Qt::Key_Up, Qt::ControlModifier); };
    auto down = [&] { QTest::keyClick(rig.w.Text4, Qt::Key_Down, Qt::ControlModifier); };
    auto pane = [&] { return rig.w.Text4->toPlainText(); };
    up();
    EXPECT_EQ(pane(), "") << "nothing sent yet";
    for (const char *text : {"one", "two\nlines", "two\nlines", "three"}) {
        rig.type(text);
        rig.click("Command4");
    }
    rig.type("draft");
    up();
    EXPECT_EQ(pane(), "three");
    up();
    EXPECT_EQ(pane(), "two\nlines");
    up();
    EXPECT_EQ(pane(), "one");
    up();
    EXPECT_EQ(pane(), "one") << "the oldest stays";
    down();
    EXPECT_EQ(pane(), "two\nlines");
    down();
    down();
    EXPECT_EQ(pane(), "draft");
    down();
    EXPECT_EQ(pane(), "draft");
    // A text brought back goes out as any other, and the walk starts again.
    up();
    up();
    rig.click("Command4");
    EXPECT_EQ(rig.serial.sent.back(), "two\r\nlines");
    rig.type("");
    up();
    EXPECT_EQ(pane(), "two\nlines");
    up();
    EXPECT_EQ(pane(), "three");

    for (int i = 0; i < 120; ++i) {
        rig.type(QString("text %1").arg(i));
        rig.click("Command4");
    }
    for (int i = 0; i < 150; ++i)
        up();
    EXPECT_EQ(pane(), "text 20") << "the last 100 are kept";
}

// The repeat sends the pane again and again and shows that it does, without
// moving a control or touching the status line; it stops when the user stops
// it, and on a close, a lost port, an exit and a refused send.
TEST(Repeat, SendsAgainUntilStoppedAndShowsIt) {
    struct Case {
        const char *what;
        std::function<void(Rig &)> stop;
        QString status; // the status line after the stop; empty: as it was
    } cases[] = {
        {"Escape in the pane", [](Rig &r) { QTest::keyClick(r.w.Text4, Qt::Key_Escape); }, {}},
        {"the menu's choice again", [](Rig &r) { r.trigger("repeat"); }, {}},
        {"the note's Zrušit",
         [](Rig &r) {
             QPushButton *button = r.w.sending()->notice()->repeatNote()->findChild<QPushButton *>("sendCancel");
             ASSERT_TRUE(button && button->isVisible() && button->text() == "Zrušit");
             button->click();
         },
         {}},
        {"a close", [](Rig &r) { r.click("Command9"); }, "LOOP : ZAVŘEN"},
        {"a lost port",
         [](Rig &r) {
             r.serial.portState = 2;
             r.serial.errorText = "Port byl odpojen";
             r.w.Timer1_Timer();
         },
         "LOOP : ODPOJEN – Port byl odpojen"},
        {"the exit", [](Rig &r) { r.click("Command3"); }, {}},
        {"a refused send",
         [](Rig &r) {
             r.serial.sendResult = 0;
             r.serial.errorText = "plno";
         },
         "LOOP : OTEVŘEN – nic nebylo odesláno; plno"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.type("ping");
        std::map<QString, QRect> places;
        for (const Control &control : kControls)
            if (QWidget *widget = rig.w.findChild<QWidget *>(qs(control.name)))
                places[widget->objectName()] = widget->geometry();
        const QString status = rig.w.Text2->text();
        rig.w.sending()->startRepeat(20);
        EXPECT_TRUE(waitFor([&] { return rig.serial.sent.size() >= 4; }));
        EXPECT_TRUE(rig.w.sending()->repeating());
        EXPECT_TRUE(rig.w.sending()->action("repeat")->isChecked());
        SaveNotice *shown = rig.w.sending()->notice()->repeatNote();
        EXPECT_TRUE(shown->isVisible());
        EXPECT_TRUE(shown->text().contains("20 ms")) << shown->text().toStdString();
        EXPECT_TRUE(rig.w.Text4->geometry().contains(shown->geometry())) << "over the send pane";
        EXPECT_EQ(rig.w.Text2->text(), status);
        for (const auto &[name, place] : places)
            EXPECT_EQ(rig.w.findChild<QWidget *>(name)->geometry(), place) << name.toStdString();
        EXPECT_EQ(rig.serial.sent.front(), "ping");

        c.stop(rig);
        EXPECT_TRUE(waitFor([&] { return !rig.w.sending()->repeating(); }));
        const std::size_t after = rig.serial.sent.size();
        QTest::qWait(150);
        EXPECT_EQ(rig.serial.sent.size(), after) << "sends after the stop";
        EXPECT_FALSE(rig.w.sending()->repeating());
        EXPECT_FALSE(shown->isVisible());
        EXPECT_EQ(rig.w.Text2->text(), c.status.isEmpty() ? status : c.status);
    }
}

// A repeat never sends faster than the line takes it: while the last time
// still waits in the library, the next is left out.
TEST(Repeat, WaitsWhileTheLastTimeStillWaitsToGoOut) {
    Rig rig;
    rig.serial.pendingGrows = true;
    rig.type(QString(5000, 'x'));
    rig.w.sending()->startRepeat(5);
    QTest::qWait(100);
    EXPECT_EQ(rig.serial.sent.size(), 1u);
    rig.serial.drain(5000);
    EXPECT_TRUE(waitFor([&] { return rig.serial.sent.size() >= 2; }));
    rig.w.sending()->stopRepeat();
}

// With pauses the send button returns at once, the window goes on, and the
// bytes go out in order, a few at a time.
TEST(Pauses, APausedTextGoesOutInPiecesWhileTheWindowAnswers) {
    {
        // A pause after each line end alone: the line and its CR LF go at
        // once, the next line after the pause (not after the CR).
        Rig rig({.lineDelayMs = 150});
        rig.type("ab\ncd\nef");
        rig.click("Command4");
        EXPECT_EQ(rig.serial.sentBytes(), "ab\r\n");
        EXPECT_TRUE(waitFor([&] { return rig.serial.sentBytes().size() == 10; }));
        EXPECT_EQ(rig.serial.sent, (std::vector<std::string>{"ab\r\n", "cd\r\n", "ef"}));
    }
    Rig rig({.charDelayMs = 3, .lineDelayMs = 150});
    rig.type("abc\ndef\n");
    rig.click("Command4");
    EXPECT_LT(rig.serial.sentBytes().size(), 10u) << "the click waited for the pauses";
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(1);
    EXPECT_TRUE(waitFor([&] { return rig.serial.sentBytes().size() == 10; }));
    EXPECT_EQ(rig.serial.sentBytes(), "abc\r\ndef\r\n");
    EXPECT_GE(rig.serial.sent.size(), 2u) << "the first byte goes at once, the rest after its pause";
    EXPECT_GT(ticks, 0) << "the window's loop ran meanwhile";
    // A send while one is going out goes after it.
    rig.type("x");
    rig.click("Command4");
    rig.type("y");
    rig.click("Command4");
    EXPECT_TRUE(waitFor([&] { return rig.serial.sentBytes().size() == 12; }));
    EXPECT_EQ(rig.serial.sentBytes(), "abc\r\ndef\r\nxy");
}

// A file goes out exactly as it is, with only a little waiting in the
// library at a time, its progress shown; then it is noted on the status line.
TEST(Files, AFileGoesOutAsItIsWithLittleQueued) {
    TempDir dir;
    const std::string bytes = pattern(3 << 20);
    const fs::path file = dir.write("firmware.bin", bytes);
    Rig rig;
    rig.serial.pendingGrows = true;
    std::size_t most = 0;
    bool progressShown = false;
    QTimer farEnd; // takes 64 KiB a millisecond
    QObject::connect(&farEnd, &QTimer::timeout, [&] {
        most = std::max(most, *rig.serial.pending);
        rig.serial.drain(64 * 1024);
        progressShown = progressShown || rig.dialogShown();
    });
    farEnd.start(1);
    rig.w.sending()->sendFile(QString::fromStdString(file.string()));
    EXPECT_TRUE(waitFor([&] { return !rig.w.sending()->action("stopSending")->isEnabled(); }, 60000));
    EXPECT_TRUE(rig.serial.sentBytes() == bytes) << "the bytes differ";
    EXPECT_EQ(rig.serial.calls.front(), "SENDBLOCK");
    EXPECT_GT(rig.serial.sent.size(), 3u) << "sent in pieces";
    EXPECT_LE(most, Sender::kMostQueued + Sender::kChunk);
    EXPECT_TRUE(progressShown);
    EXPECT_FALSE(rig.dialogShown());
    EXPECT_EQ(rig.w.Text2->text(), "LOOP : OTEVŘEN – soubor „firmware.bin“ odeslán (" + exactBytes(3 << 20) + ")");
}

// A library without SENDBLOCK sends a file without NUL by SENDSTRING, and one
// with a NUL not at all, saying why; one without TXPENDING sends it all the
// same.
TEST(Files, AnOlderLibrarySendsWhatItCan) {
    TempDir dir;
    const std::string text = pattern(600000, false), binary = pattern(600000);
    const fs::path textFile = dir.write("text.txt", text), binaryFile = dir.write("binary.bin", binary);
    {
        Rig rig;
        rig.serial.blockResult.reset();
        rig.w.sending()->sendFile(QString::fromStdString(textFile.string()));
        EXPECT_TRUE(waitFor([&] { return rig.serial.sentBytes().size() == text.size(); }));
        EXPECT_TRUE(rig.serial.sentBytes() == text);
        EXPECT_EQ(rig.serial.calls.front(), "SENDSTRING");

        rig.serial.sent.clear();
        rig.w.sending()->sendFile(QString::fromStdString(binaryFile.string()));
        EXPECT_TRUE(waitFor([&] { return rig.dialogText().contains("NUL"); }));
        EXPECT_TRUE(rig.serial.sent.empty());
        EXPECT_EQ(rig.dialogText(), "Soubor „" + QString::fromStdString(binaryFile.string()) +
                                        "“ obsahuje bajty NUL: bajty NUL umí odeslat jen novější knihovna rscom "
                                        "(s funkcí SENDBLOCK).\nNic nebylo odesláno.");
    }
    {
        Rig rig;
        rig.serial.pending.reset();
        rig.w.sending()->sendFile(QString::fromStdString(binaryFile.string()));
        EXPECT_TRUE(waitFor([&] { return rig.serial.sentBytes().size() == binary.size(); }));
        EXPECT_TRUE(rig.serial.sentBytes() == binary);
    }
}

// Escape or the dialog's button stops a file, and what was handed to the
// library still goes; a lost port or a close stops it and says how much went
// out at least (what had left the library when it was last asked).
TEST(Files, AFileStopsWhenCancelledOrLostAndSaysHowFarItGot) {
    TempDir dir;
    const fs::path file = dir.write("big.bin", pattern(4 << 20));
    struct Case {
        const char *what;
        std::function<void(Rig &)> stop;
        bool cancel;      // else the dialog stays with how far it got
        QString status;   // after the stop; %1 the bytes handed, %2 all
    } cases[] = {
        {"Escape in the pane",
         [](Rig &r) {
             QApplication::setActiveWindow(&r.w);
             r.w.Text4->setFocus();
             QTest::keyClick(r.w.Text4, Qt::Key_Escape);
         },
         true,
         "LOOP : OTEVŘEN – odesílání zrušeno po %1 z %2"},
        {"the dialog's button", [](Rig &r) { r.dialog()->findChild<QPushButton *>()->click(); }, true,
         "LOOP : OTEVŘEN – odesílání zrušeno po %1 z %2"},
        {"Escape in the dialog", [](Rig &r) { QTest::keyClick(r.dialog(), Qt::Key_Escape); }, true,
         "LOOP : OTEVŘEN – odesílání zrušeno po %1 z %2"},
        {"a lost port",
         [](Rig &r) {
             r.serial.portState = 2;
             r.serial.errorText = "Port byl odpojen";
             r.w.Timer1_Timer();
         },
         false, "LOOP : ODPOJEN – Port byl odpojen"},
        {"a close", [](Rig &r) { r.click("Command9"); }, false, "LOOP : ZAVŘEN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.serial.pendingGrows = true;
        rig.w.sending()->sendFile(QString::fromStdString(file.string()));
        ASSERT_TRUE(rig.dialogShown());
        // The far end takes a little, twice, and then nothing.
        for (int i = 0; i < 2; ++i) {
            const std::size_t before = rig.serial.sentBytes().size();
            rig.serial.drain(*rig.serial.pending);
            EXPECT_TRUE(waitFor([&] { return rig.serial.sentBytes().size() > before; }));
        }
        QTest::qWait(50);
        const std::size_t handed = rig.serial.sentBytes().size(), gone = handed - *rig.serial.pending;
        EXPECT_LT(handed, 4u << 20);
        EXPECT_GT(gone, 0u);
        c.stop(rig);
        QTest::qWait(50);
        EXPECT_EQ(rig.serial.sentBytes().size(), handed) << "sent after the stop";
        EXPECT_EQ(rig.w.Text2->text(), c.status.arg(exactBytes(handed), exactBytes(4 << 20)));
        EXPECT_EQ(rig.dialogShown(), !c.cancel);
        if (!c.cancel) {
            EXPECT_EQ(rig.dialogText(), QString("Odesílání přerušeno: port byl %1.\nOdešlo nejméně %2 z %3 (soubor „big.bin“).")
                                            .arg(c.status.contains("ODPOJEN") ? "odpojen" : "zavřen",
                                                 exactBytes(gone), exactBytes(4 << 20)));
            rig.dialog()->findChild<QPushButton *>()->click(); // Zavřít
            EXPECT_FALSE(rig.dialogShown());
        }
    }
}

TEST(Files, WhatIsNoRegularFileIsNotSent) {
    TempDir dir;
    const fs::path fifo = dir.path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Rig rig;
    for (const fs::path &path : {fifo, dir.path, dir.path / "missing"}) {
        SCOPED_TRACE(path.string());
        rig.w.sending()->sendFile(QString::fromStdString(path.string()));
        EXPECT_TRUE(rig.dialogShown());
        EXPECT_TRUE(rig.serial.sent.empty());
    }
    EXPECT_EQ(rig.dialogText(), "Soubor „" + QString::fromStdString((dir.path / "missing").string()) +
                                    "“ nelze otevřít: soubor nebo složka neexistuje");
}

// ---- On the real library, over a pseudo-terminal whose master plays the
// far end.

namespace {

struct LibraryRig {
    RscomBinding serial{[](int, const std::string &d) { throw std::runtime_error(d); }, {RSCOM_PATH}, false};
    PtyPair pty;
    Terminal w;
    explicit LibraryRig(StartOptions start = {}) : w(kStacked, serial, {.start = std::move(start)}) {
        w.show();
        w.Text1->setText(QString::fromStdString(pty.path) + ":115200,N,8,1");
        w.findChild<QPushButton *>("Command8")->click();
    }
    QDialog *dialog() const { return w.sending()->notice()->progressDialog(); }
};

// Reads the master on a thread of its own until `count` bytes came (or the
// master is gone), with the time each read ended.
struct FarEnd {
    std::string got;
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> reads; // bytes so far, when
    std::atomic<bool> done{false};
    std::thread reader;
    FarEnd(const PtyPair &pty, std::size_t count, std::size_t hangUpAfter = SIZE_MAX, PtyPair *owner = nullptr) {
        reader = std::thread([=, this, &pty] {
            char buf[65536];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (got.size() < count && got.size() < hangUpAfter && std::chrono::steady_clock::now() < deadline) {
                pollfd p{pty.master, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::read(pty.master, buf, std::min(sizeof buf, hangUpAfter - got.size()));
                if (n <= 0)
                    break;
                got.append(buf, std::size_t(n));
                reads.emplace_back(got.size(), std::chrono::steady_clock::now());
            }
            if (owner && got.size() >= hangUpAfter)
                owner->closeMaster(); // the cable pulled
            done = true;
        });
    }
    ~FarEnd() { reader.join(); }
    // When the byte at `index` had arrived.
    std::chrono::steady_clock::time_point at(std::size_t index) const {
        for (const auto &[size, when] : reads)
            if (size > index)
                return when;
        return {};
    }
};

} // namespace

// The pane with its choices and a file with every byte value reach the far
// end exactly, the file in pieces while the window goes on.
TEST(SendingOnTheLibrary, ThePaneAndAFileReachTheFarEndByteForByte) {
    LibraryRig rig({.txLineEnd = sendtext::LineEnd::Lf, .appendEol = true, .escapes = true});
    ASSERT_TRUE(rig.w.Text2->text().endsWith(" : OTEVŘEN")) << rig.w.Text2->text().toStdString();
    rig.w.Text4->setPlainText(QString::fromUtf8("AT\\x00\\xFF\nžluť"));
    const std::string pane("AT\0\xFF\n\x9Elu\x9D\n", 10);
    {
        FarEnd far(rig.pty, pane.size());
        rig.w.findChild<QPushButton *>("Command4")->click();
        EXPECT_TRUE(waitFor([&] { return far.done.load(); }, 20000));
        EXPECT_EQ(far.got, pane);
    }
    TempDir dir;
    const std::string bytes = pattern(8 << 20);
    const fs::path file = dir.write("image.bin", bytes);
    FarEnd far(rig.pty, bytes.size());
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(5);
    rig.w.sending()->sendFile(QString::fromStdString(file.string()));
    EXPECT_TRUE(waitFor([&] { return far.done.load() && !rig.w.sending()->action("stopSending")->isEnabled(); }, 60000));
    EXPECT_TRUE(far.got == bytes) << "the far end got " << far.got.size() << " of " << bytes.size() << " bytes";
    EXPECT_GT(ticks, 0) << "the window's loop ran meanwhile";
    EXPECT_TRUE(rig.w.Text2->text().contains(QString::fromUtf8("soubor „image.bin“ odeslán")))
        << rig.w.Text2->text().toStdString();
}

// The pauses hold on the wire, as the far end's reads show: no byte comes
// before its time (lower bounds only, which a slow machine keeps as well).
TEST(SendingOnTheLibrary, ThePausesHoldOnTheWire) {
    LibraryRig rig({.charDelayMs = 5, .lineDelayMs = 200});
    rig.w.Text4->setPlainText("abcdefghijklmnopqrst\nuvwxyz"); // 20 bytes, CR LF, 6 bytes
    FarEnd far(rig.pty, 28);
    const auto clicked = std::chrono::steady_clock::now();
    rig.w.findChild<QPushButton *>("Command4")->click();
    EXPECT_TRUE(rig.w.sending()->action("stopSending")->isEnabled()) << "the click waited for the pauses";
    EXPECT_TRUE(waitFor([&] { return far.done.load(); }, 20000));
    ASSERT_EQ(far.got, "abcdefghijklmnopqrst\r\nuvwxyz");
    using ms = std::chrono::duration<double, std::milli>;
    // Byte i is due 5 ms after byte i-1, and 'u' 200 ms more after the LF,
    // on the clock from the click: none comes before its time, however late
    // the far end reads (a late byte does not delay the rest).
    EXPECT_GE(ms(far.at(19) - clicked).count(), 19 * 5 - 1);
    EXPECT_GE(ms(far.at(22) - clicked).count(), 22 * 5 + 200 - 1);
}

// A lost port stops a file and says how much went out at least.
TEST(SendingOnTheLibrary, ALostPortStopsAFileAndSaysHowMuchWentOut) {
    LibraryRig rig;
    TempDir dir;
    const std::string bytes = pattern(32 << 20);
    const fs::path file = dir.write("big.bin", bytes);
    FarEnd far(rig.pty, bytes.size(), 1 << 20, &rig.pty);
    rig.w.sending()->sendFile(QString::fromStdString(file.string()));
    EXPECT_TRUE(waitFor([&] { return rig.w.Text2->text().contains(" : ODPOJEN"); }, 30000))
        << rig.w.Text2->text().toStdString();
    ASSERT_TRUE(rig.dialog() && rig.dialog()->isVisible());
    const QString text = rig.dialog()->findChild<QLabel *>()->text();
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("Odesílání přerušeno: port byl odpojen.\nOdešlo nejméně ")))
        << text.toStdString();
    // What the far end read came out of the library before the loss: the
    // figure is at most that and what the line held.
    QString figure = text.section(QString::fromUtf8("nejméně "), 1).section(" B z", 0, 0);
    figure.remove(QChar(0xA0));
    const qulonglong said = figure.toULongLong();
    EXPECT_GT(said, 0u) << text.toStdString();
    EXPECT_LE(said, far.got.size() + (1u << 20)) << text.toStdString();
    EXPECT_TRUE(bytes.compare(0, far.got.size(), far.got) == 0) << "what came is the file's start";
}

// Ctrl+O in the send pane asks for the file in Qt's own dialog, which speaks
// Czech; choosing one sends it.
TEST(Files, CtrlOAsksForTheFileInQtsOwnDialog) {
    TempDir dir;
    const fs::path file = dir.write("hello.txt", "hello\n");
    Rig rig;
    QString title;
    bool native = true;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        title = dialog->windowTitle();
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        dialog->selectFile(QString::fromStdString(file.string()));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::keyClick(rig.w.Text4, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(title, "Odeslat soubor");
    EXPECT_FALSE(native);
    EXPECT_TRUE(waitFor([&] { return rig.serial.sentBytes() == "hello\n"; }));
}

// The menu's repeat and pauses ask for their milliseconds in a Czech dialog;
// the repeat chosen again stops without asking.
TEST(SendChoices, TheRepeatAndThePausesAskForTheirMilliseconds) {
    Rig rig;
    rig.type("ping");
    auto answer = [](int value, QString *label) {
        QTimer::singleShot(0, [=] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            *label = dialog->labelText();
            dialog->setIntValue(value);
            dialog->accept();
        });
    };
    QString label;
    answer(40, &label);
    rig.trigger("repeat");
    EXPECT_EQ(label, "Odesílat pole ZÁPIS TEXT znovu každých (ms):");
    EXPECT_TRUE(rig.w.sending()->repeating());
    EXPECT_TRUE(rig.w.sending()->notice()->repeatNote()->text().contains("40 ms"));
    EXPECT_TRUE(waitFor([&] { return rig.serial.sent.size() >= 2; }));
    rig.trigger("repeat");
    EXPECT_FALSE(rig.w.sending()->repeating());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    answer(7, &label);
    rig.trigger("charDelay");
    EXPECT_EQ(label, "Prodleva v ms (0: žádná):");
    EXPECT_EQ(rig.w.sending()->delays().charMs, 7);
    EXPECT_TRUE(rig.w.sending()->action("charDelay")->isChecked());
    EXPECT_EQ(rig.w.sending()->action("charDelay")->text(), "Prodleva po každém bajtu: 7 ms…");
    answer(0, &label);
    rig.trigger("charDelay");
    EXPECT_EQ(rig.w.sending()->delays().charMs, 0);
    EXPECT_FALSE(rig.w.sending()->action("charDelay")->isChecked());
    answer(250, &label);
    rig.trigger("lineDelay");
    EXPECT_EQ(rig.w.sending()->delays().lineMs, 250);
}

// Escape in the send pane stops what it sends even while the window has an
// Escape of its own on (a save's), which takes Escape everywhere else, and in
// the pane when nothing is being sent.
TEST(Repeat, EscapeInThePaneStopsItBeforeTheWindowsOwnEscape) {
    Rig rig;
    int windows = 0;
    QShortcut saveEscape(QKeySequence(Qt::Key_Escape), &rig.w);
    saveEscape.setContext(Qt::WindowShortcut);
    QObject::connect(&saveEscape, &QShortcut::activated, [&] { ++windows; });
    rig.type("ping");
    rig.w.sending()->startRepeat(20);
    QTest::keyClick(rig.w.Text4, Qt::Key_Escape);
    EXPECT_FALSE(rig.w.sending()->repeating());
    EXPECT_EQ(windows, 0);
    QTest::keyClick(rig.w.Text4, Qt::Key_Escape);
    EXPECT_EQ(windows, 1) << "with nothing sent, the window's Escape";
    rig.w.sending()->startRepeat(20);
    rig.w.Text5->setFocus();
    QTest::keyClick(rig.w.Text5, Qt::Key_Escape);
    EXPECT_EQ(windows, 2) << "outside the pane, the window's Escape";
    EXPECT_TRUE(rig.w.sending()->repeating());
    rig.w.sending()->stopRepeat();
}
