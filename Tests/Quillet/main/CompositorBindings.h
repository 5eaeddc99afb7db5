#pragma once
// Settings' lines for the default shortcuts added to the rig's sway (Tests/Support/Wayland.h), as a user adds
// them to the compositor's configuration; their commands reach the test through the rig's relay.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Prefs/Prefs.h"
#include "Support/Wayland.h"

// Adds them, cancel's line (which has no keys of its own) on `cancelKeys` when given, and appends to `bound`
// what unbindsym takes for each (the --release flag and the keys). Fails the test where sway refuses a line.
inline void bindSettingsLines(std::vector<std::string>& bound, const std::string& cancelKeys = "") {
    const PrefsSnapshot defaults;
    for (std::string line : Hotkey::compositorLines({defaults.ptt, defaults.handsFree, defaults.pasteLast},
                                                    QUILLET_PROGRAM)) {
        if (line.rfind("# bindsym KEYS ", 0) == 0) {
            if (cancelKeys.empty()) continue;
            line = "bindsym --no-repeat " + cancelKeys + " " + line.substr(15);
        }
        if (line.rfind("# ", 0) == 0) continue;  // a note for the user
        ASSERT_EQ(line.rfind("bindsym ", 0), 0u) << line;
        ASSERT_TRUE(testwl::bind(line)) << line;
        std::istringstream words(line.substr(8));
        std::string keys;
        for (std::string w; words >> w;) {
            if (w == "--release") keys = "--release ";
            else if (w.rfind("--", 0) != 0) {
                bound.push_back(keys + w);
                break;
            }
        }
    }
}
