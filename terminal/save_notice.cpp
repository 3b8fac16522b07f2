// The save's note over the receive pane: what a save did or waits for, and its cancel.
#include "save_notice.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace terminal {

SaveNotice::SaveNotice(QWidget *window, QWidget *pane) : QFrame(window), pane_(pane) {
    setObjectName(QStringLiteral("saveNotice"));
    setFrameShape(QFrame::Box);
    setFocusPolicy(Qt::NoFocus);
    // A tooltip's colours, as the pane's own notes use.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, p.color(QPalette::ToolTipBase));
    p.setColor(QPalette::WindowText, p.color(QPalette::ToolTipText));
    setPalette(p);

    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // its text never widens the note
    label_->installEventFilter(this);
    cancel_ = new QPushButton(QStringLiteral("Zrušit"), this);
    cancel_->setObjectName(QStringLiteral("saveCancel"));
    cancel_->setFocusPolicy(Qt::NoFocus);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 2, 2);
    row->addWidget(label_, 1);
    row->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, &SaveNotice::cancelClicked);

    hide_ = new QTimer(this);
    hide_->setSingleShot(true);
    hide_->setInterval(kShownMs);
    connect(hide_, &QTimer::timeout, this, [this] {
        if (hasProgress_)
            setShown(progress_, progressCancellable_);
        else
            clear();
    });
    hide();
}

SaveNotice::Text SaveNotice::naming(const QString &sentence, const QString &path) {
    const qsizetype at = path.isEmpty() ? -1 : sentence.indexOf(path);
    if (at < 0)
        return {sentence, {}, {}};
    return {sentence.left(at), path, sentence.mid(at + path.size())};
}

void SaveNotice::showProgress(const Text &text, bool cancellable) {
    progress_ = text;
    progressCancellable_ = cancellable;
    hasProgress_ = true;
    if (!hide_->isActive()) // a word shown meanwhile keeps its time
        setShown(text, cancellable);
}

void SaveNotice::showDone(const Text &text) {
    hasProgress_ = false;
    setShown(text, false);
    hide_->start();
}

void SaveNotice::showWord(const Text &text) {
    setShown(text, hasProgress_ && progressCancellable_);
    hide_->start();
}

void SaveNotice::clear() {
    hasProgress_ = false;
    hide_->stop();
    shown_ = {};
    hide();
}

bool SaveNotice::cancellable() const { return !isHidden() && !cancel_->isHidden(); }

void SaveNotice::setShown(const Text &text, bool cancellable) {
    if (text == shown_ && cancellable == !cancel_->isHidden() && !isHidden())
        return;
    shown_ = text;
    setToolTip(text.whole());
    cancel_->setVisible(cancellable);
    show();
    raise();
    fitLabel();
    place();
}

// Over the pane's bottom edge, inside its frame and clear of its scroll bars.
void SaveNotice::place() {
    if (!pane_)
        return;
    const QRect pane = pane_->geometry();
    int right = 0, bottom = 0;
    if (auto *area = qobject_cast<QAbstractScrollArea *>(pane_.data())) {
        right = area->verticalScrollBar()->isVisible() ? area->verticalScrollBar()->width() : 0;
        bottom = area->horizontalScrollBar()->isVisible() ? area->horizontalScrollBar()->height() : 0;
    }
    const int w = std::max(0, pane.width() - 8 - right);
    const int h = hasHeightForWidth() ? heightForWidth(w) : sizeHint().height();
    setGeometry(pane.left() + 4, pane.bottom() - 3 - bottom - h, w, h);
}

bool SaveNotice::eventFilter(QObject *watched, QEvent *event) {
    if (watched == label_ && event->type() == QEvent::Resize)
        fitLabel();
    return QFrame::eventFilter(watched, event);
}

// A path longer than a line is shortened in its middle; the tooltip has it
// whole. The label's width is what the note leaves beside the button.
void SaveNotice::fitLabel() {
    const int room = std::max(1, label_->width());
    const QString text =
        shown_.before + label_->fontMetrics().elidedText(shown_.path, Qt::ElideMiddle, room) + shown_.after;
    if (label_->text() == text)
        return;
    label_->setText(text);
    place(); // the words may take another line
}

} // namespace terminal
