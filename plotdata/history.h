// The lines that came before the plot was first shown, read on a thread of
// its own: the newest first, so that the first picture waits only for
// them, then everything before them.
#pragma once

#include "plot_reader.h"
#include "series_store.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace plotdata {

// Complete lines and when each came, as a snapshot that another thread may
// read while the window goes on.
class LineSource {
public:
    virtual ~LineSource() = default;
    virtual std::size_t lines() const = 0;
    // Line i without its line end; `scratch` may be used to hold it.
    virtual std::string_view line(std::size_t i, std::string &scratch) const = 0;
    virtual Micros time(std::size_t i) const = 0;
};

// A store and the reader that fills it.
struct PlotData {
    SeriesStore store;
    PlotReader reader{store};
};

// Reads `source` in two parts:
// - the tail: the lines from the first that came within `tailSpan` of the
//   last, but no more than `tailLines`, read by a reader that first took
//   the lines before the first line with numbers (at most 10,000), for the
//   columns' names a header gives;
// - the head: every line before the tail, from the start.
// `ready` is called on the reading thread when a part is there to take.
// Joined (join()), head and tail hold what one reader of every line would;
// lines that come meanwhile go to the tail's reader.
class HistoryRead {
public:
    HistoryRead(std::shared_ptr<const LineSource> source, Micros tailSpan, std::size_t tailLines,
                std::function<void()> ready);
    ~HistoryRead(); // stops the thread and waits for it
    HistoryRead(const HistoryRead &) = delete;
    HistoryRead &operator=(const HistoryRead &) = delete;

    // Each part once, when it is there; null before (and after taking).
    std::unique_ptr<PlotData> takeTail();
    std::unique_ptr<PlotData> takeHead();
    // How far the head is read, 0 to 1.
    double progress() const { return headTotal_ ? double(headDone_.load()) / double(headTotal_) : 1; }
    bool preludeTookHead() const { return headTotal_ <= kPreludeLines; }

    static constexpr std::size_t kPreludeLines = 10000;

private:
    void run();

    std::shared_ptr<const LineSource> source_;
    Micros tailSpan_;
    std::size_t tailLines_;
    std::function<void()> ready_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> headDone_{0};
    std::size_t headTotal_ = 0;
    std::mutex mutex_;
    std::unique_ptr<PlotData> tail_, head_;
    std::thread thread_;
};

// The head and, after it, the tail, into the head: the tail's reader goes on
// with the head's store and both parts' counts. When the tail's prelude took
// the whole head (`preludeTookHead`), a words line still waiting at the
// head's end is the tail's to count (it read it too, and knows whether it
// became the header). A header more than kPreludeLines lines before the
// first line with numbers names the columns only when those numbers came
// before the tail.
std::unique_ptr<PlotData> join(std::unique_ptr<PlotData> head, std::unique_ptr<PlotData> tail, bool preludeTookHead);

} // namespace plotdata
