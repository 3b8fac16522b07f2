// "Odeslat BREAK" in the send pane: an action of the pane with its key,
// Ctrl+Shift+B (while the pane has the focus), and its place at the end of
// the pane's context menu.
#pragma once

#include <functional>

class QAction;
class QMenu;
class QPlainTextEdit;

namespace terminal {

// Makes the pane's BREAK action ("sendBreak"), which calls `send`; the
// pane's context menu adds it with addBreakTo.
QAction *addBreakAction(QPlainTextEdit *pane, std::function<void()> send);

// Adds the pane's BREAK action, after a separator, to a menu built for it.
void addBreakTo(QMenu *menu, const QPlainTextEdit *pane);

} // namespace terminal
