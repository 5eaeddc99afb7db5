#pragma once
// Turns key events into shortcut events and decides which key events are swallowed.
// Pure state: no X, no Qt. The listener runs it on the key backend's thread, one event at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "Base/EnumText.h"
#include "Platform/Keys/KeyInput.h"
#include "QuilletCore/Shortcut/Shortcut.h"

enum class HotkeyEvent { pttDown, pttUp, handsFree, cancel, pasteLast, otherKey };

// The events' names, as the debug log writes them.
constexpr std::array<EnumText<HotkeyEvent>, 6> enumTexts(HotkeyEvent) {
    return {{{HotkeyEvent::pttDown, "pttDown"},
             {HotkeyEvent::pttUp, "pttUp"},
             {HotkeyEvent::handsFree, "handsFree"},
             {HotkeyEvent::cancel, "cancel"},
             {HotkeyEvent::pasteLast, "pasteLast"},
             {HotkeyEvent::otherKey, "otherKey"}}};
}

struct HotkeyShortcuts {
    Shortcut ptt;
    Shortcut handsFree;
    Shortcut pasteLast;
};

class HotkeyRecognizer {
public:
    using Handler = std::function<bool(HotkeyEvent)>;

    static constexpr int64_t escapeKey = 53;
    // Key codes from here up (function, navigation and arrow keys) never carry the fn bit.
    static constexpr int64_t firstKeyWithoutFn = 96;

    // The bits of the held modifiers that count for a key (no key: a modifier change).
    static int64_t mods(int64_t held, std::optional<int64_t> key);

    // Receives every recognised event; its answer is used only for `cancel` (swallow Escape or not).
    Handler handler = [](HotkeyEvent) { return false; };
    // While true every event passes and nothing is recognised.
    bool paused = false;

    // Returns true when the key event is to be swallowed. The shortcuts are the ones in force for this event.
    bool handle(const keys::KeyInput& in, const HotkeyShortcuts& shortcuts);

    // Push-to-talk has been reported pressed and not yet released.
    bool pttHeld() const { return pttHeld_; }

private:
    bool keyDown(const keys::KeyInput& in, const HotkeyShortcuts& s);
    bool keyUp(const keys::KeyInput& in, const HotkeyShortcuts& s);
    void flagsChanged(const keys::KeyInput& in, const HotkeyShortcuts& s);

    bool pttHeld_ = false;
};
