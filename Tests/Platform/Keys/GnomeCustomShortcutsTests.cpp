// GNOME's custom shortcuts on GSettings' memory backend (GSETTINGS_BACKEND=memory, set by CMake), with the
// schemas GNOME's settings daemon installs.
#include "Platform/Keys/GnomeCustomShortcuts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "Platform/Keys/KeyInput.h"

namespace gs = keys::gnome_shortcuts;
using keys::GnomeShortcut;
using keys::ShortcutAction;
namespace mod = keys::modifier;

namespace {

const std::string kFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

class GnomeCustomShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gs::available()) GTEST_SKIP() << "GNOME's settings daemon schemas are not installed";
        list = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
        setList({});
    }
    void TearDown() override {
        if (list) g_object_unref(list);
    }
    void setList(const std::vector<std::string>& paths) {
        std::vector<const gchar*> values;
        for (const std::string& p : paths) values.push_back(p.c_str());
        values.push_back(nullptr);
        g_settings_set_strv(list, "custom-keybindings", values.data());
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        gchar** values = g_settings_get_strv(list, "custom-keybindings");
        for (gchar** v = values; *v; ++v) out.emplace_back(*v);
        g_strfreev(values);
        return out;
    }
    // The user's own entry, as GNOME's Settings writes one.
    void userEntry(const std::string& path, const char* binding) {
        GSettings* e = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                                path.c_str());
        g_settings_set_string(e, "name", "Terminal");
        g_settings_set_string(e, "command", "gnome-terminal");
        g_settings_set_string(e, "binding", binding);
        g_object_unref(e);
    }
    static std::string entryKey(const std::string& path, const char* key) {
        GSettings* e = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                                path.c_str());
        gchar* value = g_settings_get_string(e, key);
        std::string out = value;
        g_free(value);
        g_object_unref(e);
        return out;
    }
    GSettings* list = nullptr;
};

const std::vector<GnomeShortcut> kOurs = {
    {ShortcutAction::handsFree, "Tavro hands-free", "quillet --shortcut hands-free press", "<Control>space"},
    {ShortcutAction::pasteLast, "Tavro paste last", "quillet --shortcut paste-last press", "<Control><Super>v"},
};

}  // namespace

// Added beside the user's own, which keep their place and keys; added again, nothing doubles; a narrower
// set takes out what it lacks; removed, only ours go.
TEST_F(GnomeCustomShortcuts, OursComeAndGoBesideTheUsersOwn) {
    userEntry(kFolder + "custom0/", "<Super>t");
    userEntry(kFolder + "custom1/", "<Super>e");
    setList({kFolder + "custom0/", kFolder + "custom1/"});

    ASSERT_EQ(gs::add(kOurs), std::nullopt);
    EXPECT_EQ(gs::ours(), kOurs);
    ASSERT_EQ(gs::add(kOurs), std::nullopt);
    EXPECT_EQ(paths(), (std::vector<std::string>{kFolder + "custom0/", kFolder + "custom1/",
                                                 kFolder + "quillet-hands-free/", kFolder + "quillet-paste-last/"}));

    // A chord changed, paste-last no longer wanted: the list follows.
    std::vector<GnomeShortcut> changed = {kOurs[0]};
    changed[0].binding = "<Alt>space";
    ASSERT_EQ(gs::add(changed), std::nullopt);
    EXPECT_EQ(gs::ours(), changed);
    EXPECT_EQ(paths(), (std::vector<std::string>{kFolder + "custom0/", kFolder + "custom1/",
                                                 kFolder + "quillet-hands-free/"}));

    ASSERT_EQ(gs::remove(), std::nullopt);
    EXPECT_TRUE(gs::ours().empty());
    EXPECT_EQ(paths(), (std::vector<std::string>{kFolder + "custom0/", kFolder + "custom1/"}));
    EXPECT_EQ(entryKey(kFolder + "custom1/", "binding"), "<Super>e");
    // Our entry's keys are cleared, not left behind in the desktop's settings.
    EXPECT_EQ(entryKey(kFolder + "quillet-hands-free/", "command"), "");
}

// GNOME's entries that only look like ours (another folder, a near name) are the user's.
TEST_F(GnomeCustomShortcuts, OnlyOurOwnPathsAreOurs) {
    const std::vector<std::string> others = {kFolder + "quillet-hands-free-old/", kFolder + "quillet/",
                                             "/elsewhere/quillet-hands-free/"};
    setList(others);
    EXPECT_TRUE(gs::ours().empty());
    ASSERT_EQ(gs::remove(), std::nullopt);
    EXPECT_EQ(paths(), others);
}

TEST(GnomeAccelerator, IsTheChordGnomeTakes) {
    struct Case {
        std::optional<int64_t> key;
        int64_t mods;
        std::string accelerator;
    };
    const Case cases[] = {
        {49, mod::dictationKey, "<Control>space"},        // Right Ctrl is Ctrl to GNOME
        {9, mod::ctrl | mod::super, "<Control><Super>v"},
        {96, mod::shift | mod::alt, "<Alt><Shift>F5"},
        {std::nullopt, mod::dictationKey, ""},            // a lone modifier runs nothing there
        {std::nullopt, mod::ctrl | mod::alt, ""},
        {49, 0, "space"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gs::accelerator(c.key, c.mods), c.accelerator);
        if (c.accelerator.empty()) continue;
        // Read back, the combination is what GNOME binds: Ctrl, never the dictation key.
        const int64_t bound = (c.mods & mod::dictationKey) ? ((c.mods & ~mod::dictationKey) | mod::ctrl) : c.mods;
        EXPECT_EQ(gs::combination(c.accelerator), (gs::Combination{*c.key, bound})) << c.accelerator;
    }
}

TEST(GnomeAccelerator, ReadsWhatSettingsWrites) {
    EXPECT_EQ(gs::combination("<Primary><Super>V"), (gs::Combination{9, mod::ctrl | mod::super}));
    EXPECT_EQ(gs::combination("<Ctrl><Alt>Delete"), (gs::Combination{117, mod::ctrl | mod::alt}));
    EXPECT_EQ(gs::combination("<Hyper>x"), std::nullopt);
    EXPECT_EQ(gs::combination("<Control>"), std::nullopt);
    EXPECT_EQ(gs::combination(""), std::nullopt);
    EXPECT_EQ(gs::combination("<Control"), std::nullopt);
}

// Whatever the program's path holds, GLib's parser (which GNOME runs the command with) gives the words back.
TEST(GnomeCommandLine, GlibSplitsItBackIntoTheSameWords) {
    const std::vector<std::vector<std::string>> cases = {
        {"/usr/bin/quillet", "--shortcut", "hands-free", "press"},
        {"/opt/my apps/quillet", "--shortcut", "paste-last", "press"},
        {"env", "QUILLET_HOME=/home/o'brien/$HOME;rm -rf ~", "/usr/bin/quillet"},
        {"/tmp/\"quoted\"\\back`tick`", "a\tb"},
    };
    for (const auto& argv : cases) {
        const std::string line = gs::commandLine(argv);
        gchar** words = nullptr;
        gint count = 0;
        ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &count, &words, nullptr)) << line;
        std::vector<std::string> back(words, words + count);
        g_strfreev(words);
        EXPECT_EQ(back, argv) << line;
    }
    EXPECT_EQ(gs::commandLine({"/usr/bin/quillet", "--shortcut", "hands-free", "press"}),
              "/usr/bin/quillet --shortcut hands-free press");
}
