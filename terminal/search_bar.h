// The receive pane's search: a small bar over the pane's top right corner
// whose field's text is looked for in the pane on a worker thread, the match
// made the pane's selection.
#pragma once

#include "search.h"

#include <QFrame>

#include <atomic>
#include <memory>
#include <thread>

class QAction;
class QLabel;
class QLineEdit;
class QTimer;
class QToolButton;

namespace terminal {

class ReceiveView;

// A child of the pane laid over its rows, so that it moves no control;
// shown by Ctrl+F anywhere in the window (or the pane's menu), hidden by
// Escape, which gives the pane the focus back. Enter or F3 finds the next
// match, Shift+Enter or Shift+F3 the one before, from the pane's selection
// (or the place last clicked), round the end. The window's thread only
// starts a search and takes its answer: the scan reads a snapshot of the
// store on a thread of its own, and is cancelled by a change of the text,
// another search, the bar's closing or its end.
class SearchBar : public QFrame {
    Q_OBJECT
public:
    explicit SearchBar(ReceiveView *pane);
    ~SearchBar() override;

    // Shows the bar with its field focused and its text selected.
    void open();
    // Hides it, stopping a search, and gives the pane the focus.
    void close();
    void findNext() { start(received::Direction::Forward); }
    void findPrevious() { start(received::Direction::Backward); }

    QLineEdit *field() const { return field_; } // null until the bar first opens
    // What the bar says of the last search: "nenalezeno", that it went round
    // the end, that it is still looking; empty otherwise.
    QString note() const;
    bool searching() const { return job_ != nullptr; }
    // The pane's menu entry that opens the bar (Ctrl+F).
    QAction *openAction() const { return openAction_; }

signals:
    // A search ended with its answer shown (tests wait for it).
    void finished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    void start(received::Direction direction);
    void stop();
    void done(unsigned id);
    void setNote(const QString &note);
    void place();

    struct Job {
        std::thread worker;
        std::atomic<bool> cancel{false};
        received::Found found;
        std::shared_ptr<const received::Store> store;
        received::LineEnd rule{};
        received::Direction direction{};
        unsigned id = 0;
    };

    ReceiveView *pane_;
    QLineEdit *field_ = nullptr;
    QLabel *note_ = nullptr;
    QToolButton *previous_ = nullptr, *next_ = nullptr, *close_ = nullptr;
    QAction *openAction_ = nullptr;
    QTimer *slow_ = nullptr; // says that it looks, once a search lasts
    std::unique_ptr<Job> job_;
    unsigned serial_ = 0;
    QString searched_; // the text last looked for
};

} // namespace terminal
