// The receive pane's search bar: its keys, its place over the pane, and the
// scan on a worker thread whose answer becomes the pane's selection.
#include "search_bar.h"

#include "cp1250.h"
#include "receive_view.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace terminal {

namespace {
// A search that lasts this long says that it looks.
constexpr int kSlowMs = 300;
// The scan's nice value (a thread's own on Linux).
constexpr int kSearchNice = 10;
const QString kNotFound = QStringLiteral("nenalezeno");

// The text as Windows-1250 bytes; nothing when a character is not in the
// code page (no byte can match it).
std::optional<std::string> needleOf(const QString &text) {
    std::string out;
    for (const char32_t c : text.toUcs4()) {
        const int b = cp1250::fromUnicode(c);
        if (b < 0)
            return std::nullopt;
        out += char(b);
    }
    return out;
}
} // namespace

SearchBar::SearchBar(ReceiveView *pane) : QFrame(pane), pane_(pane) {
    slow_ = new QTimer(this);
    slow_->setSingleShot(true);
    slow_->setInterval(kSlowMs);
    connect(slow_, &QTimer::timeout, this, [this] { setNote(QStringLiteral("hledám…")); });

    // Ctrl+F anywhere in the window; F3 in the pane and the bar.
    auto *find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), pane->window(), nullptr, nullptr,
                               Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, &SearchBar::open);
    auto *again = new QShortcut(QKeySequence(Qt::Key_F3), pane, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(again, &QShortcut::activated, this, &SearchBar::findNext);
    auto *back = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), pane, nullptr, nullptr,
                               Qt::WidgetWithChildrenShortcut);
    connect(back, &QShortcut::activated, this, &SearchBar::findPrevious);
    openAction_ = new QAction(QStringLiteral("Hledat…"), this);
    openAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F)); // shown in the menu; the key is the shortcut's
    openAction_->setShortcutContext(Qt::WidgetShortcut);
    connect(openAction_, &QAction::triggered, this, &SearchBar::open);

    pane->installEventFilter(this);
    hide();
}

SearchBar::~SearchBar() { stop(); }

// The bar's widgets are made when it first opens, so that the window's start
// pays nothing for them.
void SearchBar::build() {
    if (field_)
        return;
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setFont(pane_->window()->font()); // the window's, not the pane's text
    setCursor(Qt::ArrowCursor);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("Hledat"));
    field_->setClearButtonEnabled(false);
    field_->setMinimumWidth(60);
    field_->installEventFilter(this);
    note_ = new QLabel(this);
    note_->setTextFormat(Qt::PlainText);
    auto button = [this](const QString &tip) {
        auto *b = new QToolButton(this);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setToolTip(tip);
        return b;
    };
    previous_ = button(QStringLiteral("Předchozí (Shift+F3)"));
    previous_->setArrowType(Qt::UpArrow);
    next_ = button(QStringLiteral("Další (F3)"));
    next_->setArrowType(Qt::DownArrow);
    close_ = button(QStringLiteral("Zavřít (Esc)"));
    close_->setText(QStringLiteral("×"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(3, 2, 2, 2);
    row->setSpacing(2);
    row->addWidget(field_, 1);
    row->addWidget(note_);
    row->addWidget(previous_);
    row->addWidget(next_);
    row->addWidget(close_);

    connect(previous_, &QToolButton::clicked, this, &SearchBar::findPrevious);
    connect(next_, &QToolButton::clicked, this, &SearchBar::findNext);
    connect(close_, &QToolButton::clicked, this, &SearchBar::close);
    connect(field_, &QLineEdit::textEdited, this, [this] {
        stop();
        setNote({});
    });
}

void SearchBar::open() {
    build();
    place();
    show();
    raise();
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
}

void SearchBar::close() {
    stop();
    setNote({});
    hide();
    pane_->setFocus(Qt::OtherFocusReason);
}

QString SearchBar::note() const { return note_ ? note_->text() : QString(); }

void SearchBar::setNote(const QString &note) {
    if (!note_ || note == note_->text())
        return;
    note_->setText(note);
    if (isVisible())
        place();
}

// Over the top right corner of the rows, as wide as it needs or the rows are.
void SearchBar::place() {
    const QRect area = pane_->viewport()->geometry();
    const QSize hint = sizeHint();
    const int width = std::min(std::max(hint.width(), 220), area.width() - 4);
    setGeometry(area.right() - 1 - width, area.top() + 2, width, hint.height());
}

bool SearchBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == pane_) {
        if (event->type() == QEvent::Resize && isVisible())
            place();
        return false;
    }
    if (watched != field_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // The field's own keys go before the window's shortcuts (a save's
    // Escape); Ctrl+C with nothing selected in the field copies the match.
    const bool escape = key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier;
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const bool copy = key->matches(QKeySequence::Copy) && !field_->hasSelectedText();
    if (!escape && !enter && !copy)
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (escape)
        close();
    else if (copy)
        pane_->copy();
    else if (key->modifiers() & Qt::ShiftModifier)
        findPrevious();
    else
        findNext();
    return true;
}

// From the selection's start (the next begins after it, unless the text is
// new: a longer text may match where the shorter one did), or the place
// last clicked when nothing is selected.
void SearchBar::start(received::Direction direction) {
    if (!isVisible()) { // F3 in the pane: the bar shows what it finds, the focus stays
        build();
        place();
        show();
        raise();
    }
    stop();
    const QString text = field_->text();
    if (text.isEmpty()) {
        setNote({});
        return;
    }
    const std::optional<std::string> needle = needleOf(text);
    if (!needle) {
        setNote(kNotFound);
        emit finished();
        return;
    }
    const std::size_t at = pane_->selection().first;
    const bool again = text == searched_;
    searched_ = text;
    const std::uint64_t from =
        direction == received::Direction::Forward && pane_->hasSelection() && again ? at + 1 : at;
    const received::Snapshot snapshot = pane_->snapshot();
    auto job = std::make_unique<Job>();
    job->store = snapshot.store();
    job->rule = pane_->lineEnd();
    job->direction = direction;
    job->id = ++serial_;
    const received::Finder finder(*needle, job->rule);
    setNote({});
    try {
        job->worker = std::thread([this, job = job.get(), snapshot, finder, from, direction] {
            // Below the window's thread, so that the scan's threads (this
            // one's helpers inherit it) never keep it waiting for a core.
            ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), kSearchNice);
            job->found = received::find(finder, snapshot, from, direction, &job->cancel);
            QMetaObject::invokeMethod(this, [this, id = job->id] { done(id); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error &) { // no thread to be had: searched here
        job->found = received::find(finder, snapshot, from, direction);
        job_ = std::move(job);
        return done(serial_);
    }
    job_ = std::move(job);
    slow_->start();
}

void SearchBar::stop() {
    slow_->stop();
    if (!job_)
        return;
    job_->cancel = true;
    if (job_->worker.joinable())
        job_->worker.join();
    job_.reset();
}

void SearchBar::done(unsigned id) {
    if (!job_ || job_->id != id)
        return;
    if (job_->worker.joinable())
        job_->worker.join();
    slow_->stop();
    const std::unique_ptr<Job> job = std::move(job_);
    if (pane_->snapshot().store() != job->store) { // the pane was cleared meanwhile
        setNote({});
    } else if (pane_->lineEnd() != job->rule) { // other lines now: looked for again
        return start(job->direction);
    } else if (const auto &m = job->found.match) {
        pane_->select(std::size_t(m->begin), std::size_t(m->end));
        const bool forward = job->direction == received::Direction::Forward;
        setNote(job->found.wrapped ? (forward ? QStringLiteral("od začátku") : QStringLiteral("od konce")) : QString());
    } else {
        setNote(kNotFound);
    }
    emit finished();
}

} // namespace terminal
