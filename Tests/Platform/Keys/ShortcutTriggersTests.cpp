#include "Platform/Keys/ShortcutTriggers.h"

#include <cctype>

#include <gtest/gtest.h>

#include <Qt>

#include "Platform/Keys/KdeShortcuts.h"
#include "Platform/Keys/KeyInput.h"
#include "Platform/Keys/KeyTable.h"

namespace {

namespace mod = keys::modifier;
constexpr int64_t kV = 9, kSpace = 49, kF5 = 96, kOne = 18, kReturn = 36, kSlash = 44;

TEST(ShortcutTriggers, ChordsInTheDesktopsWords) {
    struct Case {
        std::optional<int64_t> key;
        int64_t mods;
        const char* portal;
        const char* sway;
        bool eitherCtrl = false;  // sway binds it with either Ctrl where Right Ctrl is meant
    };
    const Case cases[] = {
        {std::nullopt, mod::dictationKey, "CTRL+ALT+space", "Control_R"},  // the default push-to-talk
        {kSpace, mod::dictationKey, "CTRL+space", "Ctrl+space", true},  // the default hands-free
        {kV, mod::ctrl | mod::super, "LOGO+CTRL+v", "Mod4+Ctrl+v"},    // the default paste-last
        {kV, mod::ctrl | mod::dictationKey, "CTRL+v", "Ctrl+v", true},  // one Ctrl to a desktop
        {kF5, mod::shift | mod::dictationKey, "CTRL+SHIFT+F5", "Ctrl+Shift+F5", true},
        {kF5, mod::shift, "SHIFT+F5", "Shift+F5"},
        {kOne, mod::alt, "ALT+1", "Alt+1"},
        {kReturn, mod::ctrl | mod::alt | mod::shift, "CTRL+ALT+SHIFT+Return", "Ctrl+Alt+Shift+Return"},
        {kSlash, 0, "slash", "slash"},
        // Modifiers alone: to sway the last is the key pressed; a portal gets the hold chord.
        {std::nullopt, mod::ctrl | mod::alt, "CTRL+ALT+space", "Ctrl+Alt_L"},
        {std::nullopt, mod::shift | mod::dictationKey, "CTRL+ALT+space", "Shift+Control_R"},
        {std::nullopt, mod::super, "CTRL+ALT+space", "Super_L"},
        // Nothing a desktop could bind.
        {std::nullopt, 0, "", ""},
        {keys::kLinuxOnlyBase + 500, mod::ctrl, "", ""},
        {keys::kLinuxOnlyBase + 500, mod::dictationKey, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.portal) + " / " + c.sway);
        EXPECT_EQ(keys::portalTrigger(c.key, c.mods), c.portal);
        EXPECT_EQ(keys::swayKeys(c.key, c.mods), c.sway);
        EXPECT_EQ(keys::swayTakesEitherCtrl(c.key, c.mods), c.eitherCtrl);
    }
}

TEST(ShortcutTriggers, EveryLetterDigitAndFunctionKeyHasItsKeysym) {
    int checked = 0;
    for (const keys::KeyEntry& k : keys::allKeys()) {
        const std::string label = k.label;
        std::string expected;
        if (label.size() == 1 && (std::isalpha(label[0]) || std::isdigit(label[0])))
            expected = std::string(1, char(std::tolower(label[0])));
        else if (label.size() >= 2 && label[0] == 'F' && std::isdigit(label[1]))
            expected = label;
        else
            continue;
        EXPECT_EQ(keys::keysymForMac(k.mac).value_or("(none)"), expected) << "mac " << k.mac;
        ++checked;
    }
    EXPECT_EQ(checked, 26 + 10 + 24);
}

// KDE's keys are Qt's: one key with Qt's modifier bits. It binds no modifier alone, so those become a chord.
TEST(ShortcutTriggers, KdeKeysAreQtKeysAndModifiersAloneAChord) {
    struct Case {
        std::optional<int64_t> key;
        int64_t mods;
        int expected;
    };
    const Case cases[] = {
        {std::nullopt, mod::dictationKey, Qt::ControlModifier | Qt::AltModifier | Qt::Key_Space},  // push-to-talk
        {std::nullopt, mod::super, Qt::ControlModifier | Qt::AltModifier | Qt::Key_Space},
        {kSpace, mod::dictationKey, Qt::ControlModifier | Qt::Key_Space},       // the default hands-free
        {kV, mod::ctrl | mod::super, Qt::ControlModifier | Qt::MetaModifier | Qt::Key_V},  // paste-last
        {kF5, mod::shift | mod::alt, Qt::ShiftModifier | Qt::AltModifier | Qt::Key_F5},
        {kOne, mod::ctrl, Qt::ControlModifier | Qt::Key_1},
        {kReturn, 0, Qt::Key_Return},
        {kSlash, mod::alt, Qt::AltModifier | Qt::Key_Slash},
        {83, 0, Qt::KeypadModifier | Qt::Key_1},  // the keypad's 1
        {1000 + 99, mod::shift, Qt::ShiftModifier | Qt::Key_Print},
        {std::nullopt, 0, 0},
        {keys::kLinuxOnlyBase + 500, mod::ctrl, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(keys::kdeKeys(c.key, c.mods), c.expected);
    }
}

TEST(ShortcutTriggers, ActionIdsGoBothWays) {
    using A = keys::ShortcutAction;
    for (A a : {A::pushToTalk, A::handsFree, A::pasteLast, A::cancel})
        EXPECT_EQ(keys::actionFromId(keys::actionId(a)), a) << keys::actionId(a);
    EXPECT_EQ(keys::actionId(A::pushToTalk), "push-to-talk");
    for (const char* wrong : {"", "ptt", "Push-To-Talk", "push-to-talk "}) EXPECT_FALSE(keys::actionFromId(wrong)) << wrong;
}

}  // namespace

// What KDE's service, GNOME 48's portal and a portal that echoes the preferred trigger report as bound, as
// Settings and Home draw it.
TEST(ShortcutTriggers, BoundKeysAsTheirCaps) {
    const struct {
        const char* described;
        std::vector<std::string> caps;
    } cases[] = {
        {"Ctrl+Alt+Space", {"Ctrl", "Alt", "Space"}},             // KDE
        {"Meta+Ctrl+V", {"Super", "Ctrl", "V"}},
        {"Press <Control><Alt>space", {"Ctrl", "Alt", "Space"}},  // GNOME 48
        {"Press <Control><Super>v", {"Ctrl", "Super", "V"}},
        {"<Shift>F5", {"Shift", "F5"}},
        {"CTRL+ALT+space", {"Ctrl", "Alt", "Space"}},             // a portal's own words
        {"LOGO+CTRL+v", {"Super", "Ctrl", "V"}},
        {"F5", {"F5"}},
        // Nothing that names a key.
        {"", {}},
        {"Ctrl+", {}},
        {"Press <Control>", {}},
        {"Press <Control", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys::boundCaps(c.described), c.caps) << '"' << c.described << '"';
}
