/*
 * Runs one thread per WmPing that sends a ping, waits for the matching answer and records the
 * round trip before it sends the next, so one ping at most is awaited at a time. The constructor
 * opens a connection for that thread; stop() joins the thread, closes the connection and moves the
 * delays out. Without RSTERM_BENCH_XCB the methods do nothing and available() is false.
 */
#include "wm_ping.h"

#include "harness.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef RSTERM_BENCH_XCB
#include <poll.h>
#include <xcb/xcb.h>
#endif

namespace bench {

#ifdef RSTERM_BENCH_XCB

namespace {
xcb_atom_t atom(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}
} // namespace

struct WmPing::State {
    xcb_connection_t *c = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Touched by the thread alone until stop() has joined it, so it needs no lock.
    std::vector<double> delays;
};

bool WmPing::available() { return xServer().running(); }

WmPing::WmPing(unsigned long window) {
    if (!available())
        return;
    state_ = std::make_unique<State>();
    State &s = *state_;
    s.c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(s.c))
        return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(s.c)).data->root;
    // The answer goes to the root window, to whoever listens there for
    // structure changes (the mask the window sends it with).
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(s.c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t protocols = atom(s.c, "WM_PROTOCOLS"), ping = atom(s.c, "_NET_WM_PING");
    s.thread = std::thread([&s, window, root, protocols, ping] {
        for (std::uint32_t stamp = 1; !s.stop; ++stamp) {
            const auto sent = Clock::now();
            xcb_client_message_event_t msg{};
            msg.response_type = XCB_CLIENT_MESSAGE;
            msg.format = 32;
            msg.window = xcb_window_t(window);
            msg.type = protocols;
            msg.data.data32[0] = ping;
            msg.data.data32[1] = stamp;
            msg.data.data32[2] = xcb_window_t(window);
            // With an empty event mask the server delivers to the client that created the window,
            // whatever events it selected.
            xcb_send_event(s.c, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&msg));
            xcb_flush(s.c);
            bool answered = false;
            // A ping unanswered for 5 s is given up and leaves no entry in the delays.
            while (!answered && !s.stop && Clock::now() - sent < std::chrono::seconds(5)) {
                pollfd p{xcb_get_file_descriptor(s.c), POLLIN, 0};
                poll(&p, 1, 20);
                while (xcb_generic_event_t *e = xcb_poll_for_event(s.c)) {
                    // The top bit marks an event sent by SendEvent, as the answer is, so it is
                    // masked off.
                    if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                        const auto *m = reinterpret_cast<xcb_client_message_event_t *>(e);
                        // The stamp keeps a late answer to an earlier ping from counting for this
                        // one.
                        if (m->window == root && m->data.data32[0] == ping && m->data.data32[1] == stamp)
                            answered = true;
                    }
                    std::free(e);
                }
            }
            if (answered)
                s.delays.push_back(seconds(Clock::now() - sent) * 1000);
            // Paced from the send: an answer after 3 ms leaves about 7 ms to sleep, one after 12
            // ms none.
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(10));
        }
    });
}

WmPing::~WmPing() { stop(); }

std::vector<double> WmPing::stop() {
    if (!state_)
        return {};
    state_->stop = true;
    // Joined before the disconnect, since the thread uses the connection until it ends.
    if (state_->thread.joinable())
        state_->thread.join();
    if (state_->c)
        xcb_disconnect(state_->c);
    state_->c = nullptr;
    return std::move(state_->delays);
}

#else

struct WmPing::State {};
bool WmPing::available() { return false; }
WmPing::WmPing(unsigned long) {}
WmPing::~WmPing() = default;
std::vector<double> WmPing::stop() { return {}; }

#endif

} // namespace bench
