// A port's life in the window: lost and shown at once, found again by itself
// when it is the same device and never another program's terminal, never
// reopened once the user closed it, refused calls told in the status line,
// and the status line's verdict kept in sight.
#include "cp1250.h"
#include "fake_ports.h"
#include "fake_serial.h"
#include "pty_pair.h"
#include "receive_view.h"
#include "rscom.h"
#include "rscom_binding.h"
#include "status_line.h"
#include "terminal.h"
#include "wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace terminal;
namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using Verdict = StatusLine::Verdict;

namespace {

QString qs(const std::string &s) { return QString::fromStdString(s); }

// A folder of its own for one test, removed after it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string name = (fs::temp_directory_path() / "portlife-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempDir() { fs::remove_all(path); }
};

// Points a symlink at a new target in one step, as udev replaces its links.
void repoint(const fs::path &link, const fs::path &target) {
    const fs::path next = link.string() + ".new";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link);
}

void touch(const fs::path &file) { std::ofstream(file) << ""; }

void click(Terminal &w, const char *name) { w.findChild<QPushButton *>(name)->click(); }

// The window against the fake, with a port whose "device" is a symlink in a
// temporary folder: re-pointing it at another file is the device coming back.
struct FakeRig {
    TempDir dir;
    FakeSerial serial;
    int ended = 0;
    std::chrono::steady_clock::time_point now; // what a remote port's retries see
    Terminal w{kStacked, serial,
               {.clock = [] { return datalog::TimeOfDay{9, 5, 7}; },
                .endProgram = [this] { ++ended; },
                .steadyClock = [this] { return now; }}};
    fs::path port = dir.path / "port";
    std::string line = port.string() + ":9600,N,8,1";
    int returns = 0;

    FakeRig() {
        touch(dir.path / "device0");
        fs::create_symlink(dir.path / "device0", port);
    }
    void openAndLose(bool dtr, bool rts, const std::string &why = "Port byl odpojen") {
        w.Text1->setText(qs(line));
        click(w, "Command8");
        w.Check1->setChecked(dtr);
        w.Check2->setChecked(rts);
        w.Timer1_Timer();
        serial.portState = 2;
        serial.lineResult = 0;
        serial.sendResult = 0;
        serial.errorText = cp1250::fromUtf8(why);
        w.Timer1_Timer();
    }
    // The device comes back: a new node behind the same path.
    void deviceReturns() {
        const fs::path next = dir.path / ("device" + std::to_string(++returns));
        touch(next);
        repoint(port, next);
    }
    long opens() const {
        return std::count_if(serial.calls.begin(), serial.calls.end(),
                             [](const std::string &c) { return c.rfind("OPENCOM", 0) == 0; });
    }
};

} // namespace

TEST(PortLife, ALostPortIsShownWithinOneTickAndWhatArrivedStays) {
    FakeRig rig;
    rig.w.Text1->setText(qs(rig.line));
    click(rig.w, "Command8");
    rig.w.Check1->setChecked(true);
    rig.w.Check2->setChecked(true);
    rig.serial.cts = rig.serial.dsr = rig.serial.dcd = rig.serial.ri = 1;
    rig.w.Timer1_Timer();
    ASSERT_TRUE(rig.w.Check3->isChecked());

    // The library saw the hang-up: its last bytes are still waiting, its line
    // calls fail, and it says why.
    rig.serial.script = {'O', 'K', 13, 10};
    rig.serial.portState = 2;
    rig.serial.lineResult = 0;
    rig.serial.errorText = cp1250::fromUtf8("Port „/dev/ttyUSB0“ byl odpojen (zavěšení linky); port je zavřen");
    rig.serial.calls.clear();
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.w.Text2->text(),
              qs(rig.line) + " : ODPOJEN – Port „/dev/ttyUSB0“ byl odpojen (zavěšení linky); port je zavřen");
    EXPECT_FALSE(rig.w.Check1->isChecked());
    EXPECT_FALSE(rig.w.Check2->isChecked());
    for (QCheckBox *box : {rig.w.Check3, rig.w.Check4, rig.w.Check5, rig.w.Check6})
        EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(rig.w.Text5->bytes(), "OK\r\n");
    // The boxes' handlers ran, and their failure did not replace the news.
    EXPECT_EQ(rig.serial.calls, (Calls{"ERRORTEXT", "DTR(0)", "RTS(0)"}));

    // Told once: later ticks leave the status line alone.
    rig.serial.calls.clear();
    rig.w.Timer1_Timer();
    EXPECT_TRUE(rig.serial.calls.empty());
}

TEST(PortLife, ALibraryWithoutPortStateWorksAsBefore) {
    FakeRig rig;
    rig.serial.portState = std::nullopt;
    rig.w.Text1->setText(qs(rig.line));
    click(rig.w, "Command8");
    rig.w.Check1->setChecked(true);
    rig.serial.calls.clear();
    for (int i = 0; i < 3; ++i)
        rig.w.Timer1_Timer();
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : OTEVŘEN");
    EXPECT_TRUE(rig.w.Check1->isChecked());
    EXPECT_TRUE(rig.serial.calls.empty());
}

TEST(PortLife, TheSameDeviceBackIsReopenedOncePerReturnWithTheLineAndLinesAsBefore) {
    FakeRig rig;
    rig.openAndLose(true, false);
    rig.w.Text1->setText("COM7:300"); // what the field holds now does not matter
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.opens(), 1) << "nothing is tried while the same dead device is there";

    // The device comes back but will not open: the reason shows, and the
    // window waits for the next return instead of trying again each tick.
    rig.serial.openResult = 0;
    rig.serial.errorText = cp1250::fromUtf8("Port … používá jiný program");
    rig.deviceReturns();
    rig.serial.calls.clear();
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.serial.calls, (Calls{"OPENCOM(" + rig.line + ")", "ERRORTEXT", "DTR(0)", "RTS(0)"}));
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : NEOTEVŘEN – Port … používá jiný program");
    rig.w.Timer1_Timer();
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.opens(), 1);

    // Gone and back again: opened with the line that was opened, the boxes as
    // they were before the loss, through their handlers.
    fs::remove(rig.port);
    rig.w.Timer1_Timer();
    rig.serial.openResult = 1;
    rig.serial.lineResult = 1;
    rig.deviceReturns();
    rig.serial.calls.clear();
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.serial.calls, (Calls{"OPENCOM(" + rig.line + ")", "DTR(0)", "RTS(0)", "DTR(1)"}));
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : OTEVŘEN – znovu připojeno 09:05:07");
    EXPECT_TRUE(rig.w.Check1->isChecked());
    EXPECT_FALSE(rig.w.Check2->isChecked());

    // Open again, the port is watched for loss again.
    rig.serial.portState = 2;
    rig.serial.errorText = cp1250::fromUtf8("znovu pryč");
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : ODPOJEN – znovu pryč");
}

TEST(PortLife, APortTheUserClosedIsNeverReopened) {
    struct Case {
        const char *what;
        std::function<void(FakeRig &)> step;
    } cases[] = {
        {"close", [](FakeRig &r) { click(r.w, "Command9"); }},
        {"new parameters", [](FakeRig &r) { click(r.w, "Command1"); }},
        {"opening another", [](FakeRig &r) { r.w.Text1->setText("LOOP"); click(r.w, "Command8"); }},
        {"opening another that fails", [](FakeRig &r) {
             r.serial.openResult = 0;
             r.w.Text1->setText("COM9");
             click(r.w, "Command8");
         }},
        {"exit", [](FakeRig &r) { click(r.w, "Command3"); }},
    };
    // A device port is not reopened when its device comes back, nor is a
    // port on another machine retried as time passes.
    for (const bool remote : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (remote ? ", remote" : ""));
            FakeRig rig;
            if (remote)
                rig.line = "rfc2217://127.0.0.1:2217:9600";
            rig.openAndLose(true, true);
            c.step(rig);
            const QString status = rig.w.Text2->text();
            const long opens = rig.opens();
            if (remote)
                rig.now += std::chrono::minutes(5);
            else
                rig.deviceReturns();
            for (int i = 0; i < 3; ++i) {
                rig.w.Timer1_Timer();
                rig.now += std::chrono::seconds(30);
            }
            EXPECT_EQ(rig.opens(), opens);
            EXPECT_EQ(rig.w.Text2->text(), status);
        }
}

TEST(PortLife, AKernelNameIsReopenedOnlyWhenSysfsShowsTheSameDeviceBehindIt) {
    // A kernel name without a by-id link, in fake /dev and /sys trees: a USB
    // adapter is known by its serial number and interface where it has one,
    // else by its place in the device tree.
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    struct Adapter {
        std::string at; // the USB device's place
        std::string serial;
    };
    struct Case {
        const char *what;
        Adapter opened, stranger, back;
    } cases[] = {
        {"with a serial number", {"1-1", "A1B2"}, {"1-1", "Z999"}, {"1-3", "A1B2"}},
        {"without one", {"1-1", ""}, {"1-2", ""}, {"1-1", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePorts fake("kernel-name");
        const portlist::Roots roots = fake.roots();
        int nodes = 0;
        // The adapter the kernel now calls ttyFAKE0, with a node of its own.
        auto plugIn = [&](const Adapter &a) {
            fs::remove_all(roots.sys / "devices");
            fs::remove(roots.sys / "class" / "tty" / "ttyFAKE0");
            std::map<std::string, std::string> strings{{"idVendor", "0403"}, {"idProduct", "6001"}};
            if (!a.serial.empty())
                strings["serial"] = a.serial;
            fake.usbDevice(hub + "/" + a.at, strings);
            fake.usbInterface(hub + "/" + a.at + "/" + a.at + ":1.0", 0);
            fake.tty("ttyFAKE0", hub + "/" + a.at + "/" + a.at + ":1.0/ttyFAKE0", true, false);
            const fs::path next = roots.dev / ("node" + std::to_string(++nodes));
            touch(next);
            fs::rename(next, roots.dev / "ttyFAKE0");
        };
        FakeSerial serial;
        Terminal w{kStacked, serial, {.clock = [] { return datalog::TimeOfDay{9, 5, 7}; }, .ports = roots}};
        const std::string line = (roots.dev / "ttyFAKE0").string() + ":9600";
        auto opens = [&] {
            return std::count_if(serial.calls.begin(), serial.calls.end(),
                                 [](const std::string &call) { return call.rfind("OPENCOM", 0) == 0; });
        };
        plugIn(c.opened);
        w.Text1->setText(qs(line));
        click(w, "Command8");
        serial.portState = 2;
        serial.errorText = cp1250::fromUtf8("Port byl odpojen");
        w.Timer1_Timer();
        const QString lost = qs(line) + " : ODPOJEN – Port byl odpojen";
        ASSERT_EQ(w.Text2->text(), lost);

        fs::remove(roots.dev / "ttyFAKE0");
        w.Timer1_Timer();
        plugIn(c.stranger);
        for (int i = 0; i < 3; ++i)
            w.Timer1_Timer();
        EXPECT_EQ(opens(), 1) << "another adapter under the name is left alone";
        EXPECT_EQ(w.Text2->text().toStdString(), (lost + "; pod jménem „" + qs((roots.dev / "ttyFAKE0").string()) +
                                                        "“ je teď jiné zařízení, čekám na původní")
                                                           .toStdString());

        fs::remove(roots.dev / "ttyFAKE0");
        w.Timer1_Timer();
        EXPECT_EQ(w.Text2->text().toStdString(), lost.toStdString()) << "the stranger has gone";
        plugIn(c.back);
        w.Timer1_Timer();
        EXPECT_EQ(opens(), 2);
        EXPECT_EQ(w.Text2->text().toStdString(), line + " : OTEVŘEN – znovu připojeno 09:05:07");
    }
}

// A COM port named by its number with leading zeros is the device the
// library opens, ttyS0, and is watched and reopened as that device (it was
// watched under its own name, which never comes back). A fake /dev and /sys
// stand for the machine's.
TEST(PortLife, AComPortByItsNumberIsWatchedAndReopenedAsTheDeviceTheLibraryOpened) {
    FakePorts fake("com-number");
    const portlist::Roots roots = fake.roots();
    fake.uart("ttyS0", "platform/serial8250", 4, "0x3f8", 4);
    FakeSerial serial;
    Terminal w{kStacked, serial, {.clock = [] { return datalog::TimeOfDay{9, 5, 7}; }, .ports = roots}};
    const std::string line = "COM00001:9600,N,8,1";
    w.Text1->setText(qs(line));
    click(w, "Command8");
    serial.portState = 2;
    serial.errorText = cp1250::fromUtf8("Port byl odpojen");
    w.Timer1_Timer();
    ASSERT_EQ(w.Text2->text().toStdString(), line + " : ODPOJEN – Port byl odpojen");
    fs::remove(roots.dev / "ttyS0");
    w.Timer1_Timer();
    touch(roots.dev / "ttyS0"); // the device back, a new node under its name
    w.Timer1_Timer();
    EXPECT_EQ(std::count(serial.calls.begin(), serial.calls.end(), "OPENCOM(" + line + ")"), 2);
    EXPECT_EQ(w.Text2->text().toStdString(), line + " : OTEVŘEN – znovu připojeno 09:05:07");
}

TEST(PortLife, ALostRemotePortIsTriedAgainAFewSecondsApartUntilItOpens) {
    FakeRig rig;
    rig.line = "tcp://127.0.0.1:4001";
    rig.openAndLose(false, true, "Port „tcp://127.0.0.1:4001“ byl odpojen (server ukončil spojení)");
    // The status line says that it will be tried again, and when.
    const QString lost = qs(rig.line) + " : ODPOJEN – Port „tcp://127.0.0.1:4001“ byl odpojen (server ukončil spojení)"
                                        "; zkusím znovu za 2 s";
    EXPECT_EQ(rig.w.Text2->text(), lost);
    rig.now += std::chrono::milliseconds(1900);
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.opens(), 1) << "not yet";
    EXPECT_EQ(rig.w.Text2->text(), lost);

    // A failed try says why and waits for the next.
    rig.serial.openResult = 0;
    rig.serial.errorText = cp1250::fromUtf8("Server „127.0.0.1“ odmítl spojení");
    rig.now += std::chrono::milliseconds(100);
    rig.serial.calls.clear();
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.serial.calls, (Calls{"OPENCOM(" + rig.line + ")", "ERRORTEXT", "DTR(0)", "RTS(0)"}));
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : NEOTEVŘEN – Server „127.0.0.1“ odmítl spojení; zkusím znovu za 5 s");
    for (int i = 0; i < 50; ++i) { // ticks up to 4.9 s after the try
        rig.w.Timer1_Timer();
        rig.now += std::chrono::milliseconds(100);
    }
    EXPECT_EQ(rig.opens(), 1) << "the next try is seconds away";
    // The next try fails too: the wait is longer now, and the line says so.
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.opens(), 2);
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : NEOTEVŘEN – Server „127.0.0.1“ odmítl spojení; zkusím znovu za 10 s");
    const auto tenSeconds = [&] { // ticks up to 9.9 s after a try
        for (int i = 0; i < 100; ++i) {
            rig.w.Timer1_Timer();
            rig.now += std::chrono::milliseconds(100);
        }
    };
    tenSeconds();
    EXPECT_EQ(rig.opens(), 2);
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.opens(), 3);
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : NEOTEVŘEN – Server „127.0.0.1“ odmítl spojení; zkusím znovu za 10 s");
    tenSeconds();

    // The server is back: opened with the line, RTS as before the loss.
    rig.serial.openResult = 1;
    rig.serial.lineResult = 1;
    rig.serial.calls.clear();
    rig.w.Timer1_Timer();
    EXPECT_EQ(rig.serial.calls, (Calls{"OPENCOM(" + rig.line + ")", "DTR(0)", "RTS(0)", "RTS(1)"}));
    EXPECT_EQ(rig.w.Text2->text(), qs(rig.line) + " : OTEVŘEN – znovu připojeno 09:05:07");
    EXPECT_TRUE(rig.w.Check2->isChecked());
}

TEST(PortLife, ARawTcpPortSaysOnceAnOpenThatItHasNoControlLines) {
    FakeSerial serial;
    Terminal w(kStacked, serial);
    serial.lineResult = 0; // as the library answers DTR and RTS on a tcp:// port
    const QString note = "tcp://127.0.0.1:4001 : OTEVŘEN – most tcp:// nemá řídicí signály DTR a RTS";
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        w.Text1->setText("tcp://127.0.0.1:4001");
        click(w, "Command8");
        ASSERT_EQ(w.Text2->text(), "tcp://127.0.0.1:4001 : OTEVŘEN");
        w.Check1->click();
        EXPECT_EQ(w.Text2->text(), note);
        EXPECT_FALSE(w.Check1->isChecked()) << "the box shows the line as it is";
        EXPECT_FALSE(StatusLine::alarming(Verdict::Open));
        // Said once: a later click leaves what the line says since alone.
        serial.sendResult = 0;
        click(w, "Command4");
        const QString sendRefused = w.Text2->text();
        EXPECT_EQ(sendRefused, "tcp://127.0.0.1:4001 : OTEVŘEN – nic nebylo odesláno");
        w.Check2->click();
        w.Check1->click();
        EXPECT_EQ(w.Text2->text(), sendRefused);
        EXPECT_EQ(serial.calls.back(), "DTR(1)") << "the routine is still called";
        EXPECT_FALSE(w.Check1->isChecked());
        EXPECT_FALSE(w.Check2->isChecked());
    }
}

TEST(PortLife, RefusedSendsAndLineChangesSayWhy) {
    const std::string lost = "Port „/dev/ttyUSB0“ byl odpojen (zavěšení linky); port je zavřen";
    struct Case {
        const char *what;
        std::optional<std::int16_t> state; // the library's, at the click; nothing: no PORTSTATE
        bool opened;                       // the window opened the port before
        std::string reason;                // ERRORTEXT at the click
        std::function<void(Terminal &)> act;
        QString status;
        bool dtrAfter, rtsAfter; // the boxes after the click
        Calls lineCalls;         // the line routines the click called
    } cases[] = {
        {"send with no port open", 0, false, "Žádný port není otevřen", [](Terminal &w) { click(w, "Command4"); },
         "COM1:9600,N,8,1 : ZAVŘEN – nic nebylo odesláno", false, false, {}},
        // A refused box goes back as it was, without its routine called again.
        {"DTR with no port open", 0, false, "", [](Terminal &w) { w.Check1->click(); },
         "COM1:9600,N,8,1 : ZAVŘEN – signál DTR nebyl změněn", false, false, {"DTR(1)"}},
        {"send refused by an open port", 1, true, "Fronta k odeslání je plná",
         [](Terminal &w) { click(w, "Command4"); }, "LOOP : OTEVŘEN – nic nebylo odesláno; Fronta k odeslání je plná",
         false, true, {}},
        {"RTS off on a line the port lacks", 1, true, "", [](Terminal &w) { w.Check2->click(); },
         "LOOP : OTEVŘEN – signál RTS nebyl změněn", false, true, {"RTS(0)"}},
        {"DTR on by code, refused by an open port", 1, true, "", [](Terminal &w) { w.Check1->setChecked(true); },
         "LOOP : OTEVŘEN – signál DTR nebyl změněn", false, true, {"DTR(1)"}},
        // Lost since the last tick: the loss is told first, with the click.
        {"send to a port lost since the last tick", 2, true, lost, [](Terminal &w) { click(w, "Command4"); },
         qs("LOOP : ODPOJEN – nic nebylo odesláno; " + lost), false, false, {"RTS(0)"}},
        {"DTR on a port lost since the last tick", 2, true, lost, [](Terminal &w) { w.Check1->click(); },
         qs("LOOP : ODPOJEN – signál DTR nebyl změněn; " + lost), false, false, {"DTR(1)", "RTS(0)"}},
        {"send, a library without PORTSTATE", std::nullopt, true, "",
         [](Terminal &w) { click(w, "Command4"); }, "LOOP : OTEVŘEN – nic nebylo odesláno", false, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerial serial;
        Terminal w(kStacked, serial);
        serial.portState = c.state ? std::optional<std::int16_t>(0) : std::nullopt;
        if (c.opened) {
            w.Text1->setText("LOOP");
            click(w, "Command8");
            w.Check2->setChecked(true);
        }
        if (c.state)
            serial.portState = c.state;
        serial.sendResult = serial.lineResult = 0;
        serial.errorText = cp1250::fromUtf8(c.reason);
        serial.calls.clear();
        c.act(w);
        EXPECT_EQ(w.Text2->text(), c.status);
        EXPECT_EQ(w.Check1->isChecked(), c.dtrAfter);
        EXPECT_EQ(w.Check2->isChecked(), c.rtsAfter);
        Calls lineCalls;
        for (const std::string &call : serial.calls)
            if (call.starts_with("DTR") || call.starts_with("RTS"))
                lineCalls.push_back(call);
        EXPECT_EQ(lineCalls, c.lineCalls);
    }
}

TEST(PortLife, TheOpenAndCloseStepsLineCallsSayNothing) {
    // With nothing open the library refuses DTR and RTS; the steps that call
    // them to clear the lines report only their own outcome.
    FakeSerial serial;
    Terminal w(kStacked, serial);
    w.Check1->setChecked(true);
    w.Check2->setChecked(true);
    serial.lineResult = 0;
    serial.calls.clear();
    click(w, "Command9");
    EXPECT_EQ(serial.calls, (Calls{"DTR(0)", "DTR(0)", "RTS(0)", "RTS(0)", "CLOSECOM"}));
    EXPECT_EQ(w.Text2->text(), "COM1:9600,N,8,1 : ZAVŘEN");
    w.Check1->setChecked(true);
    click(w, "Command8");
    EXPECT_EQ(w.Text2->text(), "COM1:9600,N,8,1 : OTEVŘEN");
}

namespace {

// The window on the real library.
struct LibraryRig {
    TempDir dir;
    RscomBinding serial{[](int, const std::string &d) { throw std::runtime_error(d); }, {RSCOM_PATH}, false};
    std::unique_ptr<Terminal> w;
    explicit LibraryRig(fs::path devRoot = {}) {
        TerminalEnvironment env;
        if (!devRoot.empty())
            env.ports.dev = std::move(devRoot);
        w = std::make_unique<Terminal>(kStacked, serial, std::move(env));
        w->show();
    }
    // Waits, without running the window, until the library has seen the loss.
    bool libraryLost() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (serial.PORTSTATE() != RSCOM_LOST && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return serial.PORTSTATE() == RSCOM_LOST;
    }
    bool paneEndsWith(const std::string &s) const {
        const std::string_view b = w->Text5->bytes();
        return b.size() >= s.size() && b.compare(b.size() - s.size(), s.size(), s) == 0;
    }
};

} // namespace

TEST(PortLifeOnTheLibrary, APulledCableIsShownAtOnceAndTheDeviceBackIsReopened) {
    LibraryRig rig;
    PtyPair first;
    const fs::path port = rig.dir.path / "adapter";
    fs::create_symlink(first.path, port);
    const std::string line = port.string() + ":115200,N,8,1";
    rig.w->Text1->setText(qs(line));
    click(*rig.w, "Command8");
    ASSERT_EQ(rig.w->Text2->text(), qs(line) + " : OTEVŘEN");
    // A pseudo-terminal has no DTR or RTS line: the library refuses, and the
    // boxes show the lines as they are.
    rig.w->Check1->click();
    EXPECT_FALSE(rig.w->Check1->isChecked());
    EXPECT_TRUE(rig.w->Text2->text().startsWith(qs(line) + " : OTEVŘEN – signál DTR nebyl změněn"))
        << rig.w->Text2->text().toStdString();
    rig.w->Check2->setChecked(true);
    EXPECT_FALSE(rig.w->Check2->isChecked());
    EXPECT_TRUE(rig.w->Text2->text().startsWith(qs(line) + " : OTEVŘEN – signál RTS nebyl změněn"))
        << rig.w->Text2->text().toStdString();
    ASSERT_TRUE(first.writeMaster("before\r\n"));
    ASSERT_TRUE(waitFor([&] { return rig.paneEndsWith("before\r\n"); }));

    first.closeMaster();
    ASSERT_TRUE(rig.libraryLost());
    rig.w->Timer1_Timer();
    EXPECT_TRUE(rig.w->Text2->text().startsWith(qs(line) + " : ODPOJEN – Port „" + qs(port.string()) + "“ byl odpojen"))
        << rig.w->Text2->text().toStdString();
    EXPECT_FALSE(rig.w->Check1->isChecked());
    EXPECT_FALSE(rig.w->Check2->isChecked());
    EXPECT_EQ(rig.w->Text5->bytes(), "before\r\n");

    // The path leads to a device again: the next tick opens it as it was.
    PtyPair second;
    repoint(port, second.path);
    rig.w->Timer1_Timer();
    EXPECT_TRUE(rig.w->Text2->text().startsWith(qs(line) + " : OTEVŘEN – znovu připojeno "))
        << rig.w->Text2->text().toStdString();
    EXPECT_EQ(rig.serial.PORTSTATE(), RSCOM_OPEN);
    ASSERT_TRUE(second.writeMaster("after\r\n"));
    EXPECT_TRUE(waitFor([&] { return rig.paneEndsWith("after\r\n"); }));
    EXPECT_EQ(rig.w->Text5->bytes(), "before\r\nafter\r\n");
    rig.w->Text4->setPlainText("AT");
    click(*rig.w, "Command4");
    EXPECT_EQ(second.readMaster(2, 10), "AT");
}

TEST(PortLifeOnTheLibrary, AKernelNameIsFollowedByItsByIdLinkToItsNewName) {
    // A fake /dev: the kernel names are links to pseudo-terminals, by-id
    // links point at the kernel names as udev's do.
    TempDir dev;
    fs::create_directories(dev.path / "serial" / "by-id");
    const fs::path byId = dev.path / "serial" / "by-id" / "usb-Vyrobce_Prevodnik_A1B2C3-if00-port0";
    PtyPair first;
    fs::create_symlink(first.path, dev.path / "ttyUSB0");
    fs::create_symlink("../../ttyUSB0", byId);
    PtyPair stranger; // another adapter, present all along
    fs::create_symlink(stranger.path, dev.path / "ttyACM0");
    fs::create_symlink("../../ttyACM0", dev.path / "serial" / "by-id" / "usb-Jiny_Modem_000-if00");
    LibraryRig rig(dev.path);
    const std::string fields = ":57600,E,7,1";
    rig.w->Text1->setText(qs((dev.path / "ttyUSB0").string() + fields));
    click(*rig.w, "Command8");
    ASSERT_TRUE(rig.w->Text2->text().endsWith(" : OTEVŘEN"));

    first.closeMaster();
    ASSERT_TRUE(rig.libraryLost());
    rig.w->Timer1_Timer();
    ASSERT_TRUE(rig.w->Text2->text().contains(" : ODPOJEN – "));

    // As udev does: our link goes with the device; another adapter takes the
    // old name, with a link of its own; ours comes back as ttyUSB1.
    fs::remove(byId);
    rig.w->Timer1_Timer();
    PtyPair other, ours;
    repoint(dev.path / "ttyUSB0", other.path);
    fs::create_symlink("../../ttyUSB0", dev.path / "serial" / "by-id" / "usb-Cizi_Prevodnik_999-if00-port0");
    rig.w->Timer1_Timer();
    EXPECT_TRUE(rig.w->Text2->text().contains(" : ODPOJEN – ")) << "a stranger under the old name is left alone";
    fs::create_symlink(ours.path, dev.path / "ttyUSB1");
    fs::create_symlink("../../ttyUSB1", byId);
    rig.w->Timer1_Timer();
    const QString reopened = qs((dev.path / "ttyUSB1").string() + fields);
    EXPECT_TRUE(rig.w->Text2->text().startsWith(reopened + " : OTEVŘEN – znovu připojeno "))
        << rig.w->Text2->text().toStdString();
    ASSERT_TRUE(ours.writeMaster("ours\r\n"));
    EXPECT_TRUE(waitFor([&] { return rig.paneEndsWith("ours\r\n"); }));
    rig.w->Text4->setPlainText("x");
    click(*rig.w, "Command4");
    EXPECT_EQ(ours.readMaster(1, 10), "x");
}

namespace {

int ptyNumber(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? -1 : std::atoi(path.c_str() + slash + 1);
}

// The pseudo-terminal another program opens next, given the number `path`
// names, just freed: the kernel gives the lowest free number, so lower free
// ones are held meanwhile. Null when a program elsewhere on the machine keeps
// that number.
std::unique_ptr<PtyPair> ptyNumbered(const std::string &path) {
    std::vector<std::unique_ptr<PtyPair>> lower;
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto pty = std::make_unique<PtyPair>();
        if (pty->path == path)
            return pty;
        if (!pty->path.empty() && ptyNumber(pty->path) < ptyNumber(path))
            lower.push_back(std::move(pty));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

} // namespace

TEST(PortLifeOnTheLibrary, AnotherProgramsPseudoTerminalUnderTheLostNumberIsLeftAlone) {
    // Opened by its number, or through a link nobody made again: the number
    // has no identity behind it, and the window says it waits for the user.
    struct Case {
        bool throughLink;
        const char *note; // what the status line adds: by number from the loss, through a link once the number is back
    } cases[] = {
        {false, "pseudoterminál zadaný číslem se sám znovu neotevře, otevřete jej ručně"},
        {true, "pseudoterminál za odkazem nemusí být ten původní, čekám na nový odkaz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.throughLink ? "through a link" : "by its number");
        LibraryRig rig;
        auto first = std::make_unique<PtyPair>();
        const std::string number = first->path;
        fs::path port = number;
        if (c.throughLink) {
            port = rig.dir.path / "pty";
            fs::create_symlink(number, port);
        }
        const std::string line = port.string() + ":115200,N,8,1";
        rig.w->Text1->setText(qs(line));
        click(*rig.w, "Command8");
        ASSERT_EQ(rig.w->Text2->text(), qs(line) + " : OTEVŘEN");

        first->closeMaster();
        ASSERT_TRUE(rig.libraryLost());
        first.reset(); // every side closed: the number is free
        rig.w->Timer1_Timer();
        rig.w->Timer1_Timer(); // the path leads nowhere now, unless a program elsewhere took the number
        const QString lost = rig.w->Text2->text();
        ASSERT_TRUE(lost.startsWith(qs(line) + " : ODPOJEN – ")) << lost.toStdString();
        if (!c.throughLink) {
            EXPECT_TRUE(lost.endsWith(QString("; ") + c.note)) << "said from the loss: " << lost.toStdString();
        }

        const auto other = ptyNumbered(number);
        if (!other)
            GTEST_SKIP() << "another program on this machine holds " << number;
        termios before{};
        ASSERT_EQ(::tcgetattr(other->slave, &before), 0);
        ASSERT_TRUE((before.c_lflag & ICANON) && (before.c_lflag & ECHO));
        for (int i = 0; i < 5; ++i) {
            rig.w->Timer1_Timer();
            QTest::qWait(20);
        }
        EXPECT_NE(rig.serial.PORTSTATE(), RSCOM_OPEN);
        const QString status = rig.w->Text2->text();
        EXPECT_TRUE(status.startsWith(qs(line) + " : ODPOJEN – ")) << status.toStdString();
        EXPECT_TRUE(status.endsWith(QString("; ") + c.note)) << status.toStdString();
        termios after{};
        ASSERT_EQ(::tcgetattr(other->slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the other program's modes are as it set them";
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(::cfgetispeed(&after), ::cfgetispeed(&before));
        int exclusive = -1;
        ASSERT_EQ(::ioctl(other->slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
        ASSERT_TRUE(other->writeMaster("theirs\r\n"));
        QTest::qWait(50);
        rig.w->Timer1_Timer();
        EXPECT_EQ(rig.w->Text5->bytes().find("theirs"), std::string_view::npos) << "nothing of theirs is read";
    }
}

TEST(PortLifeOnTheLibrary, ALinkMadeAgainForAPseudoTerminalWithTheSameNumberIsReopened) {
    // As a program that makes pseudo-terminals does: its link is made again
    // for the new one, which got the number of the lost one at once, before
    // the window looked, and so the same device, inode and device number.
    LibraryRig rig;
    auto first = std::make_unique<PtyPair>();
    const std::string number = first->path;
    const fs::path link = rig.dir.path / "adapter";
    fs::create_symlink(number, link);
    const std::string line = link.string() + ":9600";
    rig.w->Text1->setText(qs(line));
    click(*rig.w, "Command8");
    ASSERT_EQ(rig.w->Text2->text(), qs(line) + " : OTEVŘEN");
    first->closeMaster();
    ASSERT_TRUE(rig.libraryLost());
    first.reset();
    const auto second = ptyNumbered(number);
    if (!second)
        GTEST_SKIP() << "another program on this machine holds " << number;
    repoint(link, number);

    rig.w->Timer1_Timer(); // the loss
    rig.w->Timer1_Timer(); // the first look
    ASSERT_TRUE(rig.w->Text2->text().startsWith(qs(line) + " : OTEVŘEN – znovu připojeno "))
        << rig.w->Text2->text().toStdString();
    ASSERT_TRUE(second->writeMaster("new\r\n"));
    EXPECT_TRUE(waitFor([&] { return rig.paneEndsWith("new\r\n"); }));
    rig.w->Text4->setPlainText("x");
    click(*rig.w, "Command4");
    EXPECT_EQ(second->readMaster(1, 10), "x");
}

TEST(StatusLine, TheVerdictStaysInSightAndTheWholeTextIsKept) {
    const QString byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0:115200,N,8,1";
    struct Case {
        QString settings;
        Verdict verdict;
        QString reason;
    } cases[] = {
        {byId, Verdict::NotOpen, "Port „/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0“ neexistuje"},
        {"ttyUSB0:115200", Verdict::Lost, "Port „/dev/ttyUSB0“ byl odpojen (zavěšení linky); port je zavřen"},
        {byId, Verdict::Open, ""},
        {"LOOP", Verdict::Closed, ""},
        {"rfc2217://lab-pi:2217:115200,N,8,1", Verdict::Connecting, ""}, // neither open nor failed yet
    };
    FakeSerial serial;
    Terminal w(kStacked, serial);
    w.show();
    StatusLine *line = w.Text2;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (const auto &c : cases) {
        const QString word = StatusLine::word(c.verdict);
        const QString whole = c.settings + " : " + word + (c.reason.isEmpty() ? "" : " – " + c.reason);
        SCOPED_TRACE(whole.toStdString());
        line->showStatus(c.settings, c.verdict, c.reason);
        EXPECT_EQ(line->text(), whole);
        EXPECT_EQ(line->toolTip(), whole);

        const QString shown = line->shownText();
        EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->width());
        EXPECT_TRUE(shown.contains(" : " + word + (c.reason.isEmpty() ? "" : " – " + c.reason.left(4))))
            << shown.toStdString();
        if (line->fontMetrics().horizontalAdvance(whole) < line->width() / 2) {
            EXPECT_EQ(shown, whole) << "a text that fits is shown whole";
        }

        // Dark red marks a failed or lost port, and only those.
        const QImage image = line->grab().toImage();
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor p = image.pixelColor(x, y);
                red += p.red() > 90 && p.green() < 50 && p.blue() < 50;
            }
        EXPECT_EQ(red > 0, StatusLine::alarming(c.verdict)) << red << " dark red pixels";

        // Ctrl+A, Ctrl+C copies the whole text.
        QApplication::clipboard()->clear();
        line->setFocus();
        QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(line, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), whole);
        w.Text1->setFocus();
        EXPECT_EQ(line->shownText(), shown) << "back at rest once the focus leaves";
    }
}
