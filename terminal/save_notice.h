// A small note over the bottom of the receive pane that tells what a save did
// or what it waits for, with a button to give the wait up.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>

class QLabel;
class QPushButton;
class QTimer;

namespace terminal {

// A child of the window laid over the bottom of a pane, so that it moves no
// control and leaves the status line to the port. Shown only while there is
// something to say: a save's progress stays until the save ends; what a save
// did stays for kShownMs. Neither it nor its button takes the focus: Escape
// (the window's) cancels as the button does.
class SaveNotice : public QFrame {
    Q_OBJECT
public:
    static constexpr int kShownMs = 5000;

    SaveNotice(QWidget *window, QWidget *pane);

    // A save that lasts: `text` stays until the next call; with a cancel
    // button when `cancellable`.
    void showProgress(const QString &text, bool cancellable);
    // What a save did, for kShownMs.
    void showDone(const QString &text);
    // A word in between (a click refused), for kShownMs; then the progress
    // again, if any.
    void showWord(const QString &text);
    void clear();

    QString text() const { return shown_; } // whole, however it is shortened on screen
    bool cancellable() const;
    // Follows the pane's place and size.
    void place();

signals:
    void cancelClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setShown(const QString &text, bool cancellable);
    void fitLabel();

    QPointer<QWidget> pane_;
    QLabel *label_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QTimer *hide_ = nullptr;
    QString shown_, progress_;
    bool progressCancellable_ = false, hasProgress_ = false;
};

} // namespace terminal
