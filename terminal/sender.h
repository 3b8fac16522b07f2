// What goes out beyond a single SENDSTRING: texts paced by a pause after each
// byte and after each line end, and files streamed from disk, one after
// another in the order asked. It runs on the window's thread in short steps of
// a timer, so the window answers meanwhile, and keeps only a little queued in
// the library (as TXPENDING tells), so that a file of any size takes the same
// memory and a cancel takes effect within a fraction of a second.
#pragma once

#include "serial_library.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class QTimer;

namespace terminal {

// Pauses in milliseconds: after each byte, and after each byte that ends a
// line (sendtext::endsLine).
struct SendDelays {
    int charMs = 0;
    int lineMs = 0;
    bool any() const { return charMs > 0 || lineMs > 0; }
};

class Sender : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    // A step hands bytes to the library for at most this long.
    static constexpr auto kSlice = std::chrono::milliseconds(4);
    // A file is read this much at a time.
    static constexpr std::size_t kChunk = 256 * 1024;
    // and read ahead, on a thread of its own, by this many chunks.
    static constexpr std::size_t kChunksAhead = 4;
    // While streaming, the library holds about a quarter second of what the
    // line carries (as measured), within these bounds.
    static constexpr std::size_t kLeastQueued = 1024;
    static constexpr std::size_t kMostQueued = 8 * 1024 * 1024;
    // A paced send waits while more than this waits to go out, so that a line
    // slower than the pauses does not pile bytes up in the library.
    static constexpr std::size_t kPacedQueued = 4096;

    enum class End {
        Done,       // all went out
        Cancelled,  // the user stopped it
        Closed,     // the port was closed (or another opened)
        Lost,       // the port was lost
        Refused,    // the library refused the bytes (see ERRORTEXT)
        ReadFailed, // the file could not be read
        NeedsBlock, // NUL bytes, and the library has no SENDBLOCK
    };
    // Where a send is; given while it runs and when it ends.
    struct Report {
        QString file;            // the file's path; empty for a text
        std::uint64_t total = 0; // bytes
        std::uint64_t sent = 0;  // gone out of the library, as far as it last told
        std::uint64_t handed = 0; // handed to the library (what a cancel lets go out)
        double secondsLeft = -1; // negative while unknown
        End end = End::Done;     // when it ended
        QString why;             // a read error's reason
    };
    struct Hooks {
        std::function<bool()> mayCall;                   // false while no routine may be called
        std::function<void(const Report &)> progressed;  // a shown send's progress, now and then
        std::function<void(const Report &)> ended;       // any send that did not go out at once
    };

    Sender(SerialLibrary &serial, Hooks hooks, QObject *parent = nullptr);
    ~Sender() override;

    void setDelays(SendDelays delays) { delays_ = delays; }
    SendDelays delays() const { return delays_; }

    // A text's bytes. With nothing going out and no pause asked they go at
    // once, in one SENDSTRING (SENDBLOCK when they hold a NUL); otherwise
    // behind what is going out, paced. `shown` gives the send progress reports.
    enum class Outcome { Sent, Queued, Refused, NeedsBlock };
    Outcome sendText(std::string bytes, bool shown = false);
    // A regular file's bytes, exactly as they are, behind what is going out.
    // False with the reason when it cannot be opened.
    bool sendFile(const QString &path, QString &why);

    // Something is still to go out.
    bool busy() const { return !jobs_.empty(); }
    // Drops what has not been handed to the library yet; the send going out
    // ends with `why`.
    void stop(End why);
    // Drops everything without a word and calls nothing more.
    void halt();

private:
    struct Job;
    void step();
    void stream(Job &job, Clock::time_point sliceEnd);
    void pace(Job &job);
    void scan(Job &job, Clock::time_point sliceEnd);
    enum class Filled { Yes, Waiting, Failed };
    Filled fill(Job &job);
    enum class Handed { Yes, Full, No };
    Handed hand(Job &job, std::string_view bytes);
    void measure(std::size_t pending);
    void finish(End end, const QString &why = {});
    Report reportOf(const Job &job) const;
    void schedule(Clock::duration wait);

    SerialLibrary &serial_;
    Hooks hooks_;
    SendDelays delays_;
    QTimer *timer_ = nullptr;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool inStep_ = false;

    Clock::time_point nextDue_{};  // when the next paced byte may go
    std::size_t pending_ = 0;      // what TXPENDING last said
    bool knowsPending_ = false;    // the library has TXPENDING
    Clock::time_point lastReport_{};
    // The line's rate, from how fast what was handed went out.
    std::size_t mostQueued_ = kLeastQueued;
    bool ranDry_ = false; // all that was handed went out since the last measure
    double bytesPerSecond_ = 0;
    Clock::time_point rateSince_{};
    std::uint64_t goneSince_ = 0; // bytes gone out by rateSince_
    std::uint64_t handedAll_ = 0; // bytes handed to the library by this sender
};

} // namespace terminal
