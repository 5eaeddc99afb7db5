/*
 * Matches each key event against the shortcuts passed with it, reports what it finds through
 * `handler`, and answers whether the event is swallowed. Only `pttHeld_` carries over between
 * events: a key press or a modifier change sets it and a release or modifier change clears it, so
 * pttDown and pttUp alternate.
 */
#include "Quillet/Hotkey/HotkeyRecognizer.h"

namespace {

constexpr int64_t kAllBits = Shortcut::fn | Shortcut::ctrl | Shortcut::opt | Shortcut::shift | Shortcut::cmd;

// The modifiers must be equal, so an extra one prevents the match; a shortcut without a key never
// matches here.
bool matches(const Shortcut& s, int64_t key, int64_t bits) {
    return s.key && *s.key == key && s.mods == bits;
}

}  // namespace

int64_t HotkeyRecognizer::mods(int64_t held, std::optional<int64_t> key) {
    int64_t bits = held & kAllBits;
    // With fn and ctrl held, key 96 gives ctrl alone, while key 95 keeps both.
    if (key && *key >= firstKeyWithoutFn) bits &= ~Shortcut::fn;
    return bits;
}

bool HotkeyRecognizer::handle(const keys::KeyInput& in, const HotkeyShortcuts& shortcuts) {
    if (paused || in.own) return false;
    switch (in.type) {
        case keys::KeyInput::Type::keyDown: return keyDown(in, shortcuts);
        case keys::KeyInput::Type::keyUp: return keyUp(in, shortcuts);
        case keys::KeyInput::Type::flagsChanged: flagsChanged(in, shortcuts); return false;
    }
    return false;
}

bool HotkeyRecognizer::keyDown(const keys::KeyInput& in, const HotkeyShortcuts& s) {
    const int64_t bits = mods(in.held, in.key);
    const Shortcut& ptt = s.ptt;

    // Escape also works while a modifier-only push-to-talk is held.
    if (in.key == escapeKey && (bits == 0 || (!ptt.key && bits == ptt.mods))) {
        return handler(HotkeyEvent::cancel);
    }
    if (matches(s.handsFree, in.key, bits)) {
        // Repeats are swallowed too but not reported, so holding the key fires once.
        if (!in.autoRepeat) handler(HotkeyEvent::handsFree);
        return true;
    }
    if (matches(s.pasteLast, in.key, bits)) {
        if (!in.autoRepeat) handler(HotkeyEvent::pasteLast);
        return true;
    }
    if (matches(ptt, in.key, bits)) {
        if (in.autoRepeat || pttHeld_) return true;
        pttHeld_ = true;
        handler(HotkeyEvent::pttDown);
        return true;
    }
    handler(HotkeyEvent::otherKey);
    return false;
}

bool HotkeyRecognizer::keyUp(const keys::KeyInput& in, const HotkeyShortcuts& s) {
    if (s.ptt.key && *s.ptt.key == in.key && pttHeld_) {
        pttHeld_ = false;
        handler(HotkeyEvent::pttUp);
        return true;
    }
    return false;
}

void HotkeyRecognizer::flagsChanged(const keys::KeyInput& in, const HotkeyShortcuts& s) {
    const bool equal = mods(in.held, std::nullopt) == s.ptt.mods;
    if (!s.ptt.key) {
        // With ctrl alone as push-to-talk, adding shift sends pttUp, and letting go of shift sends
        // pttDown again.
        if (equal != pttHeld_) {
            pttHeld_ = equal;
            handler(equal ? HotkeyEvent::pttDown : HotkeyEvent::pttUp);
        }
    } else if (pttHeld_ && !equal) {
        // A modifier let go before the key ends the hold here; the key's own release then finds
        // `pttHeld_` false and reports nothing.
        pttHeld_ = false;
        handler(HotkeyEvent::pttUp);
    }
}
