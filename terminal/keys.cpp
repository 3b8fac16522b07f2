// The window's Enter keys, each clicking its button.
#include "keys.h"

#include <QKeyEvent>
#include <QPushButton>

namespace terminal {

EnterKeys::EnterKeys(QWidget *window) : QObject(window) {
    auto child = [window](std::string_view name) {
        return window->findChild<QObject *>(QString::fromUtf8(name.data(), qsizetype(name.size())),
                                            Qt::FindDirectChildrenOnly);
    };
    for (const EnterKey &key : kEnterKeys) {
        QObject *control = child(key.control);
        auto *button = qobject_cast<QAbstractButton *>(child(key.button));
        // A pair with either side not found is left out, so Enter in that control keeps its usual
        // effect.
        if (control && button)
            bindings_.push_back({control, key.modifiers, button});
    }
    // Just the push buttons that exist by now are bound; one added to the window later is not.
    for (QPushButton *button : window->findChildren<QPushButton *>(Qt::FindDirectChildrenOnly))
        bindings_.push_back({button, Qt::NoModifier, button});
    // A control with several bindings still gets one filter, since Qt drops an earlier
    // installation of the same object.
    for (const Binding &b : bindings_)
        b.control->installEventFilter(this);
}

bool EnterKeys::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    // The keypad's Enter carries KeypadModifier; left in, Ctrl with it would not equal the plain
    // ControlModifier of the binding.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    for (const Binding &b : bindings_) {
        if (b.control != watched || b.modifiers != modifiers)
            continue;
        // A held key clicks once, not at the keyboard's repeat rate.
        if (!key->isAutoRepeat())
            b.button->click();
        // Repeats are consumed too, so the control sees none of them.
        return true;
    }
    return false;
}

} // namespace terminal
