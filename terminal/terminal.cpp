#include "terminal.h"

#include "caret_rest.h"
#include "pane_pieces.h"
#include "port_picker.h"
#include "save_notice.h"
#include "check_box.h"
#include "keys.h"
#include "qt_cp1250.h"
#include "receive_view.h"
#include "rscom.h"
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
#include <QLocale>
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
    portPicker_ = new PortPicker(Text1, env_.ports);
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

Terminal::~Terminal() { giveUpSave(); }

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

// Both output lines off, then the boxes unchecked; a box that changes runs
// its handler, which calls its routine once more. Failures here are not news:
// with no port open the lines cannot be set.
bool Terminal::openSteps(const QString &settings, QString &reason) {
    const bool opened = callOpen(settings);
    if (!opened)
        reason = libraryReason();
    withLineFailures(LineFailure::Quiet, [&] {
        serial_.DTR(0);
        Check1->setChecked(false);
        serial_.RTS(0);
        Check2->setChecked(false);
    });
    forgetPort();
    if (opened) {
        open_ = devicewatch::noteOpened(settings.toStdString(), env_.ports.dev, env_.ports.sys);
        toldNoControlLines_ = false;
    }
    runAfterConnect();
    return opened;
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
    if (!devicewatch::isRemote(text))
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

void Terminal::closePortSteps() {
    withLineFailures(LineFailure::Quiet, [&] {
        serial_.DTR(0);
        Check1->setChecked(false);
        serial_.RTS(0);
        Check2->setChecked(false);
    });
    serial_.CLOSECOM();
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
void Terminal::lineRefused(const QString &what) {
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
    const QString reason = libraryReason();
    setStatus(settings, lost ? StatusLine::Verdict::Lost : StatusLine::Verdict::Open,
              reason.isEmpty() ? what : what + QStringLiteral("; ") + reason);
}

// A raw TCP port has no DTR or RTS: that is said once an open, as a note on
// the open port, not as a failure. Anything else goes as any refused call.
void Terminal::controlLineRefused(const QString &what) {
    if (lineFailure_ != LineFailure::Quiet && open_ && devicewatch::isRawTcp(open_->line) &&
        serial_.PORTSTATE() != RSCOM_LOST) {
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
    std::string out;
    out.reserve(std::size_t(raw.size()) + std::size_t(Text4->document()->blockCount()));
    qsizetype start = 0;
    for (qsizetype i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && raw[i] != QChar::ParagraphSeparator && raw[i] != QChar::LineSeparator)
            continue;
        cp1250::appendFromUtf16(out, std::u16string_view(reinterpret_cast<const char16_t *>(raw.utf16()) + start,
                                                         std::size_t(i - start)));
        if (i < raw.size())
            out += "\r\n";
        start = i + 1;
    }
    return out;
}

void Terminal::Command4_Click() {
    if (connecting_)
        return;
    if (serial_.SENDSTRING(sendPaneBytes()) == 0)
        lineRefused(QStringLiteral("nic nebylo odesláno"));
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
    if (connecting_)
        return;
    if (serial_.RTS(Check2->isChecked() ? 1 : 0) == 0) {
        if (lineFailure_ != LineFailure::Quiet)
            putBack(Check2);
        controlLineRefused(QStringLiteral("signál RTS nebyl změněn"));
    }
}

void Terminal::Timer1_Timer() {
    if (connecting_)
        return;
    // Each byte is its character, CR a CR LF line break, LF and negative
    // values nothing; the whole slice goes into the pane in one append.
    QElapsedTimer elapsed;
    elapsed.start();
    received_.clear();
    bool drained = false;
    do {
        // A block at a time from a library with READBLOCK, else byte by byte.
        std::uint8_t block[16384];
        if (const auto got = serial_.READBLOCK(block, sizeof block)) {
            drained = *got == 0;
            const std::size_t at = received_.size();
            received_.resize(at + 2 * *got);
            char *out = received_.data() + at;
            for (std::size_t i = 0; i < *got; ++i) {
                if (block[i] == 13) {
                    *out++ = '\r';
                    *out++ = '\n';
                } else if (block[i] != 10) {
                    *out++ = static_cast<char>(block[i]);
                }
            }
            received_.resize(std::size_t(out - received_.data()));
            continue;
        }
        for (int i = 0; i < 4096; ++i) {
            const std::int16_t value = serial_.READBYTE();
            if (value == -1) {
                drained = true;
                break;
            }
            if (value == 13)
                received_ += "\r\n";
            else if (value >= 0 && value <= 255 && value != 10)
                received_ += static_cast<char>(value);
        }
    } while (!drained && received_.size() < kSliceBytes && elapsed.elapsed() < kSliceMs);
    Text5->append(received_);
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
    else if (received_.size() > kFloodBytes)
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

// The receive pane's text for the save's thread. The pane's store moves its
// memory (mremap) as it grows, so that thread may not read it while the
// window appends: PanePieces copies it here, a piece at a time, as the save
// asks. The pane's new store will hand a snapshot instead.
datalog::TextSource Terminal::receiveSource() {
    panePieces_ = std::make_unique<PanePieces>(Text5);
    return panePieces_->source();
}

// The block, as the panes are now, goes to the log on a thread of its own:
// the window goes on answering whatever the file is and whoever holds it.
// A second click while a save runs is refused with a word.
void Terminal::Command10_Click() {
    if (save_) {
        saveNotice_->showWord({QStringLiteral("Předchozí ukládání ještě neskončilo; počkejte na ně, nebo je zrušte (Esc)."),
                               {}, {}});
        return;
    }
    auto block = datalog::blockParts(env_.clock(), sendPaneBytes(), receiveSource());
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
            text = QStringLiteral("Ukládám do %1 … %2 MB")
                       .arg(where, QLocale().toString(double(save_->written()) / (1 << 20), 'f', 0));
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
    panePieces_.reset();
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
    save_->cancel(); // first, so that the save takes the source's end for a cancel
    panePieces_->abandon();
    showSaveProgress();
    if (afterSave_ != AfterSave::Nothing)
        exitSaveBound_->start(int(datalog::Save::kGiveUpWait.count()));
}

void Terminal::giveUpSave() {
    if (!save_)
        return;
    save_->cancel();
    if (panePieces_)
        panePieces_->abandon();
    save_.reset(); // waits for the take-back, briefly
    panePieces_.reset();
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

// A save still reading the receive pane keeps what it has not read yet.
void Terminal::Command2_Click() {
    Text4->clear();
    if (panePieces_)
        panePieces_->keepRest();
    Text5->clear();
}
void Terminal::Command6_Click() { Text4->clear(); }
void Terminal::Command7_Click() {
    if (panePieces_)
        panePieces_->keepRest();
    Text5->clear();
}

void Terminal::shutDown() {
    stopPolling();
    serial_.DTR(0);
    serial_.RTS(0);
    serial_.CLOSECOM();
    forgetPort();
    shutDown_ = true;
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
}

} // namespace terminal
