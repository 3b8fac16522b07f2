// The status line's text and how it rests.
#include "status_line.h"

#include <QFocusEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace terminal {
namespace {

constexpr QColor kAlarm(139, 0, 0); // dark red
// QLineEdit keeps its text this far inside the contents rectangle.
constexpr int kHorizontalMargin = 2, kVerticalMargin = 1;
const QString kColon = QStringLiteral(" : ");

struct VerdictRow {
    StatusLine::Verdict verdict;
    const char *word; // UTF-8
    bool alarming;
};
constexpr VerdictRow kVerdicts[] = {
    {StatusLine::Verdict::Open, "OTEVŘEN", false},
    {StatusLine::Verdict::Closed, "ZAVŘEN", false},
    {StatusLine::Verdict::NotOpen, "NEOTEVŘEN", true},
    {StatusLine::Verdict::Lost, "ODPOJEN", true},
    {StatusLine::Verdict::Connecting, "připojuji …", false}, // a port on another machine, while OPENCOM runs
};

const VerdictRow &rowOf(StatusLine::Verdict verdict) {
    return *std::find_if(std::begin(kVerdicts), std::end(kVerdicts),
                         [&](const VerdictRow &r) { return r.verdict == verdict; });
}

} // namespace

QString StatusLine::word(Verdict verdict) { return QString::fromUtf8(rowOf(verdict).word); }
bool StatusLine::alarming(Verdict verdict) { return rowOf(verdict).alarming; }

StatusLine::StatusLine(QWidget *parent) : QLineEdit(parent) { setReadOnly(true); }

void StatusLine::showStatus(const QString &settings, Verdict verdict, const QString &reason) {
    settings_ = settings;
    verdict_ = verdict;
    reason_ = reason;
    whole_ = settings + kColon + word(verdict);
    if (!reason.isEmpty())
        whole_ += QStringLiteral(" – ") + reason;
    setText(whole_);
    setCursorPosition(0);
    setToolTip(whole_);
}

// A text set by other means than showStatus has no parts to paint.
bool StatusLine::resting() const {
    return !whole_.isEmpty() && text() == whole_ && !hasSelectedText() && cursorPosition() == 0;
}

QRect StatusLine::textArea() const {
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    return style()
        ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
        .marginsRemoved(textMargins())
        .adjusted(kHorizontalMargin, kVerticalMargin, -kHorizontalMargin, -kVerticalMargin);
}

StatusLine::Runs StatusLine::runsFor(int width) const {
    const QFontMetrics fm = fontMetrics();
    Runs runs{settings_, word(verdict_), reason_.isEmpty() ? QString() : QStringLiteral(" – ") + reason_};
    if (fm.horizontalAdvance(runs.settings + kColon + runs.word + runs.rest) <= width)
        return runs;
    // The verdict stays whole; the settings give way to the reason's start,
    // down to a quarter of the line, and the reason takes what is left.
    const int verdictWidth = fm.horizontalAdvance(kColon + runs.word);
    const int dashWidth = runs.rest.isEmpty() ? 0 : fm.horizontalAdvance(QStringLiteral(" – "));
    const int reasonWidth = fm.horizontalAdvance(reason_);
    const int forSettings = std::min(fm.horizontalAdvance(settings_),
                                     std::max(width / 4, width - verdictWidth - dashWidth - reasonWidth));
    runs.settings = fm.elidedText(settings_, Qt::ElideMiddle, std::max(0, forSettings));
    if (!runs.rest.isEmpty()) {
        const int left = width - fm.horizontalAdvance(runs.settings) - verdictWidth - dashWidth;
        runs.rest = QStringLiteral(" – ") + fm.elidedText(reason_, Qt::ElideRight, std::max(0, left));
    }
    return runs;
}

QString StatusLine::shownText() const {
    const Runs runs = runsFor(textArea().width());
    return runs.settings + kColon + runs.word + runs.rest;
}

void StatusLine::paintEvent(QPaintEvent *event) {
    // Selecting or moving through the text shows it as a line edit does.
    if (!resting()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
    const QRect area = textArea();
    const Runs runs = runsFor(area.width());
    painter.setClipRect(area);
    const QColor text = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    const QFontMetrics fm = fontMetrics();
    int x = area.left();
    const auto draw = [&](const QString &run, const QColor &color) {
        painter.setPen(color);
        painter.drawText(QRect(x, area.top(), area.right() - x + 1, area.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         run);
        x += fm.horizontalAdvance(run);
    };
    draw(runs.settings + kColon, text);
    draw(runs.word, alarming(verdict_) ? kAlarm : text);
    draw(runs.rest, text);
}

void StatusLine::focusOutEvent(QFocusEvent *event) {
    QLineEdit::focusOutEvent(event);
    // Back to the resting view, but not for the context menu (its Copy needs
    // the selection) or a trip to another window.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        setCursorPosition(0);
}

} // namespace terminal
