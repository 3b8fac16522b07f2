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

    // A text and the file's path it names, which alone is shortened (in its
    // middle) when the note is too narrow; the words wrap.
    struct Text {
        QString before, path, after;
        QString whole() const { return before + path + after; }
        bool operator==(const Text &) const = default;
    };
    // `sentence` split at the first place it names `path`.
    static Text naming(const QString &sentence, const QString &path);

    // A save that lasts: `text` stays until the next call; with a cancel
    // button when `cancellable`.
    void showProgress(const Text &text, bool cancellable);
    // What a save did, for kShownMs.
    void showDone(const Text &text);
    // A word in between (a click refused), for kShownMs; then the progress
    // again, if any.
    void showWord(const Text &text);
    void clear();

    QString text() const { return shown_.whole(); } // whole, however it is shortened on screen
    bool cancellable() const;
    // Follows the pane's place and size.
    void place();

signals:
    void cancelClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setShown(const Text &text, bool cancellable);
    void fitLabel();

    QPointer<QWidget> pane_;
    QLabel *label_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QTimer *hide_ = nullptr;
    Text shown_, progress_;
    bool progressCancellable_ = false, hasProgress_ = false;
};

} // namespace terminal
