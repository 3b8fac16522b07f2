// Reads a history's tail, then its head, on a thread of its own.
#include "history.h"

#include <sys/resource.h>
#include <unistd.h>

namespace plotdata {

HistoryRead::HistoryRead(std::shared_ptr<const LineSource> source, Micros tailSpan, std::size_t tailLines,
                         std::function<void()> ready)
    : source_(std::move(source)), tailSpan_(tailSpan), tailLines_(tailLines), ready_(std::move(ready)) {
    const std::size_t n = source_->lines();
    // The tail's first line: the first that came within the span of the last
    // (arrival times rise, so a bisection finds it), the line cap aside.
    std::size_t first = n;
    if (n > 0) {
        const Micros from = source_->time(n - 1) - tailSpan_;
        std::size_t lo = 0, hi = n - 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (source_->time(mid) < from)
                lo = mid + 1;
            else
                hi = mid;
        }
        first = std::max(lo, n - std::min(n, tailLines_));
    }
    headTotal_ = first;
    thread_ = std::thread(&HistoryRead::run, this);
}

HistoryRead::~HistoryRead() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::unique_ptr<PlotData> HistoryRead::takeTail() {
    std::lock_guard lock(mutex_);
    return std::move(tail_);
}

std::unique_ptr<PlotData> HistoryRead::takeHead() {
    std::lock_guard lock(mutex_);
    return std::move(head_);
}

void HistoryRead::run() {
    // Behind the window's thread: on a machine with few cores, the window
    // answers first and the history waits (a thread's nice value on Linux).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    const std::size_t n = source_->lines(), first = headTotal_;
    std::string scratch;
    auto tail = std::make_unique<PlotData>();
    // The prelude: the lines before the first with numbers name the columns.
    ParsedLine parsed;
    for (std::size_t i = 0; i < std::min(first, kPreludeLines) && !stop_; ++i) {
        const std::string_view line = source_->line(i, scratch);
        parseLine(line, parsed);
        tail->reader.take(line, source_->time(i), false);
        if (parsed.values > 0)
            break;
    }
    tail->reader.forgetCounts(!preludeTookHead());
    for (std::size_t i = first; i < n && !stop_; ++i)
        tail->reader.take(source_->line(i, scratch), source_->time(i));
    if (stop_)
        return;
    {
        std::lock_guard lock(mutex_);
        tail_ = std::move(tail);
    }
    ready_();
    auto head = std::make_unique<PlotData>();
    for (std::size_t i = 0; i < first; ++i) {
        if (i % 4096 == 0) {
            if (stop_)
                return;
            headDone_ = i;
        }
        head->reader.take(source_->line(i, scratch), source_->time(i));
    }
    headDone_ = first;
    {
        std::lock_guard lock(mutex_);
        head_ = std::move(head);
    }
    ready_();
}

std::unique_ptr<PlotData> join(std::unique_ptr<PlotData> head, std::unique_ptr<PlotData> tail, bool preludeTookHead) {
    const std::size_t dropped = head->store.append(tail->store);
    PlotReader headReader = std::move(head->reader);
    head->reader = std::move(tail->reader);
    head->reader.moveTo(head->store);
    head->reader.addCounts(headReader, !preludeTookHead || headReader.numbersSeen());
    head->reader.addDropped(dropped);
    return head;
}

} // namespace plotdata
