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

// Byte i of an endless stream of 64-byte lines: the line's number in eight
// digits, more digits, CR LF.
char streamByte(std::size_t i) {
    const std::size_t line = i / 64, k = i % 64;
    if (k < 8) {
        std::size_t digits = line;
        for (std::size_t j = k; j < 7; ++j)
            digits /= 10;
        return char('0' + digits % 10);
    }
    return k == 62 ? '\r' : k == 63 ? '\n' : char('0' + (line + k) % 10);
}

// What the pane shows of the stream: CR stays a CR LF, the LF after it goes.
// Empty when the pane is the stream's start, or, with `gapsAllowed`, the
// stream in order with lines left out (a line cut by a gap is not checked);
// else where and how it differs.
std::string streamMismatch(std::string_view pane, bool gapsAllowed = false) {
    std::size_t in = 0, out = 0;
    auto where = [&] {
        const std::size_t from = out < 40 ? 0 : out - 40;
        return "the pane differs from the stream at byte " + std::to_string(out) + " of " +
               std::to_string(pane.size()) + " (stream byte " + std::to_string(in) + "); the pane there: \"" +
               std::string(pane.substr(from, 80)) + "\"";
    };
    // After a gap, the pane goes on at a later line's start: the next CR LF's
    // line number says which.
    auto resync = [&] {
        if (!gapsAllowed)
            return false;
        std::size_t next = pane.find("\r\n", out);
        if (next == std::string_view::npos || pane.size() - (next + 2) < 8) {
            out = pane.size(); // the rest is too short to name its line
            return true;
        }
        next += 2;
        std::size_t line = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const char c = pane[next + k];
            if (c < '0' || c > '9')
                return false;
            line = line * 10 + std::size_t(c - '0');
        }
        if (line * 64 <= in)
            return false; // back in the stream: a byte twice
        in = line * 64;
        out = next;
        return true;
    };
    while (out < pane.size()) {
        const char b = streamByte(in);
        if (b == '\n') {
            ++in;
            continue;
        }
        const bool same = b == '\r' ? pane.substr(out, 2) == "\r\n" : pane[out] == b;
        if (same) {
            out += b == '\r' ? 2 : 1;
            ++in;
        } else if (!resync()) {
            return where();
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

    // What arrived stays, in order and never twice (the hang-up may leave a
    // gap where the kernel dropped its buffers), once the library's backlog is
    // drained; the program goes on and spends nothing on the dead port.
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
    EXPECT_EQ(streamMismatch(rig.w.Text5->bytes(), true), "");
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
    EXPECT_EQ(streamMismatch(rig.w.Text5->bytes()), "");
    reader.join();
    EXPECT_EQ(farEnd.substr(0, 8), "pingping");
}
