#include "Platform/Wayland/PasteKeyCodes.h"

#include <memory>

#include <xkbcommon/xkbcommon.h>

namespace wl {

namespace {

constexpr uint32_t kXkbOffset = 8;  // XKB key codes are the kernel's plus 8

// The key typing `symbol` unshifted in the first layout: `fallback` when that one does, else the lowest that
// does, else `fallback`.
uint32_t keyTyping(xkb_keymap* keymap, xkb_keysym_t symbol, uint32_t fallback) {
    auto types = [&](xkb_keycode_t key) {
        if (xkb_keymap_num_layouts_for_key(keymap, key) == 0) return false;
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms);
        return n == 1 && syms[0] == symbol;
    };
    if (types(fallback + kXkbOffset)) return fallback;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key)
        if (key >= kXkbOffset && types(key)) return key - kXkbOffset;
    return fallback;
}

}  // namespace

PasteKeyCodes PasteKeyCodes::of(std::string_view text) {
    PasteKeyCodes codes;
    // A compositor's keymap is complete: nothing is looked up in the system's XKB files.
    const std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
        xkb_context_unref);
    if (!context) return codes;
    xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
    // The compositor's text may end in its NUL.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    const std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        xkb_keymap_unref);
    if (!keymap) return codes;
    codes.control = keyTyping(keymap.get(), XKB_KEY_Control_L, codes.control);
    codes.shift = keyTyping(keymap.get(), XKB_KEY_Shift_L, codes.shift);
    codes.v = keyTyping(keymap.get(), XKB_KEY_v, codes.v);
    codes.insert = keyTyping(keymap.get(), XKB_KEY_Insert, codes.insert);
    return codes;
}

}  // namespace wl
