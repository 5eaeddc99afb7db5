#include "Platform/Keys/KeyTable.h"

#include <set>

#include <gtest/gtest.h>

using namespace keys;

TEST(KeyTable, EveryRowRoundTripsAndNoCodeIsUsedTwice) {
    std::set<int> macs, evdevs;
    for (const auto& k : allKeys()) {
        EXPECT_TRUE(macs.insert(k.mac).second) << "mac code twice: " << k.mac;
        EXPECT_TRUE(evdevs.insert(k.evdev).second) << "evdev code twice: " << k.evdev;
        EXPECT_EQ(macFromEvdev(k.evdev), k.mac) << k.label;
        EXPECT_EQ(evdevFromMac(k.mac), k.evdev) << k.label;
        EXPECT_TRUE(k.mac < 128 || k.mac == kLinuxOnlyBase + k.evdev) << k.label;
    }
}

TEST(KeyTable, FullKeyboardIsCovered) {
    // Every evdev code of a full PC keyboard's main block converts to a Mac code below 128.
    for (int evdev = 1; evdev <= 88; ++evdev) {
        if (evdev == 70 /* Scroll Lock */ || evdev == 84 /* unassigned */ || evdev == 85 /* Zenkaku */) continue;
        auto mac = macFromEvdev(evdev);
        ASSERT_TRUE(mac) << evdev;
        EXPECT_LT(*mac, 128) << "evdev " << evdev;
    }
}

TEST(KeyTable, KnownPairs) {
    struct Case {
        int mac, evdev;
        const char* label;
    };
    const Case cases[] = {
        {49, 57, "Space"}, {9, 47, "V"}, {53, 1, "Esc"}, {62, 97, "Right Ctrl"}, {59, 29, "Ctrl"},
        {55, 125, "Super"}, {58, 56, "Alt"}, {96, 63, "F5"}, {123, 105, "←"}, {36, 28, "Return"},
        {1099, 99, "Print"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(macFromEvdev(c.evdev), c.mac) << c.label;
        EXPECT_EQ(evdevFromMac(c.mac), c.evdev) << c.label;
        EXPECT_EQ(labelForMac(c.mac), c.label);
    }
    EXPECT_EQ(macFromX11(65), 49);  // X11 keycode of Space
    EXPECT_EQ(x11FromMac(62), 105); // Right Ctrl
}

TEST(KeyTable, UnknownCodes) {
    EXPECT_EQ(macFromEvdev(240), 1240);   // not in the table: still a round trip
    EXPECT_EQ(evdevFromMac(1240), 240);
    EXPECT_EQ(macFromEvdev(-1), std::nullopt);
    EXPECT_EQ(evdevFromMac(127), std::nullopt);  // a Mac code no PC key has
    EXPECT_EQ(labelForMac(1240), "Key 1240");
}
