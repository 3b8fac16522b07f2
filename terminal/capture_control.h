// The continuous capture as the window offers it: the receive pane's menu
// items, the save dialog, the tick's bytes handed to the writer, the badge
// over the pane's corner while it runs, and a failure said.
#pragma once

#include "capture.h"
#include "line_form.h"
#include "lines.h"
#include "store.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QAction;
class QLabel;
class QTimer;
class QWidget;

namespace terminal {

class ReceiveView;

class CaptureControl : public QObject {
    Q_OBJECT
public:
    // The bytes exactly as they came, or the text view's lines with their
    // arrival stamps.
    enum class Form { Bytes, Lines };
    struct Hooks {
        std::function<void(const QString &)> failed;   // says why a capture stopped or did not start
        std::function<received::LineEnd()> lineEnd;    // the pane's line end, for the lines form
    };
    // The badge's size figure follows the file this often while a capture runs.
    static constexpr int kBadgeMs = 250;

    CaptureControl(QWidget *window, ReceiveView *pane, Hooks hooks);
    ~CaptureControl() override;

    // Starts a capture into `file` (appended to, made when missing); a capture
    // running is stopped first. Gives whether it runs; a refusal is said
    // through the failed hook.
    bool start(const QString &file, Form form = Form::Bytes);
    // The tick's bytes, on the window's thread: queued for the writer.
    void take(const received::Slice &slice);
    // Writes what is queued (and, as lines, the line still open), syncs and
    // closes; a failure meanwhile is said. Nothing when none runs.
    void stop();

    bool running() const { return capture_ && capture_->running(); }
    bool stampsLines() const { return capture_ && form_ == Form::Lines; }
    QString file() const { return file_; }

    // The menu's items, by name: "bytes", "lines", "stop"; and the badge.
    QAction *action(std::string_view name) const;
    QLabel *badge() const { return badge_; }
    // What the menu's items ask the file with; a test puts its own answer
    // here. Empty: cancelled.
    std::function<QString(Form)> askFile;

signals:
    // A capture started or ended: a lines capture wants exact arrivals.
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString chooseFile(Form form);
    void watch();
    void ended(const std::string &why);
    void updateActions();
    void updateBadge();
    void placeBadge();

    QWidget *window_;
    ReceiveView *pane_;
    Hooks hooks_;
    std::unique_ptr<capture::Capture> capture_;
    std::unique_ptr<capture::LineForm> lines_;
    std::string text_; // a slice's lines, made before they are queued
    Form form_ = Form::Bytes;
    QString file_;
    std::uint64_t sizeAtStart_ = 0;
    QAction *bytesAction_ = nullptr, *linesAction_ = nullptr, *stopAction_ = nullptr;
    QLabel *badge_ = nullptr;
    QTimer *watch_ = nullptr;
};

} // namespace terminal
