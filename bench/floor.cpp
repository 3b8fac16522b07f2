// The least the window's toolkit can spend showing 80-byte lines at 11,520 B/s:
// a bare widget of the receive pane's size and font that, every 100 ms,
// scrolls by the lines that came and draws the new rows with glyphs from a
// table of the 256 bytes, placed by their advances, as the pane draws them.
// No port, no library, no scroll bars, no selection: what is left is Qt's
// painting, the backing store and the flush to the display.
#include "floor.h"

#include "harness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGlyphRun>
#include <QPaintEvent>
#include <QPainter>
#include <QRawFont>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>

namespace bench {
namespace {

constexpr double kLinesPerSecond = 11520.0 / kLine;

class Rows : public QWidget {
public:
    explicit Rows(const QFont &font) : raw_(QRawFont::fromFont(font)), metrics_(font) {
        setFont(font);
        setAttribute(Qt::WA_OpaquePaintEvent);
        QString all(256, QChar(' '));
        for (int i = 32; i < 256; ++i)
            all[i] = QChar(i);
        const QList<quint32> glyphs = raw_.glyphIndexesForString(all);
        for (int i = 0; i < 256; ++i) {
            glyph_[i] = i < glyphs.size() ? glyphs[i] : 0;
            advance_[i] = metrics_.horizontalAdvance(all[i]);
        }
        started_.start();
    }

    // The lines that came since the last tick scroll the rows up; the rows
    // they free are painted with the newest lines.
    void tick() {
        const long due = long(double(started_.elapsed()) / 1000 * kLinesPerSecond);
        const long fresh = due - shown_;
        if (fresh <= 0)
            return;
        shown_ = due;
        scroll(0, -int(std::min<long>(height(), fresh * rowHeight())));
    }

protected:
    void paintEvent(QPaintEvent *e) override {
        QPainter p(this);
        p.fillRect(e->rect(), palette().base());
        p.setPen(palette().text().color());
        const int h = rowHeight(), rows = (height() + h - 1) / h;
        for (int r = 0; r < rows; ++r) {
            const int y = height() - (rows - r) * h;
            const long line = shown_ - (rows - r);
            if (line < 0 || !e->rect().intersects(QRect(0, y, width(), h)))
                continue;
            char text[kLine + 1];
            makeLine(std::size_t(line), text);
            QList<quint32> glyphs;
            QList<QPointF> at;
            qreal x = 2;
            for (std::size_t i = 0; i < kLine; ++i) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                if (c > 32) {
                    glyphs.push_back(glyph_[c]);
                    at.push_back({x, qreal(y) + metrics_.ascent()});
                }
                x += c >= 32 ? advance_[c] : 0;
            }
            QGlyphRun run;
            run.setRawFont(raw_);
            run.setGlyphIndexes(glyphs);
            run.setPositions(at);
            p.drawGlyphRun({}, run);
        }
    }

private:
    int rowHeight() const { return std::max(1, int(std::ceil(metrics_.lineSpacing()))); }

    QRawFont raw_;
    QFontMetricsF metrics_;
    std::array<quint32, 256> glyph_{};
    std::array<qreal, 256> advance_{};
    QElapsedTimer started_;
    long shown_ = 0;
};

double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

} // namespace

int floorChild(int argc, char **argv) {
    if (argc < 6)
        return 2;
    const double duration = std::atof(argv[2]);
    QApplication app(argc, argv);
    QFont font;
    font.fromString(QString::fromUtf8(argv[5]));
    Rows rows(font);
    rows.resize(std::atoi(argv[3]), std::atoi(argv[4]));
    rows.show();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &rows, &Rows::tick);
    tick.start(100);
    // The first second shows the widget and fills the font's caches; then
    // `duration` is measured.
    rusage from{};
    QTimer::singleShot(1000, [&] { getrusage(RUSAGE_SELF, &from); });
    QTimer::singleShot(int(1000 + duration * 1000), &app, &QApplication::quit);
    app.exec();
    rusage to{};
    getrusage(RUSAGE_SELF, &to);
    std::printf("%.6f\n", seconds(to.ru_utime) + seconds(to.ru_stime) - seconds(from.ru_utime) -
                              seconds(from.ru_stime));
    return 0;
}

double floorSeconds(const char *self, QSize size, const QFont &font, double duration) {
    const std::string used =
        childOutput(self, {"--floor-child", std::to_string(duration), std::to_string(size.width()),
                           std::to_string(size.height()), font.toString().toStdString()});
    return used.empty() ? -1 : std::atof(used.c_str());
}

} // namespace bench
