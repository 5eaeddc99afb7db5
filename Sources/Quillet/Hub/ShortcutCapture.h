#pragma once
// The recording of a new shortcut, key by key: the shortcut recorder row feeds it what the user presses
// and learns when the recording ends, and with which candidate.
//
// Modifiers widen the remembered set while pressed; releasing one ends the recording with the widest set
// held (a modifier-only candidate). A key press ends it with that key and the modifiers held. Escape
// alone cancels. Keys with codes of 96 and above (function, navigation and arrow keys) never carry the
// dictation-key bit, since that key also acts as Fn on laptops.

#include <cstdint>
#include <optional>
#include <string>

#include "QuilletCore/Shortcut/Shortcut.h"

class ShortcutCapture {
public:
    struct Key {
        enum class Type { flagsChanged, keyDown };
        Type type = Type::keyDown;
        int64_t mods = 0;        // Shortcut modifier bits held with this event
        int64_t key = 0;         // keyDown: macOS key code
        std::string typed;       // keyDown: the key's unmodified character, when known
    };

    struct Outcome {
        bool done = false;                   // the recording is over
        std::optional<Shortcut> candidate;   // what to judge; none when cancelled
    };

    static constexpr int64_t escapeKey = 53;

    void reset() { held_ = 0; }
    Outcome feed(const Key& key);

    // What a key's cap shows: the fixed labels of Space, Return, Tab, Backspace and the arrows; else the
    // typed character upper-cased; else the key table's name ("F5", "Delete", "Key 1234").
    static std::string label(int64_t key, const std::string& typed);

private:
    int64_t held_ = 0;
};
