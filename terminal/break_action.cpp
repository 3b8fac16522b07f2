// The send pane's BREAK action and its place in the pane's context menu.
#include "break_action.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPlainTextEdit>

namespace terminal {
namespace {

constexpr const char *kName = "sendBreak";

// The pane's standard context menu with the action at its end. It watches
// the viewport, which gets the pane's context menu events; a pane whose
// policy is no longer the default builds its own menu, and this keeps out.
class BreakMenu final : public QObject {
public:
    explicit BreakMenu(QPlainTextEdit *pane) : QObject(pane), pane_(pane) {
        pane_->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::ContextMenu || pane_->contextMenuPolicy() != Qt::DefaultContextMenu)
            return false;
        const auto *asked = static_cast<QContextMenuEvent *>(event);
        QMenu *menu = pane_->createStandardContextMenu(asked->pos());
        addBreakTo(menu, pane_);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(asked->globalPos());
        return true;
    }

private:
    QPlainTextEdit *pane_;
};

} // namespace

QAction *addBreakAction(QPlainTextEdit *pane, std::function<void()> send) {
    auto *action = new QAction(QStringLiteral("Odeslat BREAK"), pane);
    action->setObjectName(QString::fromLatin1(kName));
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B));
    action->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(action, &QAction::triggered, pane, std::move(send));
    pane->addAction(action);
    new BreakMenu(pane);
    return action;
}

void addBreakTo(QMenu *menu, const QPlainTextEdit *pane) {
    if (auto *action = pane->findChild<QAction *>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly)) {
        menu->addSeparator();
        menu->addAction(action);
    }
}

} // namespace terminal
