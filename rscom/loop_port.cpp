// The loopback plug: what is sent comes back, DTR drives DSR and DCD, RTS
// drives CTS, RI stays off.
#include "port.h"

#include <sys/ioctl.h>

namespace rscom {
namespace {

class LoopPort final : public Port {
public:
    bool send(std::string_view bytes) override {
        return rx_.pushWhole(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), kSendCeiling,
                             RxQueue::now());
    }
    // The plug's line is its receive queue: what was sent waits there until
    // it is read back.
    std::size_t pending() override { return rx_.waiting(); }
    bool setLine(int bit, bool on) override {
        lines_ = on ? (lines_ | bit) : (lines_ & ~bit);
        return true;
    }
    int lines() override {
        int in = lines_;
        if (lines_ & TIOCM_DTR)
            in |= TIOCM_DSR | TIOCM_CD;
        if (lines_ & TIOCM_RTS)
            in |= TIOCM_CTS;
        return in;
    }
    std::string sendBreak(std::chrono::milliseconds) override {
        return "zkušební smyčka LOOP nemá linku, po které by BREAK šel";
    }
    void close() override {}

private:
    int lines_ = 0;
};

} // namespace

std::unique_ptr<Port> openLoop() { return std::make_unique<LoopPort>(); }

} // namespace rscom
