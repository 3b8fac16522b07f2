// What the window sees of the plot. The plot lives in a library of its own
// (lib/varnel/plot.so, with QCustomPlot), loaded when it is first shown, so
// that nothing of it costs the start-up.
#pragma once

#include "history.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QAction;
class QColor;
class QRect;
class QWidget;

namespace terminal {

class PlotFace {
public:
    virtual ~PlotFace() = default;
    virtual QWidget *widget() = 0;

    // A received line (without its line end, Windows-1250 as it came) and
    // its arrival time in microseconds since the Unix epoch. The picture
    // follows at most once a frame, after refresh().
    virtual void take(std::string_view line, std::int64_t micros) = 0;
    // The lines that came before the plot was shown, read on a thread of its
    // own: the newest (the default span's) first, for the first picture, then
    // the rest; lines given to take() meanwhile come after them.
    virtual void readHistory(std::shared_ptr<const plotdata::LineSource> lines) = 0;
    virtual void refresh() = 0;
    virtual void clear() = 0; // everything forgotten, as for an emptied pane

    // Actions the plot's context menu shows below its own (the pane's views).
    virtual void setMenuActions(const QList<QAction *> &actions) = 0;

    // What the menu's entries do once a file is chosen; a Czech reason when
    // the file could not be written, else empty. The CSV is written in
    // pieces while the window goes on; `done` runs when it is written.
    virtual QString savePng(const QString &file) = 0;
    virtual void saveCsv(const QString &file, std::function<void(const QString &reason)> done) = 0;

    // For tests and the benchmark: a series' colour, the area the series
    // are drawn in, whether the picture follows the newest data, whether it
    // is paused, whether the history is still being read, how many rows it holds.
    virtual QColor seriesColour(int series) const = 0;
    virtual QRect plotArea() const = 0;
    virtual bool following() const = 0;
    virtual bool paused() const = 0;
    virtual bool readingHistory() const = 0;
    virtual std::size_t rows() const = 0; // the lines that gave values, in the store
};

// The library's one entry point, by this name.
using CreatePlot = PlotFace *(*)(QWidget *parent);
inline constexpr const char *kCreatePlot = "rsterm_create_plot";

// Loads the plot's library (beside the program in ../lib/varnel, then the
// loader's search) and makes a plot; nullptr and a Czech reason when it
// cannot be loaded.
PlotFace *createPlot(QWidget *parent, QString &reason);
// The same from a library file of that name (nothing kept when it fails).
PlotFace *createPlotFrom(const std::string &file, QWidget *parent, QString &reason);

} // namespace terminal
