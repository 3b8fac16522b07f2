// The receive pane's views and choices: hex, the line end on receive, time
// stamps, the keys and the menu; following the end around a selection, the
// X11 primary selection, a line wider than an int; the tick's arrivals and
// takers; and, on the real library, the hex copy and the stamps against the
// far end's own bytes and clock.
#include "command_line.h"
#include "cp1250.h"
#include "qt_cp1250.h"
#include "fake_serial.h"
#include "pty_pair.h"
#include "receive_view.h"
#include "rscom_binding.h"
#include "terminal.h"
#include "text.h"
#include "wait.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <xcb/xcb.h>

extern char **environ;

using namespace terminal;
using received::LineEnd;
namespace fs = std::filesystem;

namespace {

// The local time of `micros` as a stamp, by the C library: HH:MM:SS.mmm.
std::string stampOf(received::Micros micros) {
    const std::time_t t = std::time_t(micros / 1000000);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    std::snprintf(buf + 8, sizeof buf - 8, ".%03d", int(micros % 1000000 / 1000));
    return buf;
}

QString qs(const std::string &s) { return QString::fromStdString(s); }

std::string saved(const ReceiveView &view) {
    const auto source = view.textSource(7); // small pieces, to cross them
    std::string out;
    for (std::string_view p; !(p = source()).empty();)
        out += p;
    return out;
}

// Opens the context menu and reads it: each entry's text and tick, the
// submenu's entries after its title and a '>'.
std::vector<std::string> menuOf(ReceiveView &view) {
    std::vector<std::string> entries;
    QTimer::singleShot(50, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *a : menu->actions()) {
            if (a->isSeparator())
                continue;
            entries.push_back((a->isChecked() ? "[x] " : "") + a->text().toStdString());
            if (a->menu())
                for (QAction *b : a->menu()->actions())
                    entries.push_back("> " + std::string(b->isChecked() ? "[x] " : "") + b->text().toStdString());
        }
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), view.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(view.viewport(), &event);
    return entries;
}

} // namespace

TEST(Views, TheHexViewShowsTheBytesAndCopiesThemAsHexPairs) {
    ReceiveView view;
    view.resize(1000, 200); // a whole row in sight
    view.show();
    std::string bytes;
    for (int b = 0; b < 40; ++b)
        bytes += char(b * 7);
    view.append(bytes);
    view.setView(ReceiveView::View::Hex);
    EXPECT_EQ(view.view(), ReceiveView::View::Hex);
    view.selectAll();
    view.copy();
    EXPECT_EQ(QApplication::clipboard()->text(),
              "00 07 0E 15 1C 23 2A 31 38 3F 46 4D 54 5B 62 69\n"
              "70 77 7E 85 8C 93 9A A1 A8 AF B6 BD C4 CB D2 D9\n"
              "E0 E7 EE F5 FC 03 0A 11");
    // Sixteen to a line from the first byte copied, not from the row.
    view.select(5, 25);
    EXPECT_EQ(view.selectedText(), "23 2A 31 38 3F 46 4D 54 5B 62 69 70 77 7E 85 8C\n93 9A A1 A8");
    // The mouse selects whole bytes: from a row's offset to past its
    // characters is the row.
    const int row1 = QFontMetrics(view.font()).lineSpacing() * 3 / 2;
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(1, row1));
    QTest::mouseMove(view.viewport(), QPoint(view.viewport()->width() - 2, row1));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(view.viewport()->width() - 2, row1));
    EXPECT_EQ(view.selection(), (std::pair<std::size_t, std::size_t>(16, 32)));
    view.select(5, 25);
    // Back in the text view the same bytes are selected, copied as text.
    view.setView(ReceiveView::View::Text);
    EXPECT_EQ(view.selection(), (std::pair<std::size_t, std::size_t>(5, 25)));
    EXPECT_EQ(view.selectedText(), cp1250::toQString(bytes.substr(5, 20)));
}

// Everything received is shown and saved under the line end chosen, at once.
TEST(Views, TheLineEndChangesWhatIsShownAndSavedOfWhatCame) {
    ReceiveView view;
    view.append("1\r\n2\n3\r");
    view.append("\n4\n\r5"); // the CR LF pair across two reads
    struct Case {
        LineEnd rule;
        const char *text; // saved, CR LF between lines
        std::size_t lines;
    } cases[] = {
        {LineEnd::Cr, "1\r\n23\r\n4\r\n5", 4},
        {LineEnd::Lf, "1\r\n2\r\n3\r\n4\r\n5", 5},
        {LineEnd::CrLf, "1\r\n2\n3\r\n4\n\r5", 3},
        {LineEnd::Any, "1\r\n2\r\n3\r\n4\r\n\r\n5", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.rule));
        view.setLineEnd(c.rule);
        EXPECT_FALSE(view.reindexing()) << "a small pane is indexed at once";
        EXPECT_EQ(saved(view), c.text);
        EXPECT_EQ(view.lineCount(), c.lines);
    }
    EXPECT_EQ(view.bytes(), "1\r\n2\n3\r\n4\n\r5") << "the bytes stay as they came";
    view.setLineEnd(LineEnd::Cr);
}

// A pane too large to index at once is indexed on a worker while bytes keep
// coming; when it switches, its lines are those of a pane that had the line
// end from the start.
TEST(Views, ALargePaneIsIndexedAnewWhileBytesKeepComing) {
    ReceiveView view, oracle;
    oracle.setLineEnd(LineEnd::Lf);
    std::string chunk;
    for (int i = 0; i < 100000; ++i)
        chunk += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    while (view.size() < (std::size_t(12) << 20)) {
        view.append(chunk);
        oracle.append(chunk);
    }
    view.setLineEnd(LineEnd::Lf);
    EXPECT_TRUE(view.reindexing());
    for (int i = 0; i < 20 && view.reindexing(); ++i) {
        view.append("more\n");
        oracle.append("more\n");
        QTest::qWait(5);
    }
    EXPECT_TRUE(waitFor([&] { return !view.reindexing(); }, 60000));
    view.append("last");
    oracle.append("last");
    EXPECT_EQ(view.lineCount(), oracle.lineCount());
    EXPECT_TRUE(saved(view) == saved(oracle));
    EXPECT_EQ(view.text(), oracle.text());
}

TEST(Views, TimeStampsBeginEachLineInCopiesButNotInTheLog) {
    ReceiveView view;
    const received::Micros t1 = 1'766'000'000'123'456, t2 = t1 + 61'500'000;
    view.append("one\r", t1);
    view.append("\ntwo\r\n", t2);
    QSignalSpy shown(&view, &ReceiveView::timeStampsChanged);
    view.setTimeStamps(true);
    ASSERT_EQ(shown.count(), 1);
    view.selectAll();
    // The second line's stamp is when its first shown byte came, not the LF
    // that came with the line before; the empty last line has none.
    EXPECT_EQ(view.selectedText(), qs(stampOf(t1) + " one\n" + stampOf(t2) + " two\n"));
    EXPECT_EQ(saved(view), "one\r\ntwo\r\n");
    view.select(1, 5); // from inside a line: no stamp for it
    EXPECT_EQ(view.selectedText(), qs("ne\n" + stampOf(t2) + " "));
    view.setView(ReceiveView::View::Hex);
    view.selectAll();
    EXPECT_EQ(view.selectedText(), "6F 6E 65 0D 0A 74 77 6F 0D 0A") << "a hex copy is the bytes alone";
    view.setTimeStamps(false);
    EXPECT_EQ(shown.count(), 2);
}

TEST(Views, KeysAndTheMenuChooseAndTickTheViews) {
    ReceiveView view;
    view.resize(300, 150);
    view.show();
    view.setFocus();
    auto *own = new QAction(QStringLiteral("Vlastní položka okna"), &view);
    view.addAction(own);
    EXPECT_EQ(menuOf(view), (std::vector<std::string>{"Kopírovat", "Vybrat vše", "[x] Text", "Šestnáctkově (hex)",
                                                      "Časové značky", "Konec řádku při příjmu", "> [x] CR", "> LF",
                                                      "> CR LF", "> CR, LF i CR LF", "Vlastní položka okna"}));
    QTest::keyClick(&view, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view.view(), ReceiveView::View::Hex);
    QTest::keyClick(&view, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(view.timeStamps());
    view.setLineEnd(LineEnd::CrLf);
    const auto ticked = menuOf(view);
    for (const char *entry : {"[x] Šestnáctkově (hex)", "[x] Časové značky", "> [x] CR LF"})
        EXPECT_NE(std::find(ticked.begin(), ticked.end(), entry), ticked.end()) << entry;
    QTest::keyClick(&view, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&view, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view.view(), ReceiveView::View::Text);
    EXPECT_FALSE(view.timeStamps());
}

// After Ctrl+A the view holds still while bytes come; it follows the end
// again once the selection is cleared, or when the user goes to the end.
TEST(ReceivePane, FollowsAgainWhenTheSelectionIsClearedOrTheUserGoesToTheEnd) {
    ReceiveView view;
    view.resize(300, 150);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto lines = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "line " + std::to_string(i) + "\r\n";
        return s;
    };
    QScrollBar *v = view.verticalScrollBar();
    view.append(lines(100));
    ASSERT_EQ(v->value(), v->maximum());
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    const int held = v->value();
    view.append(lines(50));
    EXPECT_EQ(v->value(), held) << "a selection holds the view";
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(20, 20)); // clears it
    EXPECT_FALSE(view.hasSelection());
    view.append(lines(10));
    EXPECT_EQ(v->value(), v->maximum()) << "following again";

    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    view.append(lines(50));
    ASSERT_LT(v->value(), v->maximum());
    QTest::keyClick(&view, Qt::Key_End);
    view.append(lines(10));
    EXPECT_EQ(v->value(), v->maximum()) << "the user went to the end";
    EXPECT_TRUE(view.hasSelection());

    v->setValue(5); // scrolled up: a cleared selection does not move the view
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    view.append(lines(10));
    EXPECT_EQ(v->value(), 5);
}

TEST(ReceivePane, SelectMakesARangeTheSelectionAndScrollsItIntoView) {
    ReceiveView view;
    view.resize(300, 150);
    view.show();
    std::string all;
    for (int i = 0; i < 1000; ++i)
        all += "line " + std::to_string(i) + "\r\n";
    view.append(all);
    const std::size_t at = all.find("line 400\r");
    view.select(at, at + 8);
    EXPECT_EQ(view.selectedText(), "line 400");
    const int first = view.verticalScrollBar()->value();
    EXPECT_LE(first, 400);
    EXPECT_GT(first + view.verticalScrollBar()->pageStep(), 400);
    view.append("more\r\n");
    EXPECT_EQ(view.verticalScrollBar()->value(), first) << "the found text stays in view";
}

// Control bytes with no line break, wider in all than an int holds in
// pixels: the scroll range stays an int (undefined behaviour before, shown
// under UBSan) and the end can be drawn.
TEST(ReceivePane, ALineWiderThanAnIntHoldsIsScrolledWithoutOverflow) {
    ReceiveView view;
    view.resize(300, 150);
    view.show();
    QFont marks = view.font();
    marks.setKerning(false);
    marks.setPointSizeF(marks.pointSizeF() * 0.7);
    const double box = std::ceil(QFontMetricsF(marks).horizontalAdvance(QStringLiteral("SOH"))) + 4;
    const std::size_t count = std::size_t(double(INT_MAX) / box) + (std::size_t(4) << 20);
    view.append(std::string(count, '\x01'));
    QScrollBar *h = view.horizontalScrollBar();
    EXPECT_GE(h->maximum(), INT_MAX / 4);
    h->setValue(h->maximum());
    view.grab();
    EXPECT_EQ(view.lineCount(), 1u);
}

namespace {

// The X11 primary selection as another client gets it: a conversion to
// UTF8_STRING into a property of a window of its own.
std::string primaryAsAnotherClientSees(const std::string &display) {
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c))
        return "(no connection)";
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    auto atom = [&](const char *name) {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    const xcb_atom_t utf8 = atom("UTF8_STRING"), property = atom("RSTERM_TEST_PRIMARY");
    xcb_convert_selection(c, window, XCB_ATOM_PRIMARY, utf8, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::string got = "(no answer)";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_generic_event_t *e = xcb_poll_for_event(c);
        if (!e) {
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        const bool notify = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
        const bool none = notify && reinterpret_cast<xcb_selection_notify_event_t *>(e)->property == XCB_ATOM_NONE;
        free(e);
        if (!notify)
            continue;
        got = "(refused)";
        if (!none) {
            xcb_get_property_reply_t *r =
                xcb_get_property_reply(c, xcb_get_property(c, 1, window, property, XCB_ATOM_ANY, 0, 1 << 20), nullptr);
            if (r)
                got.assign(static_cast<const char *>(xcb_get_property_value(r)), std::size_t(xcb_get_property_value_length(r)));
            free(r);
        }
        break;
    }
    xcb_disconnect(c);
    return got;
}

// In a child on the xcb platform: selections in the pane, read back through
// the X server while the pane's event loop serves them.
[[noreturn]] void primarySelectionChild(const std::string &display) {
    ReceiveView view;
    view.resize(400, 200);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        _exit(10);
    view.append("first line\r\nsecond line\r\n");
    auto primary = [&] {
        std::string got;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            got = primaryAsAnotherClientSees(display);
            done = true;
        });
        while (!done)
            QTest::qWait(10);
        reader.join();
        return got;
    };
    int failures = 0;
    auto expect = [&](const std::string &got, const std::string &expected) {
        if (got != expected) {
            std::fprintf(stderr, "primary selection: \"%s\", expected \"%s\"\n", got.c_str(), expected.c_str());
            ++failures;
        }
    };
    view.selectAll();
    expect(primary(), "first line\nsecond line\n");
    // A drag over the first line, past its end.
    const int y = 5;
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(1, y));
    QTest::mouseMove(view.viewport(), QPoint(300, y));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(300, y));
    expect(primary(), "first line");
    view.setView(ReceiveView::View::Hex);
    view.select(0, 5);
    expect(primary(), "66 69 72 73 74");
    // A selection larger than is made at once is made when asked for.
    std::string big;
    while (big.size() < (std::size_t(2) << 20))
        big += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd\r\n";
    view.setView(ReceiveView::View::Text);
    view.clear();
    view.append(big);
    view.selectAll();
    const std::string got = primary();
    std::string expected = big;
    for (std::size_t at; (at = expected.find('\r')) != std::string::npos;)
        expected.erase(at, 1);
    if (got.size() != expected.size() || got != expected) {
        std::fprintf(stderr, "large primary selection: %zu bytes, expected %zu\n", got.size(), expected.size());
        ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
}

} // namespace

TEST(ReceivePane, ASelectionBecomesTheX11PrimarySelection) {
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        primarySelectionChild(qgetenv("DISPLAY").toStdString()); // this is the child: see below
    // A virtual X server of the test's own, and a child of this test on it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string fd = std::to_string(ready[1]);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t server = -1;
    ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, argv.data(), environ), 0) << "xvfb is installed by setup.sh";
    ::close(ready[1]);
    std::string number;
    char ch;
    pollfd p{ready[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) == 1 && ::read(ready[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    ::close(ready[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    const std::string display = ":" + number;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM"), before = qgetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", display.c_str());
    EXPECT_EXIT(primarySelectionChild(display), testing::ExitedWithCode(0), "");
    qputenv("QT_QPA_PLATFORM", platform);
    qputenv("DISPLAY", before);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

// The tick: each read keeps its own arrival from a library that gives it,
// the time of the read from one that does not; every taker gets the slice.
TEST(ReceivePoll, EachReadKeepsWhenItCameAndEveryTakerGetsIt) {
    FakeSerial serial;
    Terminal w(kStacked, serial);
    std::vector<std::pair<std::string, std::vector<received::Arrival>>> taken;
    w.addTaker([&](const received::Slice &s) {
        taken.emplace_back(std::string(s.bytes), std::vector<received::Arrival>(s.arrivals.begin(), s.arrivals.end()));
    });
    const received::Micros t1 = 1'766'000'000'000'000, t2 = t1 + 2'500;
    serial.timed.emplace();
    serial.timed->push_back({"ab\r", t1});
    serial.timed->push_back({"\ncd", t2});
    w.Timer1_Timer();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first, "ab\r\ncd");
    ASSERT_EQ(taken[0].second.size(), 2u);
    EXPECT_EQ(taken[0].second[1].offset, 3u);
    const received::Snapshot snap = w.Text5->snapshot();
    EXPECT_EQ(snap.arrivalOf(0), t1);
    EXPECT_EQ(snap.arrivalOf(2), t1);
    EXPECT_EQ(snap.arrivalOf(3), t2);
    EXPECT_EQ(snap.arrivalOf(5), t2);

    serial.timed.reset(); // a library without READTIMED
    serial.script = {'x', 'y'};
    const received::Micros before = received::now();
    w.Timer1_Timer();
    const received::Micros after = received::now();
    const auto when = w.Text5->snapshot().arrivalOf(6);
    ASSERT_TRUE(when);
    EXPECT_GE(*when, before);
    EXPECT_LE(*when, after);
    EXPECT_EQ(w.Text5->bytes(), "ab\r\ncdxy");
}

// Shown time stamps ask the library to read bytes as they come (for the
// process: a port opened later reads so too); hidden again, to gather a
// trickle.
TEST(ReceivePoll, TimeStampsAskTheLibraryForExactArrivals) {
    FakeSerial serial;
    Terminal w(kStacked, serial);
    w.Text5->setFocus();
    QTest::keyClick(w.Text5, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"GATHER(0)"}));
    serial.calls.clear();
    w.findChild<QPushButton *>("Command8")->click();
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"OPENCOM(COM1:9600,N,8,1)", "DTR(0)", "RTS(0)"}));
    serial.calls.clear();
    w.Text5->setTimeStamps(false);
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"GATHER(1)"}));
}

namespace {

// The bytes as `od` prints them, sixteen to a line, made upper-case and
// without od's leading spaces: the oracle of a hex copy.
std::string odHex(const std::string &bytes) {
    const fs::path file = fs::temp_directory_path() / ("hex-" + std::to_string(getpid()) + ".bin");
    std::ofstream(file, std::ios::binary) << bytes;
    std::string out;
    if (FILE *p = ::popen(("od -An -tx1 -v -w16 " + file.string()).c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    fs::remove(file);
    std::string hex;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        line.erase(0, line.find_first_not_of(' '));
        for (char &c : line)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        if (!hex.empty())
            hex += '\n';
        hex += line;
        at = end + 1;
    }
    return hex;
}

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

TEST(EndToEnd, TheHexCopyIsTheBytesTheFarEndWrote) {
    PortRig rig;
    ASSERT_TRUE(rig.open());
    std::string bytes;
    std::mt19937 random(17);
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 256; ++b)
            bytes += char(b);
    std::shuffle(bytes.begin(), bytes.end(), random);
    ASSERT_TRUE(rig.pty.writeMaster(bytes));
    ASSERT_TRUE(waitFor([&] { return rig.w.Text5->size() >= bytes.size(); }));
    EXPECT_TRUE(rig.w.Text5->bytes() == bytes);
    rig.w.Text5->setView(ReceiveView::View::Hex);
    rig.w.Text5->selectAll();
    rig.w.Text5->copy();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), odHex(bytes));
}

TEST(EndToEnd, StampsAreWhenTheFarEndWrote) {
    PortRig rig;
    ASSERT_TRUE(rig.open());
    rig.w.Text5->setTimeStamps(true);
    std::vector<received::Micros> written;
    for (int i = 0; i < 4; ++i) {
        written.push_back(received::now());
        ASSERT_TRUE(rig.pty.writeMaster("line " + std::to_string(i) + "\r\n"));
        const std::size_t size = std::size_t(8 * (i + 1));
        ASSERT_TRUE(waitFor([&] { return rig.w.Text5->size() >= size; }));
        QTest::qWait(150);
    }
    const received::Snapshot snap = rig.w.Text5->snapshot();
    rig.w.Text5->selectAll();
    const QStringList lines = rig.w.Text5->selectedText().split('\n');
    ASSERT_EQ(lines.size(), 5);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Generous bounds: the machine may be slow and loaded.
        const auto when = snap.arrivalOf(std::size_t(8 * i));
        ASSERT_TRUE(when);
        EXPECT_GE(*when, written[std::size_t(i)] - 1000);
        EXPECT_LE(*when, written[std::size_t(i)] + 2'000'000);
        EXPECT_EQ(lines[i].toStdString(), stampOf(*when) + " line " + std::to_string(i));
    }
}

// The command line's choices for the pane hold from the start.
TEST(ReceivePoll, TheCommandLineChoosesThePanesViewAtStart) {
    const CommandLine line =
        parseCommandLine(kStacked, {"varnel", "--hex", "--timestamps", "--rx-eol=crlf"});
    ASSERT_TRUE(line.start) << line.err;
    FakeSerial serial;
    Terminal w(kStacked, serial, {.start = *line.start});
    EXPECT_EQ(w.Text5->view(), ReceiveView::View::Hex);
    EXPECT_TRUE(w.Text5->timeStamps());
    EXPECT_EQ(w.Text5->lineEnd(), LineEnd::CrLf);
    EXPECT_TRUE(serial.calls.empty()) << "the library is first called from the event loop";
    QTest::qWait(10);
    EXPECT_EQ(serial.calls, (std::vector<std::string>{"GATHER(0)"}));
    for (const auto &[option, rule] : {std::pair("--rx-eol=cr", LineEnd::Cr), std::pair("--rx-eol=lf", LineEnd::Lf),
                                       std::pair("--rx-eol=any", LineEnd::Any)}) {
        FakeSerial other;
        Terminal v(kStacked, other, {.start = *parseCommandLine(kStacked, {"varnel", option}).start});
        EXPECT_EQ(v.Text5->lineEnd(), rule) << option;
        EXPECT_EQ(v.Text5->view(), ReceiveView::View::Text);
        EXPECT_FALSE(v.Text5->timeStamps());
    }
}

// Another view's widget takes the rows' place (and their scroll bars'), and
// gives it back; the pane itself does not move.
TEST(Views, AStandInTakesTheRowsPlace) {
    QWidget top;
    top.resize(400, 300);
    ReceiveView view(&top);
    view.setGeometry(10, 20, 300, 200);
    top.show();
    auto *plot = new QWidget;
    view.setStandIn(plot);
    EXPECT_EQ(plot->parentWidget(), &view);
    EXPECT_EQ(plot->geometry(), view.contentsRect());
    EXPECT_TRUE(plot->isVisible());
    view.resize(350, 250);
    EXPECT_EQ(plot->geometry(), view.contentsRect());
    view.setStandIn(nullptr);
    EXPECT_FALSE(plot->isVisible());
    EXPECT_EQ(view.geometry().topLeft(), QPoint(10, 20));

    // Its choice is ticked with Text and Hex; choosing one of those brings
    // the rows back.
    auto *choice = new QAction(QStringLiteral("Graf"), &view);
    view.addViewChoice(choice);
    QObject::connect(choice, &QAction::triggered, &view, [&] { view.setStandIn(plot); });
    choice->trigger();
    EXPECT_TRUE(choice->isChecked());
    EXPECT_TRUE(plot->isVisible());
    view.setView(ReceiveView::View::Hex);
    EXPECT_FALSE(choice->isChecked());
    EXPECT_FALSE(plot->isVisible());
}
