#include "Base/AtomicFile.h"

#include <gtest/gtest.h>

#include "Support/TempFolder.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Base/TemporaryFiles.h"

namespace fs = std::filesystem;

namespace {

class AtomicFile : public ::testing::Test {
protected:
    // A case may take the folder's write permission away; the folder must still go.
    void TearDown() override { fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add); }
    static std::string read(const fs::path& path) { return readFile(path); }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }

    TempFolder scratch;
    fs::path dir = scratch.path();
};

TEST_F(AtomicFile, ReplacesTheFileAndKeepsItsMode) {
    const fs::path file = dir / "talk.srt";
    const mode_t saved = ::umask(022);
    writeFileAtomically(file, "first");
    ::umask(saved);
    EXPECT_EQ(read(file), "first");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    fs::permissions(file, fs::perms(0600));
    writeFileAtomically(file, "second, longer");
    EXPECT_EQ(read(file), "second, longer");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    EXPECT_EQ(entries(), 1u);
}

// A transcript written under umask 077 must not be readable by anyone else.
TEST_F(AtomicFile, ANewFileGetsTheUsualModeUnderTheUmask) {
    const struct {
        mode_t umask;
        fs::perms mode;
    } cases[] = {{022, fs::perms(0644)}, {077, fs::perms(0600)}, {002, fs::perms(0664)}, {027, fs::perms(0640)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        const fs::path file = dir / ("new-" + std::to_string(c.umask));
        const fs::path streamed = dir / ("streamed-" + std::to_string(c.umask));
        const mode_t saved = ::umask(c.umask);
        writeFileAtomically(file, "words");
        writeFileAtomically(streamed, [](std::FILE* out) { std::fputs("words", out); });
        ::umask(saved);
        EXPECT_EQ(fs::status(file).permissions(), c.mode);
        EXPECT_EQ(fs::status(streamed).permissions(), c.mode);
        EXPECT_EQ(read(streamed), "words");
    }
}

// Contents written piece by piece: a writer that gives up leaves the previous file and nothing else.
TEST_F(AtomicFile, AWriterThatThrowsLeavesThePreviousFile) {
    const fs::path file = dir / "weights.safetensors";
    writeFileAtomically(file, "old");
    EXPECT_THROW(writeFileAtomically(file,
                                     [](std::FILE* out) {
                                         std::fputs("half of it", out);
                                         throw std::runtime_error("tensor missing");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(read(file), "old");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
    const fs::path file = dir / "talk.json";
    writeFileAtomically(file, "old contents");

    // A write cut short (here by a file-size limit, which holds for root too).
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(writeFileAtomically(file, std::string(100000, 'x')), fs::filesystem_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(read(file), "old contents");
    EXPECT_EQ(entries(), 1u);

    // A missing folder is not created; a folder in the way is not replaced.
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "talk.json", "x"), fs::filesystem_error);
    fs::create_directory(dir / "taken.json");
    EXPECT_THROW(writeFileAtomically(dir / "taken.json", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(dir / "taken.json"));
    EXPECT_EQ(entries(), 2u);

    // A folder the user may not write to (root may write anywhere, so only checked for others).
    if (::geteuid() != 0) {
        fs::permissions(dir, fs::perms(0555));
        EXPECT_THROW(writeFileAtomically(file, "new"), fs::filesystem_error);
        EXPECT_EQ(read(file), "old contents");
    }
}

// The id of a process that has ended.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A writer killed before it could rename its temporary file leaves that file behind, under a name
// that says whose it was. The next write into the folder removes it, and only it: temporaries of
// processes still running (this one, the first process) and every other name stay.
TEST_F(AtomicFile, TheNextWriteRemovesWhatKilledWritersLeftBehind) {
    const pid_t killed = ::fork();
    if (killed == 0) {
        std::filesystem::path made;
        if (temporaryfiles::create(dir / "talk.json", made) >= 0) ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(entries(), 1u) << "the killed writer's temporary file";
    const std::string dead = ".talk.srt.tmp-" + std::to_string(endedProcess()) + "-abcdef";
    const std::string alive[] = {".talk.srt.tmp-" + std::to_string(::getpid()) + "-abcdef", ".talk.srt.tmp-1-abcdef",
                                 "talk.srt.tmp-99999999-abcdef", ".talk.srt.tmp-x-abcdef", ".notes.tmp", "talk.srt"};
    for (const auto& name : alive) std::ofstream(dir / name) << "kept";
    std::ofstream(dir / dead) << "left behind";
    // A killed converter's scratch folder goes with what it holds; a link is never followed.
    const std::string deadFolder = ".folder.tmp-" + std::to_string(endedProcess()) + "-abcdef";
    fs::create_directories(dir / deadFolder / "inside");
    std::ofstream(dir / deadFolder / "inside" / "weights.bin") << "half converted";
    fs::create_directory(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "kept.txt") << "kept";
    const std::string deadLink = ".link.tmp-" + std::to_string(endedProcess()) + "-abcdef";
    fs::create_directory_symlink(dir / "elsewhere", dir / deadLink);

    writeFileAtomically(dir / "talk.vtt", "WEBVTT");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
    std::set<std::string> expected(std::begin(alive), std::end(alive));
    expected.insert({"talk.vtt", "elsewhere", deadLink});
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept.txt"));
}

// A private folder is made under $TMPDIR (else /tmp), fresh on every call, and only its owner may enter it.
TEST_F(AtomicFile, PrivateFoldersAreMadeUnderTheTemporaryDirectoryForTheirOwnerAlone) {
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    const auto first = temporaryfiles::createPrivateFolder("work-");
    const auto second = temporaryfiles::createPrivateFolder("work-");
    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    const auto none = temporaryfiles::createPrivateFolder("work-");
    ::unsetenv("TMPDIR");
    const auto fallback = temporaryfiles::createPrivateFolder("quillet-private-folder-test-");
    if (saved) ::setenv("TMPDIR", before.c_str(), 1);

    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const auto& made : {*first, *second}) {
        EXPECT_EQ(made.parent_path(), dir);
        EXPECT_EQ(made.filename().string().rfind("work-", 0), 0u) << made;
        EXPECT_EQ(made.filename().string().size(), std::string("work-XXXXXX").size()) << made;
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    }
    EXPECT_FALSE(none);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->parent_path(), "/tmp");
    fs::remove(*fallback);
}

}  // namespace
