// The search through a large pane: the only match at the very end, a text
// that is nowhere (the whole pane read), and backward from the end to the
// first line, each timed from the key to the answer with the window's
// lateness meanwhile.
#include "harness.h"
#include "search_bar.h"

#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

namespace bench {
namespace {

struct Searched {
    double seconds = 0;
    Lateness late;
};

// The bar's search for `text` from the pane's selection, the window run
// until the answer is shown, with a 10 ms probe.
Searched timedSearch(terminal::SearchBar *bar, const QString &text, bool forward) {
    bar->open();
    bar->field()->setText(text);
    std::vector<double> late;
    QEventLoop loop;
    QObject::connect(bar, &terminal::SearchBar::finished, &loop, &QEventLoop::quit);
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    auto last = Clock::now();
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        late.push_back(std::max(0.0, seconds(now - last) * 1000 - 10));
        last = now;
    });
    probe.start();
    const auto start = Clock::now();
    forward ? bar->findNext() : bar->findPrevious();
    if (bar->searching())
        loop.exec();
    Searched s;
    s.seconds = seconds(Clock::now() - start);
    s.late = lateness(late);
    return s;
}

std::string lineNumber(std::size_t line) { return format("%010zu", line); }

} // namespace

void searchRows(Window &win, std::size_t lines, const std::string &label) {
    terminal::ReceiveView *view = win.w.Text5;
    terminal::SearchBar *bar = view->searchBar();
    const double mb = double(view->size()) / kMB;
    const std::string verdictText = "≤ 0.5 s, lateness ≤ 16 ms";
    auto result = [&](const Searched &s, const std::string &outcome) {
        return format("%.3f s, %s; window lateness meanwhile worst %.1f ms, 99th percentile %.1f ms", s.seconds,
                      outcome.c_str(), s.late.worstMs, s.late.p99Ms);
    };
    const std::size_t lastLine = (lines - 1) * kLine;
    using Sel = std::pair<std::size_t, std::size_t>;

    view->select(0, 0);
    Searched s = timedSearch(bar, QString::fromStdString(lineNumber(lines - 1)), true);
    bool right = view->selection() == Sel(lastLine, lastLine + 10);
    row(format("%s: search over the %.0f MB pane, forward from the start to its only match, the last line's number",
               label.c_str(), mb),
        result(s, right ? "the last line's number selected" : "WRONG SELECTION"),
        verdict(right && s.seconds <= 0.5 && s.late.worstMs <= 16, verdictText));

    view->select(0, 0);
    s = timedSearch(bar, QStringLiteral("lazy dog 0123456789 X"), true);
    right = bar->note() == QStringLiteral("nenalezeno");
    row(format("%s: search over the %.0f MB pane for a text it lacks (the whole pane read)", label.c_str(), mb),
        result(s, right ? "nenalezeno" : "FOUND WHAT IS NOT THERE"),
        verdict(right && s.seconds <= 0.5 && s.late.worstMs <= 16, verdictText));

    view->select(view->size(), view->size());
    s = timedSearch(bar, QString::fromStdString(lineNumber(0)), false);
    right = view->selection() == Sel(0, 10);
    row(format("%s: search over the %.0f MB pane, backward from the end to the first line's number", label.c_str(), mb),
        result(s, right ? "the first line's number selected" : "WRONG SELECTION"),
        verdict(right && s.seconds <= 0.5 && s.late.worstMs <= 16, verdictText));
    bar->close();
}

void searchCase(std::size_t bytes) {
    Window win;
    terminal::ReceiveView *view = win.w.Text5;
    // The flood's lines, handed to the pane as the tick hands slices.
    constexpr std::size_t kSlice = 256 << 10;
    const std::size_t perSlice = kSlice / kLine, count = bytes / kLine;
    const auto t = Clock::now();
    for (std::size_t first = 0; first < count; first += perSlice)
        view->append(lines(std::min(perSlice, count - first) * kLine, "\r\n", first));
    row(format("Search: the pane filled with %.0f MB of lines", double(view->size()) / kMB),
        format("%.1f s (appended as slices, no port)", seconds(Clock::now() - t)));
    searchRows(win, count, "Search");
}

} // namespace bench
