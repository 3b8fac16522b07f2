// The continuous capture's menu items, dialog, badge and failures.
#include "capture_control.h"

#include "receive_view.h"
#include "send_notice.h"

#include <QAction>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace terminal {

namespace {

QString shown(const QString &file) { return QDir::cleanPath(QFileInfo(file).absoluteFilePath()); }

} // namespace

CaptureControl::CaptureControl(QWidget *window, ReceiveView *pane, Hooks hooks)
    : QObject(window), window_(window), pane_(pane), hooks_(std::move(hooks)) {
    bytesAction_ = new QAction(QStringLiteral("Zaznamenávat příjem do souboru…"), this);
    linesAction_ = new QAction(QStringLiteral("Zaznamenávat řádky s časem do souboru…"), this);
    stopAction_ = new QAction(QStringLiteral("Zastavit záznam"), this);
    for (auto [action, form] : {std::pair{bytesAction_, Form::Bytes}, std::pair{linesAction_, Form::Lines}})
        connect(action, &QAction::triggered, this, [this, form] {
            const QString file = askFile ? askFile(form) : chooseFile(form);
            if (!file.isEmpty())
                start(file, form);
        });
    connect(stopAction_, &QAction::triggered, this, &CaptureControl::stop);
    pane_->addAction(bytesAction_);
    pane_->addAction(linesAction_);
    pane_->addAction(stopAction_);

    // Over the pane's bottom right corner, inside its frame, left of its
    // scroll bar and above the other (the search field has the top right):
    // it moves no control, leaves the status line alone, and lets clicks
    // through to the pane.
    badge_ = new QLabel(window_);
    badge_->setObjectName(QStringLiteral("captureBadge"));
    badge_->setTextFormat(Qt::PlainText);
    badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge_->setFocusPolicy(Qt::NoFocus);
    badge_->setAutoFillBackground(true);
    badge_->setMargin(2);
    QPalette p = badge_->palette();
    p.setColor(QPalette::Window, p.color(QPalette::ToolTipBase));
    p.setColor(QPalette::WindowText, p.color(QPalette::ToolTipText));
    badge_->setPalette(p);
    badge_->hide();
    pane_->installEventFilter(this);

    watch_ = new QTimer(this);
    watch_->setInterval(kBadgeMs);
    connect(watch_, &QTimer::timeout, this, &CaptureControl::watch);
    updateActions();
}

CaptureControl::~CaptureControl() {
    if (capture_)
        capture_->stop(); // the window's own end says a failure; here only the file is closed
}

QAction *CaptureControl::action(std::string_view name) const {
    return name == "bytes" ? bytesAction_ : name == "lines" ? linesAction_ : name == "stop" ? stopAction_ : nullptr;
}

// Qt's own save dialog, which speaks Czech whatever the desktop's language.
// The file is appended to, so an existing one is no reason to ask.
QString CaptureControl::chooseFile(Form form) {
    QFileDialog dialog(window_, form == Form::Bytes ? QStringLiteral("Zaznamenávat příjem do souboru")
                                                    : QStringLiteral("Zaznamenávat řádky s časem do souboru"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setLabelText(QFileDialog::FileName, QStringLiteral("Připsat na konec souboru:"));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Zaznamenávat"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

bool CaptureControl::start(const QString &file, Form form) {
    stop();
    auto capture = std::make_unique<capture::Capture>();
    const QFileInfo before(file);
    const std::uint64_t size = before.exists() && before.isFile() ? std::uint64_t(before.size()) : 0;
    if (const std::string why = capture->start(file.toStdString()); !why.empty()) {
        if (hooks_.failed)
            hooks_.failed(QString::fromStdString(why));
        return false;
    }
    capture_ = std::move(capture);
    form_ = form;
    file_ = file;
    sizeAtStart_ = size;
    lines_.reset();
    if (form == Form::Lines)
        lines_ = std::make_unique<capture::LineForm>(hooks_.lineEnd ? hooks_.lineEnd() : received::LineEnd::Cr);
    watch_->start();
    updateActions();
    updateBadge();
    emit changed();
    return true;
}

void CaptureControl::take(const received::Slice &slice) {
    if (!capture_ || slice.bytes.empty())
        return;
    if (!lines_) {
        capture_->take(slice.bytes);
        return;
    }
    if (hooks_.lineEnd)
        lines_->setRule(hooks_.lineEnd());
    text_.clear();
    lines_->add(slice, text_);
    capture_->take(text_);
}

void CaptureControl::stop() {
    if (!capture_)
        return;
    if (lines_) {
        text_.clear();
        lines_->finish(text_);
        capture_->take(text_);
    }
    ended(capture_->stop());
}

// A capture that ends, by a stop or by a failed write: the file is closed,
// and a failure is said with what the file holds.
void CaptureControl::ended(const std::string &why) {
    if (capture_)
        capture_->stop();
    capture_.reset();
    lines_.reset();
    text_ = std::string();
    watch_->stop();
    updateActions();
    updateBadge();
    emit changed();
    if (!why.empty() && hooks_.failed)
        hooks_.failed(QString::fromStdString(why));
}

// While a capture runs: the badge's size, and whether a write failed.
void CaptureControl::watch() {
    if (!capture_)
        return;
    if (!capture_->running()) {
        ended(capture_->error());
        return;
    }
    updateBadge();
}

void CaptureControl::updateActions() {
    const bool on = capture_ != nullptr;
    bytesAction_->setVisible(!on);
    linesAction_->setVisible(!on);
    stopAction_->setVisible(on);
}

void CaptureControl::updateBadge() {
    if (!capture_) {
        badge_->hide();
        badge_->clear();
        badge_->setToolTip({});
        return;
    }
    const QString path = shown(file_);
    const std::uint64_t size = sizeAtStart_ + capture_->written();
    const QString head = form_ == Form::Bytes ? QStringLiteral("● záznam: ") : QStringLiteral("● záznam řádků: ");
    const QString tail = QStringLiteral(" (%1)").arg(roughBytes(size, size));
    // The path alone is shortened, in its middle, to keep the badge within
    // half the pane.
    const QFontMetrics metrics = badge_->fontMetrics();
    const int room = std::max(40, pane_->width() / 2 - metrics.horizontalAdvance(head + tail) - 8);
    const QString text = head + metrics.elidedText(path, Qt::ElideMiddle, room) + tail;
    if (badge_->text() != text) {
        badge_->setText(text);
        badge_->setToolTip(head + path + tail);
        badge_->adjustSize();
        placeBadge();
    }
    if (badge_->isHidden()) {
        badge_->show();
        badge_->raise();
        placeBadge();
    }
}

void CaptureControl::placeBadge() {
    const QRect pane = pane_->geometry();
    const QScrollBar *side = pane_->verticalScrollBar(), *under = pane_->horizontalScrollBar();
    const int bar = side->isVisible() ? side->width() : 0;
    const int below = under->isVisible() ? under->height() : 0;
    badge_->move(pane.right() - 3 - bar - badge_->width(), pane.bottom() - 3 - below - badge_->height());
}

bool CaptureControl::eventFilter(QObject *watched, QEvent *event) {
    if (watched == pane_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move) && capture_) {
        updateBadge(); // the path's room follows the pane's width
        placeBadge();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace terminal
