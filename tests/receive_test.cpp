// The receive poll against scripted bytes, and the receive pane itself.
#include "read_file.h"
#include "cp1250.h"
#include "fake_serial.h"
#include "qt_cp1250.h"
#include "receive_view.h"
#include "terminal.h"
#include "text.h"
#include "wait.h"

#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

using namespace terminal;
namespace fs = std::filesystem;

// The pane keeps what came; its text (shown and saved) follows the line
// end, by default CR as a break and LF not shown.
TEST(ReceivePoll, ScriptedBytesBecomeThePanesText) {
    struct Case {
        const char *what;
        std::vector<std::int16_t> script;
        std::string bytes; // what the pane keeps
        std::string text;  // and saves, Windows-1250
    } cases[] = {
        {"nothing waiting", {}, "", ""},
        {"CR LF is one line break", {65, 66, 13, 10}, "AB\r\n", "AB\r\n"},
        {"LF alone is nothing", {65, 10, 66}, "A\nB", "AB"},
        {"each CR is a line break", {13, 13}, "\r\r", "\r\n\r\n"},
        {"a Windows-1250 letter", {200}, "\xC8", "\xC8"},
        {"other negative values are skipped, not an end", {65, -2, 66, -32768, 67}, "ABC", "ABC"},
        {"NUL and the undefined bytes are kept", {0, 0x81, 0x83, 0x88, 0x90, 0x98}, std::string("\0\x81\x83\x88\x90\x98", 6),
         std::string("\0\x81\x83\x88\x90\x98", 6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerial serial;
        Terminal w(kStacked, serial);
        serial.script.assign(c.script.begin(), c.script.end());
        w.Timer1_Timer();
        EXPECT_EQ(w.Text5->bytes(), c.bytes);
        EXPECT_EQ(received::textOf(w.Text5->snapshot(), w.Text5->lineEnd()), c.text);
        EXPECT_EQ(serial.reads, int(c.script.size()) + 1) << "read until -1, once";
        EXPECT_EQ(serial.lineReads, 4) << "the indicators are refreshed";
    }
}

TEST(ReceivePoll, TicksAppendToWhatIsThere) {
    FakeSerial serial;
    Terminal w(kStacked, serial);
    serial.script = {79, 75, 13, 10};
    w.Timer1_Timer();
    serial.script = {200, 13};
    w.Timer1_Timer();
    EXPECT_EQ(w.Text5->bytes(), "OK\r\n\xC8\r");
    EXPECT_EQ(w.Text5->text(), "OK\r\nČ\r\n");
    w.Text5->clear(); // a cleared pane starts again; nothing comes back
    serial.script = {65};
    w.Timer1_Timer();
    EXPECT_EQ(w.Text5->bytes(), "A");
}

TEST(ReceivePoll, NothingReceivedIsInvisible) {
    // Control bytes and the undefined five are drawn by name.
    struct Case {
        unsigned char byte;
        const char *name;
        char16_t shown;
    } cases[] = {{0x00, "NUL", 0x2400}, {0x09, "HT", 0x2409}, {0x1B, "ESC", 0x241B}, {0x1F, "US", 0x241F},
                 {0x7F, "DEL", 0x2421}, {0x81, "81", 0xFFFD}, {0x98, "98", 0xFFFD}};
    for (const auto &c : cases) {
        EXPECT_TRUE(ReceiveView::isMarked(c.byte)) << int(c.byte);
        EXPECT_EQ(ReceiveView::markName(c.byte), c.name);
        EXPECT_EQ(ReceiveView::shownAs(c.byte), QChar(c.shown));
    }
    for (unsigned char b : std::initializer_list<unsigned char>{' ', 'A', '~', 0x80, 0xC8, 0xFF})
        EXPECT_FALSE(ReceiveView::isMarked(b)) << int(b);
    EXPECT_EQ(ReceiveView::shownAs(0xC8), QChar(0x010C));
}

TEST(ReceivePoll, EveryByteComesBackFromTheLogAsItself) {
    const fs::path dir = fs::temp_directory_path() / ("roundtrip-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    FakeSerial serial;
    Terminal w(kStacked, serial, {.clock = [] { return datalog::TimeOfDay{1, 2, 3}; }, .logFolder = dir});
    std::string expected;
    for (int b = 0; b < 256; ++b)
        if (b != 10 && b != 13) {
            serial.script.push_back(std::int16_t(b));
            expected += char(b);
        }
    w.Timer1_Timer();
    w.findChild<QPushButton *>("Command10")->click();
    ASSERT_TRUE(waitFor([&] { return !w.saving(); }));
    const std::string logged = readFile(dir / "DATA.TXT");
    EXPECT_NE(logged.find(cp1250::fromUtf8("ČTENÍ TEXT :\r\n") + expected + "\r\n"), std::string::npos);
    fs::remove_all(dir);
}

// A library that always has another byte, slowly enough that a tick runs out
// of time: the window must go on answering, and lose nothing.
struct EndlessSerial : FakeSerial {
    std::int16_t READBYTE() override {
        ++reads;
        if (reads % 2000 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (limit > 0 && reads > limit)
            return -1;
        return std::int16_t('0' + reads % 10);
    }
    int limit = 0;
};

TEST(ReceivePoll, AStreamThatNeverPausesLeavesTheWindowAnswering) {
    EndlessSerial serial;
    Terminal w(kStacked, serial);
    w.show();
    w.Timer1_Timer();
    const int firstTick = serial.reads;
    EXPECT_GT(firstTick, 0);
    EXPECT_EQ(w.Text5->bytes().size(), std::size_t(firstTick)) << "one tick's bytes are in the pane";

    // Clicks arrive and are handled while the stream goes on.
    int clicksHandled = 0;
    QObject::connect(w.findChild<QPushButton *>("Command4"), &QPushButton::clicked, [&] { ++clicksHandled; });
    QTimer::singleShot(0, [&] { w.findChild<QPushButton *>("Command4")->click(); });
    QTimer::singleShot(0, [&] { w.Check1->click(); });
    QElapsedTimer t;
    t.start();
    while (clicksHandled == 0 && t.elapsed() < 10000)
        QTest::qWait(5);
    EXPECT_EQ(clicksHandled, 1);
    EXPECT_EQ(serial.sent.size(), 1u);
    EXPECT_TRUE(w.Check1->isChecked());

    // Then the stream ends; the pane holds every byte, in order.
    serial.limit = serial.reads + 100000;
    t.restart();
    while (serial.reads <= serial.limit && t.elapsed() < 20000)
        QTest::qWait(5);
    const std::string_view pane = w.Text5->bytes();
    ASSERT_EQ(pane.size(), std::size_t(serial.limit));
    for (std::size_t i = 0; i < pane.size(); i += 997)
        ASSERT_EQ(pane[i], char('0' + (i + 1) % 10)) << "at " << i;
}

TEST(ReceivePane, FollowsTheEndUnlessTheUserLooksElsewhere) {
    ReceiveView view;
    view.resize(300, 150);
    view.show();
    auto lines = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "line " + std::to_string(i) + "\r\n";
        return s;
    };
    QScrollBar *v = view.verticalScrollBar();
    view.append(lines(100));
    EXPECT_GT(v->maximum(), 0);
    EXPECT_EQ(v->value(), v->maximum()) << "at the end, the view follows";

    v->setValue(10); // the user scrolled up
    view.append(lines(50));
    EXPECT_EQ(v->value(), 10);

    v->setValue(v->maximum());
    view.selectAll(); // the user is selecting
    const int held = v->value();
    view.append(lines(50));
    EXPECT_EQ(v->value(), held);
    EXPECT_EQ(view.lineCount(), 201u);
}

TEST(ReceivePane, SelectionCopiesAsShown) {
    ReceiveView view;
    view.append("ab\r\n\xC8");
    view.append(std::string("\0z", 2));
    EXPECT_FALSE(view.hasSelection());
    view.selectAll();
    EXPECT_EQ(view.selectedText(), QString::fromUtf8("ab\nČ\u2400z"));
    view.clear();
    EXPECT_FALSE(view.hasSelection());
    EXPECT_EQ(view.lineCount(), 1u);
}

// A pane of many lines, filled by appends that end inside lines: its text is
// what came, line by line.
TEST(ReceivePane, ManyLinesComeBackAsTheyCame) {
    ReceiveView view;
    std::string all;
    const std::size_t lines = 70000;
    for (std::size_t i = 0; i < lines; ++i)
        all += std::to_string(i) + "\r\n";
    for (std::size_t at = 0; at < all.size(); at += 7919)
        view.append(std::string_view(all).substr(at, 7919));
    EXPECT_EQ(view.lineCount(), lines + 1);
    EXPECT_EQ(view.bytes(), all);
    const QString text = view.text();
    EXPECT_EQ(text, QString::fromLatin1(all.data(), qsizetype(all.size())));
}

// Copying is bounded: a selection of the limit's size is copied whole, a
// larger one up to its last line break within the limit.
TEST(ReceivePane, AHugeSelectionCopiesItsStartToALineEnd) {
    std::string line(98, 'x');
    line += "\r\n";
    std::string pane;
    for (std::size_t i = 0; pane.size() + line.size() <= ReceiveView::kCopyLimit; ++i) {
        std::snprintf(line.data(), 8, "%07zu", i % 10000000);
        line[7] = 'x';
        pane += line;
    }
    pane.append(ReceiveView::kCopyLimit - pane.size(), 'y'); // a line cut by the limit
    ASSERT_EQ(pane.size(), ReceiveView::kCopyLimit);
    auto copied = [](std::string_view bytes) { // the oracle: CR LF as LF, ASCII as itself
        std::string s;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
                s += bytes[i];
        return QString::fromLatin1(s.data(), qsizetype(s.size()));
    };
    ReceiveView view;
    view.append(pane);
    view.selectAll();
    view.copy();
    EXPECT_EQ(QApplication::clipboard()->text(), copied(pane)) << "the limit's size is copied whole";

    view.append("zzz\r\nmore\r\n");
    view.selectAll();
    view.copy();
    const std::size_t lastBreak = pane.rfind('\n') + 1;
    EXPECT_EQ(QApplication::clipboard()->text(), copied(std::string_view(pane).substr(0, lastBreak)));
}

// Appends repaint only what changed, the rest moved up by a blit: what is on
// screen after many appends is what a full repaint draws.
TEST(ReceivePane, WhatAppendsLeaveOnScreenIsAFullRepaint) {
    QWidget top;
    top.resize(320, 200);
    ReceiveView view(&top);
    view.setGeometry(0, 0, 320, 200);
    top.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
    auto screen = [&] { return top.screen()->grabWindow(top.winId()).toImage(); };
    for (int i = 0; i < 60; ++i) {
        std::string piece = "line " + std::to_string(i) + (i % 3 ? "\r\n" : " and more ");
        if (i % 7 == 0)
            piece += "\x1b\t"; // boxes too
        view.append(piece);
        QTest::qWait(i % 4 == 0 ? 25 : 3); // some within a frame, some after it
    }
    QTest::qWait(50);
    const QImage shown = screen();
    view.viewport()->repaint();
    EXPECT_TRUE(shown == screen());
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
}

// The pane draws its text from a table of glyphs placed by the characters'
// advances: what it draws is what QPainter::drawText draws for each run, with
// every Windows-1250 character, at an offset scrolled sideways, and after the
// boxes of control bytes.
TEST(ReceivePane, TextLooksAsDrawTextDrawsIt) {
    std::string printable;
    for (int b = 0x20; b < 0x100; ++b)
        if (!ReceiveView::isMarked(static_cast<unsigned char>(b)))
            printable += char(b);
    const std::string czech = cp1250::fromUtf8("Příliš žluťoučký kůň úpěl ďábelské ódy „ÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ“ – 1 €");
    std::string text;
    for (std::size_t at = 0; at < printable.size(); at += 48)
        text += printable.substr(at, 48) + "\r\n";
    text += czech + "\r\n" + "ff fi fl ffi Wa AV To\x1b" + "after ESC\tand TAB\x7f" + "end\r\nlast, unended \x9E";

    ReceiveView view;
    view.setFont(QFont(QStringLiteral("Arial"), 11));
    view.resize(360, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.append(text);
    view.verticalScrollBar()->setValue(0);

    QFont font = view.font();
    font.setKerning(false);
    QFont marks = font;
    marks.setPointSizeF(font.pointSizeF() * 0.7);
    const QFontMetricsF fm(font), markMetrics(marks);
    const int lineHeight = int(std::ceil(fm.lineSpacing())), ascent = int(std::ceil(fm.ascent()));
    const QPalette pal = view.palette();

    for (const int sideways : {0, 37}) {
        SCOPED_TRACE(sideways);
        view.horizontalScrollBar()->setValue(sideways);
        ASSERT_EQ(view.horizontalScrollBar()->value(), sideways);
        QImage drawn(view.viewport()->size(), QImage::Format_RGB32);
        view.viewport()->render(&drawn);

        QImage oracle(drawn.size(), QImage::Format_RGB32);
        oracle.fill(pal.color(QPalette::Base));
        QPainter p(&oracle);
        int row = 0;
        std::size_t begin = 0;
        while (begin <= text.size()) {
            std::size_t end = text.find("\r\n", begin);
            if (end == std::string::npos)
                end = text.size();
            // Each run of characters as drawText draws it, each control
            // byte as its named box.
            qreal x = 3 - sideways;
            std::string run;
            auto flush = [&] {
                const QString s = cp1250::toQString(run);
                p.setFont(font);
                p.setPen(pal.color(QPalette::Text));
                p.drawText(QPointF(x, row * lineHeight + ascent), s);
                for (const QChar c : s)
                    x += fm.horizontalAdvance(c);
                run.clear();
            };
            for (std::size_t i = begin; i < end; ++i) {
                const auto b = static_cast<unsigned char>(text[i]);
                if (!ReceiveView::isMarked(b)) {
                    run += char(b);
                    continue;
                }
                flush();
                const qreal w = std::ceil(markMetrics.horizontalAdvance(ReceiveView::markName(b))) + 4;
                const QRectF box(x + 1, row * lineHeight + 2, w - 2, lineHeight - 4);
                p.fillRect(box, pal.color(QPalette::Text));
                p.setFont(marks);
                p.setPen(pal.color(QPalette::Base));
                p.drawText(box, Qt::AlignCenter, ReceiveView::markName(b));
                x += w;
            }
            flush();
            ++row;
            begin = end + 2;
        }
        p.end();
        ASSERT_LT(row * lineHeight, drawn.height()) << "every line on screen";
        int differ = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                differ += drawn.pixel(x, y) != oracle.pixel(x, y);
            }
        EXPECT_EQ(differ, 0) << "pixels that differ from drawText's";
    }
}
