#include "app.h"

#include "rscom_binding.h"
#include "terminal.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>

#include <cstdio>
#include <unistd.h>

namespace terminal {

void endOnFatalError(Terminal *window, const Edition &edition, int number, const std::string &description) {
    static bool reporting = false;
    if (reporting) {
        QEventLoop wait; // the first box ends the program
        for (;;)
            wait.exec();
    }
    reporting = true;
    if (window)
        window->stopPolling();
    const QString text = QStringLiteral("Chyba %1: %2").arg(number).arg(QString::fromStdString(description));
    std::fprintf(stderr, "%.*s: %s\n", int(edition.program.size()), edition.program.data(), text.toLocal8Bit().constData());
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(edition.title.data(), qsizetype(edition.title.size())),
                    text, QMessageBox::Ok, window);
    box.exec();
    std::fflush(stdout);
    // Nothing is held open between handlers, so nothing is lost by not
    // unwinding; static destructors are skipped on purpose, as the window
    // still stands.
    ::_exit(1);
}

int run(const Edition &edition, int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "%.*s: není k dispozici žádný displej (není nastaveno DISPLAY ani WAYLAND_DISPLAY).\n"
                     "Spusťte program v grafickém sezení, přes ssh -X, nebo pod virtuálním displejem:\n"
                     "  xvfb-run -a %.*s\n",
                     int(edition.program.size()), edition.program.data(), int(edition.program.size()),
                     edition.program.data());
        return 1;
    }
    QApplication app(argc, argv);
    Terminal *window = nullptr;
    RscomBinding serial([&](int number, const std::string &description) {
        endOnFatalError(window, edition, number, description);
    });
    Terminal terminal(edition, serial);
    window = &terminal;
    terminal.show();
    return app.exec();
}

} // namespace terminal
