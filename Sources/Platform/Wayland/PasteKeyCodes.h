#pragma once
// The kernel key codes that type the paste chord's keys in the keyboard layout a compositor describes
// (an XKB keymap in text form, as wl_keyboard's keymap event hands it out). A chord sent as key codes (the
// remote-desktop portal's keyboard) means what those codes type in the user's layout: on Dvorak the key at
// V's place types "k".

#include <cstdint>
#include <string_view>

namespace wl {

struct PasteKeyCodes {
    // The keys' places on a US layout, taken where no keymap is known.
    uint32_t control = 29;  // Control_L
    uint32_t shift = 42;    // Shift_L
    uint32_t v = 47;        // v
    uint32_t insert = 110;  // Insert
    bool operator==(const PasteKeyCodes&) const = default;

    // The keys that type those symbols unshifted in the keymap's first layout (the compositor tells which
    // layout is active only to the window with the keyboard focus). A symbol the first layout types on no
    // key (a Cyrillic layout's "v") keeps its US place, by which toolkits find shortcuts there; so does
    // every symbol of a keymap that cannot be read.
    static PasteKeyCodes of(std::string_view keymap);
};

}  // namespace wl
