// The receive pane's text as a save's source: copied piece by piece on the
// window's thread, as the save's thread asks for it.
#pragma once

#include "datalog.h"

#include <QObject>

#include <memory>

namespace terminal {

class ReceiveView;

// The pane's store moves its memory (mremap) as it grows, so no other thread
// may read it while the window appends. The save's thread gets the pane's
// bytes as they were at the start in pieces of kPiece, each copied here, on
// the window's thread, into one of kSlots buffers the source owns, ahead of
// the save by up to kSlots pieces: memory stays at a few pieces whatever the
// pane holds, and no copy holds the window for more than a piece's memcpy.
// Interim: the pane's new store will hand a snapshot the save's thread may
// read itself.
class PanePieces : public QObject {
public:
    static constexpr std::size_t kPiece = std::size_t(8) << 20;
    static constexpr int kSlots = 3;

    explicit PanePieces(const ReceiveView *pane);
    ~PanePieces() override; // abandon()

    // The pane's text from its start up to its size now. One source.
    datalog::TextSource source();
    // Before the pane is cleared: what the save has not yet had is copied
    // whole, so that the source no longer needs the pane.
    void keepRest();
    // The save was given up: a source waiting for a piece gets the end.
    void abandon();

    struct Shared;

private:
    void fill(); // one piece, on the window's thread
    std::shared_ptr<Shared> shared_;
};

} // namespace terminal
