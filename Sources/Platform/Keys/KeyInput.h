#pragma once
// One keyboard event as the key backend reports it to the shortcut listener.

#include <cstdint>

namespace keys {

struct KeyInput {
    enum class Type { keyDown, keyUp, flagsChanged };

    Type type = Type::keyDown;
    int64_t key = 0;          // macOS code of the key (keyDown, keyUp); see KeyTable.h
    // Shortcut modifier bits (Shortcut::fn...) of the modifier keys held after this event: Right Ctrl is fn,
    // Left Ctrl ctrl, either Alt opt, either Shift shift, either Super cmd.
    int64_t held = 0;
    bool autoRepeat = false;  // keyDown only: the key was already down
    bool own = false;         // posted by this program itself (see SyntheticKeyLedger.h)

    bool operator==(const KeyInput&) const = default;
};

}  // namespace keys
