// The settings field's drop-down in the real window, over fake /dev and /sys
// trees: the keys go in through the window, as a user's do.
#include "controls.h"
#include "fake_ports.h"
#include "fake_serial.h"
#include "terminal.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <memory>

using namespace terminal;

namespace {

class Picker : public ::testing::Test {
protected:
    void SetUp() override {
        plug("ttyUSB0", "1-1", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                                {"product", "FT232R USB UART"}, {"serial", "A50285BI"}});
        window = std::make_unique<Terminal>(kStacked, serial, TerminalEnvironment{.ports = fake.roots()});
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ASSERT_EQ(QApplication::focusWidget(), window->Text1);
    }

    void plug(const std::string &tty, const std::string &usb, const std::map<std::string, std::string> &attributes) {
        const std::string at = "pci0000:00/0000:00:14.0/usb1/" + usb;
        fake.usbDevice(at, attributes);
        fake.tty(tty, at + "/" + usb + ":1.0/" + tty);
    }

    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(window->windowHandle(), k, modifiers);
    }
    void type(const char *text) {
        for (; *text; ++text)
            QTest::keyClick(window->windowHandle(), *text);
    }

    QTreeWidget *list() const { return window->Text1->findChild<QTreeWidget *>(); }
    bool shown() const { return list() && list()->isVisible() && QApplication::activePopupWidget() == list(); }
    QStringList rows() const {
        QStringList names;
        for (int i = 0; i < list()->topLevelItemCount(); ++i)
            if (!list()->topLevelItem(i)->isHidden())
                names << list()->topLevelItem(i)->text(0);
        return names;
    }
    QTreeWidgetItem *row(const QString &name) const {
        const auto found = list()->findItems(name, Qt::MatchExactly, 0);
        return found.isEmpty() ? nullptr : found.front();
    }
    void click(const QString &name) {
        QTreeWidgetItem *item = row(name);
        ASSERT_TRUE(item) << name.toStdString();
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualItemRect(item).center());
    }

    FakePorts fake{"picker"};
    FakeSerial serial;
    std::unique_ptr<Terminal> window;
};

} // namespace

TEST_F(Picker, DownOpensTheListAsItIsNowTypingNarrowsItAndEnterChooses) {
    EXPECT_FALSE(list()) << "nothing is read at start";
    const QRect place = window->Text1->geometry();
    // An adapter plugged in after the start is there when the list opens.
    plug("ttyACM0", "1-2", {{"idVendor", "2341"}, {"idProduct", "0043"}, {"product", "Arduino Uno"}});

    key(Qt::Key_Down);
    ASSERT_TRUE(shown());
    EXPECT_EQ(rows(), (QStringList{"ttyACM0", "ttyUSB0", "LOOP"}));
    EXPECT_EQ(row("ttyUSB0")->text(1), QStringLiteral("FTDI FT232R USB UART, sériové číslo A50285BI (0403:6001)"));
    EXPECT_EQ(QApplication::focusWidget(), window->Text1) << "the keyboard stays in the field";
    EXPECT_EQ(window->Text1->geometry(), place);
    for (QWidget *at = window->Text1->nextInFocusChain(); at != window->Text1; at = at->nextInFocusChain())
        ASSERT_FALSE(at == list() || list()->isAncestorOf(at)) << "the list is outside the focus order";
    key(Qt::Key_Escape);
    EXPECT_FALSE(shown());
    EXPECT_EQ(window->Text1->text(), "COM1:9600,N,8,1");

    // Alt+Down too; typing over the port part narrows the list by name or
    // description, and the field keeps what was typed.
    key(Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(shown());
    key(Qt::Key_Home);
    for (int i = 0; i < 4; ++i)
        key(Qt::Key_Delete);
    type("arduino");
    EXPECT_EQ(window->Text1->text(), "arduino:9600,N,8,1");
    EXPECT_EQ(rows(), QStringList{"ttyACM0"});
    ASSERT_TRUE(shown());
    key(Qt::Key_Return);
    EXPECT_FALSE(shown());
    EXPECT_EQ(window->Text1->text(), "ttyACM0:9600,N,8,1");
    EXPECT_TRUE(serial.calls.empty()) << "choosing does not open the port";
    EXPECT_EQ(QApplication::focusWidget(), window->Text1);

    // Editing only the settings narrows nothing; a port part that fits no
    // row says so, and Enter then only closes the list.
    key(Qt::Key_Down);
    key(Qt::Key_Backspace);
    EXPECT_EQ(rows(), (QStringList{"ttyACM0", "ttyUSB0", "LOOP"}));
    window->Text1->selectAll();
    type("zz");
    EXPECT_EQ(rows(), QStringList{QStringLiteral("žádný port neodpovídá")});
    key(Qt::Key_Return);
    EXPECT_FALSE(shown());
    EXPECT_EQ(window->Text1->text(), "zz");

    // Tab closes the list and moves on in the window's order.
    key(Qt::Key_Down);
    key(Qt::Key_Tab);
    EXPECT_FALSE(shown());
    EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget *>(window->Text4));
    EXPECT_TRUE(serial.calls.empty());
}

TEST_F(Picker, TheArrowInTheFieldShowsTheListIsThereAndOpensIt) {
    const QRect place = window->Text1->geometry();
    QToolButton *arrow = nullptr;
    for (QToolButton *b : window->Text1->findChildren<QToolButton *>())
        if (b->isVisible())
            arrow = b;
    ASSERT_TRUE(arrow) << "no visible drop-down arrow in the settings field";
    EXPECT_TRUE(window->Text1->rect().contains(arrow->geometry())) << "inside the field";
    EXPECT_EQ(arrow->focusPolicy(), Qt::NoFocus);
    // The field's text still shows whole beside it.
    const QFontMetrics fm(window->Text1->font());
    EXPECT_LT(fm.horizontalAdvance(window->Text1->text()), arrow->x()) << "the start text fits beside the arrow";

    window->Text4->setFocus();
    const QPoint at = arrow->mapTo(window.get(), arrow->rect().center());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(shown());
    EXPECT_EQ(rows(), (QStringList{"ttyUSB0", "LOOP"}));
    EXPECT_EQ(QApplication::focusWidget(), window->Text1) << "the keyboard goes to the field";
    // A second click on the arrow closes the list, and does not open it again.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(shown());
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown());
    EXPECT_EQ(window->Text1->geometry(), place) << "no control moves";
    // A click elsewhere closes it too.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(shown());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, window->Text4->geometry().center());
    EXPECT_FALSE(shown());
    EXPECT_TRUE(serial.calls.empty());
}

TEST_F(Picker, WhatWasTypedBeforeTheListOpensNarrowsIt) {
    // Typed over the port part with the list closed, then Down.
    window->Text1->setSelection(0, 4);
    type("ftdi");
    ASSERT_EQ(window->Text1->text(), "ftdi:9600,N,8,1");
    ASSERT_FALSE(shown());
    key(Qt::Key_Down);
    ASSERT_TRUE(shown());
    EXPECT_EQ(rows(), QStringList{"ttyUSB0"});
    key(Qt::Key_Return);
    EXPECT_EQ(window->Text1->text(), "ttyUSB0:9600,N,8,1");
    // The choice is the field's port now: the list opens whole again, and
    // typing only in the settings narrows nothing.
    key(Qt::Key_End);
    type("0");
    key(Qt::Key_Down);
    EXPECT_EQ(rows(), (QStringList{"ttyUSB0", "LOOP"}));
    key(Qt::Key_Escape);
    // Nor does the text the window starts with.
    window->Text1->setText("COM1:9600,N,8,1");
    key(Qt::Key_Down);
    EXPECT_EQ(rows(), (QStringList{"ttyUSB0", "LOOP"}));
}

TEST_F(Picker, AClickChoosesAndThisRunsOpenedLinesComeFirstWhole) {
    window->Text1->setText("LOOP"); // LOOP's own row stands for it
    window->findChild<QPushButton *>("Command8")->click();
    window->Text1->setText("LOOP:115200,E,7,1");
    window->findChild<QPushButton *>("Command8")->click();
    serial.openResult = 0;
    window->Text1->setText("ttyUSB9:57600");
    window->findChild<QPushButton *>("Command8")->click(); // a failed open is not kept
    window->Text1->setText("COM1:9600,N,8,1");
    window->Text1->setFocus();

    key(Qt::Key_Down);
    ASSERT_TRUE(shown());
    EXPECT_EQ(rows(), (QStringList{"LOOP:115200,E,7,1", "ttyUSB0", "LOOP"}));
    click("ttyUSB0");
    EXPECT_FALSE(shown());
    EXPECT_EQ(window->Text1->text(), "ttyUSB0:9600,N,8,1");

    key(Qt::Key_Down);
    click("LOOP:115200,E,7,1");
    EXPECT_EQ(window->Text1->text(), "LOOP:115200,E,7,1");

    // The arrows walk the rows from the field's own line.
    key(Qt::Key_Down);
    EXPECT_EQ(list()->currentItem(), row("LOOP:115200,E,7,1"));
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_EQ(window->Text1->text(), "ttyUSB0:115200,E,7,1");
}
