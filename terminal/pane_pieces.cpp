// The receive pane copied piece by piece for a save, on the window's thread.
#include "pane_pieces.h"

#include "receive_view.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace terminal {

// Piece p is copied into slot p % kSlots once the source has moved past
// piece p - kSlots. The window's thread alone touches the pane, the slots it
// fills and `rest` until it publishes them under the mutex.
struct PanePieces::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string slot[kSlots];
    std::size_t length[kSlots] = {};
    std::size_t filled = 0;   // pieces copied so far
    std::size_t released = 0; // pieces the source is done with
    bool ended = false;       // the last piece copied was the empty one
    bool fillPosted = false;
    bool kept = false; // `rest` holds the bytes after the filled pieces
    bool restGiven = false;
    bool abandoned = false;
    std::string rest;
    PanePieces *owner = nullptr; // until abandoned

    // The window's side.
    const ReceiveView *pane = nullptr;
    std::size_t size = 0, offset = 0;
};

PanePieces::PanePieces(const ReceiveView *pane) : shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
    shared_->pane = pane;
    shared_->size = pane->bytes().size();
    shared_->fillPosted = true;
    QMetaObject::invokeMethod(this, [this] { fill(); }, Qt::QueuedConnection);
}

PanePieces::~PanePieces() { abandon(); }

void PanePieces::fill() {
    Shared &s = *shared_;
    std::size_t piece;
    {
        std::lock_guard lock(s.mutex);
        s.fillPosted = false;
        if (s.abandoned || s.kept || s.ended || s.filled >= s.released + kSlots)
            return;
        piece = s.filled;
    }
    // The slot is free: the source has moved past the piece it held.
    const std::size_t n = std::min(kPiece, s.size - s.offset);
    std::string &slot = s.slot[piece % kSlots];
    if (slot.size() < n)
        slot.resize(n);
    if (n > 0)
        std::memcpy(slot.data(), s.pane->bytes().data() + s.offset, n);
    s.offset += n;
    bool more;
    {
        std::lock_guard lock(s.mutex);
        s.length[piece % kSlots] = n;
        s.filled = piece + 1;
        s.ended = n == 0;
        s.changed.notify_all();
        more = !s.ended && s.filled < s.released + kSlots;
        if (more)
            s.fillPosted = true;
    }
    if (more)
        QMetaObject::invokeMethod(this, [this] { fill(); }, Qt::QueuedConnection);
}

datalog::TextSource PanePieces::source() {
    // The source holds the shared state alone. It asks the window's thread
    // for pieces through `owner`, under the mutex, so that this object,
    // which clears `owner` (abandon) before it goes, is alive while it asks.
    return [shared = shared_, next = std::size_t(0)]() mutable -> std::string_view {
        Shared &s = *shared;
        std::unique_lock lock(s.mutex);
        s.released = next; // the piece given before is no longer read
        if (s.owner && !s.fillPosted && !s.kept && !s.ended && s.filled < s.released + kSlots) {
            s.fillPosted = true;
            PanePieces *owner = s.owner;
            QMetaObject::invokeMethod(owner, [owner] { owner->fill(); }, Qt::QueuedConnection);
        }
        s.changed.wait(lock, [&] { return s.abandoned || next < s.filled || s.kept; });
        if (s.abandoned)
            return {};
        if (next < s.filled) {
            const std::size_t at = next++ % kSlots;
            return {s.slot[at].data(), s.length[at]};
        }
        if (std::exchange(s.restGiven, true))
            return {};
        ++next;
        return s.rest;
    };
}

void PanePieces::keepRest() {
    Shared &s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        if (s.abandoned || s.kept || s.ended)
            return;
    }
    if (s.size > s.offset)
        s.rest.assign(s.pane->bytes().data() + s.offset, s.size - s.offset);
    s.offset = s.size;
    s.pane = nullptr;
    std::lock_guard lock(s.mutex);
    s.kept = true;
    s.changed.notify_all();
}

void PanePieces::abandon() {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    shared_->owner = nullptr;
    shared_->changed.notify_all();
}

} // namespace terminal
