// The send pane's BREAK action and its place in the pane's context menu.
#include "break_action.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>

namespace terminal {
namespace {
constexpr const char *kName = "sendBreak";
} // namespace

QAction *addBreakAction(QPlainTextEdit *pane, std::function<void()> send) {
    auto *action = new QAction(QStringLiteral("Odeslat BREAK"), pane);
    action->setObjectName(QString::fromLatin1(kName));
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B));
    // The key fires only while the pane itself has the focus; elsewhere in the window it stays
    // free.
    action->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(action, &QAction::triggered, pane, std::move(send));
    // A parent alone does not activate the shortcut; the action must also be among the widget's
    // actions.
    pane->addAction(action);
    return action;
}

void addBreakTo(QMenu *menu, const QPlainTextEdit *pane) {
    // Looked up by object name among the pane's direct children, so a pane without the action
    // leaves the menu untouched, with no stray separator.
    if (auto *action = pane->findChild<QAction *>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly)) {
        menu->addSeparator();
        menu->addAction(action);
    }
}

} // namespace terminal
