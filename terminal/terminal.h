// The program's one window: its controls, built from the control table, and
// one handler per event, named after its control and event.
#pragma once

#include "command_line.h"
#include "controls.h"
#include "datalog.h"
#include "device_watch.h"
#include "portlist.h"
#include "serial_library.h"
#include "status_line.h"
#include "store.h"

#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QElapsedTimer;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QShortcut;
class QTimer;

namespace terminal {

class CaptureControl;
class PlotChoice;
class PlotFace;
class PortPicker;
class ReceiveView;
class SaveNotice;
class SendPane;

// What the window takes from outside, so that tests can set each part.
struct TerminalEnvironment {
    datalog::Clock clock = datalog::localTimeOfDay;
    std::filesystem::path logFolder;                                // empty: the current directory
    std::function<void(int number, const QString &text)> showError; // empty: a message box
    std::function<void()> endProgram;                               // empty: leave the event loop
    portlist::Roots ports;                                          // where the port list and the device watch look
    devicewatch::SteadyClock steadyClock;                           // empty: the steady clock (a remote port's retries)
    StartOptions start;                                             // what the command line asked for
    std::function<PlotFace *(QWidget *, QString &)> makePlot;      // empty: the plot's library beside the program
};

class Terminal : public QWidget {
    Q_OBJECT
public:
    using Environment = TerminalEnvironment;

    // A tick drains the library for at most this long or this many bytes,
    // whichever comes first, then gives the event loop back and carries on
    // right after the waiting events: a short slice keeps the window's answer
    // within a frame, and the byte bound keeps the slice's append short.
    static constexpr int kSliceMs = 4;
    static constexpr std::size_t kSliceBytes = 256 * 1024;
    // A slice that emptied the library but brought more than this is taken as
    // a flood going on: the next slice runs after kFloodGapMs, not at the next
    // tick.
    static constexpr std::size_t kFloodBytes = 4096;
    static constexpr int kFloodGapMs = 2;

    Terminal(const Edition &edition, SerialLibrary &serial, Environment environment = {});
    ~Terminal() override;

    // A save runs on a thread of its own; the window says what it does once
    // it has run this long, and the exit waits this long for it to end
    // before it gives it up.
    static constexpr int kSaveQuietMs = 500;
    static constexpr int kExitSaveMs = 5000;

    // The send pane's text in Windows-1250, line breaks as CR LF.
    std::string sendPaneBytes() const;
    // Whoever takes what the port brings: each tick's bytes, as read, with
    // the arrival of each read, go to every taker in turn (the receive pane
    // first).
    using Taker = std::function<void(const received::Slice &)>;
    void addTaker(Taker taker) { takers_.push_back(std::move(taker)); }
    // Stops every poll, for a fatal error's message box.
    void stopPolling();
    // Whether a save is on its way to the log.
    bool saving() const { return save_ != nullptr; }
    // A save still running is given up, its bytes taken back where they can
    // be, waited for briefly: for a fatal error's end.
    void giveUpSave();
    // Sending from the send pane: its choices, history, repeat and files.
    SendPane *sending() const { return sending_; }
    // The continuous capture of what is received (the receive pane's menu,
    // --capture); endCapture() closes it with what it has, for a fatal end.
    CaptureControl *capture() const { return capture_; }
    void endCapture();
    // The receive pane's "Graf" view.
    PlotChoice *plotting() const { return plotting_; }

    // Handlers.
    void Command8_Click();  // open the port
    void Command9_Click();  // close the port
    void Command1_Click();  // new parameters: closes the port
    void Command4_Click();  // send the send pane
    void Check1_Click();    // DTR follows its box
    void Check2_Click();    // RTS follows its box
    void Command10_Click(); // append both panes to the log
    void Command2_Click();  // clear both panes
    void Command6_Click();  // clear the send pane
    void Command7_Click();  // clear the receive pane
    void Command3_Click();  // end the program
    void Timer1_Timer();    // poll the library

    // Controls.
    QLineEdit *Text1 = nullptr; // settings field
    StatusLine *Text2 = nullptr; // status line
    QPlainTextEdit *Text4 = nullptr; // send pane
    ReceiveView *Text5 = nullptr;    // receive pane
    QCheckBox *Check1 = nullptr, *Check2 = nullptr; // DTR, RTS
    QCheckBox *Check3 = nullptr, *Check4 = nullptr, *Check5 = nullptr, *Check6 = nullptr; // CTS, DSR, DCD, RI
    QTimer *Timer1 = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildControls(const Edition &edition);
    void wireEvents();
    bool openSteps(const QString &settings, QString &reason);
    bool callOpen(const QString &settings);
    void closePortSteps();
    void lowerOutputLines(); // DTR and RTS off, their boxes unchecked, quietly
    void portLost();
    void showLoss(const QString &settings);
    QString withNote(const QString &reason);
    void reopen(const std::string &line);
    void lineRefused(const QString &what, bool libraryKnows = true);
    void sendingNote(const QString &note);
    void controlLineRefused(const QString &what);
    QString libraryReason();
    void forgetPort();
    void setStatus(const QString &settings, StatusLine::Verdict verdict, const QString &reason = {});
    void shutDown();
    template <class T> T *control(std::string_view name) const;

    // One slice of what the library holds, handed to the takers: the bytes
    // taken, and whether the library was emptied.
    std::pair<std::size_t, bool> drainSlice();
    // At the end, with a capture running: what the library holds, and what
    // comes until nothing has for kExitQuietMs, goes to the takers before the
    // port closes (for at most kExitDrainMs, should the far end never stop).
    void drainForCapture();
    static constexpr int kExitQuietMs = 100, kExitDrainMs = 1000;
    void captureFailed(const QString &why);
    CaptureControl *capture_ = nullptr;

    // The save (Command10) and what it needs: the receive pane as a source,
    // the note that says what a save does, its cancel, and the exit's wait.
    void showSaveProgress();
    void saveFinished();
    void cancelSave();
    void reportSaveError(const datalog::AppendResult &result);
    void exitSaveBoundReached();
    std::unique_ptr<datalog::Save> save_;
    std::filesystem::path logFile_;
    SaveNotice *saveNotice_ = nullptr;
    QTimer *saveWatch_ = nullptr;     // while a save runs: what it does, once it lasts
    QTimer *exitSaveBound_ = nullptr; // the exit's wait for a save
    QShortcut *cancelKey_ = nullptr;  // Escape, while a save can be given up
    std::unique_ptr<QElapsedTimer> saveClock_;
    bool saveCancelled_ = false;
    enum class AfterSave { Nothing, EndProgram, CloseWindow } afterSave_ = AfterSave::Nothing;
    bool deferWhileSaving(AfterSave what);
    void runAfterSave();

    // A control that takes the room of a grown window, with its start place.
    struct Growing {
        QWidget *widget;
        QRect start;
        Grows grows;
    };
    std::vector<Growing> growing_;

    SerialLibrary &serial_;
    Environment env_;
    QTimer *drainMore_ = nullptr; // the rest of a tick that ran out of time
    PortPicker *portPicker_ = nullptr; // the settings field's drop-down
    SendPane *sending_ = nullptr;
    PlotChoice *plotting_ = nullptr;
    // One tick's bytes, read straight into a buffer kept for the next ticks
    // (a slice and one read more), with no zeroing before each read.
    std::unique_ptr<std::uint8_t[]> received_;
    std::size_t receivedSize_ = 0;
    std::vector<received::Arrival> arrivals_; // and when each read of them came
    std::vector<Taker> takers_;
    // While time stamps or the plot are shown, or a lines capture runs, the
    // library is asked to read bytes as they come (GATHER 0), so that each
    // read's time is its bytes' own.
    void askForArrivals();
    bool arrivalsAsked_ = false; // a change to pass on once a connect is over
    bool exactAsked_ = false;    // what the library was last asked (GATHER 0), so that a capture's end and the
                                 // pane's stamps do not ask twice
    bool shutDown_ = false;

    // The port as the window last learnt it: open (as opened), or lost and
    // watched for its return, or neither (closed, never opened, open failed).
    std::optional<devicewatch::OpenedPort> open_;
    std::unique_ptr<devicewatch::ReturnWatch> watch_;
    bool dtrBefore_ = false, rtsBefore_ = false; // the boxes when the port was lost
    QString lostReason_;                         // the library's reason for the loss
    std::string lostNote_;                       // the watch's note the status line shows
    // What a box's handler does when its routine fails: say so in the status
    // line, keep quiet (the open and close steps' own line calls), or note
    // it for the reopen's status.
    enum class LineFailure { Say, Quiet, Note } lineFailure_ = LineFailure::Say;
    template <class Steps> void withLineFailures(LineFailure mode, Steps steps);
    QStringList notedFailures_;
    bool toldNoControlLines_ = false; // a raw TCP port's note, once an open
    // Under RTS/CTS flow control the port drives RTS: the box is greyed, and
    // neither it nor the open and close steps call RTS.
    bool rtsToLine_ = false;
    void leaveRtsToLine(bool on);

    // While OPENCOM runs on its worker (a port on another machine), no other
    // routine may be called: the ticks skip their turn, and a close asked
    // meanwhile waits here until the open steps are over (the strongest wins).
    bool connecting_ = false;
    enum class AfterConnect { Nothing, ClosePort, EndProgram, CloseWindow } afterConnect_ = AfterConnect::Nothing;
    bool deferWhileConnecting(AfterConnect what);
    void runAfterConnect();
};

} // namespace terminal
