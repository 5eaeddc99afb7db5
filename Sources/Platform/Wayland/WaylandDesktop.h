#pragma once
// The Wayland compositor as the paster sees it: the clipboard through the data-control protocol, the
// paste chord through a virtual keyboard, the window in front through the foreign-toplevel list, and the
// seat's keyboard layout.
// Each is there only where the compositor offers it (wlroots compositors such as sway, Hyprland). Main
// thread; events are read on the Qt event loop once the connection is made (first use).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Wayland/PasteKeyCodes.h"
#include "Platform/Session/PasteKeys.h"

namespace wl {

// A window the compositor lists. `id` is ours and never reused in a process.
struct Toplevel {
    uint64_t id = 0;
    std::string appId;
    std::string title;
    bool operator==(const Toplevel&) const = default;
};

// A selection's content: its formats (MIME types) and the bytes of each.
using Snapshot = std::vector<std::pair<std::string, std::string>>;
// What a snapshot of another owner's selection reads at most: an owner that lists more formats, or gives more
// bytes, keeps the rest to itself (a careless or hostile one could list thousands, or never stop writing).
inline constexpr size_t kSnapshotFormats = 64;
inline constexpr size_t kSnapshotBytes = size_t(64) << 20;

// Whether a format is text as Wayland and X11 clients name it ("text/…", UTF8_STRING, TEXT, STRING): what is
// read first of a clipboard, and what a paste's target fetches.
bool isTextFormat(std::string_view type);

class WaylandDesktop {
public:
    // The compositor of WAYLAND_DISPLAY.
    static WaylandDesktop& shared();
    // One on a given display socket name or path (tests).
    explicit WaylandDesktop(std::optional<std::string> display = std::nullopt);
    ~WaylandDesktop();
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    // Connected to a compositor; connects on first call.
    bool available();
    bool hasDataControl();
    bool hasVirtualKeyboard();
    bool hasToplevels();

    // What the selection holds now: the formats the owner gave within `wait` each (the text first, all
    // within twice that), without those it did not, and at most kSnapshotFormats formats and kSnapshotBytes
    // bytes of them. Nothing when it gave none in time; an empty snapshot
    // when the selection is empty.
    std::optional<Snapshot> selection(platform::Selection which, std::chrono::milliseconds wait);
    // Puts `data` on the selection; `sent` is called (on the event loop) with each format a client takes.
    // Answers the offer's id, 0 when the selection could not be set.
    uint64_t offer(platform::Selection which, Snapshot data, std::function<void(const std::string&)> sent = {});
    // The offer is still what the selection holds (nobody put anything else there since).
    bool holds(uint64_t offerId);
    // Empties the selection, if `offerId` still holds it.
    void clear(platform::Selection which, uint64_t offerId);

    // Sends the chord through a virtual keyboard; false when the compositor offers none or refuses it.
    bool sendPasteKeys(platform::PasteKeys keys);
    // Makes the virtual keyboard now, ahead of the chord. Where it is the seat's first keyboard (a desktop
    // with no other), applications take a moment to start listening to it once it appears: keys sent
    // before are lost.
    bool prepareKeyboard();

    // Where the chord's keys are in the layout of the seat's keyboard, as the compositor last described it
    // (the US places until it has).
    PasteKeyCodes pasteKeyCodes();

    // The activated window; nothing when none is, or the compositor lists none.
    std::optional<Toplevel> activeToplevel();
    bool toplevelExists(uint64_t id);

    // Reads and handles what the compositor has sent, waiting up to `wait` for something to come.
    void pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace wl
