#pragma once
// One keyboard event as the key backend reports it to the shortcut listener.

#include <cstdint>

namespace keys {

// The modifier bits the key layer reports and grabs with, one per modifier the shortcut model knows (the
// listener checks they agree with its bits): Right Ctrl is the dictation key, Left Ctrl ctrl, either Alt alt,
// either Shift shift, either Super super.
namespace modifier {
inline constexpr int64_t dictationKey = 1;
inline constexpr int64_t ctrl = 2;
inline constexpr int64_t alt = 4;
inline constexpr int64_t shift = 8;
inline constexpr int64_t super = 16;
}  // namespace modifier

struct KeyInput {
    enum class Type { keyDown, keyUp, flagsChanged };

    Type type = Type::keyDown;
    int64_t key = 0;          // macOS code of the key (keyDown, keyUp); see KeyTable.h
    // Modifier bits (keys::modifier) of the modifier keys held after this event.
    int64_t held = 0;
    bool autoRepeat = false;  // keyDown only: the key was already down
    bool own = false;         // posted by this program itself (see SyntheticKeyLedger.h)

    bool operator==(const KeyInput&) const = default;
};

}  // namespace keys
