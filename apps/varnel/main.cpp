// varnel: the serial terminal, send pane above the receive pane.
#include "app.h"

#include <QGuiApplication>

int main(int argc, char **argv) {
    // The desktop matches the window to its menu entry and icon by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(DESKTOP_ID));
    return terminal::run(terminal::kStacked, argc, argv);
}
