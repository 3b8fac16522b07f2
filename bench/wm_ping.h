// The window manager's ping, played by the benchmark under Xvfb: a second X
// client sends _NET_WM_PING to the window every 10 ms and times the answer,
// which the window gives only when its thread gets to the X event. This is
// how a desktop decides that a window is not responding.
#pragma once

#include <memory>
#include <vector>

namespace bench {

class WmPing {
public:
    // Starts pinging the top-level X window `window` on $DISPLAY; does
    // nothing when built without xcb or when no X server runs.
    explicit WmPing(unsigned long window);
    ~WmPing();
    // Stops and gives each answer's delay in milliseconds (none answered: empty).
    std::vector<double> stop();
    static bool available();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace bench
