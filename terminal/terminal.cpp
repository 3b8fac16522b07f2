#include "terminal.h"

#include "capture_control.h"
#include "caret_rest.h"
#include "plot_choice.h"
#include "port_picker.h"
#include "save_notice.h"
#include "check_box.h"
#include "keys.h"
#include "qt_cp1250.h"
#include "receive_view.h"
#include "rscom.h"
#include "send_notice.h"
#include "send_pane.h"
#include "send_text.h"
#include "settings_line.h"
#include "status_line.h"
#include "wrap_button.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QTextDocument>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

namespace terminal {
namespace {

QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

QRect pixels(const Twips &t) {
    return {t.left / kTwipsPerPixel, t.top / kTwipsPerPixel, t.width / kTwipsPerPixel, t.height / kTwipsPerPixel};
}

const QString kNoControlLines = QStringLiteral("most tcp:// nemá řídicí signály DTR a RTS");
const QString kRtsByFlow =
    QStringLiteral("RTS teď řídí port sám: při řízení toku RTS/CTS jím druhé straně říká, kdy smí posílat");

// A settings line's fields as the library reads them: its Windows-1250 text
// through the one grammar of the settings line. Defaults where it does not
// parse (the library then refuses it).
settingsline::PortSettings settingsOf(const QString &line) {
    return settingsline::parse(cp1250::toUtf8(cp1250::fromQString(line))).settings;
}
settingsline::PortSettings settingsOf(const std::string &utf8Line) {
    return settingsOf(QString::fromStdString(utf8Line));
}

// A box the library refused to follow goes back as it was, without running
// its handler again: it shows the line as it is.
void putBack(QCheckBox *box) {
    const QSignalBlocker quiet(box);
    box->setChecked(!box->isChecked());
}

// The window's own icon, the menu entry's, in the sizes made at build time.
// Read as PNG by name: left to guess the format, Qt would load every image
// plugin (and libjpeg) to ask each whether it reads the file.
QIcon programIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128}) {
        QImageReader reader(QStringLiteral(":/icon/%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        if (const QImage image = reader.read(); !image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

QFont arial(double points) {
    QFont f(QStringLiteral("Arial"));
    f.setPointSizeF(points);
    return f;
}

} // namespace

Terminal::Terminal(const Edition &edition, SerialLibrary &serial, Environment environment)
    : serial_(serial), env_(std::move(environment)) {
    if (env_.logFolder.empty())
        env_.logFolder = ".";
    // The log's full path is taken now, so that a message names it whole even
    // once the folder is gone (or the program was started from a menu, from
    // a folder the user cannot guess).
    std::error_code noPath;
    const auto folder = std::filesystem::absolute(env_.logFolder, noPath);
    logFile_ = (noPath ? env_.logFolder : folder) / datalog::kFileName;
    if (env_.ports.dev.empty())
        env_.ports.dev = "/dev";
    setWindowTitle(qs(edition.title));
    setWindowIcon(programIcon());
    setFont(arial(8.25)); // the window's default font, which Command10 shows in
    // The window starts at the table's size and may grow, never shrink.
    const QSize start(kClientWidth / kTwipsPerPixel, kClientHeight / kTwipsPerPixel);
    setMinimumSize(start);
    resize(start);
    buildControls(edition);
    wireEvents();
    addTaker([this](const received::Slice &slice) { Text5->take(slice); });
    // The capture takes every slice beside the pane; one asked for on the
    // command line starts now, before any port is opened.
    capture_ = new CaptureControl(this, Text5,
                                  {.failed = [this](const QString &why) { captureFailed(why); },
                                   .lineEnd = [this] { return Text5->lineEnd(); }});
    addTaker([this](const received::Slice &slice) { capture_->take(slice); });
    if (!env_.start.capture.isEmpty())
        capture_->start(env_.start.capture);
    connect(capture_, &CaptureControl::changed, this, [this] { askForArrivals(); });
    // The receive pane's choices from the command line; the library is asked
    // for exact arrivals once the event loop runs, as it is first called then.
    Text5->setView(env_.start.hex ? ReceiveView::View::Hex : ReceiveView::View::Text);
    Text5->setLineEnd(env_.start.rxLineEnd);
    Text5->setTimeStamps(env_.start.timestamps);
    // The plot takes each line after the pane has it.
    plotting_ = new PlotChoice(
        Text5, [this](const QString &why) { saveNotice_->showWord({why, {}, {}}); }, env_.makePlot);
    addTaker([this](const received::Slice &slice) { plotting_->take(slice); });
    if (env_.start.plot)
        plotting_->show();
    if (env_.start.timestamps || plotting_->shown())
        QMetaObject::invokeMethod(this, [this] { askForArrivals(); }, Qt::QueuedConnection);
    connect(Text5, &ReceiveView::timeStampsChanged, this, [this] { askForArrivals(); });
    connect(plotting_, &PlotChoice::shownChanged, this, [this] { askForArrivals(); });
    portPicker_ = new PortPicker(Text1, env_.ports);
    sending_ = new SendPane(this, Text4, serial_, env_.start,
                            {.mayCall = [this] { return !connecting_; },
                             .refused = [this](const QString &what, bool knows) { lineRefused(what, knows); },
                             .note = [this](const QString &note) { sendingNote(note); }});
    Text1->setFocus();
    new CaretRest(this);
    new EnterKeys(this);
    Timer1->start();
    // Settings from the command line open once the event loop runs, as Enter
    // in the settings field would: a port on another machine then connects
    // with the window already shown.
    if (env_.start.settings) {
        Text1->setText(*env_.start.settings);
        QMetaObject::invokeMethod(control<QPushButton>("Command8"), &QPushButton::click, Qt::QueuedConnection);
    }
}

Terminal::~Terminal() {
    giveUpSave();
    // Ended without the closing steps (the application quit): a capture still
    // gets what the library holds.
    if (!shutDown_ && capture_->running()) {
        drainForCapture();
        capture_->stop();
    }
}

template <class T> T *Terminal::control(std::string_view name) const {
    return findChild<T *>(qs(name), Qt::FindDirectChildrenOnly);
}

void Terminal::buildControls(const Edition &edition) {
    std::map<int, QWidget *> focusOrder;
    for (const Control &c : kControls) {
        const QString caption = qs(c.caption);
        QObject *object = nullptr;
        QWidget *widget = nullptr;
        switch (c.kind) {
        case Kind::LineEdit:
            widget = new QLineEdit(caption, this);
            break;
        case Kind::LineReadOnly: { // the status line
            auto *status = new StatusLine(this);
            status->setText(caption);
            widget = status;
            break;
        }
        case Kind::PaneEdit: {
            auto *pane = new QPlainTextEdit(this);
            pane->setLineWrapMode(QPlainTextEdit::NoWrap);
            pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            pane->setTabChangesFocus(true); // Tab walks the focus order, as in a text box
            pane->setPlainText(caption);
            widget = pane;
            break;
        }
        case Kind::PaneReadOnly:
            widget = new ReceiveView(this);
            break;
        case Kind::Label: {
            auto *label = new QLabel(caption, this);
            label->setTextFormat(Qt::PlainText);
            widget = label;
            break;
        }
        case Kind::PushButton:
            widget = new WrapButton(caption, this);
            break;
        case Kind::CheckBox:
            widget = new CheckBox(caption, this);
            break;
        case Kind::Timer: {
            auto *timer = new QTimer(this);
            timer->setInterval(100);
            object = timer;
            break;
        }
        }
        if (widget) {
            object = widget;
            widget->setGeometry(pixels(placeOf(c, edition)));
            if (c.pointSize > 0)
                widget->setFont(arial(c.pointSize));
            // A caption that does not fit widens its label or check box to the
            // right rather than being cut, and a check box lower than its box
            // and caption grows down; nothing moves.
            if (c.kind == Kind::Label)
                widget->resize(std::max(widget->width(), widget->sizeHint().width()), widget->height());
            if (c.kind == Kind::CheckBox)
                widget->resize(widget->size().expandedTo(widget->sizeHint()));
            if (widget->focusPolicy() != Qt::NoFocus)
                focusOrder[c.tab] = widget;
            if (const Grows grows = growthOf(c, edition); grows != Grows::No)
                growing_.push_back({widget, widget->geometry(), grows});
        }
        object->setObjectName(qs(c.name));
    }
    QWidget *previous = nullptr;
    for (const auto &[tab, widget] : focusOrder) {
        if (previous)
            setTabOrder(previous, widget);
        previous = widget;
    }

    Text1 = control<QLineEdit>("Text1");
    Text2 = control<StatusLine>("Text2");
    Text4 = control<QPlainTextEdit>("Text4");
    Text5 = control<ReceiveView>("Text5");
    Check1 = control<QCheckBox>("Check1");
    Check2 = control<QCheckBox>("Check2");
    Check3 = control<QCheckBox>("Check3");
    Check4 = control<QCheckBox>("Check4");
    Check5 = control<QCheckBox>("Check5");
    Check6 = control<QCheckBox>("Check6");
    Timer1 = control<QTimer>("Timer1");

    drainMore_ = new QTimer(this);
    drainMore_->setSingleShot(true);
    drainMore_->setInterval(0);

    saveNotice_ = new SaveNotice(this, Text5);
    saveWatch_ = new QTimer(this);
    saveWatch_->setInterval(100);
    exitSaveBound_ = new QTimer(this);
    exitSaveBound_->setSingleShot(true);
    cancelKey_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    cancelKey_->setContext(Qt::WindowShortcut);
    cancelKey_->setEnabled(false);
    saveClock_ = std::make_unique<QElapsedTimer>();
}

void Terminal::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // What the window has beyond its start size goes to the growing controls.
    const QSize extra = (event->size() - minimumSize()).expandedTo(QSize(0, 0));
    for (const Growing &g : growing_) {
        const bool wide = g.grows == Grows::Wide || g.grows == Grows::Both;
        const bool tall = g.grows == Grows::Tall || g.grows == Grows::Both;
        g.widget->resize(g.start.width() + (wide ? extra.width() : 0),
                         g.start.height() + (tall ? extra.height() : 0));
    }
    saveNotice_->place();
}

void Terminal::wireEvents() {
    const std::pair<std::string_view, void (Terminal::*)()> clicks[] = {
        {"Command1", &Terminal::Command1_Click}, {"Command2", &Terminal::Command2_Click},
        {"Command3", &Terminal::Command3_Click}, {"Command4", &Terminal::Command4_Click},
        {"Command6", &Terminal::Command6_Click}, {"Command7", &Terminal::Command7_Click},
        {"Command8", &Terminal::Command8_Click}, {"Command9", &Terminal::Command9_Click},
        {"Command10", &Terminal::Command10_Click},
    };
    for (const auto &[name, handler] : clicks)
        connect(control<QPushButton>(name), &QPushButton::clicked, this, handler);
    // A change of state, from a click or from code, runs the box's handling.
    connect(Check1, &QCheckBox::toggled, this, &Terminal::Check1_Click);
    connect(Check2, &QCheckBox::toggled, this, &Terminal::Check2_Click);
    connect(Timer1, &QTimer::timeout, this, &Terminal::Timer1_Timer);
    connect(drainMore_, &QTimer::timeout, this, &Terminal::Timer1_Timer);
    connect(saveWatch_, &QTimer::timeout, this, &Terminal::showSaveProgress);
    connect(exitSaveBound_, &QTimer::timeout, this, &Terminal::exitSaveBoundReached);
    connect(cancelKey_, &QShortcut::activated, this, &Terminal::cancelSave);
    connect(saveNotice_, &SaveNotice::cancelClicked, this, &Terminal::cancelSave);
}

void Terminal::setStatus(const QString &settings, StatusLine::Verdict verdict, const QString &reason) {
    Text2->showStatus(settings, verdict, reason);
}

template <class Steps> void Terminal::withLineFailures(LineFailure mode, Steps steps) {
    const LineFailure was = std::exchange(lineFailure_, mode);
    steps();
    lineFailure_ = was;
}

QString Terminal::libraryReason() {
    const auto why = serial_.ERRORTEXT();
    return why ? cp1250::toQString(*why) : QString();
}

// OPENCOM, then both output lines off (a port opened with RTS/CTS flow
// control leaves RTS to the line).
bool Terminal::openSteps(const QString &settings, QString &reason) {
    sending_->stopAll(Sender::End::Closed); // what goes out goes to the port being closed
    const bool opened = callOpen(settings);
    if (!opened)
        reason = libraryReason();
    leaveRtsToLine(opened && settingsOf(settings).line.flow == settingsline::Flow::RtsCts);
    lowerOutputLines();
    forgetPort();
    if (opened) {
        open_ = devicewatch::noteOpened(settings.toStdString(), env_.ports.dev, env_.ports.sys);
        toldNoControlLines_ = false;
    }
    if (arrivalsAsked_)
        askForArrivals(); // asked for while OPENCOM ran
    runAfterConnect();
    return opened;
}

// GATHER holds for the process, for ports open and opened later.
void Terminal::askForArrivals() {
    if (connecting_) {
        arrivalsAsked_ = true; // no routine while OPENCOM runs; the open steps pass it on
        return;
    }
    arrivalsAsked_ = false;
    // Exact arrivals while something shows or writes them: shown stamps, a
    // lines capture, the plot.
    const bool exact = Text5->timeStamps() || capture_->stampsLines() || plotting_->shown();
    if (exact == std::exchange(exactAsked_, exact))
        return;
    serial_.GATHER(exact ? 0 : 1);
}

// OPENCOM. A local port opens here and now. A port on another machine may
// take seconds (lookup, connect, the RFC 2217 answers): the status line says
// "připojuji …", OPENCOM runs on a worker thread, and this thread runs an
// event loop meanwhile, so the window paints and answers the window manager.
// Only the library's calls are kept off it: user input waits in the queue
// until the open returns, the ticks skip their turn, and a close or exit
// asked meanwhile runs after the open steps.
bool Terminal::callOpen(const QString &settings) {
    const std::string text = cp1250::fromQString(settings);
    if (settingsOf(settings).remote.kind == settingsline::RemoteKind::None)
        return serial_.OPENCOM(text) == 1;
    setStatus(settings, StatusLine::Verdict::Connecting);
    Text2->repaint();
    serial_.bind();
    std::int16_t result = 0;
    QEventLoop waiting;
    connecting_ = true;
    std::thread worker;
    try {
        worker = std::thread([&] {
            result = serial_.OPENCOM(text);
            QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::system_error &) {
    }
    if (worker.joinable()) {
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
        worker.join(); // at once, unless the application's exit ended the loop early
    } else {
        result = serial_.OPENCOM(text); // no thread to be had: the open waits here
    }
    connecting_ = false;
    return result == 1;
}

bool Terminal::deferWhileConnecting(AfterConnect what) {
    if (!connecting_)
        return false;
    afterConnect_ = std::max(afterConnect_, what);
    return true;
}

// What was asked during a connect, once the handler that opened is done.
void Terminal::runAfterConnect() {
    switch (std::exchange(afterConnect_, AfterConnect::Nothing)) {
    case AfterConnect::Nothing:
        return;
    case AfterConnect::ClosePort:
        QMetaObject::invokeMethod(this, [this] { closePortSteps(); }, Qt::QueuedConnection);
        return;
    case AfterConnect::EndProgram:
        QMetaObject::invokeMethod(this, [this] { Command3_Click(); }, Qt::QueuedConnection);
        return;
    case AfterConnect::CloseWindow:
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
        return;
    }
}

void Terminal::Command8_Click() {
    if (connecting_)
        return;
    const QString settings = Text1->text();
    QString reason;
    if (openSteps(settings, reason)) {
        portPicker_->remember(settings);
        setStatus(settings, StatusLine::Verdict::Open);
    } else {
        setStatus(settings, StatusLine::Verdict::NotOpen, reason);
    }
}

// Both output lines off, then their boxes unchecked (a box that changes runs
// its handler, which calls its routine once more); failures are not news
// here, as with no port open the lines cannot be set. Under RTS/CTS the port
// drives RTS itself: it is left alone.
void Terminal::lowerOutputLines() {
    withLineFailures(LineFailure::Quiet, [&] {
        serial_.DTR(0);
        Check1->setChecked(false);
        if (!rtsToLine_)
            serial_.RTS(0);
        Check2->setChecked(false);
    });
}

void Terminal::closePortSteps() {
    sending_->stopAll(Sender::End::Closed);
    lowerOutputLines();
    serial_.CLOSECOM();
    leaveRtsToLine(false);
    forgetPort();
    setStatus(Text1->text(), StatusLine::Verdict::Closed);
}

// A port the user closed, or left for another, is not watched for.
void Terminal::forgetPort() {
    open_.reset();
    watch_.reset();
}

// The one place where a lost port becomes what the user sees: the status
// line says so and why, the output boxes are cleared (their lines went with
// the device) and the watch for its return starts. What was received keeps
// being drained into the pane by the ticks.
void Terminal::portLost() {
    sending_->stopAll(Sender::End::Lost);
    const devicewatch::OpenedPort port = std::move(*open_);
    open_.reset();
    dtrBefore_ = Check1->isChecked();
    rtsBefore_ = Check2->isChecked();
    lostReason_ = libraryReason();
    withLineFailures(LineFailure::Quiet, [&] {
        Check1->setChecked(false);
        Check2->setChecked(false);
    });
    // A device announced between ticks is looked at in a tick right away.
    watch_ = devicewatch::watchFor(port, [this] { drainMore_->start(); }, env_.steadyClock);
    showLoss(QString::fromStdString(port.line));
}

// The reason and, when the watch has one, its note: why the port is not
// being opened by itself, or when it is tried again.
QString Terminal::withNote(const QString &reason) {
    lostNote_ = watch_ ? watch_->note() : std::string();
    QStringList parts;
    for (const QString &part : {reason, QString::fromStdString(lostNote_)})
        if (!part.isEmpty())
            parts += part;
    return parts.join(QStringLiteral("; "));
}

// ODPOJEN with the loss's reason and the watch's note.
void Terminal::showLoss(const QString &settings) {
    setStatus(settings, StatusLine::Verdict::Lost, withNote(lostReason_));
}

// The lost port's device is back: the open steps with the line that was
// opened, then the boxes as they were, so that their handlers set the lines.
void Terminal::reopen(const std::string &line) {
    const QString settings = QString::fromStdString(line);
    auto watch = std::move(watch_);
    QString reason;
    if (!openSteps(settings, reason)) {
        watch_ = std::move(watch); // waits for the next return
        leaveRtsToLine(settingsOf(settings).line.flow == settingsline::Flow::RtsCts); // as while it waits
        setStatus(settings, StatusLine::Verdict::NotOpen, withNote(reason));
        return;
    }
    notedFailures_.clear();
    withLineFailures(LineFailure::Note, [&] {
        Check1->setChecked(dtrBefore_);
        Check2->setChecked(rtsBefore_);
    });
    const auto t = env_.clock();
    const QStringList parts = {QStringLiteral("znovu připojeno %1:%2:%3")
                              .arg(t.hour, 2, 10, QLatin1Char('0'))
                              .arg(t.minute, 2, 10, QLatin1Char('0'))
                              .arg(t.second, 2, 10, QLatin1Char('0'))};
    setStatus(settings, StatusLine::Verdict::Open, (parts + notedFailures_).join(QStringLiteral("; ")));
}

// A send or line call the library refused: the status line says what did not
// happen and why, by the port's state as the library tells it (or, from a
// library without PORTSTATE, as the window last learnt it).
void Terminal::lineRefused(const QString &what, bool libraryKnows) {
    if (lineFailure_ == LineFailure::Quiet)
        return;
    if (lineFailure_ == LineFailure::Note) {
        notedFailures_ += what;
        return;
    }
    const auto state = serial_.PORTSTATE();
    if (state == RSCOM_LOST && open_)
        portLost();
    // A port waiting for its device is still lost to the user, whatever a
    // failed reopen left in the library.
    const bool open = state ? *state == RSCOM_OPEN : open_.has_value();
    const bool lost = state == RSCOM_LOST || (watch_ && !open);
    const QString settings = Text2->text().isEmpty() ? Text1->text() : Text2->settings();
    if (!lost && !open) {
        setStatus(settings, StatusLine::Verdict::Closed, what);
        return;
    }
    const QString reason = libraryKnows ? libraryReason() : QString();
    setStatus(settings, lost ? StatusLine::Verdict::Lost : StatusLine::Verdict::Open,
              reason.isEmpty() ? what : what + QStringLiteral("; ") + reason);
}

// A note on a send that went (a file sent, a send stopped), on the port's
// status as it is.
void Terminal::sendingNote(const QString &note) {
    const auto state = serial_.PORTSTATE();
    const bool open = state ? *state == RSCOM_OPEN : open_.has_value();
    if (open)
        setStatus(Text2->settings(), StatusLine::Verdict::Open, note);
}

// A raw TCP port has no DTR or RTS: that is said once an open, as a note on
// the open port, not as a failure. Anything else goes as any refused call.
void Terminal::controlLineRefused(const QString &what) {
    if (lineFailure_ != LineFailure::Quiet && open_ &&
        settingsOf(open_->line).remote.kind == settingsline::RemoteKind::Tcp && serial_.PORTSTATE() != RSCOM_LOST) {
        if (std::exchange(toldNoControlLines_, true))
            return;
        if (lineFailure_ == LineFailure::Note)
            notedFailures_ += kNoControlLines;
        else
            setStatus(Text2->settings(), StatusLine::Verdict::Open, kNoControlLines);
        return;
    }
    lineRefused(what);
}

void Terminal::leaveRtsToLine(bool on) {
    rtsToLine_ = on;
    Check2->setEnabled(!on);
    Check2->setToolTip(on ? kRtsByFlow : QString());
}

void Terminal::Command9_Click() {
    if (!deferWhileConnecting(AfterConnect::ClosePort))
        closePortSteps();
}
// The focus goes to the settings field, its text selected, so that what is
// typed next are the new parameters.
void Terminal::Command1_Click() {
    if (!deferWhileConnecting(AfterConnect::ClosePort))
        closePortSteps();
    Text1->setFocus(Qt::OtherFocusReason);
    Text1->selectAll();
}

std::string Terminal::sendPaneBytes() const {
    // The raw text keeps no-break spaces; both kinds of break become CR LF.
    const QString raw = Text4->document()->toRawText();
    return sendtext::toBytes(std::u16string_view(reinterpret_cast<const char16_t *>(raw.utf16()), std::size_t(raw.size())));
}

// The pane as the send choices make it: at once in one SENDSTRING as ever,
// or paced, or behind a file going out (send_pane.cpp).
void Terminal::Command4_Click() {
    if (connecting_)
        return;
    sending_->send();
}

// While a port connects, a box changed by other means than the user's input
// (which waits) sets no line: the open steps clear both lines next. A change
// the library refuses puts the box back, except where the open and close
// steps clear the boxes.
void Terminal::Check1_Click() {
    if (connecting_)
        return;
    if (serial_.DTR(Check1->isChecked() ? 1 : 0) == 0) {
        if (lineFailure_ != LineFailure::Quiet)
            putBack(Check1);
        controlLineRefused(QStringLiteral("signál DTR nebyl změněn"));
    }
}
void Terminal::Check2_Click() {
    if (connecting_ || rtsToLine_)
        return;
    if (serial_.RTS(Check2->isChecked() ? 1 : 0) == 0) {
        if (lineFailure_ != LineFailure::Quiet)
            putBack(Check2);
        controlLineRefused(QStringLiteral("signál RTS nebyl změněn"));
    }
}

std::pair<std::size_t, bool> Terminal::drainSlice() {
    // The bytes as read, each read with its arrival: the library's own time
    // from a library with READTIMED, else the time of the read here. The
    // whole slice goes to the takers at once.
    QElapsedTimer elapsed;
    elapsed.start();
    constexpr std::size_t kBlock = 16384;
    if (!received_)
        received_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSliceBytes + kBlock);
    receivedSize_ = 0;
    arrivals_.clear();
    bool drained = false;
    auto took = [this](std::size_t n, received::Micros when) {
        if (n > 0)
            arrivals_.push_back({receivedSize_, when});
        receivedSize_ += n;
    };
    do {
        std::uint8_t *block = received_.get() + receivedSize_;
        std::int64_t when = 0;
        if (const auto got = serial_.READTIMED(block, kBlock, when)) {
            drained = *got == 0;
            took(*got, when);
            continue;
        }
        // A block at a time from a library with READBLOCK, else byte by byte.
        if (const auto got = serial_.READBLOCK(block, kBlock)) {
            drained = *got == 0;
            took(*got, received::now());
            continue;
        }
        const received::Micros now = received::now();
        std::size_t n = 0;
        while (n < 4096) {
            const std::int16_t value = serial_.READBYTE();
            if (value == -1) {
                drained = true;
                break;
            }
            if (value >= 0 && value <= 255) // other negative values are nothing
                block[n++] = static_cast<std::uint8_t>(value);
        }
        took(n, now);
    } while (!drained && receivedSize_ < kSliceBytes && elapsed.elapsed() < kSliceMs);
    const received::Slice slice{std::string_view(reinterpret_cast<const char *>(received_.get()), receivedSize_),
                                arrivals_};
    for (const Taker &taker : takers_)
        taker(slice);
    return {receivedSize_, drained};
}

void Terminal::Timer1_Timer() {
    if (connecting_)
        return;
    const bool drained = drainSlice().second;
    // Only a port believed open is asked after; a library without PORTSTATE
    // gives nothing, and the window goes on as before.
    const bool lostNow = open_ && serial_.PORTSTATE() == RSCOM_LOST;
    if (lostNow)
        portLost();
    Check3->setChecked(serial_.CTS() == 1);
    Check4->setChecked(serial_.DSR() == 1);
    Check5->setChecked(serial_.DCD() == 1);
    Check6->setChecked(serial_.RI() == 1);
    // A port's last bytes may have come after this slice's last read: the
    // next slice, right away, takes them. Only a slice that found nothing
    // left of a lost port asks its watch, so that a reopen drops no byte.
    if (!drained || lostNow)
        drainMore_->start(0);
    else if (receivedSize_ > kFloodBytes)
        drainMore_->start(kFloodGapMs); // a flood: its next bytes are on their way
    else if (watch_) {
        if (const auto line = watch_->due())
            reopen(*line);
        else if (watch_->note() != lostNote_)
            showLoss(Text2->settings());
    }
}

namespace {

QString shownPath(const std::filesystem::path &file) { return QString::fromStdString(file.lexically_normal().string()); }

} // namespace

// The block, as the panes are now, goes to the log on a thread of its own:
// the window goes on answering whatever the file is and whoever holds it.
// The receive pane's text is read there from a snapshot of the pane's store,
// taken now, under the pane's line end; a clear of the pane meanwhile leaves
// the snapshot its bytes.
// A second click while a save runs is refused with a word.
void Terminal::Command10_Click() {
    if (save_) {
        saveNotice_->showWord({QStringLiteral("Předchozí ukládání ještě neskončilo; počkejte na ně, nebo je zrušte (Esc)."),
                               {}, {}});
        return;
    }
    auto block = datalog::blockParts(env_.clock(), sendPaneBytes(), Text5->textSource());
    saveCancelled_ = false;
    saveClock_->start();
    // Called on the save's thread; never after save_ is gone.
    save_ = std::make_unique<datalog::Save>(logFile_, std::move(block), [this] {
        QMetaObject::invokeMethod(this, [this] { saveFinished(); }, Qt::QueuedConnection);
    });
    saveWatch_->start();
}

// A save that lasts says what it does, and what it waits for, until it ends.
void Terminal::showSaveProgress() {
    if (!save_ || (saveClock_->elapsed() < kSaveQuietMs && !saveCancelled_ && afterSave_ == AfterSave::Nothing))
        return;
    const QString where = shownPath(save_->file());
    QString text;
    if (saveCancelled_) {
        text = QStringLiteral("Ruším ukládání do %1 …").arg(where);
    } else {
        switch (save_->step()) {
        case datalog::Step::Opening:
            text = QStringLiteral("Otevírám %1 …").arg(where);
            break;
        case datalog::Step::WaitingForLock:
            text = QStringLiteral("Čekám na soubor %1: zamkl ho jiný program nebo jiné okno, které do něj ukládá.")
                       .arg(where);
            break;
        case datalog::Step::WaitingForReader:
            text = QStringLiteral("Čekám, až %1 přijme data: nikdo z něj nečte.").arg(where);
            break;
        case datalog::Step::Writing:
        case datalog::Step::Finished:
            // Sizes as the capture's badge and the send's progress give them.
            text = QStringLiteral("Ukládám do %1 … %2").arg(where, roughBytes(save_->written(), save_->written()));
            break;
        }
        if (afterSave_ != AfterSave::Nothing)
            text += QStringLiteral(" Program skončí, až ukládání skončí.");
    }
    saveNotice_->showProgress(SaveNotice::naming(text, where), !saveCancelled_);
    cancelKey_->setEnabled(!saveCancelled_);
}

void Terminal::saveFinished() {
    if (!save_ || !save_->finished())
        return;
    const datalog::AppendResult result = save_->result();
    const QString where = shownPath(save_->file());
    save_.reset();
    saveWatch_->stop();
    exitSaveBound_->stop();
    cancelKey_->setEnabled(false);
    if (result) {
        saveNotice_->showDone(SaveNotice::naming(QStringLiteral("Uloženo do %1").arg(where), where));
    } else if (result.error == ECANCELED && !result.mayHoldPart) {
        saveNotice_->showDone(SaveNotice::naming(QString::fromStdString(result.description), where));
    } else {
        saveNotice_->clear();
        reportSaveError(result);
    }
    runAfterSave();
}

void Terminal::reportSaveError(const datalog::AppendResult &result) {
    const QString text = QString::fromStdString(result.description);
    if (env_.showError)
        env_.showError(result.error, text);
    else
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Chyba %1: %2").arg(result.error).arg(text));
}

// Zrušit, or Escape: the save stops at its next chance and takes back what
// it wrote where it can; its end is reported as any save's.
void Terminal::cancelSave() {
    if (!save_ || saveCancelled_)
        return;
    saveCancelled_ = true;
    save_->cancel();
    showSaveProgress();
    if (afterSave_ != AfterSave::Nothing)
        exitSaveBound_->start(int(datalog::Save::kGiveUpWait.count()));
}

void Terminal::giveUpSave() {
    if (!save_)
        return;
    save_->cancel();
    save_.reset(); // waits for the take-back, briefly
}

// Leaving while a save runs: a save that waits (for the lock, for a reader)
// is given up at once; one that writes may finish within kExitSaveMs, then is
// given up too. The window goes when the save has ended, and says first what
// it left behind if that is not the whole block or nothing.
bool Terminal::deferWhileSaving(AfterSave what) {
    if (!save_)
        return false;
    afterSave_ = std::max(afterSave_, what);
    const datalog::Step step = save_->step();
    if (!saveCancelled_ && (step == datalog::Step::WaitingForLock || step == datalog::Step::WaitingForReader))
        cancelSave(); // and starts the wait for its end
    else if (!exitSaveBound_->isActive())
        exitSaveBound_->start(saveCancelled_ ? int(datalog::Save::kGiveUpWait.count()) : kExitSaveMs);
    showSaveProgress();
    return true;
}

// The exit's wait ran out: the save is given up; if even that does not end
// it (a write stuck in the kernel), the window goes without it.
void Terminal::exitSaveBoundReached() {
    if (!save_)
        return;
    if (!saveCancelled_) {
        cancelSave();
        exitSaveBound_->start(int(datalog::Save::kGiveUpWait.count()));
        return;
    }
    const QString where = shownPath(save_->file());
    giveUpSave();
    saveWatch_->stop();
    cancelKey_->setEnabled(false);
    saveNotice_->clear();
    reportSaveError({ECANCELED, true,
                     QStringLiteral("Ukládání do souboru „%1“ se nepodařilo ukončit; soubor může končit částí bloku.")
                         .arg(where)
                         .toStdString()});
    runAfterSave();
}

void Terminal::runAfterSave() {
    switch (std::exchange(afterSave_, AfterSave::Nothing)) {
    case AfterSave::Nothing:
        return;
    case AfterSave::EndProgram:
        QMetaObject::invokeMethod(this, [this] { Command3_Click(); }, Qt::QueuedConnection);
        return;
    case AfterSave::CloseWindow:
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
        return;
    }
}

// A save still reading the receive pane keeps its snapshot of it.
void Terminal::Command2_Click() {
    Text4->clear();
    Text5->clear();
}
void Terminal::Command6_Click() { Text4->clear(); }
void Terminal::Command7_Click() { Text5->clear(); }

void Terminal::shutDown() {
    stopPolling();
    sending_->stopAll(Sender::End::Closed);
    serial_.DTR(0);
    if (!rtsToLine_)
        serial_.RTS(0);
    drainForCapture();
    serial_.CLOSECOM();
    forgetPort();
    shutDown_ = true;
    capture_->stop();
}

// The port's last bytes, for a capture: what the library holds, and what its
// reader still takes from the device (a reader gathering a trickle waits up
// to 20 ms), until nothing has come for kExitQuietMs. Without a port, the
// library's leftovers only.
void Terminal::drainForCapture() {
    if (!capture_->running() || connecting_)
        return;
    const bool port = open_ || watch_;
    QElapsedTimer total, quiet;
    total.start();
    quiet.start();
    while (total.elapsed() < kExitDrainMs) {
        const auto [taken, drained] = drainSlice();
        if (taken > 0)
            quiet.restart();
        else if (!port || quiet.elapsed() >= kExitQuietMs)
            return;
        if (drained)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Terminal::endCapture() { capture_->stop(); }

// A capture that would not start or stopped by itself says why, with what the
// file holds; the capture's badge is gone by then.
void Terminal::captureFailed(const QString &why) {
    if (env_.showError) {
        env_.showError(0, why);
        return;
    }
    if (shutDown_) { // the window goes: said now, and on standard error
        std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
        QMessageBox::warning(this, windowTitle(), why);
        return;
    }
    // Not from within the tick, nor before the window shows (--capture).
    QMetaObject::invokeMethod(this, [this, why] { QMessageBox::warning(this, windowTitle(), why); },
                              Qt::QueuedConnection);
}

void Terminal::Command3_Click() {
    if (deferWhileConnecting(AfterConnect::EndProgram) || deferWhileSaving(AfterSave::EndProgram))
        return;
    if (!shutDown_)
        shutDown();
    // Leaves the event loop without closing the window, so that the closing
    // steps do not run a second time.
    if (env_.endProgram)
        env_.endProgram();
    else
        QCoreApplication::exit(0);
}

void Terminal::closeEvent(QCloseEvent *event) {
    if (deferWhileConnecting(AfterConnect::CloseWindow)) {
        event->ignore(); // closed once the open steps are over
        return;
    }
    if (deferWhileSaving(AfterSave::CloseWindow)) {
        event->ignore(); // closed once the save has ended
        return;
    }
    if (!shutDown_)
        shutDown();
    event->accept();
}

void Terminal::stopPolling() {
    Timer1->stop();
    drainMore_->stop();
    sending_->halt();
}

} // namespace terminal
