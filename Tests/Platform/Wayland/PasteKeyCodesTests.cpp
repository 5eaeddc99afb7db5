// The chord's keys found in a compositor's keymap: keymaps compiled by xkbcommon from the system's layouts,
// as a compositor compiles the one it hands out.
#include <string>

#include <gtest/gtest.h>

#include "Platform/Wayland/PasteKeyCodes.h"
#include "Support/XkbKeymap.h"

namespace {

TEST(PasteKeyCodes, TheChordsKeysAreWhereTheFirstLayoutTypesThem) {
    const wl::PasteKeyCodes us;
    const struct {
        const char* layout;
        const char* variant;
        const char* options;
        wl::PasteKeyCodes codes;
    } cases[] = {
        {"us", "", "", us},
        {"us", "dvorak", "", {.v = 52}},                      // "v" where US has "."
        {"us", "", "ctrl:swapcaps", {.control = 58}},         // Control_L on Caps Lock's key
        {"de", "", "", us},
        {"ru", "", "", us},                                    // no "v" in the layout: toolkits go by the US place
        {"us,ru", "dvorak,", "", {.v = 52}},                   // the first layout counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") " + c.options);
        const std::string keymap = testxkb::keymapText(c.layout, c.variant, c.options);
        ASSERT_FALSE(keymap.empty()) << "the system's XKB layouts (xkb-data)";
        const wl::PasteKeyCodes found = wl::PasteKeyCodes::of(keymap);
        EXPECT_EQ(found.control, c.codes.control);
        EXPECT_EQ(found.shift, c.codes.shift);
        EXPECT_EQ(found.v, c.codes.v);
        EXPECT_EQ(found.insert, c.codes.insert);
    }
}

TEST(PasteKeyCodes, AKeymapThatCannotBeReadKeepsTheUSPlaces) {
    for (const std::string text : {std::string(), std::string("xkb_keymap {"), std::string("\0\0", 2)})
        EXPECT_EQ(wl::PasteKeyCodes::of(text), wl::PasteKeyCodes{});
}

}  // namespace
