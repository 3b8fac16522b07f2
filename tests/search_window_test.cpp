// The receive pane's search in the window: Ctrl+F, typing, Enter, F3 and
// Shift+F3 round the end; the match is the pane's selection, which Ctrl+C
// copies in the text and the hex view; "nenalezeno"; Escape gives the pane
// the focus back.
#include "cp1250.h"
#include "fake_serial.h"
#include "qt_cp1250.h"
#include "receive_view.h"
#include "search_bar.h"
#include "terminal.h"
#include "wait.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>

using namespace terminal;

namespace {

QString u(const char *utf8) { return QString::fromUtf8(utf8); }

// Typed as a keyboard with these letters types them.
void type(QWidget *to, const QString &text) {
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Press, to, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, to, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Upper-case hex pairs separated by spaces, as the hex view copies bytes.
QString hexOf(const std::string &bytes) {
    QStringList pairs;
    for (const unsigned char b : bytes)
        pairs << QStringLiteral("%1").arg(b, 2, 16, QChar('0')).toUpper();
    return pairs.join(' ');
}

struct Searching : testing::Test {
    FakeSerial serial;
    Terminal w{kStacked, serial};
    SearchBar *bar = nullptr;

    void SetUp() override {
        w.show();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        bar = w.Text5->searchBar();
    }
    // A key to whatever has the focus, as the keyboard gives it.
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), k, mods);
    }
    // Enter, F3 or Shift+F3, and the answer awaited.
    void find(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        key(k, mods);
        ASSERT_TRUE(waitFor([&] { return !bar->searching(); }));
    }
    QString copied() {
        QApplication::clipboard()->clear();
        key(Qt::Key_C, Qt::ControlModifier);
        return QApplication::clipboard()->text();
    }
};

} // namespace

TEST_F(Searching, TheMatchIsTheSelectionThatCtrlCCopiesRoundTheEndAndEscapeGivesThePaneTheFocus) {
    const std::string text = cp1250::fromUtf8("první řádek\r\nDRUHÝ Řádek se ŽLUŤOUČKÝM koněm\r\ntřetí žluťoučký\r\n");
    w.Text5->append(text);
    w.Text4->setFocus(); // Ctrl+F works from the send pane too
    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(bar->isVisible());
    ASSERT_EQ(QApplication::focusWidget(), bar->field());
    type(bar->field(), u("žluťoučký"));
    EXPECT_EQ(bar->field()->text(), u("žluťoučký"));

    find(Qt::Key_Return);
    EXPECT_EQ(copied(), u("ŽLUŤOUČKÝ")) << "Ctrl+C in the field copies the pane's match";
    EXPECT_EQ(bar->note(), QString());
    find(Qt::Key_F3);
    EXPECT_EQ(copied(), u("žluťoučký"));
    find(Qt::Key_F3);
    EXPECT_EQ(copied(), u("ŽLUŤOUČKÝ"));
    EXPECT_EQ(bar->note(), u("od začátku"));
    find(Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(copied(), u("žluťoučký"));
    EXPECT_EQ(bar->note(), u("od konce"));
    find(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(copied(), u("ŽLUŤOUČKÝ"));

    // Escape: the bar goes, the pane has the focus and the selection.
    key(Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), w.Text5);
    EXPECT_EQ(copied(), u("ŽLUŤOUČKÝ"));
    // In the hex view the same selection copies as the bytes that came.
    key(Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(w.Text5->view(), ReceiveView::View::Hex);
    EXPECT_EQ(copied(), hexOf(cp1250::fromUtf8("ŽLUŤOUČKÝ")));
    // F3 in the pane finds the next without Ctrl+F, and leaves it the focus.
    find(Qt::Key_F3);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), w.Text5);
    EXPECT_EQ(copied(), hexOf(cp1250::fromUtf8("žluťoučký")));
}

TEST_F(Searching, WhatIsNotThereIsNotFoundAndTheSelectionStays) {
    w.Text5->append(cp1250::fromUtf8("kůň\r\nkoně\r\n"));
    w.Text5->setFocus();
    key(Qt::Key_F, Qt::ControlModifier);
    type(bar->field(), u("KŮŇ"));
    find(Qt::Key_Return);
    EXPECT_EQ(w.Text5->selection(), (std::pair<std::size_t, std::size_t>(0, 3)));
    // A text across a line break is not there, nor one the code page lacks.
    for (const char *absent : {"ňk", "kůňж"}) {
        bar->field()->selectAll();
        type(bar->field(), u(absent));
        find(Qt::Key_Return);
        EXPECT_EQ(bar->note(), u("nenalezeno")) << absent;
        EXPECT_EQ(w.Text5->selection(), (std::pair<std::size_t, std::size_t>(0, 3)));
    }
    // Typing again takes the word back.
    QTest::keyClick(bar->field(), Qt::Key_Backspace);
    EXPECT_EQ(bar->note(), QString());
}

// The pane's line end decides what a match may span: an LF that CR hides
// joins its line (and is not copied), while under LF it ends one.
TEST_F(Searching, TheLineEndDecidesWhatAMatchMaySpan) {
    w.Text5->append("abc\ndef\r");
    w.Text5->setFocus();
    key(Qt::Key_F, Qt::ControlModifier);
    type(bar->field(), u("CD"));
    find(Qt::Key_Return);
    EXPECT_EQ(w.Text5->selection(), (std::pair<std::size_t, std::size_t>(2, 5)));
    EXPECT_EQ(copied(), u("cd"));
    w.Text5->setLineEnd(received::LineEnd::Lf);
    find(Qt::Key_F3);
    EXPECT_EQ(bar->note(), u("nenalezeno"));
}
