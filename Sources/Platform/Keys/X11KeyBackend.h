#pragma once
// The X11 key backend of the global shortcut listener.
//
// It opens its own X connection and reads it on its own thread:
// - XInput2 raw key events (XI 2.2, all master devices) tell which keys are down, Left and Right apart,
//   even while another client grabs the keyboard; they are never swallowed.
// - Synchronous passive key grabs (every Caps Lock / Num Lock variant) catch the keyed shortcuts. The
//   keyboard is frozen until the grabbed press is answered; the sink's verdict is applied at once on the
//   backend thread: swallow (the grab stays until the key is released, the focused window sees nothing)
//   or replay (the focused window gets the key as if nothing had happened). A verdict is never left pending.
// - A grab another client already holds is logged and skipped, never fatal.
//
// Every event reaches the sink on the backend thread, in order; the sink must answer quickly and must
// not wait for the GUI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Keys/KeyInput.h"

namespace keys {

// A key combination to catch: a macOS key code and modifier bits (keys::modifier). fn (Right Ctrl) and ctrl
// (Left Ctrl) share X's Control modifier, so one grab fires for both; the sink tells them apart by
// `KeyInput::held`.
struct KeyGrab {
    int64_t key = 0;
    int64_t mods = 0;
    bool operator==(const KeyGrab&) const = default;
};

class X11KeyBackend {
public:
    // Answers true to swallow the event. Only a keyDown caught by a grab can be swallowed; for the rest
    // the answer is ignored.
    using Sink = std::function<bool(const KeyInput&)>;
    using Log = std::function<void(const std::string&)>;

    X11KeyBackend();
    ~X11KeyBackend();  // stops
    X11KeyBackend(const X11KeyBackend&) = delete;
    X11KeyBackend& operator=(const X11KeyBackend&) = delete;

    // Connects to $DISPLAY (or `display` when given) and starts the backend thread. False, with the reason
    // logged, when there is no display or it lacks XInput 2.2 or XTEST. True at once when already running.
    bool start(Sink sink, Log log = {}, const std::string& display = {});
    // Releases every grab and closes the connection.
    void stop();
    bool running() const;

    // Replaces the set of grabbed combinations. Thread-safe; applied on the backend thread.
    void setGrabs(std::vector<KeyGrab> grabs);
    // The combinations of the last applied set that could not be grabbed (another client holds them).
    std::vector<KeyGrab> failedGrabs() const;

    // Waits until every request made before this call has been applied by the X server, and every key
    // event the server sent before that has reached the sink.
    bool sync(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    // Whether this connection can catch the combination: true when it holds that grab already or a trial
    // grab succeeds (released at once); false when another client holds it, so the X server would refuse
    // it. True as well while the backend is not running or gives no answer within `timeout`.
    bool canGrab(const KeyGrab& grab, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

    // What a display offers the backend, without starting it: `display` empty means $DISPLAY.
    enum class Support { ok, noDisplay, missingExtensions };
    static Support check(const std::string& display = {});

    // Ends the keyboard grab a swallowed shortcut key keeps until its release, and waits until the server
    // has done so. Call before posting synthetic keys, or they come back to this connection.
    bool endActiveGrab(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));
    // The same for every running backend of the process (the paster does not own the listener).
    static bool endActiveGrabs(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

    // Reads which keys are down from the server and reports what differs from what the sink was last told
    // (a key up for a key no longer down, one flagsChanged for the modifiers), as events of the user's.
    // Call once the program's own synthetic keys have been posted: releasing a modifier the user holds
    // through XTEST (a remote desktop's keys) ends it in the server, and its real release then gives no
    // event. Waits until done.
    bool takeKeyStateFromServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));
    // The same for every running backend of the process.
    static bool takeKeyStatesFromServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace keys
