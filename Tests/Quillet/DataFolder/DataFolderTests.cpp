/*
 * Checks how the data folder's path is chosen, that the folder is created private, and which paths
 * count as inside a folder. The choice of path is tested through arguments alone, so no
 * environment variable is changed, while the later tests work on real folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Quillet/DataFolder/DataFolder.h"
#include "Store/Scratch.h"

namespace fs = std::filesystem;

TEST(DataFolder, ResolvesFromTheEnvironment) {
    // A relative quilletHome is anchored at the current directory, so its expected path has to be
    // built at run time.
    fs::path cwd = fs::current_path();
    struct Case {
        std::optional<std::string_view> quilletHome, xdgDataHome;
        fs::path expected;
    } cases[] = {
        {"/srv/q", "/x/data", "/srv/q"},
        {"rel/q", std::nullopt, cwd / "rel/q"},
        {std::nullopt, "/x/data", "/x/data/Quillet"},
        {std::nullopt, "relative/data", "/home/u/.local/share/Quillet"},  // relative XDG paths are ignored
        {std::nullopt, "", "/home/u/.local/share/Quillet"},
        {std::nullopt, std::nullopt, "/home/u/.local/share/Quillet"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveDataFolder(c.quilletHome, c.xdgDataHome, "/home/u"), c.expected)
            << c.quilletHome.value_or("-") << " " << c.xdgDataHome.value_or("-");
}

TEST(DataFolder, IsMadePrivateWithItsAudioFolder) {
    EXPECT_EQ(dataFolder(), testHome());
    for (const fs::path& folder : {testHome(), testHome() / "audio"}) {
        struct stat info{};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask 07777 takes in setuid, setgid and sticky too, so those bits must also be clear.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_EQ(dataFolder(), testHome());
}

TEST(DataFolder, KnowsWhatLiesInsideAFolder) {
    ScratchFolder scratch;
    fs::path audio = scratch / "audio";
    fs::create_directories(audio / "sub");
    fs::create_directories(scratch / "audio-other");
    fs::create_directory_symlink(scratch.path(), audio / "escape");
    // None of the .m4a files exist, so the answer can't depend on that. audio-other begins with
    // the same letters as audio, which a plain string prefix test would wrongly take for inside.
    struct Case {
        fs::path path;
        bool inside;
    } cases[] = {
        {audio / "A.m4a", true},
        {audio / "sub" / "B.m4a", true},
        {audio / "sub" / ".." / "C.m4a", true},
        {audio / ".." / "D.m4a", false},
        {scratch / "audio-other" / "E.m4a", false},
        {audio / "escape" / "F.m4a", false},  // through a link that leads out
        {audio / ".", false},
        {audio / "sub" / "..", false},
        {"/dev/null", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isEntryInside(c.path, audio), c.inside) << c.path;
}
