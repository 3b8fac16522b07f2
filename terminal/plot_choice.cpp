// The "Graf" view of the receive pane: the plot in the rows' place, its
// history read from the pane's snapshot and line index, and each new line.
#include "plot_choice.h"

#include "let_go.h"
#include "lines.h"
#include "receive_view.h"

#include <QAction>
#include <QMenu>
#include <QShortcut>

#include <cstring>
#include <utility>

namespace terminal {

namespace {

constexpr QKeyCombination kPlotKey = Qt::CTRL | Qt::SHIFT | Qt::Key_G;

// A complete line's bytes as the text view shows them, without the bytes
// its line end hides (the LF after a CR under CR), and the offset of its
// first shown byte (of its end, for an empty line).
std::pair<std::string_view, std::uint64_t> lineOf(const received::Lines &lines, const received::Snapshot &snap,
                                                  std::size_t i, std::string &scratch) {
    auto [begin, end] = lines.span(i, *snap.store());
    while (begin < end && lines.hides(snap[begin]))
        ++begin;
    while (end > begin && lines.hides(snap[end - 1]))
        --end;
    const std::size_t n = std::size_t(end - begin);
    const std::string_view run = snap.runFrom(begin);
    auto hidesAny = [&](std::string_view s) {
        for (const char c : {'\r', '\n'})
            if (lines.hides(static_cast<unsigned char>(c)) && std::memchr(s.data(), c, s.size()))
                return true;
        return false;
    };
    if (run.size() >= n && !hidesAny(run.substr(0, n)))
        return {run.substr(0, n), begin};
    scratch.clear();
    snap.pieces(begin, end, [&](std::string_view piece) {
        for (const char c : piece)
            if (!lines.hides(static_cast<unsigned char>(c)))
                scratch += c;
    });
    return {scratch, begin};
}

// The pane's complete lines at one moment, for the plot's history thread:
// the snapshot keeps the bytes and the index the lines, whatever the pane
// does meanwhile (it may be cleared, or indexed anew).
class PaneLines final : public plotdata::LineSource {
public:
    PaneLines(received::Snapshot snap, std::shared_ptr<const received::Lines> lines, std::size_t count)
        : snap_(std::move(snap)), lines_(std::move(lines)), count_(count) {}
    // The last holder of a large pane's bytes or index lets them go on a
    // thread of its own, as the pane does.
    ~PaneLines() override { letGo(snap_.size() >= kLargeToFree, std::move(snap_), std::move(lines_)); }
    std::size_t lines() const override { return count_; }
    std::string_view line(std::size_t i, std::string &scratch) const override {
        return lineOf(*lines_, snap_, i, scratch).first;
    }
    plotdata::Micros time(std::size_t i) const override {
        std::string scratch;
        return snap_.arrivalOf(lineOf(*lines_, snap_, i, scratch).second).value_or(0);
    }

private:
    received::Snapshot snap_;
    std::shared_ptr<const received::Lines> lines_;
    std::size_t count_;
};

} // namespace

PlotChoice::PlotChoice(ReceiveView *pane, std::function<void(const QString &)> say, Make make)
    : QObject(pane), pane_(pane), say_(std::move(say)), make_(std::move(make)) {
    if (!make_)
        make_ = [](QWidget *parent, QString &reason) { return createPlot(parent, reason); };
    choice_ = new QAction(QStringLiteral("Graf"), this);
    choice_->setShortcut(QKeySequence(kPlotKey)); // shown in the menu; the key is the shortcut below
    pane_->addViewChoice(choice_);
    connect(choice_, &QAction::triggered, this, [this] { show(); });
    connect(choice_, &QAction::toggled, this, [this](bool on) {
        if (!on)
            hidden();
    });
    // The key while the pane or the plot in it has the focus.
    auto *key = new QShortcut(QKeySequence(kPlotKey), pane_);
    key->setContext(Qt::WidgetWithChildrenShortcut);
    connect(key, &QShortcut::activated, this, &PlotChoice::toggle);
    connect(pane_, &ReceiveView::cleared, this, [this] {
        next_ = 0;
        if (shown())
            plot_->clear();
    });
    connect(pane_, &ReceiveView::linesChanged, this, [this] {
        if (shown())
            readAll();
    });
}

PlotChoice::~PlotChoice() = default;

bool PlotChoice::shown() const { return widget_ && wasShown_; }

void PlotChoice::show() {
    if (shown())
        return;
    if (!widget_) {
        QString reason;
        PlotFace *plot = make_(pane_, reason);
        if (!plot) {
            pane_->setView(pane_->view()); // the choice ticked before it, the pane as it was
            say_(reason);
            return;
        }
        plot_ = plot;
        widget_ = plot->widget();
        lineEnds_ = new QMenu(QStringLiteral("Konec řádku při příjmu"), pane_);
        lineEnds_->addActions(pane_->lineEndChoices());
        plot_->setMenuActions(pane_->viewChoices() + QList<QAction *>{lineEnds_->menuAction()});
    }
    pane_->setStandIn(widget_);
    choice_->setChecked(true);
    wasShown_ = true;
    readAll();
    emit shownChanged(true);
}

void PlotChoice::hide() {
    if (shown())
        pane_->setView(pane_->view()); // unticks the choice, which ends the plot's turn
}

// The pane's Text or Hex was chosen (or Graf again after a failed load).
void PlotChoice::hidden() {
    if (!wasShown_)
        return;
    wasShown_ = false;
    if (pane_->standIn() == widget_)
        pane_->setStandIn(nullptr);
    emit shownChanged(false);
}

void PlotChoice::readAll() {
    const std::shared_ptr<const received::Lines> lines = pane_->lineIndex();
    next_ = lines->count() - 1;
    plot_->readHistory(std::make_shared<PaneLines>(pane_->snapshot(), lines, next_));
}

void PlotChoice::take(const received::Slice &slice) {
    if (!slice.bytes.empty() && shown())
        takeNewLines();
}

void PlotChoice::takeNewLines() {
    const std::shared_ptr<const received::Lines> lines = pane_->lineIndex();
    const std::size_t complete = lines->count() - 1;
    if (next_ >= complete)
        return;
    const received::Snapshot snap = pane_->snapshot();
    std::string scratch;
    for (; next_ < complete; ++next_) {
        const auto [line, begin] = lineOf(*lines, snap, next_, scratch);
        plot_->take(line, snap.arrivalOf(begin).value_or(0));
    }
    plot_->refresh();
}

} // namespace terminal
