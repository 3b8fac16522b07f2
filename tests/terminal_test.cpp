// The window against a recording fake: its controls, its start, the port
// commands, sending, the output lines, clearing and both ways out.
#include "app.h"
#include "caret_rest.h"
#include "controls.h"
#include "cp1250.h"
#include "fake_serial.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "send_pane.h"
#include "terminal.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>

using namespace terminal;
namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

namespace {

// The length is passed on explicitly, so the view need not end in a null character. The bytes are
// read as UTF-8, which the Czech captions and titles need.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Looks a child up by its object name and by type T together, and gives null when either does not
// match. The default QWidget accepts a control of whatever widget class, but not a QTimer, which
// is a plain QObject.
template <class T = QWidget> T *find(const Terminal &w, std::string_view name) {
    return w.findChild<T *>(qs(name));
}

// The name must be that of a push button of the window: the tests use the result without checking
// it for null.
QPushButton *button(const Terminal &w, const char *name) { return find<QPushButton>(w, name); }

// GoogleTest makes a new fixture for each test, so recorded calls and window contents do not carry
// over from one test to the next.
class Window : public ::testing::Test {
protected:
    // Declared before the window because the window is built on it. Members are destroyed in
    // reverse order, so the fake is still there while the window goes down.
    FakeSerial serial;
    Terminal window{kStacked, serial};
};

} // namespace

// Walks the control table once for each edition and compares every row with the real child of that
// name: its class, starting content, font and place. The tab order is compared last.
TEST(Controls, EveryControlIsInPlaceInBothEditions) {
    for (const Edition *edition : {&kStacked, &kSideBySide}) {
        SCOPED_TRACE(std::string(edition->program));
        FakeSerial serial;
        Terminal w(*edition, serial);
        EXPECT_EQ(w.windowTitle(), qs(edition->title));
        EXPECT_EQ(w.size(), QSize(533, 484)); // 7995 by 7260 twips
        for (const Control &c : kControls) {
            SCOPED_TRACE(std::string(c.name));
            // A timer has no caption, font or geometry, so its row ends here and the widget checks
            // below are skipped.
            if (c.kind == Kind::Timer) {
                auto *timer = w.findChild<QTimer *>(qs(c.name));
                ASSERT_TRUE(timer);
                EXPECT_EQ(timer->interval(), 100);
                EXPECT_TRUE(timer->isActive());
                continue;
            }
            QWidget *widget = find(w, c.name);
            ASSERT_TRUE(widget);
            // Each cast gives null if the control is of another class, so the ASSERT after it
            // proves the type before the pointer is used. A failed ASSERT leaves the whole test,
            // not just this row.
            switch (c.kind) {
            case Kind::LineEdit:
            case Kind::LineReadOnly: {
                auto *edit = qobject_cast<QLineEdit *>(widget);
                ASSERT_TRUE(edit);
                EXPECT_EQ(edit->text(), qs(c.caption));
                EXPECT_EQ(edit->isReadOnly(), c.kind == Kind::LineReadOnly);
                break;
            }
            case Kind::PaneEdit: {
                auto *pane = qobject_cast<QPlainTextEdit *>(widget);
                ASSERT_TRUE(pane);
                EXPECT_TRUE(pane->toPlainText().isEmpty());
                EXPECT_FALSE(pane->isReadOnly());
                EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::NoWrap);
                EXPECT_EQ(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
                EXPECT_EQ(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
                break;
            }
            // The receive pane is asked for its bytes rather than for text, since bytes are what
            // it holds.
            case Kind::PaneReadOnly: {
                auto *pane = qobject_cast<ReceiveView *>(widget);
                ASSERT_TRUE(pane);
                EXPECT_TRUE(pane->bytes().empty());
                EXPECT_EQ(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
                EXPECT_EQ(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
                break;
            }
            case Kind::Label:
                ASSERT_TRUE(qobject_cast<QLabel *>(widget));
                EXPECT_EQ(qobject_cast<QLabel *>(widget)->text(), qs(c.caption));
                break;
            case Kind::PushButton:
                ASSERT_TRUE(qobject_cast<QPushButton *>(widget));
                EXPECT_EQ(qobject_cast<QPushButton *>(widget)->text(), qs(c.caption));
                break;
            case Kind::CheckBox:
                ASSERT_TRUE(qobject_cast<QCheckBox *>(widget));
                EXPECT_EQ(qobject_cast<QCheckBox *>(widget)->text(), qs(c.caption));
                EXPECT_FALSE(qobject_cast<QCheckBox *>(widget)->isChecked());
                break;
            // Not reached, as timer rows have already gone on to the next control; it is here so
            // that the switch names this kind too.
            case Kind::Timer:
                break;
            }
            // A positive point size means that the control has a font of its own. Otherwise the
            // attribute that Qt sets on setFont must be absent, which shows that the font is
            // inherited.
            if (c.pointSize > 0) {
                EXPECT_EQ(widget->font().family(), "Arial");
                EXPECT_DOUBLE_EQ(widget->font().pointSizeF(), c.pointSize);
            } else {
                EXPECT_FALSE(widget->testAttribute(Qt::WA_SetFont)); // the window's own font
            }
            // The table is in twips, 15 to a pixel. The pixels are multiplied up instead of the
            // twips being divided down, so a table value that is no multiple of 15 fails here and
            // is not hidden by rounding: x = 8 must stand for exactly 120.
            const Twips t = placeOf(c, *edition);
            const QRect g = widget->geometry();
            EXPECT_EQ(g.x() * 15, t.left);
            EXPECT_EQ(g.y() * 15, t.top);
            // A caption too wide for its label or check box widens it, and a
            // check box too low for its box and caption grows down; nothing
            // else changes size.
            const bool widens = (c.kind == Kind::Label || c.kind == Kind::CheckBox) &&
                                widget->sizeHint().width() * 15 > t.width;
            // Labels are left out here, so a label must keep its table height even when its size
            // hint asks for more.
            const bool deepens = c.kind == Kind::CheckBox && widget->sizeHint().height() * 15 > t.height;
            // For a label 1200 twips wide, 80 pixels, a hint of 90 pixels makes 1350, which is
            // more than 1200, so 1350 is expected. With a hint of 70 pixels the table's 1200
            // stands.
            EXPECT_EQ(g.width() * 15, widens ? widget->sizeHint().width() * 15 : t.width);
            EXPECT_EQ(g.height() * 15, deepens ? widget->sizeHint().height() * 15 : t.height);
            // A control that has grown must not cover a neighbour it was clear of before. Pairs
            // that already overlap in the table are passed over, so only an overlap caused by the
            // growth fails.
            if (widens || deepens) {
                for (const Control &other : kControls) {
                    const Twips o = placeOf(other, *edition);
                    const QRect before(t.left / 15, t.top / 15, t.width / 15, t.height / 15);
                    const QRect theirs(o.left / 15, o.top / 15, o.width / 15, o.height / 15);
                    if (other.name != c.name && !before.intersects(theirs)) {
                        EXPECT_FALSE(g.intersects(theirs)) << "covers " << other.name;
                    }
                }
            }
        }

        // The focus order is the table's, among the controls that take focus.
        std::vector<std::string_view> expected;
        // Labels and timers are left out because they take no part in the tab order. The rest keep
        // their table order, which has to begin with Text1, as the walk below starts there.
        for (const Control &c : kControls)
            if (c.kind != Kind::Timer && c.kind != Kind::Label)
                expected.push_back(c.name);
        // Qt's focus chain is a ring that also runs through labels and inner widgets such as
        // viewports, so only names from the table are collected. The walk ends on its return to
        // Text1. The size limit ends it after one name too many, which is enough to make the
        // comparison fail where an endless loop would hang the test.
        std::vector<std::string_view> chain;
        QWidget *at = find(w, "Text1");
        do {
            for (const Control &c : kControls)
                if (at->objectName() == qs(c.name) && c.kind != Kind::Label)
                    chain.push_back(c.name);
            at = at->nextInFocusChain();
        } while (at != find(w, "Text1") && chain.size() <= expected.size());
        EXPECT_EQ(chain, expected);
    }
}

// The window is not shown here, so the application has no focus widget yet. The window's own
// focusWidget tells which child will get the focus once it is active.
TEST_F(Window, StartsWithOnlyTheSettingsFieldFilledAndFocused) {
    EXPECT_EQ(window.Text1->text(), "COM1:9600,N,8,1");
    EXPECT_TRUE(window.Text2->text().isEmpty());
    EXPECT_TRUE(window.Text4->toPlainText().isEmpty());
    EXPECT_TRUE(window.Text5->bytes().empty());
    for (QCheckBox *box : {window.Check1, window.Check2, window.Check3, window.Check4, window.Check5, window.Check6})
        EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(window.focusWidget(), window.Text1);
    EXPECT_TRUE(serial.calls.empty()) << "no serial line is set at start";
}

// The key events go straight to the widget named, so this needs neither a shown window nor the
// focus. Read-only fields must drop them.
TEST_F(Window, PanesAndStatusLineTakeWhatTheyShould) {
    QTest::keyClicks(window.Text2, "typed");
    EXPECT_TRUE(window.Text2->text().isEmpty());
    QTest::keyClicks(window.Text5, "typed");
    EXPECT_TRUE(window.Text5->bytes().empty());
    // Enter and Shift+Enter in the send pane are line breaks that read back as CR LF.
    QTest::keyClicks(window.Text4, "a");
    QTest::keyClick(window.Text4, Qt::Key_Return);
    QTest::keyClicks(window.Text4, "b");
    // With Shift, Qt puts in a line separator and not a new paragraph, so the pane holds two kinds
    // of break that must both come out as CR LF.
    QTest::keyClick(window.Text4, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(window.Text4, "c");
    EXPECT_EQ(window.sendPaneBytes(), "a\r\nb\r\nc");
}

// Each row is one click on a fresh window. A line whose box was on is expected twice: clearing the
// box sends a 0 through its handler, and the command sends its own. A box that is already clear
// changes nothing and gives one call. So with both boxes on, an open gives OPENCOM, two DTR(0) and
// two RTS(0), and the boxes end up clear even when the open fails.
TEST_F(Window, PortCommandsCallTheLibraryInOrderAndReport) {
    struct Case {
        const char *what;
        QString settings;
        bool dtr, rts;          // the boxes before the click
        const char *button;
        // 1 is an opened port and 0 a failed one. ERRORTEXT is asked for only after a failure, and
        // before the lines are lowered.
        std::int16_t openResult;
        // The library's text in Windows-1250. Without a value the status ends at the word itself,
        // with no dash after it.
        std::optional<std::string> reason;
        Calls calls;
        QString status;
    } cases[] = {
        {"open", "COM1:9600,N,8,1", false, false, "Command8", 1, "", {"OPENCOM(COM1:9600,N,8,1)", "DTR(0)", "RTS(0)"},
         "COM1:9600,N,8,1 : OTEVŘEN"},
        {"open with both lines on", "LOOP", true, true, "Command8", 1, "",
         {"OPENCOM(LOOP)", "DTR(0)", "DTR(0)", "RTS(0)", "RTS(0)"}, "LOOP : OTEVŘEN"},
        {"open an empty text", "", false, false, "Command8", 1, "", {"OPENCOM()", "DTR(0)", "RTS(0)"}, " : OTEVŘEN"},
        {"open in Windows-1250", "Čau:9600", false, false, "Command8", 1, "",
         {"OPENCOM(\xC8" "au:9600)", "DTR(0)", "RTS(0)"}, "Čau:9600 : OTEVŘEN"},
        {"a failed open says why", "COM9:9600,N,8,1", false, false, "Command8", 0,
         cp1250::fromUtf8("Port „/dev/ttyS8“ neexistuje"),
         {"OPENCOM(COM9:9600,N,8,1)", "ERRORTEXT", "DTR(0)", "RTS(0)"},
         "COM9:9600,N,8,1 : NEOTEVŘEN – Port „/dev/ttyS8“ neexistuje"},
        {"a failed open with no reason to give", "COM9", true, false, "Command8", 0, std::nullopt,
         {"OPENCOM(COM9)", "ERRORTEXT", "DTR(0)", "DTR(0)", "RTS(0)"}, "COM9 : NEOTEVŘEN"},
        {"close", "COM1:9600,N,8,1", false, false, "Command9", 1, "", {"DTR(0)", "RTS(0)", "CLOSECOM"},
         "COM1:9600,N,8,1 : ZAVŘEN"},
        {"close with DTR on", "COM1:9600,N,8,1", true, false, "Command9", 1, "",
         {"DTR(0)", "DTR(0)", "RTS(0)", "CLOSECOM"}, "COM1:9600,N,8,1 : ZAVŘEN"},
        {"new parameters close as close does", "COM2", false, true, "Command1", 1, "",
         {"DTR(0)", "RTS(0)", "RTS(0)", "CLOSECOM"}, "COM2 : ZAVŘEN"},
    };
    // The fake and the window are made anew for each row, so neither the box states nor the
    // results of one row reach the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerial fake;
        Terminal w(kStacked, fake);
        w.Text1->setText(c.settings);
        w.Check1->setChecked(c.dtr);
        w.Check2->setChecked(c.rts);
        // Setting the boxes above has already recorded DTR(1) or RTS(1); these are dropped so that
        // the list holds only what the click does.
        fake.calls.clear();
        fake.openResult = c.openResult;
        fake.errorText = c.reason;
        button(w, c.button)->click();
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(w.Text2->text(), c.status);
        EXPECT_FALSE(w.Check1->isChecked());
        EXPECT_FALSE(w.Check2->isChecked());
    }
}

// Under RTS/CTS flow control the port drives RTS: the open and close steps
// and the exit leave it alone (DTR as ever), the box is greyed with a word
// why, and it is itself again once the port is closed or another opened.
TEST_F(Window, UnderRtsCtsFlowControlRtsIsLeftToTheLine) {
    // The first port is opened without flow control, so the RTS box is enabled and can be switched
    // on.
    window.Text1->setText("COM1:9600,N,8,1");
    button(window, "Command8")->click();
    window.Check2->setChecked(true); // RTS on before a port with RTS/CTS opens
    serial.calls.clear();
    window.Text1->setText("ttyUSB0:115200,N,8,1,rts");
    button(window, "Command8")->click();
    // The list is compared whole, so it also proves that clearing the RTS box, which was on, sent
    // no RTS(0). The setting is in small letters here and in capitals further down; both must
    // count.
    EXPECT_EQ(serial.calls, (Calls{"OPENCOM(ttyUSB0:115200,N,8,1,rts)", "DTR(0)"}));
    EXPECT_FALSE(window.Check2->isChecked());
    EXPECT_FALSE(window.Check2->isEnabled());
    EXPECT_TRUE(window.Check2->toolTip().contains("RTS/CTS")) << window.Check2->toolTip().toStdString();
    EXPECT_TRUE(window.Check1->isEnabled());
    serial.calls.clear();
    // The close must still treat RTS as the port's own, and only then give the box back: no RTS(0)
    // is expected, yet the box is enabled afterwards.
    button(window, "Command9")->click();
    EXPECT_EQ(serial.calls, (Calls{"DTR(0)", "CLOSECOM"}));
    EXPECT_TRUE(window.Check2->isEnabled());
    EXPECT_TRUE(window.Check2->toolTip().isEmpty());

    // XON/XOFF and none leave RTS to its box, as ever.
    for (const char *line : {"ttyUSB0:115200,N,8,1,XON", "ttyUSB0:115200,N,8,1,N"}) {
        SCOPED_TRACE(line);
        window.Text1->setText(line);
        serial.calls.clear();
        button(window, "Command8")->click();
        EXPECT_EQ(serial.calls, (Calls{"OPENCOM(" + std::string(line) + ")", "DTR(0)", "RTS(0)"}));
        EXPECT_TRUE(window.Check2->isEnabled());
    }

    // Another port with RTS/CTS greys it again; one that does not open leaves it as it is.
    window.Text1->setText("rfc2217://127.0.0.1:1:9600,N,8,1,RTS"); // the fake opens it at once
    button(window, "Command8")->click();
    EXPECT_FALSE(window.Check2->isEnabled());
    // The fake keeps this result until it is changed, so the next open fails.
    serial.openResult = 0;
    window.Text1->setText("COM3:9600");
    serial.calls.clear();
    button(window, "Command8")->click();
    // After the failed open the box can be used again, and RTS is lowered by the command itself.
    // The count is exactly one because the box was already clear and its handler had nothing to
    // report.
    EXPECT_TRUE(window.Check2->isEnabled());
    EXPECT_EQ(std::count(serial.calls.begin(), serial.calls.end(), "RTS(0)"), 1);
}

// "Odeslat BREAK": Ctrl+Shift+B in the send pane, and the last item of the
// pane's context menu, ask the library for a break of 250 ms; a port that
// cannot send one, and a library without the routine, say why in the status
// line as a refused send does.
TEST_F(Window, BreakGoesFromTheSendPaneByKeyAndMenu) {
    // The focus and the key shortcut depend on an active window, so the test waits for one before
    // it sends keys.
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.Text1->setText("LOOP");
    button(window, "Command8")->click();
    window.Text4->setFocus();
    serial.calls.clear();
    QTest::keyClick(window.Text4, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(serial.calls, (Calls{"SENDBREAK(250)"}));
    // A break that went out leaves the status line as the open command wrote it.
    EXPECT_EQ(window.Text2->text(), "LOOP : OTEVŘEN");
    EXPECT_TRUE(window.Text4->toPlainText().isEmpty()) << "the key types nothing";

    // With 0 the break is refused. The status keeps the text of the open and adds the refusal and
    // the library's reason after it, turned back from Windows-1250.
    serial.breakResult = 0;
    serial.errorText = cp1250::fromUtf8("zkušební smyčka LOOP nemá linku, po které by BREAK šel");
    QTest::keyClick(window.Text4, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window.Text2->text().toStdString(),
              "LOOP : OTEVŘEN – BREAK nelze poslat; zkušební smyčka LOOP nemá linku, po které by BREAK šel");

    // The caller owns the menu, so it is held in a unique_ptr. It is never shown; its last action
    // is triggered directly.
    std::unique_ptr<QMenu> menu(window.sending()->makeMenu({}));
    EXPECT_GT(menu->actions().size(), 2) << "the pane's own edit actions stay";
    QAction *last = menu->actions().back();
    EXPECT_EQ(last->text(), "Odeslat BREAK");
    EXPECT_EQ(last->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B));
    // The refusal set above would otherwise still hold when the menu item is triggered.
    serial.breakResult = 1;
    serial.calls.clear();
    last->trigger();
    EXPECT_EQ(serial.calls, (Calls{"SENDBREAK(250)"}));

    // No value stands for a library without the routine. The fake still holds the reason about
    // LOOP, so the check also shows that this older text is not taken for the explanation.
    serial.breakResult = std::nullopt;
    QTest::keyClick(window.Text4, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(
        window.Text2->text().startsWith("LOOP : OTEVŘEN – BREAK nelze poslat; knihovna sériového portu ho neumí"))
        << window.Text2->text().toStdString();
}

TEST(Shutdown, UnderRtsCtsFlowControlTheExitLeavesRtsToTheLine) {
    FakeSerial serial;
    int ended = 0;
    // The hook replaces the end of the program with a counter, so the test process lives on and
    // can look at the calls.
    Terminal w(kStacked, serial, {.endProgram = [&] { ++ended; }});
    w.Text1->setText("LOOP:9600,N,8,1,RTS");
    button(w, "Command8")->click();
    serial.calls.clear();
    button(w, "Command3")->click();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(serial.calls, (Calls{"DTR(0)", "CLOSECOM"}));
}

// QApplication::focusWidget gives a widget only while a window of the program is active, hence the
// wait before the click.
TEST_F(Window, NewParametersLeaveTheSettingsFieldReadyForThem) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.Text1->setText("ttyUSB0:9600");
    QPushButton *newParameters = button(window, "Command1");
    // The mouse gives the button the focus first, as a user's click does.
    QTest::mouseClick(newParameters, Qt::LeftButton);
    EXPECT_EQ(window.Text2->text(), "ttyUSB0:9600 : ZAVŘEN");
    ASSERT_EQ(QApplication::focusWidget(), window.Text1);
    // The whole text must be selected, since typed keys replace a selection but would otherwise be
    // added to the old parameters.
    EXPECT_EQ(window.Text1->selectedText(), "ttyUSB0:9600");
    QTest::keyClicks(window.Text1, "LOOP");
    EXPECT_EQ(window.Text1->text(), "LOOP") << "what is typed takes the old parameters' place";
}

TEST_F(Window, TheStatusLineKeepsItsTextUntilTheNextCommand) {
    button(window, "Command8")->click();
    // Editing the settings must not touch the status, which still names the port of the last
    // command.
    window.Text1->setText("COM2:19200");
    EXPECT_EQ(window.Text2->text(), "COM1:9600,N,8,1 : OTEVŘEN");
    button(window, "Command8")->click();
    // The calls are not cleared between the two opens, so both counts cover everything since the
    // window was made.
    EXPECT_EQ(std::count(serial.calls.begin(), serial.calls.end(), "CLOSECOM"), 0) << "open does not close";
    EXPECT_EQ(std::count(serial.calls.begin(), serial.calls.end(), "OPENCOM(COM2:19200)"), 1);
    EXPECT_EQ(window.Text2->text(), "COM2:19200 : OTEVŘEN");
}

// Two clicks must give two equal sends, which shows that the pane keeps its text. An empty pane is
// sent as well, as an empty string each time.
TEST_F(Window, SendGoesOutWholeInWindows1250) {
    struct Case {
        QString pane;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"a\nb", "a\r\nb"},
        {"\n\n", "\r\n\r\n"},
        {"Čau, žluťoučký kůň", "\xC8" "au, \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2"},
        {QString::fromUtf8("no\u00A0break"), "no\xA0" "break"},
        {QString::fromUtf8("日本 Ж \U0001F600"), "?? ? ?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pane.toStdString());
        serial.sent.clear();
        window.Text4->setPlainText(c.pane);
        button(window, "Command4")->click();
        button(window, "Command4")->click();
        EXPECT_EQ(serial.sent, (std::vector<std::string>{c.bytes, c.bytes}));
        EXPECT_EQ(window.sendPaneBytes(), c.bytes) << "the pane is not cleared";
        EXPECT_TRUE(window.Text5->bytes().empty()) << "nothing is echoed";
    }
}

// The calls follow changes of state and not clicks. The first box goes on and off by two clicks,
// the second on by a click and off from code, and setting it off again changes nothing, so four
// calls remain.
TEST_F(Window, TheOutputLinesFollowTheirBoxes) {
    window.Check1->click();
    window.Check1->click();
    window.Check2->click();
    window.Check2->setChecked(false); // from code too
    window.Check2->setChecked(false); // no change, no call
    EXPECT_EQ(serial.calls, (Calls{"DTR(1)", "DTR(0)", "RTS(1)", "RTS(0)"}));
}

// Only exactly 1 counts as an active line; 2 and -1 leave the box clear, so a test for non-zero
// would fail here.
TEST_F(Window, TheIndicatorsShowTheLinesAfterEachTick) {
    struct Case {
        std::int16_t value;
        bool checked;
    } cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        serial.cts = serial.dsr = serial.dcd = serial.ri = c.value;
        // In the rows for 2 and -1 the box starts clear and this click sets it, so the tick has to
        // clear it again. Without the click those rows would pass even if the tick wrote nothing.
        window.Check3->click(); // a click changes a box only until the next tick
        // The handler is called directly, so the test need not wait for the 100 ms timer.
        window.Timer1_Timer();
        for (QCheckBox *box : {window.Check3, window.Check4, window.Check5, window.Check6})
            EXPECT_EQ(box->isChecked(), c.checked);
    }
    serial.calls.clear();
    // The other three lines still have -1 from the last row, so only Check4 may come on. This ties
    // the DSR line to its own box.
    serial.dsr = 1;
    window.Timer1_Timer();
    EXPECT_TRUE(window.Check4->isChecked());
    EXPECT_FALSE(window.Check3->isChecked());
    EXPECT_TRUE(serial.calls.empty()) << "the indicators have no handler";
}

TEST_F(Window, ClearButtonsEmptyTheirPanes) {
    struct Case {
        const char *button;
        bool sendEmpty, receiveEmpty;
    } cases[] = {{"Command2", true, true}, {"Command6", true, false}, {"Command7", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        window.Text4->setPlainText("send");
        window.Text5->append("received\r\n");
        button(window, c.button)->click();
        EXPECT_EQ(window.Text4->toPlainText().isEmpty(), c.sendEmpty);
        EXPECT_EQ(window.Text5->bytes().empty(), c.receiveEmpty);
        // Append adds to what is there, so a pane that this row's button left full is emptied
        // before the next row. The send pane needs no such step, as setPlainText replaces its
        // text.
        window.Text5->clear();
    }
    EXPECT_TRUE(serial.calls.empty());
}

// The hook returns here, so the window outlives its exit button and is closed as well. The close
// must not repeat the three calls. DTR(0) comes once although its box is on, because the exit does
// not go through the box and its handler.
TEST(Shutdown, TheExitButtonCallsEachRoutineOnceAndEndsAtOnce) {
    FakeSerial serial;
    int ended = 0;
    Terminal w(kStacked, serial, {.endProgram = [&] { ++ended; }});
    w.show();
    w.Check1->setChecked(true);
    serial.calls.clear();
    button(w, "Command3")->click();
    EXPECT_EQ(ended, 1);
    w.close(); // as when the window goes with the program
    EXPECT_EQ(serial.calls, (Calls{"DTR(0)", "RTS(0)", "CLOSECOM"}));
    EXPECT_TRUE(w.Check1->isChecked()) << "the boxes are left alone";
    // A timer still running would go on reading the lines after CLOSECOM.
    EXPECT_FALSE(w.Timer1->isActive());
}

TEST(Shutdown, ClosingTheWindowCallsEachRoutineOnceAndLetsItClose) {
    FakeSerial serial;
    int ended = 0;
    Terminal w(kStacked, serial, {.endProgram = [&] { ++ended; }});
    w.show();
    w.Check1->setChecked(true);
    w.Text4->setPlainText("unsaved");
    serial.calls.clear();
    // close gives true only if the window accepts it, so the text in the send pane must not hold
    // it back.
    EXPECT_TRUE(w.close());
    EXPECT_EQ(serial.calls, (Calls{"DTR(0)", "RTS(0)", "CLOSECOM"}));
    EXPECT_TRUE(w.Check1->isChecked());
    // Closing the window does the shutdown calls but leaves the end of the program to others; only
    // the exit button uses the hook.
    EXPECT_EQ(ended, 0);
}

namespace {

// Runs the real program's start with the given library places; the message
// box it shows is closed from a timer, after checking that it is the only one.
[[noreturn]] void startWithLibrary(std::vector<std::string> places) {
    // The binding needs its error callback before the window that is built on the binding exists.
    // The callback therefore takes this pointer by reference: it is null until the window is made,
    // and an error after that finds the window.
    Terminal *window = nullptr;
    RscomBinding serial([&](int n, const std::string &d) { endOnFatalError(window, kStacked, n, d); },
                        std::move(places), false);
    Terminal w(kStacked, serial);
    window = &w;
    w.show();
    // The timer also fires inside the message box's own event loop, which is what lets it close a
    // box that blocks the rest of the program.
    QTimer::singleShot(800, [] {
        QMessageBox *shown = nullptr;
        int boxes = 0;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
                ++boxes, shown = box;
        // The exit code carries the count: 10 for no box, 12 for two. Neither can be mistaken for
        // the 1 that the tests expect.
        if (boxes != 1)
            _exit(10 + boxes);
        // Ends the box as its OK button would, so that the fatal path goes on and ends the program
        // itself.
        shown->done(QMessageBox::Ok);
    });
    QApplication::exec();
    _exit(3); // the fatal path did not end the program
}

} // namespace

// EXPECT_EXIT runs the start in a child process, so its exit does not end the tests. Both the exit
// code and the pattern, matched against the child's standard error, must agree.
TEST(FatalError, AMissingLibraryShowsOneMessageAndEndsTheProgram) {
    EXPECT_EXIT(startWithLibrary({"/nonexistent/librscom.so"}), testing::ExitedWithCode(1),
                "varnel: Chyba 1: Knihovna .*/nonexistent/librscom.so");
}

TEST(FatalError, AMissingRoutineShowsOneMessageAndEndsTheProgram) {
    // This stub library is found but lacks READBYTE, so the message has number 2 and names the
    // routine. The exit code is 1 as before; only the text tells the two failures apart.
    EXPECT_EXIT(startWithLibrary({std::string(STUB_DIR) + "/norb/librscom.so"}), testing::ExitedWithCode(1),
                "varnel: Chyba 2: .*READBYTE");
}

TEST(CaretRest, TheCaretStopsBlinkingWhenIdleAndBlinksAgainOnInput) {
    const int blinking = QApplication::cursorFlashTime();
    // The flash time belongs to the whole application, and 0 means a steady caret. If it were 0
    // from the start, resting and blinking could not be told apart.
    ASSERT_GT(blinking, 0);
    QLineEdit edit;
    {
        // Lives in a block of its own so that its end can be tested, while the field it watches
        // outlives it. The waits of 200 ms are four times the 50 ms idle time, which leaves room
        // for a slow machine.
        CaretRest rest(&edit, 50);
        QTest::qWait(200);
        EXPECT_EQ(QApplication::cursorFlashTime(), 0);
        QTest::keyClick(&edit, Qt::Key_A);
        EXPECT_EQ(QApplication::cursorFlashTime(), blinking);
        QTest::qWait(200);
        EXPECT_EQ(QApplication::cursorFlashTime(), 0);
    }
    // The caret was at rest when the block ended, so the old flash time must have been put back as
    // the object went.
    EXPECT_EQ(QApplication::cursorFlashTime(), blinking) << "left as found";
}
