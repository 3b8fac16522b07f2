#include "port_picker.h"

#include "settings_line.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOption>

#include <algorithm>

namespace terminal {
namespace {

constexpr int kVisibleRows = 12;

QString qs(const std::string &utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// The port part of a settings line, where the settings line's grammar cuts it.
QString portPart(const QString &line) {
    const std::string utf8 = line.toStdString();
    const std::string_view port = settingsline::split(utf8).port;
    return QString::fromUtf8(port.data(), qsizetype(port.size()));
}

// The field's drop-down arrow, drawn by the style as its combo boxes' arrow,
// at whatever size and pixel ratio it is asked for.
class ArrowIcon final : public QIconEngine {
public:
    explicit ArrowIcon(const QWidget *widget) : widget_(widget) {}
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override {
        QStyleOption option;
        option.initFrom(widget_);
        option.rect = rect;
        if (mode == QIcon::Disabled)
            option.state &= ~QStyle::State_Enabled;
        widget_->style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &option, painter, widget_);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }
    QIconEngine *clone() const override { return new ArrowIcon(widget_); }

private:
    const QWidget *widget_;
};

} // namespace

PortPicker::PortPicker(QLineEdit *field, portlist::Roots roots)
    : QObject(field), field_(field), roots_(std::move(roots)), portSet_(portPart(field->text())) {
    field_->installEventFilter(this);
    connect(field_, &QLineEdit::textEdited, this, [this] {
        if (isShown())
            filter();
    });
    // A text set by the program (at start, by a choice) is the one typing is
    // measured against; setText clears the field's modified flag, typing sets it.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!field_->isModified())
            portSet_ = portPart(text);
    });
    // The arrow shows that the field has a list; a click opens or closes it.
    arrow_ = field_->addAction(QIcon(new ArrowIcon(field_)), QLineEdit::TrailingPosition);
    arrow_->setText(QStringLiteral("Seznam portů"));
    arrow_->setToolTip(QStringLiteral("Seznam portů (šipka dolů)"));
    connect(arrow_, &QAction::triggered, this, [this] {
        field_->setFocus(Qt::MouseFocusReason);
        if (isShown())
            hideList();
        else
            showList();
    });
    for (QObject *shown : arrow_->associatedObjects())
        if (shown != field_ && shown->isWidgetType())
            arrowButton_ = static_cast<QWidget *>(shown);
}

PortPicker::~PortPicker() = default;

void PortPicker::remember(const QString &settingsLine) { opened_.remember(settingsLine.toStdString()); }

void PortPicker::createList() {
    // A child of the field, so that the field does not see its opening as the
    // end of editing; as a popup window it is outside the window's focus order.
    list_ = new QTreeWidget(field_);
    list_->setWindowFlags(Qt::Popup);
    list_->setObjectName(QStringLiteral("PortList"));
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setFocusProxy(field_);
    list_->setFont(field_->window()->font());
    list_->setColumnCount(3); // name, description, by-id names
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setAllColumnsShowFocus(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->header()->setStretchLastSection(false); // the columns as wide as their texts
    list_->installEventFilter(this);
    connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { choose(item); });
}

void PortPicker::showList() {
    if (!list_)
        createList();
    list_->clear();
    nothing_ = nullptr;
    entries_ = portlist::listAll(opened_, roots_);
    const QString text = field_->text();
    const QString port = portPart(text);
    QTreeWidgetItem *current = nullptr;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const portlist::Entry &e = entries_[i];
        QStringList byId;
        for (const std::string &name : e.byId)
            byId << qs(name);
        auto *item = new QTreeWidgetItem(list_, {qs(e.name), qs(e.description), byId.join(QStringLiteral(", "))});
        item->setData(0, Qt::UserRole, qulonglong(i));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        // Where the field is now: its whole line, or its port.
        const bool here = e.source == portlist::Source::Opened ? qs(e.name) == text.trimmed()
                                                               : qs(e.name) == port.trimmed();
        if (here && !current)
            current = item;
    }
    // Each column as wide as its widest text, and a gap before the next.
    const int gap = list_->fontMetrics().averageCharWidth() * 2;
    for (int column = 0; column < list_->columnCount(); ++column) {
        list_->resizeColumnToContents(column);
        list_->setColumnWidth(column, list_->columnWidth(column) + gap);
    }
    if (current)
        list_->setCurrentItem(current);
    filter(); // by what was typed before the list opened; fits the list
    list_->show();
}

void PortPicker::hideList() {
    if (list_)
        list_->hide();
}

bool PortPicker::isShown() const { return list_ && list_->isVisible(); }

// Every word of the port part, once typed over the one last set, must be in
// the row's name, description or by-id names.
void PortPicker::filter() {
    const QString port = portPart(field_->text());
    const QStringList words = port == portSet_ ? QStringList() : port.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QTreeWidgetItem *first = nullptr;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = list_->topLevelItem(i);
        if (item == nothing_)
            continue;
        const QString row = item->text(0) + QLatin1Char(' ') + item->text(1) + QLatin1Char(' ') + item->text(2);
        const bool shown = std::all_of(words.begin(), words.end(),
                                       [&](const QString &w) { return row.contains(w, Qt::CaseInsensitive); });
        item->setHidden(!shown);
        if (shown && !first)
            first = item;
    }
    if (!first && !nothing_) {
        nothing_ = new QTreeWidgetItem(list_, {QStringLiteral("žádný port neodpovídá")});
        nothing_->setFlags(Qt::NoItemFlags);
    }
    if (nothing_)
        nothing_->setHidden(first != nullptr);
    // What the user typed picks the first row that fits, for Enter.
    if (!words.isEmpty() || (list_->currentItem() && list_->currentItem()->isHidden()))
        list_->setCurrentItem(first);
    fitList();
}

// Below the field, as wide as the rows (at least the field), on the screen.
void PortPicker::fitList() {
    int rows = 0;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        rows += list_->topLevelItem(i)->isHidden() ? 0 : 1;
    const int rowHeight = list_->sizeHintForRow(0) > 0 ? list_->sizeHintForRow(0) : list_->fontMetrics().height() + 4;
    const int frame = 2 * list_->frameWidth();
    const QRect screen = field_->screen()->availableGeometry();
    int width = frame + list_->header()->length();
    if (rows > kVisibleRows)
        width += list_->verticalScrollBar()->sizeHint().width();
    width = std::clamp(width, field_->width(), std::max(field_->width(), screen.width()));
    const int height = frame + rowHeight * std::clamp(rows, 1, kVisibleRows);
    QPoint at = field_->mapToGlobal(QPoint(0, field_->height()));
    if (at.x() + width > screen.right())
        at.setX(std::max(screen.left(), screen.right() - width));
    if (at.y() + height > screen.bottom())
        at.setY(field_->mapToGlobal(QPoint(0, 0)).y() - height);
    list_->setGeometry(QRect(at, QSize(width, height)));
}

void PortPicker::choose(QTreeWidgetItem *item) {
    hideList();
    if (!item || item == nothing_)
        return;
    const std::size_t index = item->data(0, Qt::UserRole).toULongLong();
    if (index < entries_.size())
        field_->setText(qs(portlist::chosenText(field_->text().toStdString(), entries_[index])));
}

bool PortPicker::eventFilter(QObject *watched, QEvent *event) {
    // A press outside the open list closes it, and goes on to what is there,
    // but for the field's arrow: a click on it only closes the list.
    if (watched == list_ && event->type() == QEvent::MouseButtonPress) {
        const auto *press = static_cast<QMouseEvent *>(event);
        if (!list_->rect().contains(press->position().toPoint())) {
            const QPoint global = press->globalPosition().toPoint();
            const bool onArrow =
                arrowButton_ && arrowButton_->rect().contains(arrowButton_->mapFromGlobal(global));
            list_->setAttribute(Qt::WA_NoMouseReplay, onArrow);
            hideList();
            return true;
        }
    }
    if (event->type() != QEvent::KeyPress) {
        // What an input method composes goes into the field, as typing does.
        if (watched == list_ && event->type() == QEvent::InputMethod) {
            QCoreApplication::sendEvent(field_, event);
            return true;
        }
        return false;
    }
    auto *key = static_cast<QKeyEvent *>(event);
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    const bool plainOrAlt = modifiers == Qt::NoModifier || modifiers == Qt::AltModifier;
    if (watched == field_) {
        if (key->key() == Qt::Key_Down && plainOrAlt && !isShown()) {
            showList();
            return true;
        }
        return false;
    }
    if (watched != list_)
        return false;
    // The list's own keys; everything else edits the field.
    switch (key->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (modifiers == Qt::AltModifier) {
            hideList();
            return true;
        }
        return false;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return false;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        choose(list_->currentItem() && !list_->currentItem()->isHidden() ? list_->currentItem() : nullptr);
        return true; // never on to the field: choosing does not open the port
    case Qt::Key_Escape:
    case Qt::Key_F4:
        hideList();
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        hideList();
        break; // and on to the field, whose Tab moves the focus as always
    default:
        break;
    }
    QCoreApplication::sendEvent(field_, key);
    return true;
}

} // namespace terminal
