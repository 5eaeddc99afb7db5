#pragma once
// macOS virtual key codes (the code space of stored shortcuts) to and from Linux evdev codes.
// X11 keycode = evdev code + 8. Keys a Mac keyboard lacks get 1000 + their evdev code, so they
// survive a round trip and never collide with the Mac range (0-127).

#include <optional>
#include <span>
#include <string>

namespace keys {

struct KeyEntry {
    int mac;            // macOS virtual key code
    int evdev;          // Linux input event code (KEY_*)
    const char* label;  // what the key cap shows
};

// Offset for keys with no macOS code.
inline constexpr int kLinuxOnlyBase = 1000;
// X11 keycodes are evdev codes shifted by this.
inline constexpr int kX11Offset = 8;

// Every key of the table, one row per physical key.
std::span<const KeyEntry> allKeys();

// evdev -> macOS code; an evdev code missing from the table gives 1000 + evdev. Negative codes give nothing.
std::optional<int> macFromEvdev(int evdev);
// macOS code -> evdev; 1000 + n gives n; an unknown macOS code gives nothing.
std::optional<int> evdevFromMac(int mac);

inline std::optional<int> macFromX11(int x11Keycode) { return macFromEvdev(x11Keycode - kX11Offset); }
std::optional<int> x11FromMac(int mac);

// The key cap for a macOS code: the table's label, else "Key <code>".
std::string labelForMac(int mac);

}  // namespace keys
