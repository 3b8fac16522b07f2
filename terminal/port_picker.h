// The settings field's drop-down: Down or Alt+Down, or the arrow at the
// field's end, opens a list of this run's opened settings lines and the ports
// present now, read as it opens; what was typed into the field's port part,
// before or while it is open, narrows it; Enter or a click puts the chosen
// port in front of the settings the field holds, Esc closes. The keyboard
// stays in the field, the list takes no focus and runs no timer.
#pragma once

#include "portlist.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTreeWidget>

#include <vector>

class QAction;
class QLineEdit;

namespace terminal {

class PortPicker : public QObject {
public:
    PortPicker(QLineEdit *field, portlist::Roots roots = {});
    ~PortPicker() override;

    // A settings line that opened: it heads the list from now on.
    void remember(const QString &settingsLine);

    void showList();
    void hideList();
    bool isShown() const;
    QTreeWidget *list() const { return list_; } // null until first shown
    QAction *arrow() const { return arrow_; }   // the field's drop-down arrow

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createList();
    void filter();
    void fitList();
    void choose(QTreeWidgetItem *item);

    QLineEdit *field_;
    portlist::Roots roots_;
    portlist::OpenedLines opened_;
    std::vector<portlist::Entry> entries_; // as read when the list opened
    QString portSet_;                      // the port part as last set, not typed: editing only the settings narrows nothing
    QPointer<QTreeWidget> list_;           // owned by the field
    QTreeWidgetItem *nothing_ = nullptr;   // shown when no row matches
    QAction *arrow_ = nullptr;
    QWidget *arrowButton_ = nullptr; // the field's button that shows it
};

} // namespace terminal
