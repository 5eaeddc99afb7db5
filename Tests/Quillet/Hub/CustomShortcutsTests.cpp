// GNOME's custom shortcuts as the program adds them, on GSettings' memory backend (set by CMake, with a
// QUILLET_HOME of its own): the commands that reach this program and data folder, the chords as GNOME binds
// them, and the entries following Settings' chords while they are there.
#include "Quillet/Hub/CustomShortcuts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Keys/GnomeCustomShortcuts.h"
#include "Quillet/Prefs/Prefs.h"
#include "Support/TempFolder.h"

namespace gs = keys::gnome_shortcuts;
using keys::ShortcutAction;

namespace {

class GnomeShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gs::available()) GTEST_SKIP() << "GNOME's settings daemon schemas are not installed";
        ASSERT_EQ(gs::remove(), std::nullopt);
    }
    std::optional<keys::GnomeShortcut> entry(ShortcutAction action) {
        for (const keys::GnomeShortcut& e : gs::ours())
            if (e.action == action) return e;
        return std::nullopt;
    }
    TempFolder folder;
    Prefs prefs{QString::fromStdString((folder.path() / "Quillet.conf").string())};
    std::shared_ptr<CustomShortcuts> custom = CustomShortcuts::gnome(prefs, "/opt/Tavro Apps/quillet");
};

}  // namespace

TEST_F(GnomeShortcuts, AddsCommandsThatReachThisProgramOnTheChordsGnomeTakes) {
    EXPECT_FALSE(custom->handsFree());
    EXPECT_EQ(custom->keysOf(keys::ShortcutAction::handsFree), (QStringList{"Ctrl", "Space"})) << "as it would be bound";
    ASSERT_EQ(custom->add(), std::nullopt);
    const std::string home = std::getenv("QUILLET_HOME");
    const auto handsFree = entry(ShortcutAction::handsFree);
    ASSERT_TRUE(handsFree);
    EXPECT_EQ(handsFree->command,
              "env QUILLET_HOME=" + home + " '/opt/Tavro Apps/quillet' --shortcut hands-free press");
    EXPECT_EQ(handsFree->binding, "<Control>space");
    EXPECT_EQ(handsFree->name, "Tavro hands-free dictation");
    const auto pasteLast = entry(ShortcutAction::pasteLast);
    ASSERT_TRUE(pasteLast);
    EXPECT_EQ(pasteLast->binding, "<Control><Super>v");
    EXPECT_EQ(custom->bound(), (std::vector<CustomShortcuts::Entry>{{ShortcutAction::handsFree, {"Ctrl", "Space"}},
                                                                   {ShortcutAction::pasteLast, {"Ctrl", "Super", "V"}}}));
}

TEST_F(GnomeShortcuts, FollowSettingsChordsOnlyWhileAdded) {
    prefs.setHandsFree(Shortcut(Shortcut::opt, 49, "Space"));
    EXPECT_TRUE(gs::ours().empty()) << "nothing is added before the user asks";
    ASSERT_EQ(custom->add(), std::nullopt);
    prefs.setHandsFree(Shortcut(Shortcut::ctrl | Shortcut::shift, 2, "D"));
    EXPECT_EQ(entry(ShortcutAction::handsFree)->binding, "<Control><Shift>d");
    ASSERT_EQ(custom->remove(), std::nullopt);
    prefs.setHandsFree(Shortcut(Shortcut::opt, 49, "Space"));
    EXPECT_TRUE(gs::ours().empty());
}

// A hands-free of modifiers alone is nothing GNOME can run: said, and nothing written.
TEST_F(GnomeShortcuts, ModifiersAloneAreRefusedWithTheReason) {
    prefs.setHandsFree(Shortcut(Shortcut::ctrl | Shortcut::opt));
    EXPECT_EQ(custom->add(), "GNOME runs no shortcut on modifier keys alone: give Hands-free a key.");
    EXPECT_TRUE(gs::ours().empty());
}
