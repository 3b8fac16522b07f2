#include "app.h"

#include "command_line.h"
#include "display.h"
#include "rscom_binding.h"
#include "terminal.h"

#include <QApplication>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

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
    if (window)
        window->giveUpSave(); // a save on its way takes its bytes back before the end
    std::fflush(stdout);
    // Nothing else is held open between handlers, so nothing is lost by not
    // unwinding; static destructors are skipped on purpose, as the window
    // still stands.
    ::_exit(1);
}

bool speakCzech() {
    QLocale::setDefault(QLocale(QLocale::Czech, QLocale::Czechia));
    auto *qt = new QTranslator(QCoreApplication::instance());
    if (!qt->load(QStringLiteral("qtbase_cs"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete qt;
        return false;
    }
    return QCoreApplication::installTranslator(qt);
}

int run(const Edition &edition, int argc, char **argv) {
    // The command line first: --help, --version and a wrong option need no
    // display and open no window.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine commandLine = parseCommandLine(edition, arguments);
    if (!commandLine.start) {
        std::fputs(commandLine.out.c_str(), stdout);
        std::fputs(commandLine.err.c_str(), stderr);
        return commandLine.status;
    }
    const DisplayChoice display = chooseDisplay(DisplaySetting::fromEnvironment(), edition.program, ownPath());
    switch (display.kind) {
    case DisplayChoice::Unavailable:
        std::fputs(display.message.c_str(), stderr);
        return 1;
    case DisplayChoice::X11:
        qputenv("QT_QPA_PLATFORM", "xcb");
        break;
    case DisplayChoice::Wayland:
        qputenv("QT_QPA_PLATFORM", "wayland");
        break;
    case DisplayChoice::AsIs:
        break;
    }
    QApplication app(argc, argv);
    speakCzech();
    Terminal *window = nullptr;
    RscomBinding serial([&](int number, const std::string &description) {
        endOnFatalError(window, edition, number, description);
    });
    TerminalEnvironment environment;
    environment.start = std::move(*commandLine.start);
    Terminal terminal(edition, serial, std::move(environment));
    window = &terminal;
    terminal.show();
    return app.exec();
}

} // namespace terminal
