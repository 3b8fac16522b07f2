// The data log "DATA.TXT": one block per save, appended, Windows-1250, CR LF.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace datalog {

constexpr const char *kFileName = "DATA.TXT";

struct TimeOfDay {
    int hour = 0, minute = 0, second = 0;
};
using Clock = std::function<TimeOfDay()>;
TimeOfDay localTimeOfDay();

// The block for one save; both texts are Windows-1250 with CR LF breaks.
std::string buildBlock(TimeOfDay time, std::string_view sendText, std::string_view receiveText);

// Each call gives the next piece of the receive pane's text (Windows-1250,
// CR LF line breaks), valid until the next call; an empty piece ends it.
// Called on the save's own thread.
using TextSource = std::function<std::string_view()>;
// A source that gives `text` in one piece; the text must outlive the save.
TextSource wholeText(std::string_view text);

// The same block in its parts, so that the receive pane's text goes to the
// file piece by piece as its source gives it, never gathered into one string:
// the head (time, send text, the receive label), the receive text, the tail.
// buildBlock's bytes and these, written in order, are the same.
struct BlockParts {
    std::string head;
    TextSource receive;
    std::string tail;
};
BlockParts blockParts(TimeOfDay time, std::string_view sendText, TextSource receive);

struct AppendResult {
    int error = 0;            // errno, 0 when the block is on disk; ECANCELED when given up
    bool mayHoldPart = false; // when error != 0: the file may keep some of the block
    std::string description;  // Czech, UTF-8, when error != 0
    explicit operator bool() const { return error == 0; }
};

// What a save is doing, so that the window can say what a save that lasts
// waits for.
enum class Step {
    Opening,
    WaitingForLock,   // another save, or another program, holds the file's lock
    WaitingForReader, // a pipe or device in the file's place takes nothing now
    Writing,
    Finished,
};

// One save of a block, on a thread of its own, so that neither the lock nor
// a file that takes its bytes slowly (or never) holds the caller.
//
// The block is appended, the file created when missing, and synced to disk.
// A regular file is locked (flock) while the block goes in, so that saves
// from several windows take turns and blocks never interleave; a program
// that appends without the lock is not held back. A pipe or device in the
// file's place is opened and written without blocking (a pipe nobody reads
// is refused at once, ENXIO), and a write it does not take is waited for in
// short polls, so that cancel() ends any wait. SIGXFSZ and SIGPIPE are
// blocked in the save's thread, so a file-size limit or a reader that went
// away fails the write (EFBIG, EPIPE) instead of ending the program.
//
// On failure or cancel, this save's bytes are cut off the file's end again
// when the file still ends with exactly them (its size, then their content):
// a file that another program has meanwhile appended to or cut is never cut
// into nor padded. That check and the cut are two steps, though: a program
// appending without the lock in the instant between them loses what it
// appended, and nothing can tell. A file the save created and left empty is
// removed. What cannot be taken back (a pipe, a file that refuses the cut or
// changed) sets mayHoldPart.
class Save {
public:
    // How long ~Save waits for a save it gives up to take its bytes back.
    static constexpr std::chrono::milliseconds kGiveUpWait{2000};

    // Starts the save. `finished` is called once, on the save's thread, when
    // the result is there; never after the Save is destroyed.
    Save(std::filesystem::path file, BlockParts block, std::function<void()> finished = {});
    // A save still running is given up (cancel) and waited for, at most
    // kGiveUpWait; one stuck in the kernel beyond that is left to end alone.
    ~Save();
    Save(const Save &) = delete;
    Save &operator=(const Save &) = delete;

    const std::filesystem::path &file() const;
    Step step() const;
    std::chrono::steady_clock::duration inStep() const; // how long the step has lasted
    std::uint64_t written() const;                      // bytes of the block written so far
    // Stops the save at its next chance: a wait ends at once, a write after
    // its current piece. The result is then ECANCELED (or the failure that
    // came first).
    void cancel();
    bool finished() const;
    bool waitFinished(std::chrono::milliseconds bound) const;
    AppendResult result() const; // once finished()

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A save waited for: for tests and small tools.
AppendResult appendBlock(const std::filesystem::path &file, std::string_view block);
AppendResult appendBlock(const std::filesystem::path &file, BlockParts block);

} // namespace datalog
