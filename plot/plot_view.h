// The plot: the received lines' numbers over their arrival time, drawn with
// QCustomPlot from what the plot's own store gives per pixel column.
#pragma once

#include "plot_face.h"
#include "history.h"
#include "plot_reader.h"
#include "series_store.h"

#include <qcustomplot.h>

#include <QElapsedTimer>

#include <memory>
#include <vector>

class QLabel;
class QToolButton;

namespace plot {

class PlotView final : public QCustomPlot, public terminal::PlotFace {
    Q_OBJECT
public:
    explicit PlotView(QWidget *parent = nullptr);
    ~PlotView() override;

    // PlotFace.
    QWidget *widget() override { return this; }
    void take(std::string_view line, std::int64_t micros) override;
    void readHistory(std::shared_ptr<const plotdata::LineSource> lines) override;
    static constexpr std::size_t kTailLines = 200000; // the most lines the first picture waits for
    void refresh() override;
    void clear() override;
    void setMenuActions(const QList<QAction *> &actions) override { menuActions_ = actions; }
    QString savePng(const QString &file) override;
    void saveCsv(const QString &file, std::function<void(const QString &reason)> done) override;
    QColor seriesColour(int series) const override;
    QRect plotArea() const override { return axisRect()->rect(); }
    bool following() const override { return following_; }
    bool paused() const override { return paused_; }
    bool readingHistory() const override { return history_ != nullptr; }
    std::size_t rows() const override { return data_->store.rows(); }

    static constexpr plotdata::Micros kDefaultSpan = 10'000'000; // 10 s
    static constexpr int kFrameMs = 16;

    // The user's commands, as the keys and the menu give them.
    void follow();            // "Sledovat", End
    void setPaused(bool on);  // "Pozastavit", Space
    void setAutoValues(bool on);
    void zoomTime(double factor, std::optional<double> anchorPixel);
    void panTime(plotdata::Micros by);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The picture anew from the store: the span, each series' pixel
    // columns, the value axis, the legend.
    void rebuild();
    enum Cause { kUser, kNewData };
    void replotWithinFrame(Cause cause = kUser);
    static constexpr double kDataShare = 25; // following draws in at most a twenty-fifth of the window's thread
    void addGraphs();
    void layOutLegend();
    void placeOverlay();
    void updateNote();
    QString seriesName(int s) const;
    std::size_t shownCount(int s) const; // the values the picture may show: all, or those before the pause
    plotdata::Micros shownEnd() const;   // the newest time the picture may show
    void askCsv();
    void askPng();
    void csvStep();

    std::unique_ptr<plotdata::PlotData> data_ = std::make_unique<plotdata::PlotData>();
    // The history being read: its tail, then its head, replace data_; lines
    // that come before the tail wait here.
    std::unique_ptr<plotdata::HistoryRead> history_;
    std::vector<std::pair<std::string, plotdata::Micros>> waiting_;
    QTimer *historyNote_ = nullptr;
    bool tailTaken_ = false;
    void historyReady();

    bool following_ = true;
    plotdata::Micros span_ = kDefaultSpan;
    plotdata::Micros end_ = 0; // the view's right edge while not following
    bool paused_ = false;
    std::vector<std::size_t> pausedCounts_; // each series' values at the pause
    std::size_t pausedRows_ = 0;
    bool autoValues_ = true;

    // Dragging: where it started and what the view was then.
    bool dragging_ = false;
    QPoint dragFrom_;
    plotdata::Micros dragEnd_ = 0;
    QCPRange dragValues_;

    QTimer *framePaint_ = nullptr;
    QElapsedTimer sincePaint_;
    double frameMs_ = 0; // the last frame's cost
    QToolButton *followButton_ = nullptr;
    QLabel *pausedLabel_ = nullptr, *note_ = nullptr;
    QCPItemText *empty_ = nullptr;
    QList<QAction *> menuActions_;
    std::vector<QCPGraphData> points_; // kept to save allocations
    std::vector<plotdata::SeriesStore::Point> columns_;

    struct CsvSave;
    std::unique_ptr<CsvSave> csv_;
};

} // namespace plot
