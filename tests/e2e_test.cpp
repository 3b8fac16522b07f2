// The window on the real serial library, over a pseudo-terminal.
#include "read_file.h"
#include "cp1250.h"
#include "pty_pair.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "terminal.h"
#include "wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

using namespace terminal;
namespace fs = std::filesystem;

// Drives one session through the window's own widgets: open, receive, send, save, close, then an
// open that fails. The steps build on each other, since the saved log must hold both the text sent
// and the bytes received before it; the fixed clock makes its time line predictable.
TEST(EndToEnd, BytesCrossThePortIntoThePaneAndTheLog) {
    const fs::path dir = fs::temp_directory_path() / ("e2e-" + std::to_string(getpid()));
    // A failed ASSERT returns before the cleanup at the end, so a folder left under a reused
    // process id is cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    RscomBinding serial([](int, const std::string &d) { throw std::runtime_error(d); }, {RSCOM_PATH}, false);
    Terminal w(kStacked, serial, {.clock = [] { return datalog::TimeOfDay{10, 0, 0}; }, .logFolder = dir});
    w.show();
    PtyPair pty;
    auto click = [&](const char *name) { w.findChild<QPushButton *>(name)->click(); };

    w.Text1->setText(QString::fromStdString(pty.path) + ":115200,N,8,1");
    click("Command8");
    ASSERT_EQ(w.Text2->text(), w.Text1->text() + " : OTEVŘEN");

    // 100011 bytes go in; the lone LF after \xC8 is dropped from `shown`, which has 100010.
    const std::string in = "OK\r\n\xC8\n" + std::string(100000, 'x') + "\r\nend";
    ASSERT_TRUE(pty.writeMaster(in));
    // The pane keeps the bytes as they came; it shows and saves them by its
    // line end, CR a break and LF not shown.
    const std::string shown = "OK\r\n\xC8" + std::string(100000, 'x') + "\r\nend";
    EXPECT_TRUE(waitFor([&] { return w.Text5->bytes().size() >= in.size(); }));
    EXPECT_TRUE(w.Text5->bytes() == in);

    w.Text4->setPlainText(QString::fromUtf8("AT\nžluť"));
    click("Command4");
    // The pane's LF goes out as CR LF and each accented letter as one CP1250 byte, which makes 8.
    EXPECT_EQ(pty.readMaster(8, 5), "AT\r\n\x9Elu\x9D");

    click("Command10");
    // Saving can outlast the click, so the file is read only once it has finished.
    ASSERT_TRUE(waitFor([&] { return !w.saving(); }));
    const std::string logged = readFile(dir / "DATA.TXT");
    EXPECT_EQ(logged, cp1250::fromUtf8("ČAS ZÁPISU :10:00:00\r\nZÁPIS TEXT :\r\nAT\r\nžluť\r\nČTENÍ TEXT :\r\n") +
                           shown + "\r\n");

    click("Command9");
    EXPECT_EQ(w.Text2->text(), w.Text1->text() + " : ZAVŘEN");

    w.Text1->setText("/dev/rscom-test-none:9600,N,8,1");
    click("Command8");
    EXPECT_EQ(w.Text2->text(), "/dev/rscom-test-none:9600,N,8,1 : NEOTEVŘEN – Port „/dev/rscom-test-none“ neexistuje");
    fs::remove_all(dir);
}
