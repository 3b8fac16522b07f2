// The plot as the receive pane's "Graf" view in the window: the key and the
// menus, no control moving, text and hex back unchanged, exact arrivals
// while it is shown, the history and the new lines, another line end, a
// cleared pane, --plot, a library that cannot be loaded, and the CSV
// against what a far end wrote through a pseudo-terminal.
#include "command_line.h"
#include "fake_serial.h"
#include "plot_choice.h"
#include "plot_face.h"
#include "pty_pair.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "save_notice.h"
#include "terminal.h"
#include "wait.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

using namespace terminal;
using received::LineEnd;

namespace {

constexpr auto kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

// Opens a widget's context menu and reads it: each entry's text and tick, a
// submenu's entries after its title and a '>'. `pick` names an entry to
// trigger before the menu closes.
std::vector<std::string> menuOf(QWidget *target, const QString &pick = {}) {
    std::vector<std::string> entries;
    QTimer::singleShot(50, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        QAction *picked = nullptr;
        for (QAction *a : menu->actions()) {
            if (a->isSeparator())
                continue;
            entries.push_back((a->isChecked() ? "[x] " : "") + a->text().toStdString());
            if (a->text() == pick)
                picked = a;
            if (a->menu())
                for (QAction *b : a->menu()->actions())
                    entries.push_back("> " + std::string(b->isChecked() ? "[x] " : "") + b->text().toStdString());
        }
        menu->close();
        if (picked)
            picked->trigger();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), target->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(target, &event);
    return entries;
}

bool has(const std::vector<std::string> &entries, const std::string &entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// Every control's place, by name.
std::map<QString, QRect> places(const Terminal &w) {
    std::map<QString, QRect> out;
    for (const QWidget *c : w.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!c->objectName().isEmpty())
            out[c->objectName()] = c->geometry();
    return out;
}

QImage pictureOf(QWidget *w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

std::vector<std::string> gathers(const FakeSerial &serial) {
    std::vector<std::string> out;
    for (const auto &c : serial.calls)
        if (c.rfind("GATHER", 0) == 0)
            out.push_back(c);
    return out;
}

std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        if (::pclose(p) != 0)
            out += "\n(failed)";
    }
    return out;
}

// The plot's CSV, saved and read back by Python's csv module: each row's
// time in microseconds since the epoch (local time, as written), then its
// values as Python's floats print, ';' between.
std::string csvOf(PlotFace &plot, const QTemporaryDir &dir) {
    const QString file = dir.filePath("graf.csv");
    bool done = false;
    QString reason;
    plot.saveCsv(file, [&](const QString &r) { reason = r, done = true; });
    if (!waitFor([&] { return done; }) || !reason.isEmpty())
        return "(not saved) " + reason.toStdString();
    const std::string script = dir.filePath("read.py").toStdString();
    std::ofstream(script) << "import csv, sys, datetime\n"
                             "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8', newline=''), delimiter=';'))\n"
                             "print(';'.join(rows[0][1:]))\n"
                             "for r in rows[1:]:\n"
                             "    t = datetime.datetime.strptime(r[0].replace(',', '.'), '%Y-%m-%d %H:%M:%S.%f')\n"
                             "    us = round(t.timestamp() * 1e6)\n"
                             "    print(';'.join([str(us)] + [repr(float(v.replace(',', '.'))) if v else '' "
                             "for v in r[1:]]))\n";
    return run("python3 " + script + " " + file.toStdString());
}

// The window with the fake library, its pane at the start size with lines
// in it at known times.
struct FakeWindow {
    FakeSerial serial;
    Terminal w{kStacked, serial};
    static constexpr received::Micros kT0 = 1'766'235'807'000'000;
    FakeWindow() {
        serial.timed.emplace();
        w.show();
        w.activateWindow();
        // The focus the tests give below needs the window active; a window
        // manager-less platform may say otherwise, and the focus checks then say so.
        (void)QTest::qWaitForWindowActive(&w);
        w.Text5->setFocus();
    }
    // Lines `from` to `to` (exclusive) of "a:i,b:2i\r\n", each at kT0 + i ms,
    // through the window's poll and its takers.
    void lines(int from, int to) {
        for (int i = from; i < to; ++i)
            serial.timed->push_back({"a:" + std::to_string(i) + ",b:" + std::to_string(2 * i) + "\r\n",
                                     kT0 + received::Micros(i) * 1000});
        while (!serial.timed->empty())
            w.Timer1_Timer();
    }
    PlotFace *plot() const { return w.plotting()->plot(); }
};

} // namespace

// Ctrl+Shift+G shows the plot in the pane's place and takes it away again,
// from the pane and from inside the plot; nothing moves, the text and hex
// views come back as they were, and the library reads bytes as they come
// only while the plot is shown.
TEST(PlotView, GrafTogglesInThePanesPlaceAndNothingMoves) {
    FakeWindow f;
    f.lines(0, 30);
    QTest::qWait(50);
    const auto before = places(f.w);
    const QImage textBefore = pictureOf(f.w.Text5);
    f.serial.calls.clear();

    QTest::keyClick(f.w.Text5, Qt::Key_G, kCtrlShift);
    ASSERT_TRUE(f.plot());
    QWidget *plot = f.plot()->widget();
    EXPECT_EQ(f.w.Text5->standIn(), plot);
    EXPECT_TRUE(plot->isVisible());
    EXPECT_EQ(plot->geometry(), f.w.Text5->contentsRect());
    EXPECT_TRUE(plot->hasFocus());
    EXPECT_TRUE(f.w.plotting()->choice()->isChecked());
    EXPECT_EQ(places(f.w), before);
    EXPECT_EQ(gathers(f.serial), std::vector<std::string>{"GATHER(0)"});
    ASSERT_TRUE(waitFor([&] { return !f.plot()->readingHistory(); }));
    EXPECT_EQ(f.plot()->rows(), 30u);

    QTest::keyClick(plot, Qt::Key_G, kCtrlShift); // from inside the plot
    EXPECT_EQ(f.w.Text5->standIn(), nullptr);
    EXPECT_FALSE(plot->isVisible());
    EXPECT_TRUE(f.w.Text5->hasFocus());
    EXPECT_EQ(f.w.Text5->view(), ReceiveView::View::Text);
    EXPECT_EQ(places(f.w), before);
    EXPECT_EQ(gathers(f.serial), (std::vector<std::string>{"GATHER(0)", "GATHER(1)"}));
    QTest::qWait(50);
    EXPECT_EQ(pictureOf(f.w.Text5), textBefore);

    // The hex view, then the plot, then Ctrl+Shift+H inside the plot: hex again.
    QTest::keyClick(f.w.Text5, Qt::Key_H, kCtrlShift);
    QTest::qWait(50);
    const QImage hexBefore = pictureOf(f.w.Text5);
    QTest::keyClick(f.w.Text5, Qt::Key_G, kCtrlShift);
    EXPECT_EQ(f.w.Text5->standIn(), plot);
    QTest::keyClick(plot, Qt::Key_H, kCtrlShift);
    EXPECT_EQ(f.w.Text5->standIn(), nullptr);
    EXPECT_EQ(f.w.Text5->view(), ReceiveView::View::Hex);
    QTest::qWait(50);
    EXPECT_EQ(pictureOf(f.w.Text5), hexBefore);
    EXPECT_EQ(places(f.w), before);

    // Shown time stamps keep the exact arrivals when the plot goes: the
    // library, already asked for them, is asked nothing more.
    f.serial.calls.clear();
    f.w.Text5->setTimeStamps(true);
    EXPECT_EQ(gathers(f.serial), std::vector<std::string>{"GATHER(0)"});
    f.serial.calls.clear();
    QTest::keyClick(f.w.Text5, Qt::Key_G, kCtrlShift);
    QTest::keyClick(plot, Qt::Key_G, kCtrlShift);
    EXPECT_EQ(gathers(f.serial), std::vector<std::string>{});
}

// "Graf" is ticked with Text and Hex in the pane's menu; the plot's own menu
// has the pane's views and line ends, to go back or read the lines anew.
TEST(PlotView, BothMenusChooseTheViews) {
    FakeWindow f;
    f.lines(0, 5);
    const auto paneMenu = menuOf(f.w.Text5->viewport(), QStringLiteral("Graf"));
    EXPECT_TRUE(has(paneMenu, "[x] Text"));
    EXPECT_TRUE(has(paneMenu, "Graf"));
    ASSERT_TRUE(f.plot());
    EXPECT_EQ(f.w.Text5->standIn(), f.plot()->widget());
    EXPECT_EQ(f.w.plotting()->choice()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+G")));

    const auto plotMenu = menuOf(f.plot()->widget(), QStringLiteral("Šestnáctkově (hex)"));
    for (const char *entry : {"Text", "Šestnáctkově (hex)", "[x] Graf", "Konec řádku při příjmu", "> [x] CR", "> LF",
                              "Uložit data jako CSV…", "Uložit obrázek jako PNG…"})
        EXPECT_TRUE(has(plotMenu, entry)) << entry;
    EXPECT_EQ(f.w.Text5->standIn(), nullptr);
    EXPECT_EQ(f.w.Text5->view(), ReceiveView::View::Hex);
    EXPECT_TRUE(has(menuOf(f.w.Text5->viewport()), "[x] Šestnáctkově (hex)"));
}

// What came before the plot was shown and what comes after, each value at
// its line's arrival; another line end reads the pane again; a cleared pane
// clears the plot; lines that come while it is hidden are read when it is
// shown again.
TEST(PlotView, ReadsWhatThePaneHoldsThenEachNewLine) {
    FakeWindow f;
    QTemporaryDir dir;
    f.lines(0, 40);
    f.w.plotting()->show();
    ASSERT_TRUE(waitFor([&] { return !f.plot()->readingHistory(); }));
    f.lines(40, 60);
    std::string expected = "a;b\n";
    for (int i = 0; i < 60; ++i)
        expected += std::to_string(FakeWindow::kT0 + i * 1000) + ";" + std::to_string(i) + ".0;" +
                    std::to_string(2 * i) + ".0\n";
    EXPECT_EQ(csvOf(*f.plot(), dir), expected);

    // Under LF the same bytes break at the same places (the CR hidden); under
    // CR LF too. Lines end with LF alone now: under CR they never end.
    f.serial.timed->push_back({"a:100\n", FakeWindow::kT0 + 100'000});
    f.serial.timed->push_back({"a:101\n", FakeWindow::kT0 + 101'000});
    f.w.Timer1_Timer();
    EXPECT_EQ(f.plot()->rows(), 60u);
    f.w.Text5->setLineEnd(LineEnd::Lf);
    ASSERT_TRUE(waitFor([&] { return !f.plot()->readingHistory(); }));
    EXPECT_EQ(f.plot()->rows(), 62u);
    f.w.Text5->setLineEnd(LineEnd::Cr);
    ASSERT_TRUE(waitFor([&] { return !f.plot()->readingHistory(); }));
    EXPECT_EQ(f.plot()->rows(), 60u) << "CR: the LF lines are one line, not ended yet";

    f.w.findChild<QPushButton *>("Command7")->click();
    EXPECT_EQ(f.plot()->rows(), 0u);
    f.lines(200, 203);
    EXPECT_EQ(csvOf(*f.plot(), dir), "a;b\n" + std::to_string(FakeWindow::kT0 + 200'000) + ";200.0;400.0\n" +
                                         std::to_string(FakeWindow::kT0 + 201'000) + ";201.0;402.0\n" +
                                         std::to_string(FakeWindow::kT0 + 202'000) + ";202.0;404.0\n");

    f.w.plotting()->hide();
    f.lines(203, 205);
    f.w.plotting()->show();
    ASSERT_TRUE(waitFor([&] { return !f.plot()->readingHistory(); }));
    EXPECT_EQ(f.plot()->rows(), 5u);
}

// --plot starts in the plot, with the library asked for exact arrivals once
// the event loop runs; going back gives the view the other options chose.
TEST(PlotView, PlotOptionStartsInThePlot) {
    const CommandLine line = parseCommandLine(kStacked, {"varnel", "--plot", "--hex"});
    ASSERT_TRUE(line.start) << line.err;
    EXPECT_TRUE(line.start->plot);
    EXPECT_FALSE(parseCommandLine(kStacked, {"varnel"}).start->plot);
    FakeSerial serial;
    Terminal w(kStacked, serial, {.start = *line.start});
    ASSERT_TRUE(w.plotting()->plot());
    EXPECT_EQ(w.Text5->standIn(), w.plotting()->plot()->widget());
    EXPECT_TRUE(serial.calls.empty()) << "the library is first called from the event loop";
    QTest::qWait(10);
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"GATHER(0)"}));
    w.plotting()->hide();
    EXPECT_EQ(w.Text5->view(), ReceiveView::View::Hex);
}

// A plot library that cannot be loaded (its package missing) is said in
// plain Czech, and the pane stays as it was.
TEST(PlotView, ALibraryThatCannotBeLoadedIsSaidAndThePaneStays) {
    ReceiveView pane;
    pane.resize(300, 150);
    pane.show();
    pane.append("a:1\r");
    pane.setView(ReceiveView::View::Hex);
    QString said;
    PlotChoice plotting(&pane, [&](const QString &why) { said = why; }, [](QWidget *parent, QString &reason) {
        return createPlotFrom("/nonexistent/lib/varnel/plot.so", parent, reason);
    });
    plotting.choice()->trigger();
    EXPECT_TRUE(said.startsWith(QStringLiteral("Graf nelze ukázat: jeho knihovnu „/nonexistent/lib/varnel/plot.so“ "
                                               "nelze načíst ("))) << said.toStdString();
    EXPECT_FALSE(plotting.shown());
    EXPECT_EQ(pane.standIn(), nullptr);
    EXPECT_EQ(pane.view(), ReceiveView::View::Hex);
    EXPECT_FALSE(plotting.choice()->isChecked());
    EXPECT_TRUE(has(menuOf(pane.viewport()), "[x] Šestnáctkově (hex)"));

    // In the window the word shows over the pane, for the key as for the menu.
    FakeSerial serial;
    Terminal w(kStacked, serial, {.makePlot = [](QWidget *parent, QString &reason) {
                                      return createPlotFrom("/nonexistent/plot.so", parent, reason);
                                  }});
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    const QRect place = w.Text5->geometry();
    w.Text5->setFocus();
    QTest::keyClick(w.Text5, Qt::Key_G, kCtrlShift);
    QString shown;
    for (const SaveNotice *notice : w.findChildren<SaveNotice *>())
        if (notice->isVisible())
            shown = notice->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Graf nelze ukázat: jeho knihovnu „/nonexistent/plot.so“")))
        << shown.toStdString();
    EXPECT_EQ(w.Text5->standIn(), nullptr);
    EXPECT_EQ(w.Text5->view(), ReceiveView::View::Text);
    EXPECT_FALSE(w.plotting()->choice()->isChecked());
    EXPECT_EQ(w.Text5->geometry(), place);
    EXPECT_TRUE(serial.calls.empty()) << "no exact arrivals asked for a plot not shown";
}

namespace {

struct PortRig {
    RscomBinding serial{[](int, const std::string &d) { throw std::runtime_error(d); }, {RSCOM_PATH}, false};
    Terminal w{kStacked, serial};
    PtyPair pty;
    bool open() {
        w.show();
        w.Text1->setText(QString::fromStdString(pty.path) + ":115200,N,8,1");
        w.findChild<QPushButton *>("Command8")->click();
        return w.Text2->text().endsWith(QStringLiteral(" : OTEVŘEN"));
    }
};

} // namespace

// A far end writes a CSV header and rows with decimal commas through a
// pseudo-terminal, some before the plot is shown and some after: the plot's
// CSV holds the values it wrote, each at a time between its write and a
// little later.
TEST(PlotEndToEnd, TheCsvHoldsTheValuesTheFarEndWrote) {
    PortRig rig;
    ASSERT_TRUE(rig.open());
    QTemporaryDir dir;
    std::mt19937 random(5);
    std::ostringstream sent;          // the values as written, with '.' for Python
    std::vector<received::Micros> at; // when each row was written
    auto write = [&](int rows) {
        for (int i = 0; i < rows; ++i) {
            const int a = int(random() % 200001) - 100000, b = int(random() % 1000);
            const std::string whole = (a < 0 ? "-" : "") + std::to_string(std::abs(a) / 1000);
            char fraction[8];
            std::snprintf(fraction, sizeof fraction, "%03d", std::abs(a) % 1000);
            sent << whole << '.' << fraction << ';' << b << '\n';
            at.push_back(received::now());
            ASSERT_TRUE(rig.pty.writeMaster(whole + "," + fraction + ";" + std::to_string(b) + "\r\n"));
            QTest::qWait(2);
        }
    };
    ASSERT_TRUE(rig.pty.writeMaster("teplota;vlhkost\r\n"));
    write(40);
    ASSERT_TRUE(waitFor([&] { return rig.w.Text5->lineCount() > 41; }));
    rig.w.plotting()->show();
    PlotFace *plot = rig.w.plotting()->plot();
    ASSERT_TRUE(plot);
    write(60);
    ASSERT_TRUE(waitFor([&] { return !plot->readingHistory() && plot->rows() == 100; })) << plot->rows();

    // The values as Python reads what was written, and as it reads the CSV.
    const std::string sentFile = dir.filePath("sent.txt").toStdString();
    std::ofstream(sentFile) << sent.str();
    const std::string expected =
        run("python3 -c 'import sys\nfor l in open(sys.argv[1]): print(\";\".join(repr(float(v)) for v in "
            "l.split(\";\")))' " + sentFile);
    std::istringstream csv(csvOf(*plot, dir));
    std::string header;
    std::getline(csv, header);
    EXPECT_EQ(header, "teplota;vlhkost");
    std::istringstream wanted(expected);
    std::size_t row = 0;
    for (std::string line; std::getline(csv, line); ++row) {
        SCOPED_TRACE(row);
        ASSERT_LT(row, at.size());
        const std::size_t cut = line.find(';');
        const long long when = std::stoll(line.substr(0, cut));
        std::string want;
        std::getline(wanted, want);
        EXPECT_EQ(line.substr(cut + 1), want);
        // Generous: the machine may be slow and loaded.
        EXPECT_GE(when, at[row] - 1000);
        EXPECT_LE(when, at[row] + 2'000'000);
    }
    EXPECT_EQ(row, at.size());
}
