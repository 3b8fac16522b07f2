// The command line: `varnel [VOLBY] [NASTAVENÍ]` (tosmik alike), read with
// Qt's QCommandLineParser before anything else starts, so that --help and a
// wrong option need no display. The options are a table; each row is an
// option, its value's name and its Czech line of the help.
#pragma once

#include "controls.h"
#include "lines.h"
#include "send_text.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <string_view>

namespace terminal {

// How received bytes break into lines: at CR (the default), at LF, at the
// pair CR LF, or at any of them (a CR LF pair counting once): the pane's own.
using RxLineEnd = received::LineEnd;

// What the command line asks of the window at its start; the defaults are a
// start without options.
// The longest pause after a byte or a line end, in milliseconds.
inline constexpr int kMostDelayMs = 60'000;

struct StartOptions {
    std::optional<QString> settings; // put in the settings field and opened, as Enter there would
    bool hex = false;                // the receive pane in its hex view
    bool timestamps = false;         // each received line with its arrival time
    bool plot = false;               // the receive pane in its plot view ("Graf")
    RxLineEnd rxLineEnd = RxLineEnd::Cr;
    QString capture; // a file every received byte is appended to; empty: none
    // Sending: what the send pane's line breaks become, one more line end
    // after the text, escapes, and the pauses after each byte and line end.
    sendtext::LineEnd txLineEnd = sendtext::LineEnd::CrLf;
    bool appendEol = false;
    bool escapes = false;
    int charDelayMs = 0, lineDelayMs = 0;
};

struct OptionRow {
    std::string_view name;      // the long name, without "--"
    std::string_view valueName; // empty for an option without a value
    std::string_view help;      // Czech, UTF-8
};

inline constexpr auto kOptions = std::to_array<OptionRow>({
    {"help", "", "vypíše tuto nápovědu a skončí"},
    {"version", "", "vypíše verzi programu a skončí"},
    {"hex", "", "pole ČTENÍ TEXT ukáže přijaté bajty šestnáctkově"},
    {"timestamps", "", "každý přijatý řádek začne časem svého příchodu (HH:MM:SS.mmm)"},
    {"plot", "", "pole ČTENÍ TEXT ukáže čísla z přijatých řádků jako graf"},
    {"rx-eol", "cr|lf|crlf|any", "co ukončuje přijatý řádek: CR (výchozí), LF, dvojice CR LF, nebo kterýkoli z nich"},
    {"capture", "SOUBOR", "každý přijatý bajt připisuje tak, jak přišel, na konec souboru SOUBOR"},
    {"tx-eol", "crlf|cr|lf", "čím se při odesílání stane konec řádku pole ZÁPIS TEXT: CR LF (výchozí), CR nebo LF"},
    {"append-eol", "", "za odeslaný text přidá ještě jeden konec řádku"},
    {"escapes", "", "\\r, \\n, \\t, \\\\ a \\xHH v odesílaném textu odejdou jako CR, LF, TAB, \\ a bajt HH"},
    {"char-delay", "MS", "po každém odeslaném bajtu počká MS milisekund"},
    {"line-delay", "MS", "po každém odeslaném konci řádku počká MS milisekund"},
});

// The outcome of reading the command line: the options to start with, or,
// when the program is to end at once (--help, --version, a wrong option), its
// exit status and what it prints to standard output and standard error.
struct CommandLine {
    std::optional<StartOptions> start;
    int status = 0;
    std::string out, err; // UTF-8
};

// Reads the arguments (the program's name first, as in argv). Qt's own
// options (-platform, -style, -display, …) are left to Qt and not read here.
CommandLine parseCommandLine(const Edition &edition, const QStringList &arguments);

// The arguments without Qt's own options, which QApplication takes itself.
QStringList withoutQtOptions(const QStringList &arguments);

} // namespace terminal
