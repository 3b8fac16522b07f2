// The text caret's rest after a while without input.
#include "caret_rest.h"

#include <QApplication>
#include <QEvent>

namespace terminal {

CaretRest::CaretRest(QObject *parent, int restAfterMs)
    : QObject(parent), flashTime_(QApplication::cursorFlashTime()) {
    rest_.setSingleShot(true);
    rest_.setInterval(restAfterMs);
    // A flash time of 0 is Qt's value for no blinking; it holds for the whole application.
    connect(&rest_, &QTimer::timeout, [] { QApplication::setCursorFlashTime(0); }); // a steady caret
    qApp->installEventFilter(this);
    rest_.start();
}

CaretRest::~CaretRest() {
    // Only the zero set at rest is undone; a flash time changed by others meanwhile stays.
    if (QApplication::cursorFlashTime() == 0)
        QApplication::setCursorFlashTime(flashTime_);
}

bool CaretRest::eventFilter(QObject *, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::FocusIn:
        wake();
        break;
    default:
        break;
    }
    // The filter only watches: false lets each event reach its receiver.
    return false;
}

void CaretRest::wake() {
    // A caret that did not blink at the start has nothing to restore.
    if (QApplication::cursorFlashTime() == 0 && flashTime_ > 0)
        QApplication::setCursorFlashTime(flashTime_);
    rest_.start();
}

} // namespace terminal
