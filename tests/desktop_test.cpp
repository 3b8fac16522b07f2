// The window as a desktop user meets it: the Enter keys, a window that grows,
// check boxes drawn whole, the receive pane's focus, Qt's texts in Czech, and
// control bytes copied from the receive pane and sent again.
#include "app.h"
#include "controls.h"
#include "fake_serial.h"
#include "receive_view.h"
#include "send_pane.h"
#include "terminal.h"
#include "wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTranslator>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <stdlib.h>

using namespace terminal;

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Every widget of the window by name, with its geometry.
std::map<QString, QRect> geometries(const Terminal &w) {
    std::map<QString, QRect> out;
    for (const Control &c : kControls)
        if (auto *widget = w.findChild<QWidget *>(qs(c.name)))
            out[widget->objectName()] = widget->geometry();
    return out;
}

// A folder of the test's own, removed after it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "keys-XXXXXX").string();
        if (::mkdtemp(name.data()))
            path = name;
    }
    ~TempDir() {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

} // namespace

TEST(Keys, EnterClicksWhatTheUserExpects) {
    struct Case {
        const char *what;
        const char *control;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char *clicked; // nullptr: no button
        std::string sendPane; // the send pane afterwards, as it reads
    } cases[] = {
        {"Enter in the settings field opens the port", "Text1", Qt::Key_Return, Qt::NoModifier, "Command8", "a"},
        {"so does the keypad's Enter", "Text1", Qt::Key_Enter, Qt::KeypadModifier, "Command8", "a"},
        {"Ctrl+Enter in the settings field is nothing", "Text1", Qt::Key_Return, Qt::ControlModifier, nullptr, "a"},
        {"Ctrl+Enter in the send pane sends it", "Text4", Qt::Key_Return, Qt::ControlModifier, "Command4", "a"},
        {"so does Ctrl and the keypad's Enter", "Text4", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier,
         "Command4", "a"},
        {"plain Enter in the send pane is a line break", "Text4", Qt::Key_Return, Qt::NoModifier, nullptr, "\r\na"},
        {"Shift+Enter in the send pane is a line break", "Text4", Qt::Key_Return, Qt::ShiftModifier, nullptr,
         "\r\na"},
        {"Enter on a focused button clicks it", "Command9", Qt::Key_Return, Qt::NoModifier, "Command9", "a"},
        {"so does the keypad's Enter", "Command6", Qt::Key_Enter, Qt::KeypadModifier, "Command6", ""},
        {"and Space", "Command10", Qt::Key_Space, Qt::NoModifier, "Command10", "a"},
        {"Enter in the receive pane is nothing", "Text5", Qt::Key_Return, Qt::NoModifier, nullptr, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerial serial;
        TempDir log; // the save button's DATA.TXT
        ASSERT_FALSE(log.path.empty());
        Terminal w(kStacked, serial, {.logFolder = log.path, .showError = [](int, const QString &) {}});
        w.Text1->setText("LOOP");
        w.Text4->setPlainText("a"); // the caret at its start
        std::vector<std::string> clicked;
        for (QPushButton *b : w.findChildren<QPushButton *>())
            QObject::connect(b, &QPushButton::clicked, [&clicked, b] { clicked.push_back(b->objectName().toStdString()); });
        w.show();
        QWidget *target = w.findChild<QWidget *>(c.control);
        target->setFocus();
        QTest::keyClick(target, c.key, c.modifiers);
        EXPECT_EQ(clicked, c.clicked ? std::vector<std::string>{c.clicked} : std::vector<std::string>{});
        EXPECT_EQ(w.sendPaneBytes(), c.sendPane);
        EXPECT_TRUE(w.Text5->bytes().empty());
        if (c.clicked && std::string_view(c.clicked) == "Command8") {
            EXPECT_EQ(std::count(serial.calls.begin(), serial.calls.end(), "OPENCOM(LOOP)"), 1)
                << "the port opens with what was typed";
        }
        if (c.clicked && std::string_view(c.clicked) == "Command4") {
            EXPECT_EQ(serial.sent, std::vector<std::string>{"a"});
        }
        if (c.clicked && std::string_view(c.clicked) == "Command10") {
            // The save runs on a thread of its own.
            EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(log.path / "DATA.TXT") && !w.saving(); }));
        }
    }
}

TEST(Growing, ThePanesTakeTheRoomAndNothingMoves) {
    // How much each pane and the status line gain of the window's extra width
    // and height; everything else stays as it was.
    struct Case {
        const Edition *edition;
        std::map<QString, std::pair<bool, bool>> grows; // wider, taller
    } cases[] = {
        {&kStacked, {{"Text4", {true, false}}, {"Text5", {true, true}}, {"Text2", {true, false}}}},
        {&kSideBySide, {{"Text4", {false, true}}, {"Text5", {true, true}}, {"Text2", {true, false}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.edition->program));
        FakeSerial serial;
        Terminal w(*c.edition, serial);
        w.show();
        const QSize start(533, 484);
        EXPECT_EQ(w.size(), start);
        EXPECT_EQ(w.minimumSize(), start);
        const auto before = geometries(w);

        auto expectGrownBy = [&](QSize extra) {
            for (const auto &[name, place] : geometries(w)) {
                SCOPED_TRACE(name.toStdString());
                const auto it = c.grows.find(name);
                const auto [wider, taller] = it == c.grows.end() ? std::pair{false, false} : it->second;
                const QRect was = before.at(name);
                EXPECT_EQ(place, QRect(was.topLeft(), was.size() + QSize(wider ? extra.width() : 0,
                                                                          taller ? extra.height() : 0)));
            }
        };
        // A top-level window's new size arrives as an event from the display.
        auto resizeTo = [&](QSize size) {
            w.resize(size);
            // Whether the size arrived, the checks after it say.
            (void)QTest::qWaitFor([&] { return w.size() == size.expandedTo(start); }, 5000);
            QCoreApplication::processEvents();
        };
        resizeTo({533 + 300, 484 + 200});
        expectGrownBy({300, 200});
        // The panes never cover each other.
        EXPECT_FALSE(w.Text4->geometry().intersects(w.Text5->geometry()));
        resizeTo({200, 100}); // never below the start size
        EXPECT_EQ(w.size(), start);
        expectGrownBy({0, 0});
        w.showMaximized();
        (void)QTest::qWaitFor([&] { return w.size() != start; }, 5000);
        QCoreApplication::processEvents();
        const QSize extra = w.size() - start;
        ASSERT_GT(extra.width(), 0) << "the screen is larger than the window";
        expectGrownBy(extra);
    }
}

TEST(Drawing, EveryCheckBoxIsDrawnWholeAtItsTop) {
    // Each box is drawn as Qt draws a box that has all the room it needs,
    // from its top; as all six share a top, they share one line.
    FakeSerial serial;
    Terminal w(kStacked, serial);
    w.show();
    for (QCheckBox *box : {w.Check1, w.Check2, w.Check3, w.Check4, w.Check5, w.Check6}) {
        SCOPED_TRACE(box->text().toStdString());
        EXPECT_EQ(box->y(), w.Check1->y());
        QCheckBox reference(box->text());
        reference.setFont(box->font());
        reference.resize(reference.sizeHint());
        const QImage expected = reference.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage drawn = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_GE(drawn.height(), expected.height()) << "the box is cut at the bottom";
        ASSERT_GE(drawn.width(), expected.width()) << "the caption is cut";
        EXPECT_EQ(drawn.copy(QRect(QPoint(0, 0), expected.size())), expected);
    }
}

TEST(Drawing, TheReceivePaneShowsWhenItHasTheFocus) {
    FakeSerial serial;
    Terminal w(kStacked, serial);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    const QColor highlight = w.Text5->palette().color(QPalette::Active, QPalette::Highlight);
    auto frame = [&] { return w.Text5->grab().toImage().pixelColor(w.Text5->width() / 2, 0); };
    EXPECT_NE(frame(), highlight);
    w.Text5->setFocus();
    ASSERT_TRUE(w.Text5->hasFocus());
    EXPECT_EQ(frame(), highlight);
    w.Text4->setFocus();
    EXPECT_NE(frame(), highlight);
}

TEST(Czech, QtsOwnMenusAndButtonsSpeakCzech) {
    // The oracle is Qt's own Czech catalogue, read here on its own.
    QTranslator catalogue;
    ASSERT_TRUE(catalogue.load("qtbase_cs", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        << "qt6-translations-l10n is installed by scripts/setup.sh";
    ASSERT_TRUE(speakCzech());
    EXPECT_EQ(QLocale().language(), QLocale::Czech);

    FakeSerial serial;
    Terminal w(kStacked, serial);
    struct Case {
        const char *what;
        QMenu *menu;
        const char *context;
    } cases[] = {
        {"the send pane", w.sending()->makeMenu({}), "QWidgetTextControl"},
        {"the settings field", w.Text1->createStandardContextMenu(), "QLineEdit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QStringList texts;
        for (QAction *a : c.menu->actions())
            if (!a->isSeparator())
                texts << a->text().section('\t', 0, 0); // the text before its shortcut
        for (const char *english : {"&Undo", "&Redo", "Cu&t", "&Copy", "&Paste", "Delete", "Select All"}) {
            const QString czech = catalogue.translate(c.context, english);
            ASSERT_FALSE(czech.isEmpty()) << english;
            ASSERT_NE(czech, english);
            EXPECT_TRUE(texts.contains(czech)) << english << " → " << czech.toStdString() << " not in "
                                               << texts.join(", ").toStdString();
        }
        delete c.menu;
    }
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), catalogue.translate("QPlatformTheme", "Cancel"));
}

TEST(Copying, ControlBytesAreCopiedAsThemselvesAndGoOutAgain) {
    FakeSerial serial;
    Terminal w(kStacked, serial);
    // TAB, ESC, another C0 control, DEL, NUL, two of the undefined five, and
    // a Czech letter, between letters.
    const std::string received("a\tb\x1B" "c\x01\x7F" "d\0e\x81\x98\xE8" "f", 14);
    for (const char b : received)
        serial.script.push_back(std::int16_t(static_cast<unsigned char>(b)));
    w.Timer1_Timer();
    ASSERT_EQ(w.Text5->bytes(), received);
    w.Text5->selectAll();
    w.Text5->copy();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QString::fromUtf16(u"a\tb\x1B" "c\x01\x7F" "d\u2400e\u0081\u0098\u010D" "f"));

    w.Text4->paste();
    w.findChild<QPushButton *>("Command4")->click();
    // What text can carry goes out as it came in; NUL as '?'.
    std::string expected = received;
    expected[8] = '?';
    EXPECT_EQ(serial.sent, std::vector<std::string>{expected});
}
