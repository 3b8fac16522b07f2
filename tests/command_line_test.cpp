// The command line: what each form asks of the window, the Czech help and
// errors, and the program itself ending before any window when it should.
#include "command_line.h"
#include "fake_serial.h"
#include "terminal.h"
#include "wait.h"

#include <QLineEdit>
#include <QProcess>
#include <gtest/gtest.h>

using namespace terminal;

namespace {

// Runs the parser as the program would, for the cases below. `args` is a copy, so the caller's row
// stays as written and can still be shown in a trace.
CommandLine parse(QStringList args) {
    // The parser gets the program's name as the first element, as in argv; the case tables hold
    // only what follows it.
    args.prepend(QStringLiteral("varnel"));
    return parseCommandLine(kStacked, args);
}

} // namespace

// Each row is compared on all five fields, so a row giving one option also proves that the others
// keep their defaults. Options come before and after the settings, and values both after "=" and
// as the next argument.
TEST(CommandLine, EachFormGivesItsStartOptions) {
    struct Case {
        QStringList args;
        // Optional, so that no settings at all stays distinct from settings that were given.
        std::optional<QString> settings;
        bool hex, timestamps;
        RxLineEnd eol;
        QString capture;
    } cases[] = {
        {{}, std::nullopt, false, false, RxLineEnd::Cr, {}},
        {{"LOOP"}, "LOOP", false, false, RxLineEnd::Cr, {}},
        {{"--hex", "ttyUSB0:115200"}, "ttyUSB0:115200", true, false, RxLineEnd::Cr, {}},
        {{"ttyUSB0:115200", "--timestamps"}, "ttyUSB0:115200", false, true, RxLineEnd::Cr, {}},
        {{"--rx-eol=lf"}, std::nullopt, false, false, RxLineEnd::Lf, {}},
        {{"--rx-eol", "CRLF"}, std::nullopt, false, false, RxLineEnd::CrLf, {}},
        {{"--rx-eol=any", "--capture=/tmp/x y.bin"}, std::nullopt, false, false, RxLineEnd::Any, "/tmp/x y.bin"},
        // Qt's own options are Qt's, whichever way they are written.
        {{"-platform", "offscreen", "--style=fusion", "-reverse", "COM1:9600"}, "COM1:9600", false, false,
         RxLineEnd::Cr, {}},
        // After "--" even a leading dash is the settings.
        {{"--", "-odd-name"}, "-odd-name", false, false, RxLineEnd::Cr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine got = parse(c.args);
        // `start` is set only when the window should run. An assertion, since the lines below
        // dereference it; on failure it leaves the whole test, so later rows are not tried.
        ASSERT_TRUE(got.start) << got.err;
        EXPECT_EQ(got.start->settings, c.settings);
        EXPECT_EQ(got.start->hex, c.hex);
        EXPECT_EQ(got.start->timestamps, c.timestamps);
        EXPECT_EQ(got.start->rxLineEnd, c.eol);
        EXPECT_EQ(got.start->capture, c.capture);
        // A command line that leads to a window must print nothing on either stream.
        EXPECT_TRUE(got.out.empty() && got.err.empty());
    }
}

// A wrong form yields no start options, status 2, nothing for standard output, and on the error
// side the reason followed by a pointer to the help.
TEST(CommandLine, AWrongFormEndsWithStatusTwoAndSaysWhyInCzech) {
    struct Case {
        QStringList args;
        std::string says;
    } cases[] = {
        {{"--frobnicate"}, "neznámá volba „--frobnicate“"},
        {{"-x"}, "neznámá volba „-x“"},
        {{"--rx-eol=cr-lf"}, "volba --rx-eol nebere „cr-lf“; platí cr, lf, crlf nebo any"},
        {{"--rx-eol"}, "volba „--rx-eol“ potřebuje hodnotu"},
        {{"--capture="}, "volba --capture potřebuje jméno souboru"},
        {{"COM1", "COM2"}, "nastavení portu může být jen jedno, dostal: „COM1“, „COM2“"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine got = parse(c.args);
        EXPECT_FALSE(got.start);
        EXPECT_EQ(got.status, 2);
        EXPECT_TRUE(got.out.empty());
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // The "\n" makes the reason the whole first line: for -x, "varnel: neznámá volba „-x“" and
        // nothing more on it.
        EXPECT_EQ(got.err.rfind("varnel: " + c.says + "\n", 0), 0u) << got.err;
        EXPECT_NE(got.err.find("varnel --help"), std::string::npos) << got.err;
    }
}

// The sending options, alone and together, and their wrong values.
TEST(CommandLine, TheSendingOptionsGiveTheirChoices) {
    using sendtext::LineEnd;
    // Both delays are in milliseconds; the rows include the ends of their range, 0 and 60000.
    struct Case {
        QStringList args;
        LineEnd eol;
        bool append, escapes;
        int charMs, lineMs;
    } cases[] = {
        {{}, LineEnd::CrLf, false, false, 0, 0},
        {{"--tx-eol=cr"}, LineEnd::Cr, false, false, 0, 0},
        {{"--tx-eol", "LF", "--append-eol"}, LineEnd::Lf, true, false, 0, 0},
        {{"--tx-eol=crlf", "--escapes", "LOOP"}, LineEnd::CrLf, false, true, 0, 0},
        {{"--char-delay=1", "--line-delay", "250"}, LineEnd::CrLf, false, false, 1, 250},
        {{"--char-delay=0", "--line-delay=60000"}, LineEnd::CrLf, false, false, 0, 60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine got = parse(c.args);
        ASSERT_TRUE(got.start) << got.err;
        EXPECT_EQ(got.start->txLineEnd, c.eol);
        EXPECT_EQ(got.start->appendEol, c.append);
        EXPECT_EQ(got.start->escapes, c.escapes);
        EXPECT_EQ(got.start->charDelayMs, c.charMs);
        EXPECT_EQ(got.start->lineDelayMs, c.lineMs);
    }
    // The delay rows sit just outside what is taken: -1 and 60001 miss the range by one, 1.5 is
    // not whole, and one value is left out. "any" is refused here although --rx-eol takes it, and
    // a plain switch refuses even "yes" or "1".
    struct Wrong {
        QStringList args;
        std::string says;
    } wrong[] = {
        {{"--tx-eol=any"}, "volba --tx-eol nebere „any“; platí crlf, cr nebo lf"},
        {{"--char-delay=-1"}, "volba --char-delay nebere „-1“; platí celý počet milisekund od 0 do 60000"},
        {{"--line-delay=1.5"}, "volba --line-delay nebere „1.5“; platí celý počet milisekund od 0 do 60000"},
        {{"--char-delay=60001"}, "volba --char-delay nebere „60001“; platí celý počet milisekund od 0 do 60000"},
        {{"--char-delay="}, "volba --char-delay nebere „“; platí celý počet milisekund od 0 do 60000"},
        {{"--append-eol=yes"}, "volba --append-eol nebere hodnotu"},
        {{"--hex=1", "LOOP"}, "volba --hex nebere hodnotu"},
    };
    for (const Wrong &w : wrong) {
        SCOPED_TRACE(w.args.join(' ').toStdString());
        const CommandLine got = parse(w.args);
        EXPECT_FALSE(got.start);
        EXPECT_EQ(got.status, 2);
        // Only the beginning is compared, with no line end, so further text may follow the reason.
        EXPECT_EQ(got.err.rfind("varnel: " + w.says, 0), 0u) << got.err;
    }
}

TEST(CommandLine, HelpAndVersionPrintAndEnd) {
    for (const char *help : {"--help", "-h"}) {
        const CommandLine got = parse({help});
        EXPECT_FALSE(got.start);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out.rfind("Použití: varnel [VOLBY] [NASTAVENÍ]\n", 0), 0u) << got.out;
        // Walks the option table itself, so an option added there must also appear in the help
        // text.
        for (const OptionRow &row : kOptions)
            EXPECT_NE(got.out.find("--" + std::string(row.name)), std::string::npos) << row.name;
        EXPECT_NE(got.out.find("--rx-eol=cr|lf|crlf|any"), std::string::npos);
    }
    const CommandLine version = parse({"--version"});
    EXPECT_EQ(version.status, 0);
    // Adjacent literals join at compile time, so RSTERM_TEST_VERSION has to be a string literal.
    // The whole output is compared, not just its start.
    EXPECT_EQ(version.out, "varnel " RSTERM_TEST_VERSION "\n");
    // Bypasses parse() to give another layout and program name; the usage line must follow them.
    EXPECT_EQ(parseCommandLine(kSideBySide, {"tosmik", "--help"}).out.rfind("Použití: tosmik ", 0), 0u);
}

// The program itself, with no display at all: help, version and a wrong
// option end before the display is looked at (which would end with 1).
TEST(CommandLine, TheProgramAnswersWithoutADisplay) {
    struct Case {
        QStringList args;
        int status;
        const char *out, *err;
    } cases[] = {
        {{"--help"}, 0, "Použití: varnel", ""},
        {{"--version"}, 0, "varnel ", ""},
        {{"--nonsense"}, 2, "", "varnel: neznámá volba „--nonsense“"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess program;
        QProcessEnvironment env;
        // The child gets this environment in place of the test's own, so no display variable or Qt
        // platform choice set for the test run reaches it.
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VARNEL_PATH), c.args);
        // Also false when the program could not be started, so the exit checks below are about a
        // run that ended.
        ASSERT_TRUE(program.waitForFinished(60000));
        // The exit code means something only after a normal exit; a crash is told apart here.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.status);
        const std::string out = program.readAllStandardOutput().toStdString();
        const std::string err = program.readAllStandardError().toStdString();
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
        // An empty expectation would match the start of any text above, so this pair closes the
        // gap: a stream must be empty exactly when its row expects nothing there.
        EXPECT_EQ(out.empty(), !*c.out) << out;
        EXPECT_EQ(err.empty(), !*c.err) << err;
    }
}

TEST(CommandLine, SettingsGivenAreOpenedAtTheStartAsEnterWould) {
    // Declared before the window that uses it, so it is destroyed after it.
    FakeSerial serial;
    TerminalEnvironment env;
    env.start.settings = QStringLiteral("LOOP");
    Terminal window(kStacked, serial, std::move(env));
    EXPECT_EQ(window.Text1->text(), "LOOP");
    EXPECT_TRUE(serial.calls.empty()); // not before the event loop runs
    ASSERT_TRUE(waitFor([&] { return !serial.calls.empty(); }));
    // Only the first call is fixed; the window may make others after opening.
    EXPECT_EQ(serial.calls.front(), "OPENCOM(LOOP)");
    // Read with no further wait: the status must already have changed when the wait above sees the
    // call.
    EXPECT_EQ(window.Text2->text(), "LOOP : OTEVŘEN");
}
