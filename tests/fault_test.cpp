// Faults at the port, with the window on the real library: the far end going
// away mid-stream, and a flood that never pauses.
#include "pty_pair.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "terminal.h"
#include "cpu_time.h"
#include "wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>

using namespace terminal;

namespace {

// Byte i of an endless stream: digits, with a CR LF now and then.
char streamByte(std::size_t i) {
    const std::size_t k = i % 64;
    return k == 62 ? '\r' : k == 63 ? '\n' : char('0' + (i / 64 + k) % 10);
}

// What the pane shows of the first n bytes: CR stays a CR LF, the LF after it
// goes. Empty when the pane is such a prefix, else where and how it differs.
std::string streamPrefixMismatch(std::string_view pane) {
    std::size_t in = 0, out = 0;
    auto where = [&] {
        const std::size_t from = out < 40 ? 0 : out - 40;
        return "the pane differs from the stream at byte " + std::to_string(out) + " of " +
               std::to_string(pane.size()) + " (stream byte " + std::to_string(in) + "); the pane there: \"" +
               std::string(pane.substr(from, 80)) + "\"";
    };
    for (; out < pane.size(); ++in) {
        const char b = streamByte(in);
        if (b == '\n')
            continue;
        if (b == '\r') {
            if (pane.substr(out, 2) != "\r\n")
                return where();
            out += 2;
        } else if (pane[out] != b) {
            return where();
        } else {
            ++out;
        }
    }
    return {};
}

struct Rig {
    RscomBinding serial{[](int, const std::string &d) { throw std::runtime_error(d); }, {RSCOM_PATH}, false};
    Terminal w{kStacked, serial};
    Rig() { w.show(); }
    void click(const char *name) { w.findChild<QPushButton *>(name)->click(); }
    void open(const std::string &path) {
        w.Text1->setText(QString::fromStdString(path) + ":115200,N,8,1");
        click("Command8");
    }
};

} // namespace

TEST(Faults, TheFarEndGoingAwayMidStreamIsSurvived) {
    Rig rig;
    PtyPair pty;
    rig.open(pty.path);
    ASSERT_TRUE(rig.w.Text2->text().endsWith(" : OTEVŘEN"));

    std::atomic<bool> stop{false};
    std::thread writer([&] { pty.floodThenHangUp(stop, streamByte); });
    const bool flowing = waitFor([&] { return rig.w.Text5->bytes().size() > 200000; });
    stop = true;
    writer.join();
    ASSERT_TRUE(flowing);

    // What arrived stays, in order, once the library's backlog is drained;
    // the program goes on and spends nothing on the dead port.
    std::size_t kept = 0;
    waitFor([&] {
        const std::size_t now = rig.w.Text5->bytes().size();
        if (now != kept) {
            kept = now;
            return false;
        }
        QTest::qWait(300);
        return rig.w.Text5->bytes().size() == kept;
    }, 30000);
    EXPECT_EQ(streamPrefixMismatch(rig.w.Text5->bytes()), "");
    const double before = cpuSeconds();
    waitFor([] { return false; }, 1000);
    EXPECT_LT(cpuSeconds() - before, 0.25);
    EXPECT_EQ(rig.w.Text5->bytes().size(), kept);

    PtyPair next;
    rig.open(next.path);
    ASSERT_TRUE(rig.w.Text2->text().endsWith(" : OTEVŘEN"));
    ASSERT_TRUE(next.writeMaster("again\r\n"));
    EXPECT_TRUE(waitFor([&] { return rig.w.Text5->bytes().size() == kept + 7; }));
    EXPECT_TRUE(rig.w.Text5->bytes().substr(kept) == "again\r\n");
}

TEST(Faults, ClicksAreHandledDuringAFloodThatNeverPauses) {
    Rig rig;
    PtyPair pty;
    rig.open(pty.path);
    ASSERT_TRUE(rig.w.Text2->text().endsWith(" : OTEVŘEN"));
    rig.w.Text4->setPlainText("ping");

    std::atomic<bool> stop{false}, done{false};
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        std::string chunk(16384, '\0');
        std::size_t i = 0;
        while (!stop) {
            for (auto &c : chunk)
                c = streamByte(i++);
            if (!pty.writeMaster(chunk))
                break;
            written += chunk.size();
        }
        done = true;
    });
    std::string farEnd;
    std::thread reader([&] { farEnd = pty.readMaster(4 * 4, 30); });

    // Clicks come every 200 ms for three seconds while the flood goes on.
    int clicks = 0;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        switch (clicks++ % 3) {
        case 0: rig.click("Command4"); break; // send
        case 1: rig.w.Check1->click(); break; // DTR
        case 2: rig.click("Command6"); rig.w.Text4->setPlainText("ping"); break; // clear the send pane
        }
    });
    clicker.start(200);
    waitFor([] { return false; }, 3000);
    clicker.stop();
    EXPECT_GE(clicks, 8) << "the window answered " << clicks << " clicks in 3 s";
    stop = true;
    // The writer may wait for room that only the window's draining makes.
    EXPECT_TRUE(waitFor([&] { return done.load(); }, 30000));
    writer.join();

    // Every byte that went in is in the pane, in order.
    const std::size_t shown = written; // each CR LF stays two bytes, so the count is the same
    EXPECT_TRUE(waitFor([&] { return rig.w.Text5->bytes().size() >= shown; }, 30000));
    EXPECT_EQ(rig.w.Text5->bytes().size(), shown);
    EXPECT_EQ(streamPrefixMismatch(rig.w.Text5->bytes()), "");
    reader.join();
    EXPECT_EQ(farEnd.substr(0, 8), "pingping");
}
