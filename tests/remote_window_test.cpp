// A port on another machine in the window, on the real library: the open
// runs while the window goes on (and nothing else calls the library then),
// a close asked meanwhile closes the port after it, and a server that dies is
// a lost port that is found again by itself once the server is back.
#include "fake_server.h"
#include "receive_view.h"
#include "rscom.h"
#include "rscom_binding.h"
#include "ser2net_server.h"
#include "status_line.h"
#include "terminal.h"
#include "wait.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>

using namespace terminal;
using Calls = std::vector<std::string>;

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

// The real library with its calls recorded (the tick's polls only counted):
// a call that begins while another is running is an overlap.
struct Recording final : SerialLibrary {
    RscomBinding real{[](int, const std::string &d) { throw std::runtime_error(d); }, {RSCOM_PATH}, false};
    std::atomic<int> running{0}, overlaps{0};
    std::atomic<bool> opening{false};
    std::function<void()> atOpen; // on OPENCOM's thread, as it begins

    Calls calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    Calls callsSinceLastOpen() {
        const Calls all = calls();
        auto it = std::find_if(all.rbegin(), all.rend(), [](const std::string &c) { return c.rfind("OPENCOM", 0) == 0; });
        return it == all.rend() ? all : Calls(std::prev(it.base()), all.end());
    }

    template <class F> auto call(const std::string &name, F f) {
        if (running++ > 0)
            ++overlaps;
        if (!name.empty()) {
            std::lock_guard lock(mutex_);
            calls_.push_back(name);
        }
        auto result = f();
        --running;
        return result;
    }

    void bind() override { real.bind(); }
    std::int16_t OPENCOM(const std::string &s) override {
        return call("OPENCOM(" + s + ")", [&] {
            if (atOpen)
                atOpen();
            opening = true;
            const auto r = real.OPENCOM(s);
            opening = false;
            return r;
        });
    }
    std::int16_t CLOSECOM() override { return call("CLOSECOM", [&] { return real.CLOSECOM(); }); }
    std::int16_t SENDSTRING(const std::string &t) override { return call("SENDSTRING", [&] { return real.SENDSTRING(t); }); }
    std::int16_t READBYTE() override { return call({}, [&] { return real.READBYTE(); }); }
    std::int16_t DTR(std::int16_t l) override {
        return call("DTR(" + std::to_string(l) + ")", [&] { return real.DTR(l); });
    }
    std::int16_t RTS(std::int16_t l) override {
        return call("RTS(" + std::to_string(l) + ")", [&] { return real.RTS(l); });
    }
    std::int16_t CTS() override { return call({}, [&] { return real.CTS(); }); }
    std::int16_t DSR() override { return call({}, [&] { return real.DSR(); }); }
    std::int16_t DCD() override { return call({}, [&] { return real.DCD(); }); }
    std::int16_t RI() override { return call({}, [&] { return real.RI(); }); }
    std::optional<std::string> ERRORTEXT() override { return call("ERRORTEXT", [&] { return real.ERRORTEXT(); }); }
    std::optional<std::int16_t> PORTSTATE() override { return call({}, [&] { return real.PORTSTATE(); }); }

private:
    std::mutex mutex_;
    Calls calls_;
};

// What the status line has painted last, as a paint event found it.
struct PaintWatch : QObject {
    std::mutex mutex;
    QString painted;
    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            std::lock_guard lock(mutex);
            painted = static_cast<StatusLine *>(object)->text();
        }
        return false;
    }
    QString last() {
        std::lock_guard lock(mutex);
        return painted;
    }
};

struct Rig {
    Recording serial;
    std::unique_ptr<Terminal> w = std::make_unique<Terminal>(kStacked, serial);
    Rig() {
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }
    ~Rig() {
        w.reset();
        serial.CLOSECOM();
    }
    void click(const char *name) { w->findChild<QPushButton *>(name)->click(); }
    bool paneEndsWith(const std::string &s) const {
        const std::string_view b = w->Text5->bytes();
        return b.size() >= s.size() && b.compare(b.size() - s.size(), s.size(), s) == 0;
    }
};

} // namespace

// The server takes its time to answer: meanwhile the status line says so
// (painted before the wait), the window's timer keeps being serviced, and no
// other routine runs. Then the open steps go on as for a local port.
TEST(RemoteWindow, AnOpenConnectsWhileTheWindowGoesOnAndNothingElseCallsTheLibrary) {
    struct Case {
        const char *what;
        bool answers;    // the server speaks RFC 2217, or hangs up
        bool closeDuring; // the window is closed during the connect
        const char *verdict;
        Calls after; // from OPENCOM on
    } cases[] = {
        {"answers", true, false, "OTEVŘEN", {"DTR(0)", "RTS(0)"}},
        {"hangs up", false, false, "NEOTEVŘEN – ", {"ERRORTEXT", "DTR(0)", "RTS(0)"}},
        {"closed during the connect", true, true, "OTEVŘEN",
         {"DTR(0)", "RTS(0)", "DTR(0)", "RTS(0)", "CLOSECOM"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> release{false};
        Rfc2217Peer peer;
        FakeServer server([&](int fd) {
            // Held until the window has ticked during the connect, at most 2 s
            // (the library gives the answers 3 s).
            for (int i = 0; i < 200 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (c.answers)
                peer.serve(server, fd);
        });
        const std::string url = server.url("rfc2217", "19200");
        const QString connecting = qs(url) + " : připojuji …";

        Rig rig;
        PaintWatch paints;
        rig.w->Text2->installEventFilter(&paints);
        QString paintedAtOpen;
        rig.serial.atOpen = [&] { paintedAtOpen = paints.last(); };
        int ticks = 0;
        QStringList shown;
        QObject::connect(rig.w->Timer1, &QTimer::timeout, [&] {
            if (!rig.serial.opening)
                return;
            shown << rig.w->Text2->text();
            if (++ticks == 1 && c.closeDuring)
                rig.w->close();
            if (ticks >= 2)
                release = true;
        });
        rig.w->Text1->setText(qs(url));
        rig.click("Command8"); // returns once the open steps are done

        EXPECT_EQ(paintedAtOpen, connecting);
        EXPECT_GE(ticks, 1) << "the window's timer was not serviced during the connect";
        for (const QString &text : shown)
            EXPECT_EQ(text, connecting);
        EXPECT_TRUE(rig.w->Text2->text().startsWith(qs(url) + " : " + c.verdict)) << rig.w->Text2->text().toStdString();
        if (c.closeDuring) {
            EXPECT_TRUE(waitFor([&] { return !rig.serial.calls().empty() && rig.serial.calls().back() == "CLOSECOM"; }));
            EXPECT_FALSE(rig.w->isVisible());
        }
        Calls want{"OPENCOM(" + url + ")"};
        want.insert(want.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(rig.serial.calls(), want);
        EXPECT_EQ(rig.serial.PORTSTATE(), c.verdict == std::string("OTEVŘEN") && !c.closeDuring ? RSCOM_OPEN : RSCOM_NONE);
        EXPECT_EQ(rig.serial.overlaps, 0);
    }
}

// ser2net killed mid-stream: ODPOJEN with what arrived kept; started again
// on the same port, the window finds it by itself, the lines as before, and
// bytes flow both ways. Between tries the status line never says it is
// connecting, and each try ends in a verdict.
TEST(RemoteWindow, AKilledServerIsALostPortFoundAgainOnceItIsBack) {
    Ser2net server;
    ASSERT_TRUE(server.running()) << server.log();
    const std::string url = server.rfc2217("115200");
    Rig rig;
    rig.w->Text1->setText(qs(url));
    rig.click("Command8");
    ASSERT_EQ(rig.w->Text2->text(), qs(url) + " : OTEVŘEN");
    rig.w->Check1->setChecked(true);
    rig.w->Check2->setChecked(true);

    // The device writes letters (no CR or LF, which the pane turns into line
    // breaks) as fast as ser2net takes them, until the test says stop.
    auto byteAt = [](std::size_t i) { return char('a' + (i + i / 26 + i / 677) % 26); };
    std::atomic<bool> stop{false};
    std::thread device([&] { server.pty.streamUntil(stop, byteAt); });
    auto paneIsTheStreamsStart = [&] {
        const std::string_view b = rig.w->Text5->bytes();
        for (std::size_t i = 0; i < b.size(); ++i)
            if (b[i] != byteAt(i))
                return false;
        return true;
    };
    const bool flowing = waitFor([&] { return rig.w->Text5->bytes().size() >= 65536; }, 30000);
    if (!flowing) {
        stop = true;
        device.join();
        FAIL() << "the device's bytes did not come";
    }

    QStringList statuses;
    QObject::connect(rig.w->Text2, &QLineEdit::textChanged, [&](const QString &t) { statuses << t; });
    const std::size_t seen = rig.w->Text5->bytes().size();
    server.kill();
    const bool lost = waitFor([&] { return rig.w->Text2->text().startsWith(qs(url) + " : ODPOJEN – "); }, 30000);
    stop = true;
    device.join();
    ASSERT_TRUE(lost) << rig.w->Text2->text().toStdString();
    EXPECT_GE(rig.w->Text5->bytes().size(), seen) << "what arrived before the loss stays";
    EXPECT_FALSE(rig.w->Check1->isChecked());
    EXPECT_FALSE(rig.w->Check2->isChecked());

    ::tcflush(server.pty.slave, TCIOFLUSH); // what the device wrote to nobody meanwhile
    ASSERT_TRUE(server.start()) << server.log();
    const QString found = qs(url) + " : OTEVŘEN – znovu připojeno ";
    ASSERT_TRUE(waitFor([&] { return rig.w->Text2->text().startsWith(found); }, 90000))
        << rig.w->Text2->text().toStdString();
    EXPECT_TRUE(rig.w->Check1->isChecked());
    EXPECT_TRUE(rig.w->Check2->isChecked());
    EXPECT_EQ(rig.serial.callsSinceLastOpen(), (Calls{"OPENCOM(" + url + ")", "DTR(0)", "RTS(0)", "DTR(1)", "RTS(1)"}));

    // Lost, then each try "připojuji …" followed by its verdict.
    ASSERT_GE(statuses.size(), 3);
    EXPECT_TRUE(statuses.front().startsWith(qs(url) + " : ODPOJEN – "));
    for (qsizetype i = 1; i < statuses.size(); ++i) {
        SCOPED_TRACE(statuses[i].toStdString());
        const bool tryStarts = i % 2 == 1;
        if (tryStarts)
            EXPECT_EQ(statuses[i], qs(url) + " : připojuji …");
        else
            EXPECT_TRUE(statuses[i].startsWith(qs(url) + " : NEOTEVŘEN – ") ||
                        (i == statuses.size() - 1 && statuses[i].startsWith(found)));
    }
    EXPECT_EQ(statuses.size() % 2, 1);

    // Everything that came before the loss is in, in order, and nothing since.
    const std::string kept(rig.w->Text5->bytes());
    EXPECT_TRUE(paneIsTheStreamsStart()) << "the pane is not the start of what the device sent";
    ASSERT_TRUE(server.pty.writeMaster("after\r\n"));
    EXPECT_TRUE(waitFor([&] { return rig.paneEndsWith("after\r\n"); }, 20000));
    EXPECT_EQ(rig.w->Text5->bytes(), kept + "after\r\n");
    rig.w->Text4->setPlainText("AT");
    rig.click("Command4");
    EXPECT_EQ(server.pty.readMaster(2), "AT");
    EXPECT_EQ(rig.serial.overlaps, 0);
}
