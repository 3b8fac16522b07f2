// The receive pane's third view, "Graf": the plot shown in the rows' place,
// fed with each completed line and the arrival of its first byte.
#pragma once

#include "plot_face.h"
#include "store.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace terminal {

class ReceiveView;

// Owns the "Graf" choice of the pane's menu and its key (Ctrl+Shift+G, also
// while the plot has the focus). The first choice loads the plot's library;
// one that cannot be loaded is said through `say` (Czech), and the pane stays
// as it was. While the plot is shown it reads what the pane holds (again
// after another line end) and takes each line the pane completes; it does
// no work while hidden.
class PlotChoice : public QObject {
    Q_OBJECT
public:
    // `make` makes the plot (createPlot when empty; tests give another).
    using Make = std::function<PlotFace *(QWidget *parent, QString &reason)>;
    PlotChoice(ReceiveView *pane, std::function<void(const QString &)> say, Make make = {});
    ~PlotChoice() override;

    void show();
    void hide(); // back to the pane's text or hex view, as it was
    void toggle() { shown() ? hide() : show(); }
    bool shown() const;
    PlotFace *plot() const { return widget_ ? plot_ : nullptr; }
    QAction *choice() const { return choice_; }

    // The taker after the pane's own: passes each line the slice completed.
    void take(const received::Slice &slice);

signals:
    void shownChanged(bool shown);

private:
    void readAll();    // the pane's complete lines as the plot's history
    void takeNewLines(); // lines completed since the last call
    void hidden();

    ReceiveView *pane_;
    std::function<void(const QString &)> say_;
    QAction *choice_ = nullptr;
    QMenu *lineEnds_ = nullptr; // the pane's line-end choices, in the plot's menu
    Make make_;
    // The plot, once made: a child of the pane, which deletes it.
    PlotFace *plot_ = nullptr;
    QPointer<QWidget> widget_;
    std::size_t next_ = 0; // the first line of the pane's index not yet given to the plot
    bool wasShown_ = false;
};

} // namespace terminal
