// The soak: a long flood in ten rounds, the far end hanging up after each and
// coming back under the same name (a link re-pointed to a new
// pseudo-terminal, as a replugged adapter's /dev/serial/by-id link is),
// clicks every 200 ms and a save every quarter. Every round's bytes must be
// the start of what the far end sent in it, and every save's block in
// DATA.TXT must hold the pane as it was.
#include "harness.h"
#include "text.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace bench {
namespace {

// DATA.TXT holds one block per save, each with the pane's text as it was
// then: its text of the bytes it had (a line cut at a hang-up may leave a
// lone CR, which the text ends with CR LF).
bool logHolds(const fs::path &file, const terminal::ReceiveView &view, const std::vector<std::size_t> &saves) {
    const std::string empty = datalog::buildBlock({0, 0, 0}, "", "");
    const std::string_view head(empty.data(), empty.size() - 2), tail("\r\n");
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st {};
    fstat(fd, &st);
    const std::size_t size = std::size_t(st.st_size);
    void *map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED)
        return false;
    const std::string_view got(static_cast<const char *>(map), size);
    std::size_t at = 0;
    bool same = true;
    for (const std::size_t s : saves) {
        const std::string text = received::textOf(view.snapshot().upTo(s), view.lineEnd());
        same = same && got.substr(at, head.size()) == head && got.substr(at + head.size(), text.size()) == text &&
               got.substr(at + head.size() + text.size(), 2) == tail;
        at += head.size() + text.size() + 2;
    }
    munmap(map, size);
    return same && at == size;
}

} // namespace

void soak(std::size_t bytes) {
    Window win([] { return datalog::TimeOfDay{0, 0, 0}; });
    const fs::path link = win.dir / "ttyBENCH";
    constexpr int kRounds = 10;
    const std::size_t perRound = bytes / kRounds / kLine; // lines
    const std::size_t saveEvery = bytes / 4;
    win.w.Text4->clear();
    win.w.Text1->setText(QString::fromStdString(link.string() + ":115200,N,8,1"));
    terminal::ReceiveView *view = win.w.Text5;

    const long rss0 = kbFromStatus("VmRSS:");
    resetPeakMemory();
    long peakOutsideSaves = 0, peakWithSaves = 0; // KiB over rss0
    std::vector<std::size_t> saves;
    std::size_t nextSave = saveEvery;
    // The save runs on its own thread while the window goes on draining the
    // flood; the block holds the pane as it was at the click.
    auto save = [&] {
        peakOutsideSaves = std::max(peakOutsideSaves, kbFromStatus("VmHWM:") - rss0);
        saves.push_back(view->bytes().size());
        win.click("Command10");
        waitSaved(win);
        peakWithSaves = std::max(peakWithSaves, kbFromStatus("VmHWM:") - rss0);
        resetPeakMemory();
    };

    QTimer clicks; // a user at the window: DTR and RTS in turn
    clicks.setInterval(200);
    int clicked = 0;
    QObject::connect(&clicks, &QTimer::timeout, [&] { win.click(++clicked % 2 ? "Check1" : "Check2"); });
    QTimer saver;
    saver.setInterval(5);
    QObject::connect(&saver, &QTimer::timeout, [&] {
        if (view->bytes().size() >= nextSave) {
            nextSave += saveEvery;
            save();
        }
    });
    clicks.start();
    saver.start();

    int reopenedByItself = 0, reopenedByClick = 0, badRounds = 0, failedOpens = 0;
    std::size_t lost = 0, prevEnd = 0;
    const auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        auto pty = std::make_unique<PtyPair>();
        // The device comes back under the same name.
        const fs::path fresh = link.string() + ".new";
        fs::remove(fresh);
        fs::create_symlink(pty->path, fresh);
        fs::rename(fresh, link);
        if (r == 0) {
            win.click("Command8");
        } else if (runUntil([&] { return win.isOpen(); }, 1.0)) {
            ++reopenedByItself;
        } else {
            win.click("Command8"); // the program does not reopen by itself: the user clicks OTEVŘÍT COM
            ++reopenedByClick;
        }
        // Opened by the click ("… : OTEVŘEN") or by the program itself
        // ("… : OTEVŘEN – znovu připojeno HH:MM:SS").
        if (!win.isOpen() || !win.w.Text2->text().contains(QStringLiteral(" : OTEVŘEN"))) {
            ++failedOpens;
            continue;
        }
        std::atomic<bool> written{false};
        std::thread writer([&, first = std::size_t(r) * perRound] {
            std::string chunk;
            char line[kLine + 1];
            for (std::size_t next = first; next < first + perRound;) {
                chunk.clear();
                for (; chunk.size() + kLine <= 64 * 1024 && next < first + perRound; ++next) {
                    makeLine(next, line);
                    chunk.append(line, kLine);
                }
                if (!pty->writeMaster(chunk))
                    break;
            }
            pty->closeMaster(); // the far end hangs up
            written = true;
        });
        // The round is over when the port is gone and the pane has taken
        // what the library still held: no growth for 300 ms of a running
        // event loop (the time a save is waited for does not count).
        std::size_t seen = 0;
        auto still = Clock::now(), checked = still;
        bool lostSeen = false;
        runUntil(
            [&] {
                lostSeen = lostSeen || (written && !win.isOpen());
                const auto now = Clock::now();
                if (view->bytes().size() != seen || now - checked > std::chrono::milliseconds(50)) {
                    seen = view->bytes().size();
                    still = now;
                }
                checked = now;
                return lostSeen && Clock::now() - still > std::chrono::milliseconds(300);
            },
            600);
        writer.join();
        const std::string_view got = view->bytes().substr(prevEnd);
        if (got.size() > perRound * kLine || !isStartOfLines(got, std::size_t(r) * perRound) || !lostSeen)
            ++badRounds;
        lost += perRound * kLine - std::min(got.size(), perRound * kLine);
        prevEnd = view->bytes().size();
    }
    clicks.stop();
    saver.stop();
    if (saves.empty() || saves.back() != view->bytes().size())
        save();
    const double took = seconds(Clock::now() - start);
    const bool logged = logHolds(win.dir / datalog::kFileName, *view, saves);
    const double received = double(view->bytes().size());

    row(format("Soak: %.0f MB in %d rounds, the far end hanging up after each",
               double(perRound * kLine * kRounds) / kMB, kRounds),
        format("%.1f s; %.1f MB received, %zu bytes lost at the hang-ups; %s; %s", took, received / kMB, lost,
               badRounds || failedOpens ? format("%d ROUNDS WRONG, %d OPENS FAILED", badRounds, failedOpens).c_str()
                                        : "each round's bytes are the start of what was sent, in order, once",
               logged ? format("DATA.TXT holds all %zu saves' panes", saves.size()).c_str()
                      : "DATA.TXT DIFFERS"),
        verdict(!badRounds && !failedOpens && logged, "every byte that arrived in the pane and in DATA.TXT"));
    row("Soak: reopening after each hang-up",
        format("the program reopened by itself %d times; the benchmark clicked OTEVŘÍT COM %d times%s",
               reopenedByItself, reopenedByClick,
               reopenedByClick ? " (the program does not reconnect by itself yet)" : ""),
        "");
    row("Soak: clicks and saves", format("%d clicks on DTR and RTS, %zu saves", clicked, saves.size()), "");
    row("Soak: peak memory",
        format("%.3f bytes per received byte between saves, %.3f during a save", double(peakOutsideSaves) * 1024 / received,
               double(peakWithSaves) * 1024 / received),
        verdict(double(peakOutsideSaves) * 1024 / received <= 1.15, "≤ 1.15 between saves"));
    win.click("Command7");
}

} // namespace bench
