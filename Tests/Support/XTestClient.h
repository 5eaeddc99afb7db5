#pragma once
// A second X client for tests of the key backend: it types through XTest, owns a focused probe window
// that records the keys reaching it, and can hold grabs of its own. Connects to the Xvfb of a CTest
// fixture (the file named by QUILLET_TEST_DISPLAY_FILE holds its display).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "Support/HangBound.h"

namespace testx {

// The display of the fixture's Xvfb, or "" when the test runs without one.
std::string fixtureDisplay();

// Polls `done` until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = testwait::kHangBound);

// Keycodes of the default Xvfb keymap (evdev, us).
namespace kc {
inline constexpr uint8_t escape = 9, a = 38, v = 55, z = 52, d = 40, space = 65, insert = 118;
inline constexpr uint8_t controlL = 37, controlR = 105, shiftL = 50, altL = 64, superL = 133, numLock = 77;
}  // namespace kc

struct ProbeKey {
    uint8_t keycode;
    bool press;
    bool operator==(const ProbeKey&) const = default;
};

class XTestClient {
public:
    explicit XTestClient(const std::string& display);
    ~XTestClient();
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    bool ok() const;
    xcb_connection_t* connection() const { return c_; }

    void press(uint8_t keycode);
    void release(uint8_t keycode);
    void tap(uint8_t keycode) { press(keycode), release(keycode); }
    // Moves the pointer to (x, y) of the root window and clicks a button there: 1 is the left one, 4 and 5
    // turn the wheel up and down a step.
    void click(int x, int y, uint8_t button = 1);
    // Presses the keys in order and releases them in reverse.
    void chord(std::initializer_list<uint8_t> keys);
    // Waits until the server has processed everything sent so far.
    void sync();

    // Creates, maps and focuses a window that records the key events it receives.
    void showProbe();
    // Gives the probe window a WM_CLASS (instance and class), as an application's window has.
    void setProbeWmClass(const std::string& instance, const std::string& cls);
    // Taps `marker` and waits until it reaches the probe; returns what reached the probe before it
    // (and clears the record).
    std::vector<ProbeKey> probeKeysUntilMarker(uint8_t marker = kc::z);

    // A passive grab of this client (0 mask bits = no modifier); false when the server refused it.
    bool grabKey(uint8_t keycode, uint16_t mask);

private:
    void pump();

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t probe_ = 0;
    std::vector<ProbeKey> seen_;
};

}  // namespace testx
