// The send pane's notices: the repeat's note and the file's progress.
#include "send_notice.h"

#include "save_notice.h"

#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

namespace terminal {

namespace {

// Turns byte counts and seconds into Czech text and runs two displays of a send: a note over the
// pane, made with the object, and a dialog built at the first progress or end to be shown. A wish
// to stop from either goes to the one cancel_ callback. The dialog shows a running send and its
// end with the same widgets; ended_ tells the two apart, so that closing a shown end is not taken
// for a cancel.
QLocale czech() { return QLocale(QLocale::Czech, QLocale::Czechia); }

} // namespace

QString exactBytes(std::uint64_t bytes) { return czech().toString(qulonglong(bytes)) + QStringLiteral(" B"); }

// The unit follows `scale`, not `bytes`: 500 000 of 20 000 000 reads "0,5 MB" beside "20,0 MB".
// Units are decimal and change at ten of the next one, so 9 999 is still exact bytes and 10 000
// becomes "10,0 kB".
QString roughBytes(std::uint64_t bytes, std::uint64_t scale) {
    if (scale < 10'000)
        return exactBytes(bytes);
    if (scale < 10'000'000)
        return czech().toString(double(bytes) / 1e3, 'f', 1) + QStringLiteral(" kB");
    if (scale < 10'000'000'000ULL)
        return czech().toString(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
    return czech().toString(double(bytes) / 1e9, 'f', 1) + QStringLiteral(" GB");
}

// Rounds to whole seconds before choosing the form, so 59.6 gives "1 min 00 s" and not "60 s".
// Negative input counts as 0; 7500 gives "2 h 05 min".
QString roughTime(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
}

SendNotice::SendNotice(QWidget *window, QWidget *pane, std::function<void()> cancel)
    : QObject(window), window_(window), pane_(pane), cancel_(std::move(cancel)) {
    repeat_ = new SaveNotice(window, pane);
    repeat_->setObjectName(QStringLiteral("sendNotice"));
    // Renamed so that a lookup by object name tells this button from a save's.
    if (auto *button = repeat_->findChild<QPushButton *>(QStringLiteral("saveCancel")))
        button->setObjectName(QStringLiteral("sendCancel"));
    connect(repeat_, &SaveNotice::cancelClicked, this, [this] {
        if (cancel_)
            cancel_();
    });
    pane->installEventFilter(this); // the note follows the pane as the window grows
}

bool SendNotice::eventFilter(QObject *watched, QEvent *event) {
    if (watched == pane_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        repeat_->place();
    // The pane still has to handle its own resize or move, so the event is never eaten.
    return false;
}

void SendNotice::showRepeat(int ms) {
    repeat_->showProgress({QStringLiteral("Pole se odesílá znovu každých %1 ms (Esc zastaví)").arg(ms), {}, {}}, true);
}

void SendNotice::hideRepeat() { repeat_->clear(); }


// A dialog of its own rather than QProgressDialog, which shows and resets
// itself on timers of its own.
void SendNotice::makeDialog() {
    if (dialog_)
        return;
    dialog_ = new QDialog(window_);
    dialog_->setObjectName(QStringLiteral("sendProgress"));
    dialog_->setWindowTitle(QStringLiteral("Odesílání"));
    dialog_->setWindowModality(Qt::NonModal);
    text_ = new QLabel(dialog_);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setMinimumWidth(380);
    bar_ = new QProgressBar(dialog_);
    // The bar counts thousandths, because its int range could not hold a 64-bit byte count.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    button_ = new QPushButton(QStringLiteral("Zrušit"), dialog_);
    // Keeps Enter in the dialog from pressing the button and so stopping a send by chance.
    button_->setAutoDefault(false);
    auto *layout = new QVBoxLayout(dialog_);
    layout->addWidget(text_);
    layout->addWidget(bar_);
    layout->addWidget(button_, 0, Qt::AlignRight);
    // The button and Escape alike: a running send is stopped, an end shown
    // is closed.
    connect(button_, &QPushButton::clicked, dialog_, &QDialog::reject);
    connect(dialog_, &QDialog::rejected, this, [this] {
        // The exchange lowers the flag as it reads it: closing a shown end uses it up, and a later
        // rejection cancels again.
        if (!std::exchange(ended_, false) && cancel_)
            cancel_();
    });
}

void SendNotice::showProgress(const QString &file, std::uint64_t sent, std::uint64_t total, double secondsLeft) {
    makeDialog();
    ended_ = false;
    button_->setText(QStringLiteral("Zrušit"));
    QString text = file.isEmpty() ? QStringLiteral("Odesílám text s prodlevami")
                                  : QStringLiteral("Odesílám soubor „%1“").arg(QFileInfo(file).fileName());
    text += QStringLiteral("\n%1 z %2").arg(roughBytes(sent, total), roughBytes(total, total));
    // A negative time means that it is not known, and the line leaves it out.
    if (secondsLeft >= 0)
        text += QStringLiteral(", zbývá asi %1").arg(roughTime(secondsLeft));
    text_->setText(text);
    // 3 000 000 of 12 000 000 gives 250. A total of 0 would divide by zero, so it shows an empty
    // bar; more sent than the total stays at 1000.
    bar_->setValue(total ? int(std::min<std::uint64_t>(1000, sent * 1000 / total)) : 0);
    if (!dialog_->isVisible())
        dialog_->show();
}

void SendNotice::showEnd(const QString &text) {
    makeDialog();
    ended_ = true;
    text_->setText(text);
    button_->setText(QStringLiteral("Zavřít"));
    dialog_->show();
}

void SendNotice::hideProgress() {
    if (dialog_ && dialog_->isVisible()) {
        ended_ = true; // hiding is no cancel
        dialog_->hide();
    }
    // Lowered even if nothing was rejected, or the next cancel would be swallowed.
    ended_ = false;
}

} // namespace terminal
