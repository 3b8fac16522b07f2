// The window's Enter keys: Enter in the settings field opens the port,
// Ctrl+Enter in the send pane sends it, and Enter on a focused button clicks
// it, as Space does. Each works by clicking its button, so it does exactly
// what the click does.
#pragma once

#include <QObject>

#include <string_view>
#include <vector>

class QAbstractButton;
class QWidget;

namespace terminal {

// Return and the keypad's Enter count alike; other modifiers must match.
struct EnterKey {
    std::string_view control; // where the key is pressed
    Qt::KeyboardModifiers modifiers;
    std::string_view button; // what it clicks
};

inline constexpr EnterKey kEnterKeys[] = {
    {"Text1", Qt::NoModifier, "Command8"},      // open the port with the settings typed
    {"Text4", Qt::ControlModifier, "Command4"}, // send; plain Enter stays a line break
};

// Watches the keys of the window's controls (found by name among its direct
// children) and of every push button in it; owned by the window.
class EnterKeys : public QObject {
public:
    explicit EnterKeys(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Binding {
        QObject *control;
        Qt::KeyboardModifiers modifiers;
        QAbstractButton *button;
    };
    std::vector<Binding> bindings_;
};

} // namespace terminal
