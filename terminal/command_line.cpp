/*
 * Turns the argument list into a CommandLine: either the options to start with, or an exit status
 * with the text to print. parseCommandLine drops Qt's own options, feeds the kOptions rows to a
 * QCommandLineParser and then checks the values one after another; the first fault ends the
 * reading through failure(). Nothing is printed and nothing exits here, that is left to the
 * caller. The value readers give nullopt for a word they do not take, and parseCommandLine words
 * the message. The table supplies both the parser and the help, but a new row takes effect only
 * once parseCommandLine also reads it into StartOptions.
 */
#include "command_line.h"

#include <QCommandLineParser>

#include <algorithm>
#include <array>

namespace terminal {
namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// Qt's own options, which QApplication reads and removes from argv: those
// that take a value, then those that do not.
constexpr std::array<std::string_view, 14> kQtWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "display", "geometry", "style", "stylesheet", "name"};
constexpr std::array<std::string_view, 5> kQtWithout = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// An argument's option name when it is one of Qt's ("-platform", "--platform"
// and "-platform=xcb" alike), with whether its value is the next argument.
struct QtOption {
    bool is = false;
    bool valueFollows = false;
};
// Strips one or two dashes and anything from the first "=" on, then looks the name up. "-platform"
// gives {true, true}, so the next argument belongs to it; "-platform=xcb" gives {true, false}. A
// bare "--" is no option but the end of them.
QtOption qtOption(const QString &argument) {
    if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--"))
        return {};
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    const bool attached = equals >= 0;
    if (attached)
        name.truncate(equals);
    const std::string n = name.toStdString();
    if (std::find(kQtWithValue.begin(), kQtWithValue.end(), n) != kQtWithValue.end())
        return {true, !attached};
    // These take no value, so "-reverse=1" does not count as Qt's and goes on to the parser.
    if (!attached && std::find(kQtWithout.begin(), kQtWithout.end(), n) != kQtWithout.end())
        return {true, false};
    return {};
}

QString helpText(const Edition &edition) {
    const QString program = qs(edition.program);
    QString text = QStringLiteral("Použití: %1 [VOLBY] [NASTAVENÍ]\n\n%2\n\n").arg(program, qs(edition.title));
    text += QStringLiteral(
        "NASTAVENÍ je port a jeho nastavení jedním řádkem, jako v řádku nastavení okna,\n"
        "například COM1:9600,N,8,1, ttyUSB0:115200, LOOP nebo\n"
        "rfc2217://server:2217:115200,N,8,1. Program ho vloží do řádku nastavení\n"
        "a port hned otevře, jako by v řádku někdo stiskl Enter.\n\nVolby:\n");
    // Two passes: the first builds the left column and finds its widest entry, the second pads
    // every entry to that width plus 2. The widest now is "--rx-eol=cr|lf|crlf|any" with 23
    // characters, so with the indent of 2 the help texts start after 27.
    qsizetype width = 0;
    QStringList left;
    for (const OptionRow &row : kOptions) {
        QString l = QStringLiteral("--") + qs(row.name);
        if (!row.valueName.empty())
            l += QLatin1Char('=') + qs(row.valueName);
        if (row.name == "help")
            l = QStringLiteral("-h, ") + l;
        else if (row.name == "version")
            l = QStringLiteral("-v, ") + l;
        width = std::max(width, l.size());
        left << l;
    }
    // left was filled in the order of kOptions, so one index serves both.
    for (std::size_t i = 0; i < kOptions.size(); ++i)
        text += QStringLiteral("  ") + left[qsizetype(i)].leftJustified(width + 2) + qs(kOptions[i].help) +
                QLatin1Char('\n');
    text += QStringLiteral("\nVolby Qt (-platform, -style, -display, …) platí jako u každého programu Qt.\n"
                           "Podrobnosti: man %1\n")
                .arg(program);
    return text;
}

// Leaves start empty, which tells the caller to end, here with status 2.
CommandLine failure(const Edition &edition, const QString &why) {
    const QString program = qs(edition.program);
    CommandLine result;
    result.status = 2;
    // Both texts go into one arg call, which replaces in a single pass: a "%1" typed by the user
    // inside why stays as typed.
    result.err = QStringLiteral("%1: %2\nPřehled voleb vypíše: %1 --help\n").arg(program, why).toStdString();
    return result;
}

// Case does not matter: "CRLF" and "crlf" are the same.
std::optional<RxLineEnd> rxLineEnd(const QString &value) {
    const QString v = value.toLower();
    if (v == QLatin1String("cr"))
        return RxLineEnd::Cr;
    if (v == QLatin1String("lf"))
        return RxLineEnd::Lf;
    if (v == QLatin1String("crlf"))
        return RxLineEnd::CrLf;
    if (v == QLatin1String("any"))
        return RxLineEnd::Any;
    return std::nullopt;
}

QString quoted(const QString &s) { return QStringLiteral("„%1“").arg(s); }

// Unlike rxLineEnd this has no "any", since a sent line break must become one definite sequence.
std::optional<sendtext::LineEnd> txLineEnd(const QString &value) {
    const QString v = value.toLower();
    if (v == QLatin1String("crlf"))
        return sendtext::LineEnd::CrLf;
    if (v == QLatin1String("cr"))
        return sendtext::LineEnd::Cr;
    if (v == QLatin1String("lf"))
        return sendtext::LineEnd::Lf;
    return std::nullopt;
}

// A pause in whole milliseconds, 0 to kMostDelayMs.
std::optional<int> milliseconds(const QString &value) {
    bool ok = false;
    const int ms = value.toInt(&ok, 10);
    // toInt itself would accept "+5", so the plus sign is turned away separately. 0 and 60000
    // pass; 60001, "1.5" and an empty value do not.
    if (!ok || ms < 0 || ms > kMostDelayMs || value.startsWith(QLatin1Char('+')))
        return std::nullopt;
    return ms;
}

} // namespace

// For example varnel -platform xcb COM1 becomes varnel COM1; without this, xcb would be taken for
// port settings.
QStringList withoutQtOptions(const QStringList &arguments) {
    QStringList kept;
    bool optionsEnded = false; // after "--" every argument is the settings
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // The first argument is the program's name, kept whatever it looks like.
        if (i == 0 || optionsEnded) {
            kept << argument;
            continue;
        }
        // The "--" itself is kept, as the parser needs it to see where the options end.
        if (argument == QLatin1String("--"))
            optionsEnded = true;
        const QtOption qt = optionsEnded ? QtOption{} : qtOption(argument);
        if (!qt.is)
            kept << argument;
        else if (qt.valueFollows)
            ++i;
    }
    return kept;
}

CommandLine parseCommandLine(const Edition &edition, const QStringList &arguments) {
    QCommandLineParser parser;
    // Options may also follow the settings, as in "COM1:9600 --hex".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    for (const OptionRow &row : kOptions) {
        QStringList names{qs(row.name)};
        if (row.name == "help")
            names.prepend(QStringLiteral("h"));
        else if (row.name == "version")
            names.prepend(QStringLiteral("v"));
        // A value name is what makes the parser expect a value; a row without one becomes a plain
        // switch.
        QCommandLineOption option(names);
        if (!row.valueName.empty())
            option.setValueName(qs(row.valueName));
        parser.addOption(option);
    }
    // The parser does not know Qt's own options and would refuse them as unknown.
    const QStringList args = withoutQtOptions(arguments);
    // An option without a value given one ("--hex=yes"): the parser's only
    // other failure, said here in Czech.
    for (const QString &arg : args) {
        if (arg == QLatin1String("--"))
            break;
        if (!arg.startsWith(QLatin1String("--")) || !arg.contains(QLatin1Char('=')))
            continue;
        // "--hex=yes" gives the name "hex", whose row has no value name, and is refused.
        // "--capture=a=b" passes, as capture takes a value.
        const QString name = arg.mid(2).section(QLatin1Char('='), 0, 0);
        for (const OptionRow &row : kOptions)
            if (row.valueName.empty() && name == qs(row.name))
                return failure(edition, QStringLiteral("volba --%1 nebere hodnotu").arg(name));
    }
    if (!parser.parse(args)) {
        if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty()) {
            const QString name = unknown.first();
            // A single letter is shown with one dash: the parser reads "-x" as a short option, and
            // splits "-xy" into x and y.
            return failure(edition, QStringLiteral("neznámá volba %1").arg(quoted((name.size() == 1 ? "-" : "--") + name)));
        }
        // The one other way to fail: an option that takes a value came last.
        return failure(edition, QStringLiteral("volba %1 potřebuje hodnotu").arg(quoted(args.last())));
    }
    const auto program = qs(edition.program);
    // Checked before the settings and the values, so --help still answers beside a wrong --rx-eol;
    // an unknown option has already failed above. With both given, help wins over version.
    if (parser.isSet(QStringLiteral("help"))) {
        CommandLine result;
        result.out = helpText(edition).toStdString();
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        CommandLine result;
        result.out = QStringLiteral("%1 %2\n").arg(program, QStringLiteral(RSTERM_VERSION)).toStdString();
        return result;
    }

    StartOptions start;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        QStringList shown;
        for (const QString &p : positional)
            shown << quoted(p);
        return failure(edition, QStringLiteral("nastavení portu může být jen jedno, dostal: %1").arg(shown.join(", ")));
    }
    // Without the argument settings stays nullopt, which differs from an empty text. Its content
    // is not checked here.
    if (!positional.isEmpty())
        start.settings = positional.first();
    start.hex = parser.isSet(QStringLiteral("hex"));
    start.timestamps = parser.isSet(QStringLiteral("timestamps"));
    start.plot = parser.isSet(QStringLiteral("plot"));
    if (parser.isSet(QStringLiteral("rx-eol"))) {
        // When the option is repeated, value() gives the last one.
        const QString value = parser.value(QStringLiteral("rx-eol"));
        const auto eol = rxLineEnd(value);
        if (!eol)
            return failure(edition,
                           QStringLiteral("volba --rx-eol nebere %1; platí cr, lf, crlf nebo any").arg(quoted(value)));
        start.rxLineEnd = *eol;
    }
    if (parser.isSet(QStringLiteral("capture"))) {
        start.capture = parser.value(QStringLiteral("capture"));
        // "--capture=" gets through the parser with an empty value, and an empty name in
        // StartOptions means no capture, so it is refused instead of silently recording nothing.
        if (start.capture.isEmpty())
            return failure(edition, QStringLiteral("volba --capture potřebuje jméno souboru"));
    }
    start.appendEol = parser.isSet(QStringLiteral("append-eol"));
    start.escapes = parser.isSet(QStringLiteral("escapes"));
    if (parser.isSet(QStringLiteral("tx-eol"))) {
        const QString value = parser.value(QStringLiteral("tx-eol"));
        const auto eol = txLineEnd(value);
        if (!eol)
            return failure(edition,
                           QStringLiteral("volba --tx-eol nebere %1; platí crlf, cr nebo lf").arg(quoted(value)));
        start.txLineEnd = *eol;
    }
    // Each name is paired with a pointer to the member it fills, so both pauses share one check
    // and one message. An option not given leaves its member at 0.
    for (const auto &[name, field] : {std::pair{"char-delay", &StartOptions::charDelayMs},
                                      std::pair{"line-delay", &StartOptions::lineDelayMs}}) {
        const QString option = QString::fromLatin1(name);
        if (!parser.isSet(option))
            continue;
        const QString value = parser.value(option);
        const auto ms = milliseconds(value);
        if (!ms)
            return failure(edition, QStringLiteral("volba --%1 nebere %2; platí celý počet milisekund od 0 do %3")
                                        .arg(option, quoted(value))
                                        .arg(kMostDelayMs));
        start.*field = *ms;
    }
    CommandLine result;
    // This is the only place that sets start; its presence tells the caller to go on and open the
    // window.
    result.start = std::move(start);
    return result;
}

} // namespace terminal
