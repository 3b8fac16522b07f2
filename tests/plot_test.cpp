// The plot as the window loads it (lib/varnel/plot.so): where its colours
// are drawn, following, panning and the pause, the CSV read back by Python's
// csv module, the PNG, a failed save, and that the window starts without it.
#include "fake_serial.h"
#include "plot_face.h"
#include "terminal.h"
#include "wait.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

using namespace terminal;

namespace {

// Times are in microseconds: a step of 100'000 between lines is a tenth of a second, and 1000 is a
// millisecond.
constexpr std::int64_t kT0 = 1'766'235'807'000'000;

// The plot is made without a parent widget, so the returned pointer is its only owner. A null
// result means it could not be made, which is why the tests assert on it first; `why` receives the
// reason for them to print.
std::unique_ptr<PlotFace> makePlot(QString *why = nullptr) {
    QString reason;
    std::unique_ptr<PlotFace> plot(createPlot(nullptr, reason));
    if (why)
        *why = reason;
    return plot;
}

// The plot shown at a size, its picture once the frame has been drawn.
QImage picture(PlotFace &plot) {
    plot.refresh();
    // The 68 ms wait runs the event loop, so drawing that refresh() has put off can happen before
    // the grab.
    QTest::qWait(3 * 16 + 20);
    // RGB32 makes each pixel opaque, so it can be compared with QColor::rgb() and two pictures can
    // be compared with each other.
    return plot.widget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// With no matching pixel the ends keep their INT_MAX and INT_MIN starting values, so check `count`
// before subtracting one from the other.
struct Extent {
    int count = 0;
    QPoint leftmost{INT_MAX, 0}, rightmost{INT_MIN, 0};
};
// Only exact matches count; a pixel blended with the background at a line's edge does not. Rows
// are scanned from the top and the comparisons are strict, so where several pixels share the
// outermost column the topmost one is kept.
Extent pixelsOf(const QImage &image, const QRect &area, QColor colour) {
    Extent e;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) == colour.rgb()) {
                ++e.count;
                if (x < e.leftmost.x())
                    e.leftmost = {x, y};
                if (x > e.rightmost.x())
                    e.rightmost = {x, y};
            }
    return e;
}

// Looks through the kernel's list of what is mapped into this process, so it also sees libraries
// that were loaded indirectly by another one.
bool mapsHold(const char *name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

} // namespace

// The two negative checks need a process in which no earlier test has made a plot. Unless told to
// shuffle, gtest runs a suite's tests in the order they are defined, and this is the first one
// here.
TEST(Plot, TheWindowStartsWithoutThePlotsLibraries) {
    FakeSerial serial;
    Terminal window{kStacked, serial};
    window.show();
    QTest::qWait(150); // a tick
    EXPECT_FALSE(mapsHold("/varnel/plot.so"));
    EXPECT_FALSE(mapsHold("libQCustomPlot"));
    auto plot = makePlot();
    ASSERT_TRUE(plot);
    // Finding the name now also shows that the search above was for the right one.
    EXPECT_TRUE(mapsHold("/varnel/plot.so"));
}

// A rising ramp draws from lower left to upper right in the first series'
// colour, a falling one from upper left to lower right in the second's.
TEST(Plot, EachSeriesIsDrawnInItsColourWhereItsValuesAre) {
    QString why;
    auto plot = makePlot(&why);
    ASSERT_TRUE(plot) << why.toStdString();
    plot->widget()->resize(500, 300);
    plot->widget()->show();
    // Both series span 0 to 100 and always add up to 100, so they share one value range and each
    // can fill the height of the area.
    for (int i = 0; i <= 100; ++i)
        plot->take("up:" + std::to_string(i) + ",down:" + std::to_string(100 - i), kT0 + i * 100'000); // 10 s
    const QImage image = picture(*plot);
    const QColor up = plot->seriesColour(0), down = plot->seriesColour(1);
    // With equal colours each scan would count both lines, and the ends would mean nothing.
    ASSERT_NE(up, down);
    const QRect area = plot->plotArea();
    ASSERT_GT(area.width(), 300);
    ASSERT_GT(area.height(), 150);
    // QImage::pixel() needs coordinates inside the image, so this has to hold before the scans.
    ASSERT_TRUE(image.rect().contains(area));
    const Extent rising = pixelsOf(image, area, up), falling = pixelsOf(image, area, down);
    ASSERT_GT(rising.count, 200);
    ASSERT_GT(falling.count, 200);
    // Each crosses the area from side to side and from bottom to top.
    for (const Extent *line : {&rising, &falling})
        EXPECT_GT(line->rightmost.x() - line->leftmost.x(), area.width() * 8 / 10);
    // Image y grows downwards, so the lower left end has the larger y. In an area 200 pixels high
    // the ends must differ by more than 160.
    EXPECT_GT(rising.leftmost.y() - rising.rightmost.y(), area.height() * 8 / 10)
        << "the rising line's left end is not below its right";
    EXPECT_GT(falling.rightmost.y() - falling.leftmost.y(), area.height() * 8 / 10)
        << "the falling line's left end is not above its right";
}

TEST(Plot, PanningBackStopsFollowingUntilEnd) {
    auto plot = makePlot();
    ASSERT_TRUE(plot);
    QWidget *w = plot->widget();
    w->resize(500, 300);
    w->show();
    // The value runs from 0 to 49 eight times over, which leaves plenty of older lines to pan back
    // to.
    for (int i = 0; i < 400; ++i)
        plot->take(std::to_string(i % 50), kT0 + i * 100'000); // 40 s of a saw
    picture(*plot);
    EXPECT_TRUE(plot->following());
    const QPoint middle(w->width() / 2, w->height() / 2);
    // Dragging to the right pulls earlier times into view; the drag to the left further down asks
    // for later ones.
    QTest::mousePress(w, Qt::LeftButton, {}, middle);
    QTest::mouseMove(w, middle + QPoint(150, 0));
    QTest::mouseRelease(w, Qt::LeftButton, {}, middle + QPoint(150, 0));
    EXPECT_FALSE(plot->following());
    // New lines do not bring it back.
    for (int i = 400; i < 420; ++i)
        plot->take(std::to_string(i % 50), kT0 + i * 100'000);
    picture(*plot);
    EXPECT_FALSE(plot->following());
    QTest::keyClick(w, Qt::Key_End);
    EXPECT_TRUE(plot->following());
    // Forward from the newest there is nothing to see: it goes on following.
    QTest::mousePress(w, Qt::LeftButton, {}, middle);
    QTest::mouseMove(w, middle - QPoint(150, 0));
    QTest::mouseRelease(w, Qt::LeftButton, {}, middle - QPoint(150, 0));
    EXPECT_TRUE(plot->following());
}

TEST(Plot, APauseFreezesThePictureWhileLinesAreStillTaken) {
    auto plot = makePlot();
    ASSERT_TRUE(plot);
    QWidget *w = plot->widget();
    w->resize(500, 300);
    w->show();
    // `t` carries on through both loops, so the lines taken during the pause are later than those
    // before it.
    std::int64_t t = kT0;
    for (int i = 0; i < 100; ++i)
        plot->take("a:" + std::to_string(i), t += 10'000);
    const QImage running = picture(*plot);
    QTest::keyClick(w, Qt::Key_Space);
    ASSERT_TRUE(plot->paused());
    const QImage paused = picture(*plot);
    // These values fall from 500 to 401, far outside the earlier 0 to 99, so a picture that
    // includes them has to look different.
    for (int i = 0; i < 100; ++i)
        plot->take("a:" + std::to_string(500 - i), t += 10'000);
    // picture() calls refresh() itself, so the pause must hold even against an explicit redraw.
    EXPECT_EQ(picture(*plot), paused) << "the picture moved during the pause";
    QTest::keyClick(w, Qt::Key_Space);
    EXPECT_FALSE(plot->paused());
    EXPECT_NE(picture(*plot), paused) << "the lines taken during the pause are not shown after it";
    // and what came meanwhile is in the store: the CSV has all 200 rows
    QTemporaryDir dir;
    const QString file = dir.filePath("a.csv");
    bool done = false;
    QString reason;
    // The result comes through the callback, which sets `reason` before `done`; once `done` is
    // seen, `reason` can be read.
    plot->saveCsv(file, [&](const QString &r) { reason = r, done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(reason.isEmpty()) << reason.toStdString();
    std::ifstream in(file.toStdString());
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    // The header and 100 rows from each loop.
    EXPECT_EQ(lines, 201);
}

// The values a device sent, read back from the CSV by Python's csv module.
TEST(Plot, TheCsvHoldsTheValuesThatCame) {
    auto plot = makePlot();
    ASSERT_TRUE(plot);
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 random(3);
    std::ostringstream sent; // the values as Python should read them: row;a;b
    for (int i = 0; i < 5000; ++i) {
        // std::to_chars writes no terminating zero; the zeroed array and the byte held back from
        // it provide one.
        char a[32] = {}, b[32] = {};
        const double value = (double(random() % 2000000) - 1e6) / 997;
        std::to_chars(a, a + sizeof a - 1, value, std::chars_format::fixed, int(random() % 6)); // whatever the locale
        // A whole number with an exponent, such as -37e-5. It has no point, so the comma
        // replacement below changes only the other value.
        std::snprintf(b, sizeof b, "%de%d", int(random() % 1000) - 500, int(random() % 40) - 20);
        std::string line = "teplota:" + std::string(a) + ";tlak:" + b;
        for (char &c : line)
            if (c == '.')
                c = ','; // a decimal comma, as a Czech device writes it
        // The first such row is i = 3, after full rows have already named both columns in the
        // order the header is checked for.
        if (i % 7 == 3)
            line = "tlak:" + std::string(b); // teplota left empty
        plot->take(line, kT0 + i * 1000);
        sent << (i % 7 == 3 ? "" : a) << ';' << b << '\n';
    }
    QTemporaryDir dir;
    const QString file = dir.filePath("data.csv");
    bool done = false;
    QString reason;
    plot->saveCsv(file, [&](const QString &r) { reason = r, done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(reason.isEmpty()) << reason.toStdString();
    const std::string script = dir.filePath("read.py").toStdString();
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before Python runs it. A failed assert in it gives a non-zero exit, which run() turns
    // into a mismatch.
    std::ofstream(script) << "import csv, sys\n"
                             "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8', newline=''), delimiter=';'))\n"
                             "assert rows[0] == ['čas', 'teplota', 'tlak'], rows[0]\n"
                             "for r in rows[1:]:\n"
                             "    print(';'.join(repr(float(v.replace(',', '.'))) if v else '' for v in r[1:]))\n";
    const std::string expectedScript = dir.filePath("sent.py").toStdString();
    // Both scripts print repr(float(...)), so only the values have to agree, not their spelling:
    // 12.50 and 12,5 both become 12.5.
    std::ofstream(expectedScript) << "import sys\n"
                                     "for line in open(sys.argv[1]):\n"
                                     "    print(';'.join(repr(float(v)) if v else '' for v in line.rstrip('\\n').split(';')))\n";
    const std::string sentFile = dir.filePath("sent.txt").toStdString();
    std::ofstream(sentFile) << sent.str();
    auto run = [](const std::string &command) {
        std::string out;
        if (FILE *p = popen(command.c_str(), "r")) {
            char buf[4096];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
                out.append(buf, n);
            if (pclose(p) != 0)
                out += "\n(failed)";
        }
        return out;
    };
    const std::string fromCsv = run("python3 " + script + " " + file.toStdString());
    const std::string expected = run("python3 " + expectedScript + " " + sentFile);
    // A command that could not be started gives no output, and two empty outputs would compare as
    // equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(fromCsv, expected);
}

TEST(Plot, SavesAPictureAndSaysWhyWhenItCannot) {
    auto plot = makePlot();
    ASSERT_TRUE(plot);
    plot->widget()->resize(400, 250);
    for (int i = 0; i < 10; ++i)
        plot->take(std::to_string(i), kT0 + i * 100'000);
    QTemporaryDir dir;
    const QString png = dir.filePath("graf.png");
    EXPECT_EQ(plot->savePng(png), QString());
    const QImage image(png);
    EXPECT_EQ(image.size(), QSize(400, 250));
    // The folder "chybí" is never created, so saving there fails whatever rights the user running
    // the test has.
    const QString missing = dir.filePath("chybí/graf.png");
    const QString reason = plot->savePng(missing);
    EXPECT_TRUE(reason.contains(QStringLiteral("nelze uložit"))) << reason.toStdString();
    EXPECT_TRUE(reason.contains(missing)) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("neexistuje"))) << reason.toStdString();
    bool done = false;
    QString csvReason;
    plot->saveCsv(dir.filePath("chybí/data.csv"), [&](const QString &r) { csvReason = r, done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(csvReason.contains(QStringLiteral("nelze uložit"))) << csvReason.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"graf.png"}); // no temporary file left
}

namespace {
// A history held in memory, with `text` and `times` matched by index. line() returns a view into
// `text` and leaves the caller's string unused, so the vectors must not change while the plot is
// reading.
struct Lines final : plotdata::LineSource {
    std::vector<std::string> text;
    std::vector<std::int64_t> times;
    std::size_t lines() const override { return text.size(); }
    std::string_view line(std::size_t i, std::string &) const override { return text[i]; }
    std::int64_t time(std::size_t i) const override { return times[i]; }
};
} // namespace

// What came before the plot was shown is read newest first: the picture of
// the last 10 s comes before the rest is read, and lines taken meanwhile
// come after the history, in the picture and in the CSV.
TEST(Plot, AHistoryIsReadNewestFirstAndLinesTakenMeanwhileComeAfterIt) {
    auto plot = makePlot();
    ASSERT_TRUE(plot);
    plot->widget()->resize(500, 300);
    plot->widget()->show();
    auto source = std::make_shared<Lines>();
    // One line each millisecond makes 300 s of history, of which the last 10 s are 10000 lines.
    for (int i = 0; i < 300000; ++i) {
        source->text.push_back("a:" + std::to_string(i % 1000) + ",b:" + std::to_string(i));
        source->times.push_back(kT0 + std::int64_t(i) * 1000);
    }
    plot->readHistory(source);
    // Negative values mark the lines that are not from the history. These five are taken straight
    // after the reading is asked for, the two further down once it has finished.
    for (int k = 1; k <= 5; ++k)
        plot->take("a:-" + std::to_string(k) + ",b:-" + std::to_string(k), kT0 + (300000 + k) * std::int64_t(1000));
    ASSERT_TRUE(waitFor([&] { return !plot->readingHistory(); }, 60000));
    for (int k = 6; k <= 7; ++k)
        plot->take("a:-" + std::to_string(k) + ",b:-" + std::to_string(k), kT0 + (300000 + k) * std::int64_t(1000));
    const QImage image = picture(*plot);
    EXPECT_GT(pixelsOf(image, plot->plotArea(), plot->seriesColour(0)).count, 100);
    QTemporaryDir dir;
    bool done = false;
    QString reason;
    plot->saveCsv(dir.filePath("h.csv"), [&](const QString &r) { reason = r, done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(reason.isEmpty()) << reason.toStdString();
    std::ifstream in(dir.filePath("h.csv").toStdString());
    std::vector<std::string> rows;
    // getline removes the \n but leaves the \r, hence the \r in the expected rows.
    for (std::string line; std::getline(in, line);)
        rows.push_back(line.substr(line.find(';') + 1)); // without the time
    ASSERT_EQ(rows.size(), 1 + 300000 + 7u);
    EXPECT_EQ(rows[0], "a;b\r");
    EXPECT_EQ(rows[1], "0;0\r");
    // Row 0 is the header, so row 300000 is the line with i = 299999, whose `a` is 299999 % 1000 =
    // 999.
    EXPECT_EQ(rows[300000], "999;299999\r");
    // The new lines follow in the order they were taken: k = 1 is row 300001 and reads -1;-1.
    for (int k = 1; k <= 7; ++k)
        EXPECT_EQ(rows[std::size_t(300000 + k)], "-" + std::to_string(k) + ";-" + std::to_string(k) + "\r");
}
