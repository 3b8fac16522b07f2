// What the window shows of sending beside the status line: while the pane is
// sent again and again, a note over the send pane's bottom (the window's
// notice, as a save's is over the receive pane) with Zrušit; and a non-modal
// dialog with a file's (or a long paced text's) progress bar, the bytes sent
// and the time left, and a button that stops it (the notice has no bar).
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace terminal {

class SaveNotice;

class SendNotice : public QObject {
public:
    // `cancel` runs when the user stops a send from the note or the dialog
    // (their buttons, or Escape in the dialog).
    SendNotice(QWidget *window, QWidget *pane, std::function<void()> cancel);

    void showRepeat(int ms);
    void hideRepeat();

    // A send's progress; `file` empty for a text.
    void showProgress(const QString &file, std::uint64_t sent, std::uint64_t total, double secondsLeft);
    // How a send ended, shown until the user closes it.
    void showEnd(const QString &text);
    void hideProgress();

    SaveNotice *repeatNote() const { return repeat_; }
    QDialog *progressDialog() const { return dialog_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void makeDialog();

    QWidget *window_, *pane_;
    std::function<void()> cancel_;
    SaveNotice *repeat_ = nullptr;
    QDialog *dialog_ = nullptr;
    QLabel *text_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QPushButton *button_ = nullptr;
    bool ended_ = false; // the dialog shows an end, its button closes it
};

// Czech forms of sizes and times, for the notices and the status line.
QString exactBytes(std::uint64_t bytes); // "1 048 576 B"
// "12,3 MB", in the unit `scale` calls for, so that two sizes read alike.
QString roughBytes(std::uint64_t bytes, std::uint64_t scale);
QString roughTime(double seconds);       // "4 s", "1 min 20 s", "2 h 05 min"

} // namespace terminal
