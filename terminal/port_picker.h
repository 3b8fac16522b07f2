// The settings field's drop-down: Down or Alt+Down opens a list of this
// run's opened settings lines and the ports present now, read as it opens;
// typing into the field's port part narrows it; Enter or a click puts the
// chosen port in front of the settings the field holds, Esc closes. The
// keyboard stays in the field, the list takes no focus and runs no timer.
#pragma once

#include "portlist.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTreeWidget>

#include <vector>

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
    QString portAtOpen_;                   // the field's port part then: editing only the settings narrows nothing
    QPointer<QTreeWidget> list_;           // owned by the field
    QTreeWidgetItem *nothing_ = nullptr;   // shown when no row matches
};

} // namespace terminal
