// The program itself, started as a user starts it: its console modes, its refusal without a display,
// and one instance per user under a private X server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "Quillet/OnDevice/OnDevice.h"
#include "Quillet/Store/Store.h"
#include "Support/DecodedSeconds.h"
#include "Support/PulseRig.h"
#include "Support/TempFolder.h"
#include "Support/XTestClient.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// A launch of the whole program on a busy machine takes several times a quiet one's second or two.
constexpr auto kLaunchBound = 2 * testwait::kHangBound;

struct Outcome {
    int status = -1;
    std::string out, err;
};

class Program : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(scratch / "home");
        fs::create_directories(scratch / "config");
    }
    void TearDown() override {
        for (const pid_t pid : running) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::vector<std::string> environment(bool display) const {
        std::vector<std::string> env = {"QUILLET_HOME=" + (scratch / "home").string(),
                                        "XDG_CONFIG_HOME=" + (scratch / "config").string(), "PATH=/usr/bin:/bin",
                                        "HOME=" + scratch.string(), "TMPDIR=" + scratch.string()};
        if (display) env.push_back("DISPLAY=" + testx::fixtureDisplay());
        return env;
    }

    // Starts the program; its output goes to files in the scratch folder.
    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& tag) {
        std::vector<std::string> argv = {QUILLET_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        for (auto& s : envCopy) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (scratch / (tag + ".out")).string(), err = (scratch / (tag + ".err")).string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(scratch / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs the program to its end; a run that does not end within a launch's bound is killed and fails.
    Outcome run(const std::vector<std::string>& args, bool display = false) { return run(args, environment(display)); }
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        const pid_t pid = start(args, env, "run");
        int status = 0;
        if (!testx::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kLaunchBound)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "quillet " << testing::PrintToString(args) << " did not end";
            return {-1, read("run.out"), read("run.err")};
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read("run.out"), read("run.err")};
    }

    // How many launch lines the data folder's debug.log holds.
    std::size_t launches() const {
        const std::string log = read("home/debug.log");
        std::size_t count = 0;
        for (auto at = log.find("launched: "); at != std::string::npos; at = log.find("launched: ", at + 1)) ++count;
        return count;
    }

    std::vector<fs::path> recordings() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scratch / "home" / "audio", ec)) files.push_back(entry.path());
        return files;
    }

    TempFolder scratchFolder;
    fs::path scratch = scratchFolder.path();
    std::vector<pid_t> running;
};

TEST_F(Program, ReplayGuardListsTheCleanUpsItWouldNowRefuse) {
    {
        Store store(scratch / "home" / "data.sqlite");
        const auto row = [](std::string id, std::string raw, std::string formatted,
                            TranscriptStatus status = TranscriptStatus::ok) {
            Transcript t;
            t.id = std::move(id);
            t.createdAt = std::chrono::system_clock::now();
            t.rawText = std::move(raw);
            t.formattedText = std::move(formatted);
            t.status = status;
            return t;
        };
        ASSERT_TRUE(store.save(row("1", "send it to bob scratch that send it to alice", "Send it to Alice.")));
        ASSERT_TRUE(store.save(row("2", "what's the capital of france",
                                   "The capital of France is Paris.\nIt has been the capital since the 10th century, "
                                   "and it is known for the Eiffel Tower and the Louvre.")));
        ASSERT_TRUE(store.save(row("3", "same text", "same text")));
        ASSERT_TRUE(store.save(row("4", "failed raw", "", TranscriptStatus::failed)));
    }
    const Outcome o = run({"--replay-guard", "--selftest"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "2 tidied dictations, 1 would now be pasted as spoken instead\n"
              "- RAW: what's the capital of france\n"
              "  OUT: The capital of France is Paris. / It has been the capital since the 10th century, and it is known "
              "for the Eiffel\n");  // cut to 110 characters before the line breaks are joined
}

TEST_F(Program, AHistoryFileThatIsNotADatabaseIsMovedAsideAndTheModeStillRuns) {
    const fs::path file = scratch / "home" / "data.sqlite";
    std::ofstream(file) << "Not a database at all.\n" << std::string(4096, 'x');
    const Outcome o = run({"--replay-guard"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "0 tidied dictations, 0 would now be pasted as spoken instead\n");
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(scratch / "home"))
        if (entry.path().filename().string().starts_with("data-unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(o.err, "Your history couldn't be opened, so it was moved to " + aside[0].string() +
                         " and a new one was started.\n");
    EXPECT_EQ(fs::file_size(aside[0]), 23u + 4096u);
    // Told once: the next run finds the new, empty store.
    const Outcome again = run({"--replay-guard"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
}

TEST_F(Program, HelpVersionAndUsageErrorsAnswerAtOnce) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usageOnOut;
        std::string problem;  // the first line on stderr, before the usage, for a usage error
    };
    const Case cases[] = {
        {{"--help"}, 0, true, ""},
        {{"-h"}, 0, true, ""},
        {{"--mictest", "--help"}, 0, true, ""},
        {{"--bogus"}, 2, false, "quillet: unknown option --bogus"},
        {{"--screens", "out", "-x"}, 2, false, "quillet: unknown option -x"},
        // A mode that takes a value, without it: a usage error, not the tray application.
        {{"--gallery"}, 2, false, "quillet: --gallery needs a FOLDER"},
        {{"--screens"}, 2, false, "quillet: --screens needs a FOLDER"},
        {{"--bakeoff"}, 2, false, "quillet: --bakeoff needs a FILE"},
        {{"--mictest", "--bakeoff"}, 2, false, "quillet: --bakeoff needs a FILE"},
        {{"--gallery", ""}, 2, false, "quillet: --gallery needs a FOLDER"},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.args, true);  // with a display: the tray application must not start
        EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.args) << o.err;
        EXPECT_EQ(o.out.rfind("Usage: quillet", 0) == 0, c.usageOnOut) << o.out;
        if (!c.usageOnOut) {
            EXPECT_EQ(o.out, "") << testing::PrintToString(c.args);
            EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.problem) << o.err;
            EXPECT_NE(o.err.find("\n\nUsage: quillet"), std::string::npos) << o.err;
            continue;
        }
        for (const char* mode : {"--gallery", "--screens", "--bakeoff", "--replay-guard", "--mictest", "--selftest",
                                 "--autostart", "--version"})
            EXPECT_NE(o.out.find(mode), std::string::npos) << mode;
    }
    EXPECT_FALSE(fs::exists(scratch / "home" / "debug.log")) << "nothing was launched";

    const Outcome version = run({"--version"}, true);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("Tavro", 0), 0u) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
}

TEST_F(Program, BakeoffWithAReportItCannotWriteStopsAtOnceInOneSentence) {
    std::ofstream(scratch / "a-file") << "x";
    for (const fs::path& report : {scratch / "missing" / "r.md", scratch / "a-file" / "r.md", scratch}) {
        const Outcome o = run({"--bakeoff", report.string()});
        EXPECT_EQ(o.status, 1) << report;
        // The work's first line says what the language model is: none before the check.
        EXPECT_EQ(o.out, "") << "work began before the report's folder was checked";
        EXPECT_EQ(o.err.rfind("Can't write the report to " + report.string() + ": ", 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_TRUE(o.err.ends_with(".\n")) << o.err;
    }
}

// A crash leaves no core dump, where an ordinary program (the reference, in the same conditions) leaves one.
TEST_F(Program, ACrashLeavesNoCoreDump) {
    if (testx::fixtureDisplay().empty()) GTEST_SKIP() << "no X server";
    rlimit before{};
    getrlimit(RLIMIT_CORE, &before);
    rlimit unlimited = before;
    unlimited.rlim_cur = before.rlim_max;
    setrlimit(RLIMIT_CORE, &unlimited);  // inherited by the children started below
    const auto crash = [&](std::vector<std::string> argv, bool display, const std::function<bool()>& ready) {
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        std::vector<std::string> env = environment(display);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, scratch.c_str());  // where a "core" file would go
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_TRUE(testx::waitUntil(ready, kLaunchBound)) << argv[0];
        kill(pid, SIGSEGV);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WCOREDUMP(status);
    };
    const bool referenceDumped = crash({"/bin/sleep", "30"}, false, [] { return true; });
    const bool programDumped = crash({QUILLET_PROGRAM}, true, [&] {
        return read("home/debug.log").find("launched: ") != std::string::npos;  // well past the start
    });
    setrlimit(RLIMIT_CORE, &before);
    if (!referenceDumped) GTEST_SKIP() << "this system writes no core dumps (RLIMIT_CORE or core_pattern)";
    EXPECT_FALSE(programDumped);
}

TEST_F(Program, SelfTestWithoutKeysSkips) {
    // Own accounts: under QUILLET_HOME the keyring is never read, so there are no keys.
    fs::create_directories(scratch / "config" / "Quillet");
    std::ofstream(scratch / "config" / "Quillet" / "Quillet.conf") << "[General]\ncloudSource=own\n";
    const Outcome o = run({"--selftest"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "SKIP: keys are not readable from this process.\n");
}

TEST_F(Program, SelfTestWithNothingStoredSkips) {
    // Nothing stored: the relay would be used, and there is no invite code for it.
    const Outcome o = run({"--selftest"});
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_EQ(o.out, "SKIP: no invite code or keys are readable from this process.\n");
}

TEST_F(Program, GalleryWritesTheLightAndDarkPicturesWithoutADisplay) {
    const Outcome o = run({"--gallery", (scratch / "pictures").string()});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string listed;
    for (const char* name : {"gallery-light.png", "gallery-dark.png"}) {
        EXPECT_GT(fs::file_size(scratch / "pictures" / name), 10000u) << name;
        listed += (scratch / "pictures" / name).string() + "\n";
    }
    EXPECT_EQ(o.out, listed) << "each picture's path, as the screens mode lists its own";
}

// Width and height from a PNG file's header; none when it is not a PNG.
std::optional<std::pair<int, int>> pngSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (std::string(reinterpret_cast<char*>(head + 1), 3) != "PNG" || std::string(reinterpret_cast<char*>(head + 12), 4) != "IHDR")
        return std::nullopt;
    const auto word = [&](int at) { return head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
    return std::pair(word(16), word(20));
}

TEST_F(Program, ScreensRendersEveryPictureOnceIntoItsOwnDataFolder) {
    const fs::path pictures = scratch / "pictures";
    std::vector<std::pair<std::string, std::pair<int, int>>> expected = {
        {"S10-home-empty.png", {920, 620}}, {"S12-dictionary-empty.png", {920, 620}},
        {"S10-home.png", {920, 620}},       {"S12-dictionary.png", {920, 620}},
        {"S13-snippets.png", {920, 620}},   {"S14-style.png", {920, 620}},
        {"S17-settings.png", {920, 900}},   {"S10-home-dark.png", {920, 620}},
    };
    for (const auto& [w, h] : {std::pair(760, 520), {1440, 900}, {1920, 1080}, {2560, 1440}})
        for (const char* page : {"home", "settings", "dictionary"})
            expected.push_back({"size-" + std::to_string(w) + "x" + std::to_string(h) + "-" + page + ".png", {w, h}});
    expected.push_back({"S12-word-form.png", {400, 205}});
    expected.push_back({"S13-snippet-form.png", {440, 339}});
    const char* steps[] = {"keys", "permissions", "mic", "shortcut", "languages", "practice"};
    for (int step = 0; step < 6; ++step)
        expected.push_back({"S0" + std::to_string(step + 2) + "-onboarding-" + steps[step] + ".png", {920, 620}});
    // The pages as GNOME without the shortcuts portal has them, before and after its shortcuts are added.
    for (const char* added : {"", "-added"}) {
        for (const char* step : {"S03-onboarding-permissions", "S05-onboarding-shortcut", "S07-onboarding-practice"})
            expected.push_back({std::string(step) + "-gnome43" + added + ".png", {920, 620}});
        expected.push_back({std::string("S10-home-gnome43") + added + ".png", {920, 620}});
        expected.push_back({std::string("S17-settings-gnome43") + added + ".png", {920, 900}});
    }
    expected.push_back({"S09-bar-idle.png", {420, 140}});
    expected.push_back({"S23-bar-notice.png", {420, 140}});

    // The user's settings: read for the pictures, never written.
    fs::create_directories(scratch / "config" / "Quillet");
    const std::string userSettings = "[General]\nlanguages=de, fr\n";
    std::ofstream(scratch / "config" / "Quillet" / "Quillet.conf") << userSettings;

    const Outcome o = run({"--screens", pictures.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("propagateSizeHints"), std::string::npos) << o.err;
    std::string listed;
    for (const auto& [name, size] : expected) {
        listed += (pictures / name).string() + "\n";
        EXPECT_EQ(pngSize(pictures / name), size) << name;
    }
    EXPECT_EQ(o.out, listed) << "each picture's path, in the order written";
    EXPECT_EQ(std::distance(fs::directory_iterator(pictures), fs::directory_iterator()), long(expected.size()));

    {
        Store store(scratch / "home" / "data.sqlite");
        EXPECT_EQ(store.transcripts().size(), 6u);
        EXPECT_EQ(store.words().size(), 3u);
        EXPECT_EQ(store.snippets().size(), 2u);
        // The failed dictation's recording is a file of the data folder's own, which the history may delete.
        const Transcript& failed = *std::find_if(store.transcripts().begin(), store.transcripts().end(),
                                                 [](const Transcript& t) { return t.status == TranscriptStatus::failed; });
        ASSERT_TRUE(failed.audioPath);
        EXPECT_EQ(fs::path(*failed.audioPath).parent_path(), scratch / "home" / "audio");
        EXPECT_TRUE(fs::is_regular_file(*failed.audioPath));
    }
    // Its settings, the user's with onboarding finished, are a file of its data folder.
    const std::string own = read("home/Quillet.conf");
    EXPECT_NE(own.find("onboarded=true"), std::string::npos) << own;
    EXPECT_NE(own.find("languages=de, fr"), std::string::npos) << own;
    EXPECT_EQ(read("config/Quillet/Quillet.conf"), userSettings);
}

// Every file under `root` (but the test's own output files) with its size and a digest of its bytes, and
// every folder.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = fs::relative(it->path(), root).string();
        if (name == "run.out" || name == "run.err") continue;
        if (it->is_directory()) {
            entries[name + "/"] = "";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            entries[name] = std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return entries;
}

// The screens mode writes its demo history and its settings only into its own data folder, and only when
// that folder is new: a second run, a folder of other files or a real history is refused in one sentence
// before anything is written. The user's home, settings and data folder stay as they were.
TEST_F(Program, ScreensWritesOnlyIntoANewFolderOfItsOwn) {
    const fs::path user = scratch / "user", demo = scratch / "demo", pictures = scratch / "pictures";
    fs::create_directories(user / "config" / "Quillet");
    fs::create_directories(user / "data" / "Quillet");
    fs::create_directories(scratch / "runtime");
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    std::ofstream(user / "config" / "Quillet" / "Quillet.conf") << "[General]\nonboarded=false\nappearance=dark\n";
    Store(user / "data" / "Quillet" / "data.sqlite").save(DictEntry{"1", "Ferrandel", std::nullopt});
    const auto env = [&](std::optional<fs::path> home) {
        std::vector<std::string> e = {"HOME=" + user.string(), "XDG_CONFIG_HOME=" + (user / "config").string(),
                                      "XDG_DATA_HOME=" + (user / "data").string(), "PATH=/usr/bin:/bin",
                                      "TMPDIR=" + scratch.string(), "XDG_RUNTIME_DIR=" + (scratch / "runtime").string()};
        if (home) e.push_back("QUILLET_HOME=" + home->string());
        return e;
    };
    const std::map<std::string, std::string> usersOwn = tree(user);

    // The first run, into a folder that is not there yet.
    const Outcome first = run({"--screens", pictures.string()}, env(demo));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(tree(user), usersOwn) << "the user's files changed";
    EXPECT_TRUE(fs::is_regular_file(pictures / "S10-home.png"));
    EXPECT_NE(read("demo/Quillet.conf").find("onboarded=true"), std::string::npos) << read("demo/Quillet.conf");
    EXPECT_NE(read("demo/Quillet.conf").find("appearance=dark"), std::string::npos) << "the user's choices, copied";
    fs::remove_all(pictures);

    const fs::path foreign = scratch / "foreign", history = user / "data" / "Quillet", file = scratch / "a-file";
    fs::create_directories(foreign);
    std::ofstream(foreign / "notes.txt") << "mine";
    std::ofstream(file) << "x";
    const std::string notEmpty = " already holds files: run the screens mode on a new, empty QUILLET_HOME.\n";
    struct Case {
        const char* name;
        std::optional<fs::path> home;
        std::string err;
    } cases[] = {
        {"a second run into the same folder", demo, "The data folder " + demo.string() + notEmpty},
        {"a folder of other files", foreign, "The data folder " + foreign.string() + notEmpty},
        {"the user's own history", history, "The data folder " + history.string() + notEmpty},
        {"a file", file, "QUILLET_HOME (" + file.string() + ") is not a folder: name a new, empty one.\n"},
        {"no QUILLET_HOME", std::nullopt, "Set QUILLET_HOME so real data isn't touched.\n"},
        {"an empty QUILLET_HOME", fs::path(), "Set QUILLET_HOME so real data isn't touched.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, std::string> before = tree(scratch);
        const Outcome o = run({"--screens", pictures.string()}, env(c.home));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(tree(scratch), before) << "it wrote before it refused";
    }
    Store store(demo / "data.sqlite");
    EXPECT_EQ(store.transcripts().size(), 6u) << "the history of one run";
}

TEST_F(Program, NoDisplayIsToldInOneLine) {
    const Outcome o = run({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Tavro needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
}

TEST_F(Program, ASecondLaunchHandsOverAndExits) {
    if (testx::fixtureDisplay().empty()) GTEST_SKIP() << "no X server";
    const pid_t first = start({}, environment(true), "first");
    running.push_back(first);
    const fs::path log = scratch / "home" / "debug.log";
    ASSERT_TRUE(testx::waitUntil([&] { return read("home/debug.log").find("launched: ") != std::string::npos; },
                                 kLaunchBound))
        << read("first.err");
    EXPECT_NE(read("home/debug.log").find("launched: accessibility true"), std::string::npos) << read("home/debug.log");

    const Outcome second = run({}, true);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);  // the first one still runs
    EXPECT_EQ(read("home/debug.log").find("launched: ", read("home/debug.log").find("launched: ") + 1),
              std::string::npos);  // and only it launched
}

// Two launches at the same moment (autostart beside session restore, a double click on a launcher): one
// runs, the other hands over to it and ends, whichever starts first, also over the socket a killed
// program left behind.
TEST_F(Program, OfTwoLaunchesAtOneMomentExactlyOneRuns) {
    if (testx::fixtureDisplay().empty()) GTEST_SKIP() << "no X server";
    const std::vector<std::string> env = environment(true);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(scratch / "home" / "debug.log");
        const pid_t a = start({}, env, "a"), b = start({}, env, "b");
        running = {a, b};
        // One of them ends, having handed over; the other launches and runs on.
        std::optional<pid_t> ended;
        int status = 0;
        const bool settled = testx::waitUntil(
            [&] {
                for (const pid_t pid : {a, b})
                    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = pid;
                return ended && launches() >= 1;
            },
            kLaunchBound);
        ASSERT_TRUE(settled) << (ended ? "the one left never launched" : "neither ended: both run") << "\n"
                             << read("home/debug.log") << read("a.err") << read("b.err");
        const pid_t other = *ended == a ? b : a;
        std::erase(running, *ended);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ": " << read(*ended == a ? "a.err" : "b.err");
        EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the one that launched ended too";
        EXPECT_EQ(launches(), 1u) << read("home/debug.log");
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        running.clear();
        if (HasFailure()) break;
    }
}

// A program that answers on the launch socket without holding the lock (a version before the lock) keeps
// its socket: the launch hands over to it instead of taking its place.
TEST_F(Program, ALaunchHandsOverToAnAnsweringSocketItsLockDoesNotCover) {
    if (testx::fixtureDisplay().empty()) GTEST_SKIP() << "no X server";
    // A first run makes the socket (and leaves its file behind when killed): its name is the program's.
    const pid_t first = start({}, environment(true), "first");
    running = {first};
    ASSERT_TRUE(testx::waitUntil([&] { return launches() == 1; }, kLaunchBound)) << read("first.err");
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    running.clear();
    std::optional<fs::path> socketFile;
    for (const auto& entry : fs::directory_iterator(scratch))
        if (entry.path().filename().string().starts_with("quillet-") && entry.is_socket()) socketFile = entry.path();
    ASSERT_TRUE(socketFile) << "no socket in " << scratch;

    fs::remove(*socketFile);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketFile->string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketFile->c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::string heard;
    std::thread answering([&] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(kLaunchBound).count())) != 1) return;
        const int peer = accept(listener, nullptr, nullptr);
        char buffer[64];
        for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) heard.append(buffer, size_t(n));
        close(peer);
    });
    const Outcome second = run({}, true);
    answering.join();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(heard, "reopen\n");
    EXPECT_EQ(launches(), 1u) << "the second launch ran beside the answering program";
    EXPECT_TRUE(fs::is_socket(*socketFile)) << "the answering program's socket was removed";
    close(listener);
}

// The launch line is the first thing a launch logs: a debug.log over its size limit starts afresh with it.
// The line after it says the key listener could not start; what the listener said about the display it
// could not reach follows.
TEST_F(Program, TheLaunchLineStartsTheLogAndComesBeforeTheKeyListenersWords) {
    std::ofstream(scratch / "home" / "debug.log") << std::string(1'000'001, 'x');
    std::vector<std::string> env = environment(false);
    env.push_back("DISPLAY=:4711");  // no X server there
    env.push_back("QT_QPA_PLATFORM=offscreen");
    running.push_back(start({}, env, "run"));
    ASSERT_TRUE(testx::waitUntil([&] { return read("home/debug.log").find("keys: no X display") != std::string::npos; },
                                 kLaunchBound))
        << read("run.err");
    std::istringstream log(read("home/debug.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line.size() > 9 ? line.substr(9) : line);
    ASSERT_GE(lines.size(), 3u) << read("home/debug.log");
    EXPECT_EQ(lines[0], "launched: accessibility false, microphone false");
    EXPECT_EQ(lines[1], "key listener could not start yet");
    EXPECT_EQ(lines[2], "keys: no X display (:4711)");
}

// The first row a query answers, every column as text (NULL as none); nothing when there is no row yet.
std::vector<std::optional<std::string>> firstRow(const fs::path& database, const std::string& query) {
    std::vector<std::optional<std::string>> row;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    return row;
}

// A private X server for one launch, which a test can end as a desktop session's end does.
class OwnX {
public:
    explicit OwnX(const fs::path& dir) : dir_(dir) {
        const std::string script = std::string(QUILLET_SOURCE_DIR) + "/Tests/Support/xvfb.sh";
        if (std::system(("'" + script + "' start '" + dir.string() + "' >/dev/null 2>&1").c_str()) != 0) return;
        std::ifstream(dir / "display") >> display_;
        std::ifstream(dir / "pid") >> pid_;
    }
    ~OwnX() {
        const std::string script = std::string(QUILLET_SOURCE_DIR) + "/Tests/Support/xvfb.sh";
        std::system(("'" + script + "' stop '" + dir_.string() + "' >/dev/null 2>&1").c_str());
    }
    const std::string& display() const { return display_; }
    // The server goes at once, its clients' connections with it.
    void kill() const { ::kill(pid_, SIGKILL); }

private:
    fs::path dir_;
    std::string display_;
    pid_t pid_ = -1;
};

// A recording the program could not finish leaves its half-written file in audio/: killed with kill -9, or
// ended by its X server going away mid-recording (a desktop session's end: "the X11 connection broke").
// The next launch lists it as a failed dictation with what was recorded until then, and Retry; nothing
// else of it is left.
TEST_F(Program, ATakeTheProgramCouldNotFinishIsInTheHistoryAtTheNextLaunch) {
    if (testx::fixtureDisplay().empty()) GTEST_SKIP() << "no X server";
    const PulseRig& rig = PulseRig::get();
    for (const bool serverGone : {false, true}) {
        SCOPED_TRACE(serverGone ? "its X server gone" : "killed");
        fs::remove_all(scratch / "home");
        fs::create_directories(scratch / "home");
        fs::create_directories(scratch / "config" / "Quillet");
        std::ofstream(scratch / "config" / "Quillet" / "Quillet.conf") << "[General]\nonboarded=true\n";
        const OwnX x(scratch / "x");
        ASSERT_FALSE(x.display().empty()) << "no X server of its own";
        std::vector<std::string> env = environment(false);
        env.push_back("PULSE_SERVER=" + rig.server);
        env.push_back("DISPLAY=" + x.display());

        const pid_t recording = start({}, env, "first");
        running = {recording};
        ASSERT_TRUE(testx::waitUntil([&] { return launches() == 1; }, kLaunchBound)) << read("first.err");
        {
            testx::XTestClient keyboard(x.display());
            ASSERT_TRUE(keyboard.ok());
            keyboard.press(testx::kc::controlR);
            keyboard.sync();
            const bool begun =
                testx::waitUntil([&] { return read("home/debug.log").find("recording started") != std::string::npos; });
            ASSERT_TRUE(begun) << read("home/debug.log");
            rig.playSpeech("usb_sink");
            // Ended while it still records, once a second or so of the speech is on the disk.
            const auto onDisk = [&] {
                std::uintmax_t most = 0;
                std::error_code error;
                for (const fs::path& file : recordings()) most = std::max(most, fs::file_size(file, error));
                return most;
            };
            ASSERT_TRUE(testx::waitUntil([&] { return onDisk() >= 3000; })) << read("home/debug.log");
            if (!serverGone) kill(recording, SIGKILL);
            else x.kill();
        }
        int status = 0;
        ASSERT_TRUE(testx::waitUntil([&] { return waitpid(recording, &status, WNOHANG) == recording; }, kLaunchBound))
            << "still running without its X server";
        running.clear();
        EXPECT_EQ(read("home/debug.log").find("recording stopping"), std::string::npos) << "the key came up first";

        const OwnX next(scratch / "x2");
        env.back() = "DISPLAY=" + next.display();
        running = {start({}, env, "second")};
        std::vector<std::optional<std::string>> row;
        const bool listed = testx::waitUntil([&] {
            row = firstRow(scratch / "home" / "data.sqlite", "SELECT status, error, audio_path, duration_ms FROM transcripts");
            return row.size() == 4;
        }, kLaunchBound);
        ASSERT_TRUE(listed) << read("home/debug.log");
        EXPECT_EQ(row[0], "failed");
        EXPECT_EQ(row[1], "The program ended during this recording. What it recorded until then is kept, to try again.");
        ASSERT_TRUE(row[2]);
        EXPECT_GE(std::stoll(row[3].value_or("0")), 500);
        // The launch sweeps the audio folder a moment after its launch line: what stays is the take alone.
        ASSERT_TRUE(testx::waitUntil([&] { return launches() == 2; }, kLaunchBound)) << read("second.err");
        testx::waitUntil([&] { return recordings().size() == 1; });
        EXPECT_EQ(recordings(), std::vector<fs::path>{fs::path(*row[2])});
        EXPECT_GT(decodedSeconds(*row[2]), 0.5);
        kill(running[0], SIGKILL);
        waitpid(running[0], nullptr, 0);
        running.clear();
    }
}

// The program ends while a take is being transcribed: killed, or sent SIGTERM (what a logout sends), which
// ends it as its Quit does, without waiting for the recognizer; or sent SIGTERM the moment the key comes up,
// before the recorder has finished the file. The take's row is on disk already with its recording, and the
// next launch lists it as a failed dictation the user can retry.
TEST_F(Program, ATakeBeingTranscribedWhenTheProgramEndsIsOfferedForRetryAtTheNextLaunch) {
    const std::string display = testx::fixtureDisplay();
    if (display.empty()) GTEST_SKIP() << "no X server";
    // Private mode without the private model: the system recognizer, which takes seconds for a long take.
    if (!OnDevice::Recognizer().installed()) GTEST_SKIP() << "the system speech recognizer is not installed";
    const PulseRig& rig = PulseRig::get();
    const std::string take = (scratch / "long-speech.wav").string();
    std::string repeated;
    for (int i = 0; i < 8; ++i) repeated += " " + rig.speech();
    PulseRig::run("sox" + repeated + " " + take);
    std::vector<std::string> env = environment(true);
    env.push_back("PULSE_SERVER=" + rig.server);
    // Nothing but loopback: the private model's download at launch fails at once.
    for (const char* proxy : {"http_proxy", "https_proxy"}) env.push_back(std::string(proxy) + "=http://127.0.0.1:9");

    const struct {
        const char* name;
        int signal;
        bool atKeyUp;  // as the key comes up; else once the take is being transcribed
    } ends[] = {{"killed", SIGKILL, false}, {"SIGTERM", SIGTERM, false}, {"SIGTERM at the key-up", SIGTERM, true}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        const int signal = end.signal;
        fs::remove_all(scratch / "home");
        fs::create_directories(scratch / "home");
        fs::create_directories(scratch / "config" / "Quillet");
        std::ofstream(scratch / "config" / "Quillet" / "Quillet.conf") << "[General]\nonboarded=true\nprivateMode=true\n";
        const std::string log = "home/debug.log";

        const pid_t first = start({"--autostart"}, env, "first");
        running = {first};
        ASSERT_TRUE(testx::waitUntil([&] { return launches() == 1; }, kLaunchBound)) << read("first.err");
        testx::XTestClient keyboard(display);
        ASSERT_TRUE(keyboard.ok());
        keyboard.press(testx::kc::controlR);
        keyboard.sync();
        ASSERT_TRUE(testx::waitUntil([&] { return read(log).find("recording started") != std::string::npos; }))
            << read(log);
        PulseRig::run("paplay --latency-msec=20 -d usb_sink " + take);
        keyboard.release(testx::kc::controlR);
        keyboard.sync();
        // As the key comes up, before the recorder has finished the file; or once the take is transcribed.
        const char* seen = end.atKeyUp ? "recording stopping" : "recording stopped: file true";
        ASSERT_TRUE(testx::waitUntil([&] { return read(log).find(seen) != std::string::npos; }, kLaunchBound))
            << read(log);
        kill(first, signal);
        int status = 0;
        // An orderly end stops the transcription under way and lets its worker go, which on a loaded machine
        // takes as long as a launch.
        ASSERT_TRUE(testx::waitUntil([&] { return waitpid(first, &status, WNOHANG) == first; }, kLaunchBound));
        running.clear();
        ASSERT_EQ(read(log).find("transcribed: "), std::string::npos) << "the text came before the end; " << read(log);
        if (signal == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; " << read("first.err");
            EXPECT_NE(read(log).find("SIGTERM: quitting"), std::string::npos) << read(log);
            if (!end.atKeyUp)
                EXPECT_NE(read(log).find("quit: a dictation's run left to the next launch"), std::string::npos)
                    << read(log);
        }
        const pid_t next = start({"--autostart"}, env, "next");
        running = {next};
        std::vector<std::optional<std::string>> row;
        const bool ended = testx::waitUntil([&] {
            row = firstRow(scratch / "home" / "data.sqlite", "SELECT status, error, audio_path FROM transcripts");
            return row.size() == 3 && row[1];
        }, kLaunchBound);
        ASSERT_TRUE(ended) << read(log);
        EXPECT_EQ(row[0], "failed");
        EXPECT_EQ(row[1], "The program ended before this dictation was transcribed.");
        ASSERT_TRUE(row[2]);
        EXPECT_TRUE(fs::exists(*row[2])) << "the recording is kept for Retry";
        kill(next, SIGKILL);
        waitpid(next, nullptr, 0);
        running.clear();
    }
}

}  // namespace
