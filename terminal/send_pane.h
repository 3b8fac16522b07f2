// Sending from the send pane: what its text becomes on the wire (the line end,
// one more after the text, escapes, the pauses; from the command line and the
// pane's context menu), the history of what was sent (Ctrl+Up, Ctrl+Down),
// sending the pane again and again, sending a file (Ctrl+O), and stopping
// (Escape). The window's send button calls send(); the window stops it all
// when the port closes, is lost, or the program ends.
#pragma once

#include "command_line.h"
#include "send_history.h"
#include "send_text.h"
#include "sender.h"

#include <QKeySequence>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

class QAction;
class QActionGroup;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QWidget;

namespace terminal {

class SendNotice;

class SendPane : public QObject {
public:
    struct Hooks {
        std::function<bool()> mayCall; // false while no routine may be called (a port connecting)
        // A send refused or stopped: the status line says `what`, with the
        // library's reason when `libraryKnows`.
        std::function<void(const QString &what, bool libraryKnows)> refused;
        std::function<void(const QString &note)> note; // a note on the port's status (a file sent)
    };

    // The longest repeat period, in milliseconds.
    static constexpr int kMostRepeatMs = 3'600'000;

    SendPane(QWidget *window, QPlainTextEdit *pane, SerialLibrary &serial, const StartOptions &start, Hooks hooks);
    ~SendPane() override;

    // The pane's text as it goes out with the choices made.
    std::string bytes() const;

    // Sends the pane, as the send button does; the text joins the history.
    void send();
    // Sends a file's bytes as they are, with its progress shown.
    void sendFile(const QString &path);
    // Sends the pane now and then every `ms` milliseconds, until stopped.
    void startRepeat(int ms);
    void stopRepeat();
    bool repeating() const;
    // Ctrl+Up, Ctrl+Down.
    void previousText();
    void nextText();
    // Escape: the repeat and whatever is going out stop.
    void stopSending();
    // Everything stops: the port closed (or another opens), was lost, or the
    // program ends. `why` is told for a send going out.
    void stopAll(Sender::End why);
    // No more routine calls, nothing shown: for a fatal error's message box.
    void halt();
    // "Odeslat BREAK" (Ctrl+Shift+B, the end of the pane's menu): a break of
    // kBreakMs on the line.
    void sendBreak();
    static constexpr std::int16_t kBreakMs = 250;

    sendtext::Options options() const { return options_; }
    void setOptions(const sendtext::Options &options);
    SendDelays delays() const { return sender_->delays(); }
    void setDelays(SendDelays delays);

    // The pane's context menu: Qt's edit actions, then the sending choices.
    // The caller owns it.
    QMenu *makeMenu(const QPoint &at);
    QAction *action(std::string_view name) const; // by its object name, for tests
    SendNotice *notice() const { return notice_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAction *addAction(const char *name, const QString &text, const QKeySequence &keys = {});
    void updateActions();
    void chooseRepeat();
    void chooseFile();
    void chooseDelay(bool perLine);
    void repeatOnce();
    void refused(Sender::Outcome outcome);
    void ended(const Sender::Report &report);
    void replaceText(const QString &text);
    QString rawText() const;

    QWidget *window_;
    QPlainTextEdit *pane_;
    SerialLibrary &serial_;
    Hooks hooks_;
    sendtext::Options options_;
    Sender *sender_ = nullptr;
    SendNotice *notice_ = nullptr;
    SendHistory history_;
    QTimer *repeat_ = nullptr;
    int repeatMs_ = 1000;
    bool halted_ = false;
    QActionGroup *lineEnds_ = nullptr;
};

} // namespace terminal
