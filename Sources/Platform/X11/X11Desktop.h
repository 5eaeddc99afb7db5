#pragma once
// The X11 session seen from one connection of our own, opened on first use (never by the constructor):
// which window is in front, whether another client holds the keyboard, whether the clipboard's owner
// answers, whether a tray manages the screen, and the synthetic paste keystroke. Every call answers within a bounded time; a lost or
// missing display gives "nothing" and the next call tries to connect again. Thread-safe (one lock).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Session/PasteKeys.h"

namespace x11 {

struct WindowInfo {
    uint32_t window = 0;
    std::string wmInstance;                    // WM_CLASS instance ("" when absent)
    std::string wmClass;                       // WM_CLASS class ("" when absent)
    std::optional<std::string> gtkApplicationId;  // _GTK_APPLICATION_ID
    std::optional<std::string> leaderName;     // _NET_WM_NAME of the WM_CLIENT_LEADER window
    std::optional<int32_t> pid;                // _NET_WM_PID
    bool operator==(const WindowInfo&) const = default;
};

enum class SelectionState { noOwner, answered, noAnswer };

class X11Desktop {
public:
    // The process-wide desktop of $DISPLAY (left on the heap, never destroyed).
    static X11Desktop& shared();

    explicit X11Desktop(std::string display = {});
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // The display is open and has XTEST, so synthetic keys can be sent.
    bool available();

    // Another client holds the keyboard grab (a password prompt, a screen locker, an open menu). Takes the
    // grab for a moment and gives it back: call once, never in a loop, and only after our own grabs ended.
    bool keyboardGrabbedElsewhere();

    // The window in front: _NET_ACTIVE_WINDOW, else the input focus, walked up to the first window that
    // has WM_CLASS. Nothing when there is no such window (or it vanished meanwhile).
    std::optional<WindowInfo> activeWindow();
    // The window has not been destroyed (it may be hidden or minimised). False without a display.
    bool windowExists(uint32_t window);

    // Asks the selection's owner for its TARGETS and waits at most `timeout` for the answer.
    SelectionState selectionOwnerAnswers(platform::Selection selection, std::chrono::milliseconds timeout);

    // An XEmbed tray (a panel's notification area) manages this screen: the owner of _NET_SYSTEM_TRAY_Sn.
    bool trayManagerPresent();

    // Releases every modifier key still down, then types the paste keys. The events are recorded in the
    // synthetic-key ledger first, and any grab the shortcut listener holds is ended, so the listener lets
    // them pass and the focused window receives them; afterwards the listener takes the keys' state from
    // the server, as our releases may have ended keys the user still holds. False when nothing could be
    // sent (no display, or no key of the layout types the keys' "v" or Insert).
    bool sendPasteKeystroke(platform::PasteKeys keys);

    struct Impl;

private:
    bool postPasteKeys(platform::PasteKeys keys);

    std::unique_ptr<Impl> impl_;
    std::mutex mutex_;
};

}  // namespace x11
