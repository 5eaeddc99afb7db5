/*
 * Translates key codes between the macOS numbering, Linux evdev and X11, and gives each key a
 * label, all from one constant table. Every lookup scans the table from the top and falls back on
 * arithmetic when no row matches: 1000 is added to an unlisted evdev code, and taken off again on
 * the way back. The X11 conversion builds on the evdev one, so a new row takes effect in all of
 * them at once.
 */
#include "Platform/Keys/KeyTable.h"

#include <array>

namespace keys {
namespace {

// Linux input event codes (KEY_*) are stable kernel ABI; the numbers below are those values.
constexpr std::array kKeys{
    // Letters
    KeyEntry{0, 30, "A"}, KeyEntry{1, 31, "S"}, KeyEntry{2, 32, "D"}, KeyEntry{3, 33, "F"},
    KeyEntry{4, 35, "H"}, KeyEntry{5, 34, "G"}, KeyEntry{6, 44, "Z"}, KeyEntry{7, 45, "X"},
    KeyEntry{8, 46, "C"}, KeyEntry{9, 47, "V"}, KeyEntry{11, 48, "B"}, KeyEntry{12, 16, "Q"},
    KeyEntry{13, 17, "W"}, KeyEntry{14, 18, "E"}, KeyEntry{15, 19, "R"}, KeyEntry{16, 21, "Y"},
    KeyEntry{17, 20, "T"}, KeyEntry{31, 24, "O"}, KeyEntry{32, 22, "U"}, KeyEntry{34, 23, "I"},
    KeyEntry{35, 25, "P"}, KeyEntry{37, 38, "L"}, KeyEntry{38, 36, "J"}, KeyEntry{40, 37, "K"},
    KeyEntry{45, 49, "N"}, KeyEntry{46, 50, "M"},
    // Digits
    KeyEntry{18, 2, "1"}, KeyEntry{19, 3, "2"}, KeyEntry{20, 4, "3"}, KeyEntry{21, 5, "4"},
    KeyEntry{22, 7, "6"}, KeyEntry{23, 6, "5"}, KeyEntry{25, 10, "9"}, KeyEntry{26, 8, "7"},
    KeyEntry{28, 9, "8"}, KeyEntry{29, 11, "0"},
    // Punctuation
    KeyEntry{24, 13, "="}, KeyEntry{27, 12, "-"}, KeyEntry{30, 27, "]"}, KeyEntry{33, 26, "["},
    KeyEntry{39, 40, "'"}, KeyEntry{41, 39, ";"}, KeyEntry{42, 43, "\\"}, KeyEntry{43, 51, ","},
    KeyEntry{44, 53, "/"}, KeyEntry{47, 52, "."}, KeyEntry{50, 41, "`"}, KeyEntry{10, 86, "<"},
    KeyEntry{93, 124, "¥"}, KeyEntry{94, 89, "Ro"},
    // Editing and navigation
    KeyEntry{36, 28, "Return"}, KeyEntry{48, 15, "Tab"}, KeyEntry{49, 57, "Space"},
    KeyEntry{51, 14, "Backspace"}, KeyEntry{53, 1, "Esc"}, KeyEntry{117, 111, "Delete"},
    KeyEntry{114, 110, "Insert"}, KeyEntry{115, 102, "Home"}, KeyEntry{119, 107, "End"},
    KeyEntry{116, 104, "Page Up"}, KeyEntry{121, 109, "Page Down"}, KeyEntry{123, 105, "←"},
    KeyEntry{124, 106, "→"}, KeyEntry{125, 108, "↓"}, KeyEntry{126, 103, "↑"},
    KeyEntry{110, 127, "Menu"},
    // Modifiers
    KeyEntry{55, 125, "Super"}, KeyEntry{54, 126, "Right Super"}, KeyEntry{56, 42, "Shift"},
    KeyEntry{60, 54, "Right Shift"}, KeyEntry{57, 58, "Caps Lock"}, KeyEntry{58, 56, "Alt"},
    KeyEntry{61, 100, "AltGr"}, KeyEntry{59, 29, "Ctrl"}, KeyEntry{62, 97, "Right Ctrl"},
    // Function keys
    KeyEntry{122, 59, "F1"}, KeyEntry{120, 60, "F2"}, KeyEntry{99, 61, "F3"}, KeyEntry{118, 62, "F4"},
    KeyEntry{96, 63, "F5"}, KeyEntry{97, 64, "F6"}, KeyEntry{98, 65, "F7"}, KeyEntry{100, 66, "F8"},
    KeyEntry{101, 67, "F9"}, KeyEntry{109, 68, "F10"}, KeyEntry{103, 87, "F11"}, KeyEntry{111, 88, "F12"},
    KeyEntry{105, 183, "F13"}, KeyEntry{107, 184, "F14"}, KeyEntry{113, 185, "F15"},
    KeyEntry{106, 186, "F16"}, KeyEntry{64, 187, "F17"}, KeyEntry{79, 188, "F18"},
    KeyEntry{80, 189, "F19"}, KeyEntry{90, 190, "F20"},
    // Keypad
    KeyEntry{65, 83, "Keypad ."}, KeyEntry{67, 55, "Keypad *"}, KeyEntry{69, 78, "Keypad +"},
    KeyEntry{71, 69, "Num Lock"}, KeyEntry{75, 98, "Keypad /"}, KeyEntry{76, 96, "Enter"},
    KeyEntry{78, 74, "Keypad -"}, KeyEntry{81, 117, "Keypad ="}, KeyEntry{82, 82, "Keypad 0"},
    KeyEntry{83, 79, "Keypad 1"}, KeyEntry{84, 80, "Keypad 2"}, KeyEntry{85, 81, "Keypad 3"},
    KeyEntry{86, 75, "Keypad 4"}, KeyEntry{87, 76, "Keypad 5"}, KeyEntry{88, 77, "Keypad 6"},
    KeyEntry{89, 71, "Keypad 7"}, KeyEntry{91, 72, "Keypad 8"}, KeyEntry{92, 73, "Keypad 9"},
    KeyEntry{95, 95, "Keypad ,"},
    // Media and input-method keys
    KeyEntry{72, 115, "Volume Up"}, KeyEntry{73, 114, "Volume Down"}, KeyEntry{74, 113, "Mute"},
    KeyEntry{102, 123, "Hanja"}, KeyEntry{104, 122, "Hangul"},
    // Keys a Mac keyboard lacks (1000 + evdev)
    KeyEntry{1000 + 99, 99, "Print"}, KeyEntry{1000 + 70, 70, "Scroll Lock"},
    KeyEntry{1000 + 119, 119, "Pause"}, KeyEntry{1000 + 191, 191, "F21"},
    KeyEntry{1000 + 192, 192, "F22"}, KeyEntry{1000 + 193, 193, "F23"},
    KeyEntry{1000 + 194, 194, "F24"}, KeyEntry{1000 + 163, 163, "Next Track"},
    KeyEntry{1000 + 164, 164, "Play/Pause"}, KeyEntry{1000 + 165, 165, "Previous Track"},
    KeyEntry{1000 + 166, 166, "Stop"}, KeyEntry{1000 + 139, 139, "Menu"},
};

}  // namespace

// The span points at constant static data, so it stays valid for the whole run and can be kept.
// Rows come in the table's order, not sorted by code.
std::span<const KeyEntry> allKeys() { return kKeys; }

// Evdev 57 is found and gives 49; 200 has no row and gives 1200. Both codes are unique in the
// table, and must stay so for the round trip to hold, since the first match wins.
std::optional<int> macFromEvdev(int evdev) {
    // Reached through macFromX11 for keycodes below 8: keycode 5 becomes -3, which names no key.
    if (evdev < 0) return std::nullopt;
    for (const auto& k : kKeys) {
        if (k.evdev == evdev) return k.mac;
    }
    return kLinuxOnlyBase + evdev;
}

// An optional rather than a special number, because 0 is a real macOS code, the A key.
std::optional<int> evdevFromMac(int mac) {
    for (const auto& k : kKeys) {
        if (k.mac == mac) return k.evdev;
    }
    // Tried after the table. 1200 gives 200, while 52, which has no row and lies below 1000, gives
    // nothing. Codes built by hand need not come back the same: 1057 gives 57, which macFromEvdev
    // turns into 49.
    if (mac >= kLinuxOnlyBase) return mac - kLinuxOnlyBase;
    return std::nullopt;
}

// Space, macOS code 49, is evdev 57 and so X11 keycode 65. A code evdevFromMac cannot place stays
// without a keycode instead of becoming a bare 8.
std::optional<int> x11FromMac(int mac) {
    auto evdev = evdevFromMac(mac);
    if (!evdev) return std::nullopt;
    return *evdev + kX11Offset;
}

// The rows from 1000 up matter mostly here: 1191 would convert to evdev 191 without its row, but
// would read "Key 1191" instead of "F21".
std::string labelForMac(int mac) {
    for (const auto& k : kKeys) {
        if (k.mac == mac) return k.label;
    }
    // The number shown is the macOS-side code as passed in, so unlisted evdev code 200 appears as
    // "Key 1200".
    return "Key " + std::to_string(mac);
}

}  // namespace keys
