// The send pane: its menu's choices, its history keys and what a click sends.
#include "send_pane.h"

#include "send_notice.h"

#include <QAction>
#include <QDialog>
#include <QActionGroup>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace terminal {

namespace {

// Ties the pane's actions, keys and menu to Sender, which does the sending, and brings its reports
// back to the notices and the window's hooks. A text send records the pane's raw text in the
// history, turns it into bytes with options_ and hands them over; the repeat is a timer that comes
// back through the same send(), while a file goes to Sender by its path. The actions' checks,
// texts and enabled states only mirror options_, the delays, the history, the timer and Sender, so
// whatever changes one of these has to call updateActions() afterwards. Once halted_ is set, no
// new send starts.
QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// The line ends the menu offers, with their object names.
struct LineEndChoice {
    sendtext::LineEnd lineEnd;
    const char *name;
    const char *text;
};
// The constructor, updateActions() and makeMenu() all loop over this table, so a line end added
// here gets its action, its check and its menu entry together.
constexpr LineEndChoice kLineEnds[] = {
    {sendtext::LineEnd::CrLf, "txEolCrLf", "CR LF (výchozí)"},
    {sendtext::LineEnd::Cr, "txEolCr", "CR"},
    {sendtext::LineEnd::Lf, "txEolLf", "LF"},
};

// A send paced this long or longer shows its progress.
constexpr double kShownSeconds = 2;

// Worded to follow a colon inside a longer message, hence the small first letter and no full stop.
const QString kNeedsBlock = QStringLiteral(
    "bajty NUL umí odeslat jen novější knihovna rscom (s funkcí SENDBLOCK)");

} // namespace

SendPane::SendPane(QWidget *window, QPlainTextEdit *pane, SerialLibrary &serial, const StartOptions &start,
                   Hooks hooks)
    : QObject(window), window_(window), pane_(pane), serial_(serial), hooks_(std::move(hooks)) {
    // The callbacks read notice_ when they run, not when they are made, which is why Sender can be
    // built before the notice.
    sender_ = new Sender(serial_,
                         {.mayCall = hooks_.mayCall,
                          .progressed =
                              [this](const Sender::Report &r) {
                                  notice_->showProgress(r.file, r.sent, r.total, r.secondsLeft);
                              },
                          .ended = [this](const Sender::Report &r) { ended(r); }},
                         this);
    notice_ = new SendNotice(window, pane, [this] { stopSending(); });
    repeat_ = new QTimer(this);
    // Qt's default coarse timer may be off by 5 %, which is 50 ms on a period of 1000 ms.
    repeat_->setTimerType(Qt::PreciseTimer);
    connect(repeat_, &QTimer::timeout, this, &SendPane::repeatOnce);

    // The choices and commands, as actions of the pane: their keys work while
    // it has the focus, and its menu shows them.
    lineEnds_ = new QActionGroup(this);
    for (const LineEndChoice &c : kLineEnds) {
        QAction *a = addAction(c.name, QString::fromUtf8(c.text));
        a->setCheckable(true);
        lineEnds_->addAction(a);
        // triggered comes from the user's choice, not from setChecked(), so the updateActions()
        // that setOptions() ends with does not lead back here.
        connect(a, &QAction::triggered, this, [this, lineEnd = c.lineEnd] {
            auto o = options_;
            o.lineEnd = lineEnd;
            setOptions(o);
        });
    }
    QAction *append = addAction("appendEol", QStringLiteral("Přidat konec řádku za text"));
    append->setCheckable(true);
    connect(append, &QAction::triggered, this, [this](bool on) {
        auto o = options_;
        o.appendLineEnd = on;
        setOptions(o);
    });
    QAction *escapes = addAction("escapes", QStringLiteral("Sekvence \\r \\n \\t \\\\ \\xHH jako bajty"));
    escapes->setCheckable(true);
    connect(escapes, &QAction::triggered, this, [this](bool on) {
        auto o = options_;
        o.escapes = on;
        setOptions(o);
    });
    // Made without a text: updateActions() writes it, with the delay in force.
    QAction *charDelay = addAction("charDelay", {});
    charDelay->setCheckable(true);
    connect(charDelay, &QAction::triggered, this, [this] { chooseDelay(false); });
    QAction *lineDelay = addAction("lineDelay", {});
    lineDelay->setCheckable(true);
    connect(lineDelay, &QAction::triggered, this, [this] { chooseDelay(true); });
    connect(addAction("previousText", QStringLiteral("Předchozí odeslaný text"), QKeySequence(Qt::CTRL | Qt::Key_Up)),
            &QAction::triggered, this, &SendPane::previousText);
    connect(addAction("nextText", QStringLiteral("Další odeslaný text"), QKeySequence(Qt::CTRL | Qt::Key_Down)),
            &QAction::triggered, this, &SendPane::nextText);
    QAction *repeat = addAction("repeat", QStringLiteral("Opakovat každých … ms"));
    repeat->setCheckable(true);
    connect(repeat, &QAction::triggered, this, &SendPane::chooseRepeat);
    connect(addAction("sendFile", QStringLiteral("Odeslat soubor…"), QKeySequence(Qt::CTRL | Qt::Key_O)),
            &QAction::triggered, this, &SendPane::chooseFile);
    connect(addAction("stopSending", QStringLiteral("Zastavit odesílání"), QKeySequence(Qt::Key_Escape)),
            &QAction::triggered, this, &SendPane::stopSending);
    connect(addAction("sendBreak", QStringLiteral("Odeslat BREAK"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B)),
            &QAction::triggered, this, &SendPane::sendBreak);

    // Escape in the pane stops what it sends, before any Escape of the
    // window's (a save's): two shortcuts of one key would each leave it to
    // the other, and neither would act.
    pane_->installEventFilter(this);

    pane_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pane_, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        // For a scroll area Qt gives this position in the viewport's coordinates, hence the
        // mapping through viewport(). Deleting the menu leaves the sending actions alive, since
        // they belong to the pane.
        QMenu *menu = makeMenu(at);
        menu->exec(pane_->viewport()->mapToGlobal(at));
        delete menu;
    });

    options_ = {start.txLineEnd, start.appendEol, start.escapes};
    sender_->setDelays({start.charDelayMs, start.lineDelayMs});
    // Comes last, because it looks up the actions by name and reads the options, the delays and
    // the timer set above.
    updateActions();
}

SendPane::~SendPane() = default;

// The pane is the action's parent, which is how action() finds it, so a name must be unique among
// the pane's children. The widget context holds a key to the pane's own focus: Ctrl+O pressed in
// another control does not come here.
QAction *SendPane::addAction(const char *name, const QString &text, const QKeySequence &keys) {
    auto *a = new QAction(text, pane_);
    a->setObjectName(QString::fromLatin1(name));
    if (!keys.isEmpty()) {
        a->setShortcut(keys);
        a->setShortcutContext(Qt::WidgetShortcut);
    }
    pane_->addAction(a);
    return a;
}

// Escape arrives twice. Accepting the ShortcutOverride tells Qt not to look for a shortcut but to
// deliver the key as a KeyPress, and that second event does the stopping and is eaten. With
// nothing to stop, the action is disabled and both pass untouched, which leaves Escape to the
// window.
bool SendPane::eventFilter(QObject *watched, QEvent *event) {
    if (watched != pane_ || (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress))
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier || !action("stopSending")->isEnabled())
        return false;
    event->accept();
    if (event->type() == QEvent::KeyPress)
        stopSending();
    return event->type() == QEvent::KeyPress;
}

// Null for a name that addAction() was not given. The callers here use the result unchecked, so a
// name changed in the constructor has to change in updateActions(), makeMenu() and eventFilter()
// too.
QAction *SendPane::action(std::string_view name) const { return pane_->findChild<QAction *>(qs(name)); }

void SendPane::updateActions() {
    for (const LineEndChoice &c : kLineEnds)
        action(c.name)->setChecked(options_.lineEnd == c.lineEnd);
    action("appendEol")->setChecked(options_.appendLineEnd);
    action("escapes")->setChecked(options_.escapes);
    const SendDelays d = sender_->delays();
    action("charDelay")->setChecked(d.charMs > 0);
    action("charDelay")->setText(d.charMs > 0 ? QStringLiteral("Prodleva po každém bajtu: %1 ms…").arg(d.charMs)
                                              : QStringLiteral("Prodleva po každém bajtu…"));
    action("lineDelay")->setChecked(d.lineMs > 0);
    action("lineDelay")->setText(d.lineMs > 0 ? QStringLiteral("Prodleva po konci řádku: %1 ms…").arg(d.lineMs)
                                              : QStringLiteral("Prodleva po konci řádku…"));
    action("previousText")->setEnabled(history_.hasPrevious());
    action("nextText")->setEnabled(history_.hasNext());
    action("repeat")->setChecked(repeating());
    // More than a look: eventFilter() takes Escape only while this is enabled, so a stale state
    // would swallow the window's Escape or miss a running send.
    action("stopSending")->setEnabled(repeating() || sender_->busy());
}

void SendPane::setOptions(const sendtext::Options &options) {
    options_ = options;
    updateActions();
}

void SendPane::setDelays(SendDelays delays) {
    sender_->setDelays(delays);
    updateActions();
}

QMenu *SendPane::makeMenu(const QPoint &at) {
    // The menu shows the pane's own actions, so their state is refreshed before it opens.
    updateActions();
    QMenu *menu = pane_->createStandardContextMenu(at);
    menu->addSeparator();
    QMenu *lineEnd = menu->addMenu(QStringLiteral("Konec řádku při odesílání"));
    for (const LineEndChoice &c : kLineEnds)
        lineEnd->addAction(action(c.name));
    for (const char *name : {"appendEol", "escapes", "charDelay", "lineDelay"})
        menu->addAction(action(name));
    menu->addSeparator();
    for (const char *name : {"previousText", "nextText", "repeat", "sendFile", "stopSending"})
        menu->addAction(action(name));
    menu->addSeparator();
    menu->addAction(action("sendBreak"));
    return menu;
}

// Unlike toPlainText(), this keeps no-break spaces as they are and parts the paragraphs with
// U+2029 instead of a line feed. The history holds this form too, and insertText() makes
// paragraphs of it again.
QString SendPane::rawText() const { return pane_->document()->toRawText(); }

std::string SendPane::bytes() const {
    const QString raw = rawText();
    // The view borrows the buffer of `raw`, so `raw` must stay a named local until toBytes() has
    // returned.
    return sendtext::toBytes(std::u16string_view(reinterpret_cast<const char16_t *>(raw.utf16()), std::size_t(raw.size())),
                             options_);
}

void SendPane::send() {
    if (halted_)
        return;
    // Recorded before the send is tried, so a refused text can be called back too. Repeats also
    // pass here, but a text equal to the newest is not added again.
    history_.sent(rawText());
    std::string out = bytes();
    // A paced send long enough to wait for shows how far it is.
    bool shown = false;
    if (const SendDelays d = sender_->delays(); d.any()) {
        double ms = 0;
        // Adds up the pauses alone: 150 bytes with 3 line ends, at 10 ms a byte and 200 ms a line,
        // make 1500 + 600 = 2100 ms, over the limit of 2000. endsLine() is given the following
        // byte as well, or -1 after the last.
        for (std::size_t i = 0; i < out.size(); ++i)
            ms += d.charMs + (sendtext::endsLine(std::uint8_t(out[i]), i + 1 < out.size() ? std::uint8_t(out[i + 1]) : -1)
                                  ? d.lineMs
                                  : 0);
        shown = ms >= kShownSeconds * 1000;
    }
    refused(sender_->sendText(std::move(out), shown));
    updateActions();
}

// Turns an immediate refusal into a message; other outcomes pass silently. The library is asked
// for its reason only when it did the refusing, not when the bytes need a function it lacks. The
// repeat stops in both cases, or the same message would come back at every tick.
void SendPane::refused(Sender::Outcome outcome) {
    if (outcome == Sender::Outcome::Refused)
        hooks_.refused(QStringLiteral("nic nebylo odesláno"), true);
    else if (outcome == Sender::Outcome::NeedsBlock)
        hooks_.refused(QStringLiteral("nic nebylo odesláno: ") + kNeedsBlock, false);
    if (outcome == Sender::Outcome::Refused || outcome == Sender::Outcome::NeedsBlock)
        stopRepeat();
}

void SendPane::sendFile(const QString &path) {
    if (halted_)
        return;
    QString why;
    // Read before the call, since afterwards busy() could not tell this file from one already
    // going out.
    const bool first = !sender_->busy(); // else it follows what goes out, and shows when its turn comes
    if (!sender_->sendFile(path, why)) {
        notice_->showEnd(why);
        return;
    }
    // If Sender is idle again, the file has already ended, and showing progress now would leave a
    // dialog that no report closes. The -1 stands for a time not known yet.
    if (first && sender_->busy())
        notice_->showProgress(path, 0, QFileInfo(path).size(), -1);
    updateActions();
}

void SendPane::chooseFile() {
    QFileDialog dialog(window_, QStringLiteral("Odeslat soubor"));
    // Qt's own dialog, which speaks Czech whatever the desktop's language.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Odeslat"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        sendFile(dialog.selectedFiles().first());
}

void SendPane::chooseDelay(bool perLine) {
    SendDelays d = sender_->delays();
    // Refers into the local copy, so one delay is changed and setDelays() gets the other back as
    // it was.
    int &value = perLine ? d.lineMs : d.charMs;
    bool ok = false;
    const int chosen = QInputDialog::getInt(
        window_, perLine ? QStringLiteral("Prodleva po konci řádku") : QStringLiteral("Prodleva po každém bajtu"),
        QStringLiteral("Prodleva v ms (0: žádná):"), value, 0, kMostDelayMs, 1, &ok);
    if (ok) {
        value = chosen;
        sender_->setDelays(d);
    }
    // Needed after a cancelled dialog too: the click has already flipped the action's check, and
    // this sets it back to match the delay.
    updateActions();
}

bool SendPane::repeating() const { return repeat_->isActive(); }

void SendPane::chooseRepeat() {
    // One action both starts and stops: choosing it while it is checked ends the repeat without
    // asking.
    if (repeating()) {
        stopRepeat();
        return;
    }
    bool ok = false;
    const int ms = QInputDialog::getInt(window_, QStringLiteral("Opakovat odesílání"),
                                        QStringLiteral("Odesílat pole ZÁPIS TEXT znovu každých (ms):"), repeatMs_, 1,
                                        kMostRepeatMs, 100, &ok);
    if (ok)
        startRepeat(ms);
    // Also takes back the check that the click set, if the dialog was cancelled.
    updateActions();
}

void SendPane::startRepeat(int ms) {
    if (halted_)
        return;
    // The dialog keeps to this range, but other callers may not. A period of 0 would make the
    // timer fire at every turn of the event loop. The value kept is offered when the dialog next
    // opens.
    repeatMs_ = std::clamp(ms, 1, kMostRepeatMs);
    repeat_->start(repeatMs_);
    notice_->showRepeat(repeatMs_);
    updateActions();
    // The first send goes at once, not after a period, and must follow the timer's start: if it is
    // refused, stopRepeat() has to find the timer running, or the repeat would go on after the
    // refusal.
    repeatOnce();
}

void SendPane::stopRepeat() {
    repeat_->stop();
    notice_->hideRepeat();
    updateActions();
}

// One more time, unless the last time is still going out (paced, or waiting
// in the library): a repeat never sends faster than the line takes it.
void SendPane::repeatOnce() {
    // A tick that finds the line busy is dropped, not saved up; the next one tries again. mayCall
    // is asked before TXPENDING below, which is itself a routine call.
    if ((hooks_.mayCall && !hooks_.mayCall()) || sender_->busy())
        return;
    // No answer from the library counts as an empty queue, so the repeat then relies on busy()
    // alone.
    if (serial_.TXPENDING().value_or(0) > Sender::kPacedQueued)
        return;
    send();
}

void SendPane::stopSending() {
    // Stopping just what goes out would leave the timer to send the pane again at its next tick.
    stopRepeat();
    sender_->stop(Sender::End::Cancelled);
    updateActions();
}

void SendPane::stopAll(Sender::End why) {
    stopRepeat();
    sender_->stop(why);
    updateActions();
}

// A break on the line, which the library times on its own thread; a port
// that cannot send one (tcp://, LOOP), a closed or lost one, says so as a
// refused send does.
void SendPane::sendBreak() {
    if (halted_ || (hooks_.mayCall && !hooks_.mayCall()))
        return;
    const auto sent = serial_.SENDBREAK(kBreakMs);
    // No value means that the function is missing, so the library has no reason to tell; 0 means
    // that the call was made and failed, so its reason is asked for.
    if (!sent)
        hooks_.refused(QStringLiteral("BREAK nelze poslat; knihovna sériového portu ho neumí (nemá funkci SENDBREAK)"),
                       false);
    else if (*sent == 0)
        hooks_.refused(QStringLiteral("BREAK nelze poslat"), true);
}

void SendPane::halt() {
    // Set before the sender is halted, so that an end reported from there returns from ended()
    // without a message. The timer is stopped directly because stopRepeat() would touch the
    // notice.
    halted_ = true;
    repeat_->stop();
    sender_->halt();
}

// Puts a text into the pane as one edit, so that Ctrl+Z takes it back.
void SendPane::replaceText(const QString &text) {
    QTextCursor cursor(pane_->document());
    // Inserting over a selection is a single undo step, while setPlainText() would throw the undo
    // history away.
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    // Leaves the cursor after the last character, ready for typing on.
    pane_->setTextCursor(cursor);
}

void SendPane::previousText() {
    // The pane's text goes along so that the draft can be kept when the walk starts. With "A" and
    // "B" sent and "C" typed, going back shows B, then A, then stays; going forward shows B, then
    // C. Changes made to a recalled text are not kept when the walk moves on.
    if (const auto text = history_.previous(rawText()))
        replaceText(*text);
    updateActions();
}

void SendPane::nextText() {
    if (const auto text = history_.next())
        replaceText(*text);
    updateActions();
}

// How a send that did not go out at once ended. A file's end is shown in
// its dialog and noted on the port's status; a paced text's only when it
// failed.
void SendPane::ended(const Sender::Report &r) {
    // Done before the halted_ check and any message, as the end of a send may turn off
    // "stopSending", and Escape with it.
    updateActions();
    if (halted_)
        return;
    const bool file = !r.file.isEmpty();
    const QString what = file ? QStringLiteral("soubor „%1“").arg(QFileInfo(r.file).fileName()) : QStringLiteral("text");
    // After a loss or a close, what waited when last asked may or may not
    // have gone; after a cancel, all that was handed goes.
    const QString atLeast = QStringLiteral("odešlo nejméně %1 z %2").arg(exactBytes(r.sent), exactBytes(r.total));
    const QString handed = QStringLiteral("%1 z %2").arg(exactBytes(r.handed), exactBytes(r.total));
    // There is no default, so a compiler that checks switches over enums points at an end added
    // later without a case.
    switch (r.end) {
    case Sender::End::Done:
        notice_->hideProgress();
        if (file)
            hooks_.note(QStringLiteral("%1 odeslán (%2)").arg(what, exactBytes(r.total)));
        return;
    case Sender::End::Cancelled:
        notice_->hideProgress();
        // A cancelled text is noted only if it had bytes to send.
        if (file || r.total > 0)
            hooks_.note(QStringLiteral("odesílání zrušeno po %1").arg(handed));
        return;
    case Sender::End::Closed:
    case Sender::End::Lost:
        stopRepeat();
        // A text cut short is told in the dialog only if its progress was already open there; a
        // file is told in any case. The count begins a sentence here, so its first letter is
        // swapped for a capital.
        if (file || (notice_->progressDialog() && notice_->progressDialog()->isVisible()))
            notice_->showEnd(QStringLiteral("Odesílání přerušeno: port byl %1.\n%2 (%3).")
                                 .arg(r.end == Sender::End::Lost ? QStringLiteral("odpojen") : QStringLiteral("zavřen"),
                                      QLatin1Char('O') + atLeast.mid(1), what));
        return;
    case Sender::End::Refused:
        stopRepeat();
        notice_->hideProgress();
        // The count of bytes handed over picks the wording: with 0 nothing went out, otherwise the
        // message says how far it got. The reason comes from the library, so this goes to the
        // status line and not to the dialog.
        hooks_.refused(r.handed > 0 ? QStringLiteral("odesílání přerušeno po %1").arg(handed)
                                    : QStringLiteral("nic nebylo odesláno"),
                       true);
        return;
    case Sender::End::ReadFailed:
        // The dialog stays open with the reason and the count, since part of the file may have
        // gone out already.
        notice_->showEnd(QStringLiteral("Soubor „%1“ nelze číst: %2.\nOdesláno %3.").arg(r.file, r.why, handed));
        return;
    case Sender::End::NeedsBlock:
        notice_->showEnd(QStringLiteral("Soubor „%1“ obsahuje bajty NUL: %2.\nNic nebylo odesláno.")
                             .arg(r.file, kNeedsBlock));
        return;
    }
}

} // namespace terminal
