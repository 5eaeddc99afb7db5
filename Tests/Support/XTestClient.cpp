/*
 * Drives an X server as a second client: fake XTest input goes out over one xcb connection, and
 * the key events reported to the client's own probe window come back on it. Sending a key merely
 * flushes the request, so code that needs its effect calls sync() afterwards. showProbe() has to
 * come before the probe is named or read, as probe_ is 0 until then.
 */
#include "Support/XTestClient.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <xcb/xtest.h>

namespace testx {

std::string fixtureDisplay() {
    const char* file = std::getenv("QUILLET_TEST_DISPLAY_FILE");
    if (!file) return {};
    std::ifstream in(file);
    // Reading stops at whitespace, so a trailing newline is left out; an unreadable file gives "".
    std::string display;
    in >> display;
    return display;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // `done` is tested before the clock, so even a zero timeout gives it one try.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

XTestClient::XTestClient(const std::string& display) {
    // xcb_connect does not return null: a failed connection is an object in an error state, which
    // the destructor still has to free. root_ then stays 0.
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

XTestClient::~XTestClient() {
    if (c_) xcb_disconnect(c_);
}

bool XTestClient::ok() const { return c_ && !xcb_connection_has_error(c_); }

void XTestClient::press(uint8_t keycode) {
    xcb_test_fake_input(c_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
}

void XTestClient::release(uint8_t keycode) {
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
}

void XTestClient::click(int x, int y, uint8_t button) {
    // The pointer moves first because the button acts where the pointer is; detail 0 makes x and y
    // absolute.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
}

void XTestClient::chord(std::initializer_list<uint8_t> keys) {
    for (uint8_t k : keys) press(k);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) release(*it);
}

// The server handles a client's requests in order, so the reply to this small query proves that
// the earlier ones were processed.
void XTestClient::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

void XTestClient::showProbe() {
    probe_ = xcb_generate_id(c_);
    const uint32_t mask = XCB_CW_EVENT_MASK;
    const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, probe_, root_, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, mask, &events);
    xcb_map_window(c_, probe_);
    xcb_flush(c_);
    bool mapped = false;
    // X refuses the focus to a window that is not viewable, hence the wait for MapNotify; other
    // events met here are dropped.
    while (!mapped) {
        xcb_generic_event_t* ev = xcb_wait_for_event(c_);
        if (!ev) return;
        mapped = (ev->response_type & 0x7f) == XCB_MAP_NOTIFY;
        std::free(ev);
    }
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, probe_, XCB_CURRENT_TIME);
    sync();
}

void XTestClient::setProbeWmClass(const std::string& instance, const std::string& cls) {
    std::string value = instance + '\0' + cls + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, probe_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(value.size()), value.data());
    sync();
}

void XTestClient::pump() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
            if (k->event == probe_) seen_.push_back({k->detail, type == XCB_KEY_PRESS});
        }
        std::free(ev);
    }
}

std::vector<ProbeKey> XTestClient::probeKeysUntilMarker(uint8_t marker) {
    tap(marker);
    sync();
    std::vector<ProbeKey> before;
    const bool arrived = waitUntil([&] {
        pump();
        // After taps of a and z, seen_ holds a down, a up, z down, z up: the pair is found at i =
        // 2, the first two are returned and all four erased. Keys behind the pair stay for the
        // next call.
        for (size_t i = 0; i + 1 < seen_.size(); ++i) {
            if (seen_[i] == ProbeKey{marker, true} && seen_[i + 1] == ProbeKey{marker, false}) {
                before.assign(seen_.begin(), seen_.begin() + long(i));
                seen_.erase(seen_.begin(), seen_.begin() + long(i) + 2);
                return true;
            }
        }
        return false;
    });
    if (!arrived) {
        before = seen_;
        before.push_back({0, false});  // marks "the marker never came"
        seen_.clear();
    }
    return before;
}

bool XTestClient::grabKey(uint8_t keycode, uint16_t mask) {
    // owner_events is 1, so a grabbed key can still be reported to this client's focused probe.
    auto ck = xcb_grab_key_checked(c_, 1, root_, mask, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* err = xcb_request_check(c_, ck);
    const bool granted = !err;
    std::free(err);
    return granted;
}

}  // namespace testx
