#include "Quillet/Prefs/LoginItem.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "ScratchHome.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

TEST(LoginItem, LivesInTheAutostartFolderOfTheConfigHome) {
    EXPECT_EQ(LoginItem::defaultFilePath().toStdString(),
              (ScratchHome::root() / "config" / "autostart" / "quillet.desktop").string());
}

TEST(LoginItem, OnWritesAnEntryThatStartsTheProgramAndOffRemovesIt) {
    TempFolder home;
    const fs::path file = home / "autostart/quillet.desktop";  // the folder does not exist yet
    LoginItem item(q(file), QStringLiteral("/opt/Tavro app/bin/quillet"));
    EXPECT_FALSE(item.enabled());

    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.enabled());
    const std::string entry = readFile(file);
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=\"/opt/Tavro app/bin/quillet\" --autostart\n"), std::string::npos) << entry;
    ASSERT_TRUE(item.setEnabled(true));  // again: still one entry, still on
    EXPECT_TRUE(item.enabled());

    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(item.enabled());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(item.setEnabled(false));  // nothing to remove is no failure
}

TEST(LoginItem, AnEntrySwitchedOffWithHiddenReadsOffUntilTurnedOn) {
    TempFolder home;
    struct Case {
        const char* entry;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=quillet\n", true},
        {"[Desktop Entry]\nType=Application\nExec=quillet\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        // Hidden of another group is not the entry's.
        {"[Desktop Entry]\nExec=quillet\n[Desktop Action x]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        const fs::path file = home.write("autostart/quillet.desktop", c.entry);
        LoginItem item(q(file), QStringLiteral("/usr/bin/quillet"));
        EXPECT_EQ(item.enabled(), c.enabled) << c.entry;
        if (!c.enabled) {
            ASSERT_TRUE(item.setEnabled(true));
            EXPECT_TRUE(item.enabled()) << c.entry;
        }
    }
}

TEST(LoginItem, AFailedWriteAnswersFalseAndTheStateStaysReal) {
    TempFolder home;
    home.write("autostart", "a file where the folder should be");
    LoginItem item(q(home / "autostart/quillet.desktop"), QStringLiteral("/usr/bin/quillet"));
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(item.enabled());
}

TEST(LoginItem, ExecValueQuotesAndEscapesAsDesktopEntriesRequire) {
    struct Case {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/quillet", R"("/usr/bin/quillet")"},
        {"/home/sam/My Apps/quillet", R"("/home/sam/My Apps/quillet")"},
        {"/tmp/a\"b", R"("/tmp/a\\"b")"},
        {"/tmp/$HOME", R"("/tmp/\\$HOME")"},
        {"/tmp/a`b`", R"("/tmp/a\\`b\\`")"},
        {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
        {"/tmp/100%", R"("/tmp/100%%")"},
        {"/tmp/line\nbreak", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginItem::execValue(QString::fromUtf8(c.program)).toStdString(), c.exec);
}

TEST(LoginItem, AProgramPathNoEntryCanHoldIsRefused) {
    TempFolder home;
    LoginItem item(q(home / "autostart/quillet.desktop"), QStringLiteral("/tmp/line\nbreak"));
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(item.enabled());
}

}  // namespace
