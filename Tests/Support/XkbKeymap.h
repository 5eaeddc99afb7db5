#pragma once
// A keyboard layout of the system's (xkb-data) compiled by xkbcommon into the text a compositor hands its
// clients and its virtual keyboards take: NUL-terminated, as wl_keyboard's keymap event carries it. The test
// links xkbcommon.

#include <cstdlib>
#include <memory>
#include <string>

#include <xkbcommon/xkbcommon.h>

namespace testxkb {

// "" when the layout cannot be compiled.
inline std::string keymapText(const char* layout, const char* variant = "", const char* options = "") {
    const std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), xkb_context_unref);
    if (!context) return {};
    const xkb_rule_names names{"evdev", "pc105", layout, variant, options};
    const std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
    if (!keymap) return {};
    const std::unique_ptr<char, decltype(&std::free)> text(
        xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), std::free);
    return text ? std::string(text.get()) + '\0' : std::string();
}

}  // namespace testxkb
