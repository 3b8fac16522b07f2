#include "sender.h"

#include "file_reader.h"
#include "rscom.h"
#include "send_text.h"
#include "syserror.h"

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace terminal {

using namespace std::chrono_literals;

// One send: a text's bytes, or a file read a chunk at a time into `buffer`.
struct Sender::Job {
    QString file; // empty for a text
    bool shown = false;
    int fd = -1;
    std::unique_ptr<FileReader> reader; // reads `fd` ahead
    std::string buffer; // buffer[at..] is still to be handed to the library
    std::size_t at = 0;
    bool eof = true;      // nothing more to read
    bool checked = true;  // known to hold no NUL where SENDSTRING must carry it
    std::uint64_t total = 0, handed = 0;
    bool begun = false; // its first step ran
    Clock::time_point started = Clock::now();

    ~Job() {
        reader.reset(); // its thread first, then the file
        if (fd >= 0)
            ::close(fd);
    }
    bool allHanded() const { return eof && at == buffer.size(); }
};

Sender::Sender(SerialLibrary &serial, Hooks hooks, QObject *parent)
    : QObject(parent), serial_(serial), hooks_(std::move(hooks)) {
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &Sender::step);
}

Sender::~Sender() = default;

Sender::Outcome Sender::sendText(std::string bytes, bool shown) {
    const bool hasNul = bytes.find('\0') != std::string::npos;
    if (jobs_.empty() && !delays_.any()) {
        if (!hasNul)
            return serial_.SENDSTRING(bytes) == 1 ? Outcome::Sent : Outcome::Refused;
        const auto sent = serial_.SENDBLOCK(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
        if (!sent)
            return Outcome::NeedsBlock;
        return *sent == 1 ? Outcome::Sent : Outcome::Refused;
    }
    if (hasNul && !serial_.offers("SENDBLOCK"))
        return Outcome::NeedsBlock;
    auto job = std::make_unique<Job>();
    job->shown = shown;
    job->total = bytes.size();
    job->buffer = std::move(bytes);
    jobs_.push_back(std::move(job));
    if (jobs_.size() == 1)
        step();
    return Outcome::Queued;
}

bool Sender::sendFile(const QString &path, QString &why) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        why = QStringLiteral("Soubor „%1“ nelze otevřít: %2")
                  .arg(path, QString::fromStdString(syserror::describe(err)));
        return false;
    }
    // A pipe or a device would have no end, or hold the window in a read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        why = QStringLiteral("„%1“ není obyčejný soubor").arg(path);
        return false;
    }
    auto job = std::make_unique<Job>();
    job->file = path;
    job->shown = true;
    job->fd = fd;
    job->eof = false;
    job->total = std::uint64_t(st.st_size);
    // Without SENDBLOCK the bytes go by SENDSTRING, which ends at a NUL: the
    // file is read through first, so that one with a NUL sends nothing.
    job->checked = serial_.offers("SENDBLOCK");
    job->reader = std::make_unique<FileReader>(fd, 0, kChunk, kChunksAhead);
    jobs_.push_back(std::move(job));
    if (jobs_.size() == 1)
        step();
    return true;
}

void Sender::stop(End why) {
    if (jobs_.empty())
        return;
    timer_->stop();
    finish(why);
    jobs_.clear();
}

void Sender::halt() {
    timer_->stop();
    jobs_.clear();
    hooks_ = {};
}

void Sender::schedule(Clock::duration wait) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(wait, 0ms)).count();
    timer_->start(int(std::min<long long>(ms, 1000)));
}

void Sender::step() {
    if (jobs_.empty() || inStep_)
        return;
    if (hooks_.mayCall && !hooks_.mayCall())
        return schedule(10ms);
    inStep_ = true;
    Job &job = *jobs_.front();
    const auto now = Clock::now();
    const auto sliceEnd = now + kSlice;
    if (!job.begun) {
        // The pause after the last byte of what went before holds; a
        // schedule left behind by a wait does not.
        job.begun = true;
        job.started = now;
        nextDue_ = std::max(nextDue_, now);
    }
    // A lost port's queue is gone: what waited when last asked is kept for
    // the report.
    if (serial_.PORTSTATE() == RSCOM_LOST) {
        inStep_ = false;
        return finish(End::Lost);
    }
    const auto pending = serial_.TXPENDING();
    knowsPending_ = pending.has_value();
    pending_ = pending.value_or(0);
    if (!job.checked) {
        scan(job, sliceEnd);
    } else if (delays_.any()) {
        pace(job);
    } else {
        stream(job, sliceEnd);
    }
    inStep_ = false;
    if (jobs_.empty() || lastReport_ + 100ms > Clock::now())
        return;
    lastReport_ = Clock::now();
    if (const Job &front = *jobs_.front(); front.shown && hooks_.progressed)
        hooks_.progressed(reportOf(front));
}

// As fast as the line takes it: a text whole, a file with about a quarter
// second of the line's bytes waiting in the library.
void Sender::stream(Job &job, Clock::time_point sliceEnd) {
    nextDue_ = Clock::now(); // pauses chosen meanwhile start from here
    if (!job.file.isEmpty()) {
        // All that was handed went: the line is faster than what was let
        // wait, which doubles at once rather than at the next measure.
        if (knowsPending_ && pending_ == 0 && job.handed > 0) {
            ranDry_ = true;
            mostQueued_ = std::min(kMostQueued, mostQueued_ * 2);
        }
        measure(pending_);
    }
    for (;;) {
        if (const Filled f = fill(job); f != Filled::Yes)
            return f == Filled::Waiting ? schedule(1ms) : void();
        if (job.allHanded()) {
            // A file is done once its bytes went out; a text once handed.
            if (!job.file.isEmpty() && knowsPending_ && pending_ > 0)
                return schedule(5ms);
            finish(End::Done);
            if (!jobs_.empty())
                schedule(0ms);
            return;
        }
        const std::size_t left = job.buffer.size() - job.at;
        std::size_t n = left;
        if (!job.file.isEmpty()) {
            const std::size_t room = !knowsPending_ ? kChunk : pending_ < mostQueued_ ? mostQueued_ - pending_ : 0;
            // Wait for room rather than trickle tiny blocks in.
            if (room < std::min(left, mostQueued_ / 4)) {
                // Until about half of what waits went out, at the rate seen.
                const double wait = bytesPerSecond_ > 0 && pending_ > mostQueued_ / 2
                                        ? double(pending_ - mostQueued_ / 2) / bytesPerSecond_
                                        : 0;
                return schedule(std::clamp(std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(wait)),
                                           Clock::duration(1ms), Clock::duration(50ms)));
            }
            n = std::min(left, room);
        }
        switch (hand(job, std::string_view(job.buffer).substr(job.at, n))) {
        case Handed::Yes:
            job.at += n;
            pending_ += n;
            break;
        case Handed::Full:
            return schedule(10ms);
        case Handed::No:
            return;
        }
        if (Clock::now() >= sliceEnd)
            return schedule(0ms);
    }
}

// A pause after each byte and after each line end, on the clock: a late
// step sends every byte that fell due meanwhile, so that the pace holds on
// average whatever the timer's lateness.
void Sender::pace(Job &job) {
    const auto now = Clock::now();
    if (knowsPending_ && pending_ > kPacedQueued) {
        // The line is slower than the pauses: the bytes wait for it, and the
        // pace starts again from when they can go.
        nextDue_ = now;
        return schedule(5ms);
    }
    const auto charDelay = std::chrono::milliseconds(delays_.charMs);
    const auto lineDelay = std::chrono::milliseconds(delays_.lineMs);
    std::string due;
    bool waiting = false; // for the file's next bytes
    while (nextDue_ <= now && due.size() < kChunk) {
        if (const Filled f = fill(job); f != Filled::Yes) {
            if (f == Filled::Failed)
                return;
            waiting = true;
            break;
        }
        if (job.at == job.buffer.size())
            break;
        const auto byte = std::uint8_t(job.buffer[job.at]);
        if (byte == '\r' && job.at + 1 == job.buffer.size() && !job.eof) {
            waiting = true; // whether an LF follows is in the file's next bytes
            break;
        }
        const int next = job.at + 1 < job.buffer.size() ? std::uint8_t(job.buffer[job.at + 1]) : -1;
        due += char(byte);
        ++job.at;
        nextDue_ += charDelay + (sendtext::endsLine(byte, next) ? lineDelay : 0ms);
    }
    if (!due.empty()) {
        const Handed handed = hand(job, due);
        if (handed == Handed::Full)
            finish(End::Refused);
        if (handed != Handed::Yes)
            return;
    }
    if (job.allHanded()) {
        finish(End::Done);
        if (jobs_.empty())
            return;
    }
    schedule(waiting ? std::min<Clock::duration>(1ms, nextDue_ - Clock::now()) : nextDue_ - Clock::now());
}

// Reads the file through for a NUL before SENDSTRING carries it, then from
// its start again for sending.
void Sender::scan(Job &job, Clock::time_point sliceEnd) {
    std::string chunk;
    while (Clock::now() < sliceEnd) {
        chunk.clear();
        switch (job.reader->take(chunk)) {
        case FileReader::Got::Bytes:
            if (chunk.find('\0') != std::string::npos)
                return finish(End::NeedsBlock);
            continue;
        case FileReader::Got::Waiting:
            return schedule(1ms);
        case FileReader::Got::Failed:
            return finish(End::ReadFailed, QString::fromStdString(syserror::describe(job.reader->error())));
        case FileReader::Got::End:
            job.checked = true;
            job.reader = std::make_unique<FileReader>(job.fd, 0, kChunk, kChunksAhead);
            return schedule(0ms);
        }
    }
    schedule(0ms);
}

// Keeps the next bytes of a file in the buffer, with one more after the next
// while the file goes on (a pause after a CR needs to know whether an LF
// follows). Waiting while the reader has none ready; Failed when a read
// failed, and the send has then ended.
Sender::Filled Sender::fill(Job &job) {
    if (!job.reader || job.eof || job.buffer.size() - job.at >= 2)
        return Filled::Yes;
    job.buffer.erase(0, job.at);
    job.at = 0;
    switch (job.reader->take(job.buffer)) {
    case FileReader::Got::Bytes:
        // The file may have grown while being sent.
        job.total = std::max(job.total, job.handed + job.buffer.size());
        return Filled::Yes;
    case FileReader::Got::Waiting:
        return job.buffer.empty() ? Filled::Waiting : Filled::Yes;
    case FileReader::Got::End:
        job.eof = true;
        job.total = job.handed + job.buffer.size(); // the file as it turned out
        return Filled::Yes;
    case FileReader::Got::Failed:
        break;
    }
    finish(End::ReadFailed, QString::fromStdString(syserror::describe(job.reader->error())));
    return Filled::Failed;
}

Sender::Handed Sender::hand(Job &job, std::string_view bytes) {
    std::int16_t result;
    if (const auto block = serial_.SENDBLOCK(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()))
        result = *block;
    else
        result = serial_.SENDSTRING(std::string(bytes)); // no NUL: checked before
    if (result == 1) {
        job.handed += bytes.size();
        handedAll_ += bytes.size();
        return Handed::Yes;
    }
    const auto state = serial_.PORTSTATE();
    if (state == RSCOM_LOST) {
        finish(End::Lost);
        return Handed::No;
    }
    // A file meets the library's ceiling where the library does not say
    // what waits: it goes on once there is room.
    if (state == RSCOM_OPEN && !job.file.isEmpty())
        return Handed::Full;
    finish(End::Refused);
    return Handed::No;
}

// How fast the line takes what is handed, from how fast what waits went
// out; the library is then kept about a quarter second ahead of it.
void Sender::measure(std::size_t pending) {
    const auto now = Clock::now();
    const std::uint64_t gone = handedAll_ - std::min<std::uint64_t>(handedAll_, pending);
    if (rateSince_ == Clock::time_point{} || gone < goneSince_) {
        rateSince_ = now;
        goneSince_ = gone;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - rateSince_).count();
    if (seconds < 0.05)
        return;
    bytesPerSecond_ = double(gone - goneSince_) / seconds;
    // A line that ran dry meanwhile was held to what waited, not to its
    // rate: what waits never shrinks then.
    const std::size_t forRate = std::clamp(std::size_t(bytesPerSecond_ / 4), kLeastQueued, kMostQueued);
    mostQueued_ = ranDry_ ? std::max(forRate, mostQueued_) : forRate;
    ranDry_ = false;
    rateSince_ = now;
    goneSince_ = gone;
}

Sender::Report Sender::reportOf(const Job &job) const {
    Report r;
    r.file = job.file;
    r.total = job.total;
    // What waits was handed last; what waited before the send goes first.
    const std::uint64_t waiting = knowsPending_ ? std::min<std::uint64_t>(job.handed, pending_) : 0;
    r.sent = job.handed - waiting;
    r.handed = job.handed;
    const double seconds = std::chrono::duration<double>(Clock::now() - job.started).count();
    if (r.sent > 0 && seconds > 0.5)
        r.secondsLeft = double(job.total - std::min(job.total, r.sent)) * seconds / double(r.sent);
    return r;
}

// Ends the send at the front; the next one, if any, follows.
void Sender::finish(End end, const QString &why) {
    if (jobs_.empty())
        return;
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    Report r = reportOf(*job);
    if (end == End::Done)
        r.sent = r.total;
    r.end = end;
    r.why = why;
    if (end != End::Done)
        jobs_.clear(); // what was to follow does not go either
    if (jobs_.empty()) {
        timer_->stop();
        // The next file learns its line's rate afresh, from little queued.
        rateSince_ = {};
        bytesPerSecond_ = 0;
        mostQueued_ = kLeastQueued;
        ranDry_ = false;
    }
    if (hooks_.ended)
        hooks_.ended(r);
}

} // namespace terminal
