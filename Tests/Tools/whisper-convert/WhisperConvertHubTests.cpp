// whisper-convert given a repository id: the checkpoint comes from a fake model hub on 127.0.0.1.

#include "FakeHub.h"
#include "WhisperTestSupport.h"

#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/SafeTensors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// What a finished run leaves behind. The status stays -1 when the tool could not be started or
// waited for.
struct Run {
    int status = -1;     // exit status, or 128 + the signal that ended it
    std::string output;  // standard output and error together
};

// The tool running with the hub at `endpoint` and no token of the user's environment.
class Tool {
public:
    // Starts the tool at once, with its output going to a log file in `scratch`; the constructor
    // does not wait. Two tools that run at the same time need different scratch folders, because
    // the log name is fixed.
    Tool(const std::vector<std::string>& arguments, const std::string& endpoint, const fs::path& scratch)
        : log_(scratch / "tool-output.txt") {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // Dropping every HF_ variable also removes an HF_ENDPOINT set by the user, so the one
            // added below is the only one the tool sees.
            if (entry.rfind("HF_", 0) != 0 && entry.rfind("HUGGING_FACE_HUB_TOKEN=", 0) != 0)
                environment.push_back(entry);
        }
        environment.push_back("HF_ENDPOINT=" + endpoint);
        std::vector<std::string> argv = {WHISPER_CONVERT_TOOL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Builds the null-terminated pointer array that posix_spawn expects. The pointers lead
        // into the given strings, so neither vector may change before the spawn.
        const auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> out;
            for (auto& s : strings) out.push_back(s.data());
            out.push_back(nullptr);
            return out;
        };
        auto argp = pointers(argv);
        auto envp = pointers(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the open above: standard error then shares the same open file and position,
        // and the two streams do not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored in a started program. Resetting SIGINT makes the
        // interrupt test work even when the test runner itself ignores it; the setting counts only
        // with the flag set below.
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        // Failure is reported by the return value, so pid_ is put back to -1 here for finish() and
        // the destructor to recognise.
        if (posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Stops and reaps a tool that nobody waited for, as when an assertion ends a test early while
    // a download hangs.
    ~Tool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }

    std::string output() const { return readFile(log_); }
    // To be called before finish(), which gives up the process id.
    void signal(int number) const { ::kill(pid_, number); }
    // Waits without a time limit until the tool ends, then reads the log, so the output is
    // complete. A second call finds no process and returns status -1 with the same output.
    Run finish() {
        Run run;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Forgets the id once the process is reaped, since the system may give it to another
        // process and the destructor would kill that one.
        pid_ = -1;
        run.output = output();
        return run;
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

Run runTool(const std::vector<std::string>& arguments, const std::string& endpoint, const fs::path& scratch) {
    // The temporary Tool is destroyed after finish(), when its destructor has nothing left to
    // stop.
    return Tool(arguments, endpoint, scratch).finish();
}

// Every file below `folder`, by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Paths relative to `folder` let two trees with different roots be compared. Folders
    // themselves are not recorded, so an empty one makes no difference.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = readFile(entry.path());
    return files;
}

// Replaces model.safetensors by two shards and their index.
void shard(const fs::path& checkpoint) {
    std::vector<SafeTensorsEntry> first, second;
    nlohmann::json map;
    {
        // The inner block closes the file before it is removed below. For that reason each
        // tensor's bytes are copied into its entry.
        const auto file = SafeTensorsFile::open(checkpoint / "model.safetensors");
        const auto& tensors = file->tensors();
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            const auto& t = tensors[i];
            // The first half, rounded down, goes to the first shard: of five tensors, two go there
            // and three to the second.
            const bool early = i < tensors.size() / 2;
            SafeTensorsEntry e{t.name, t.dtype, t.shape, std::vector<std::byte>(t.byteCount)};
            std::memcpy(e.bytes.data(), t.data, t.byteCount);
            map[t.name] = early ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
            (early ? first : second).push_back(std::move(e));
        }
    }
    fs::remove(checkpoint / "model.safetensors");
    writeSafeTensors(checkpoint / "model-00001-of-00002.safetensors", first);
    writeSafeTensors(checkpoint / "model-00002-of-00002.safetensors", second);
    // The index maps each tensor name to the shard that holds it, which is how the parts are found
    // again once the single file is gone.
    writeFile(checkpoint / "model.safetensors.index.json", nlohmann::json{{"weight_map", map}}.dump());
}

// A public-layout repository, with the files of other frameworks that public repositories hold too.
fs::path writeRepository(const fs::path& hubRoot, const std::string& id, std::uint64_t seed) {
    const fs::path folder = hubRoot / id;
    writeWhisperCheckpoint(folder, tinyTestDimensions(), seed);
    writeFile(folder / "pytorch_model.bin", "pickled weights");
    writeFile(folder / "tf_model.h5", "other weights");
    writeFile(folder / "README.md", "# a model\n");
    return folder;
}

// An address on 127.0.0.1 where nothing listens.
std::string closedEndpoint() {
    // The port in the address is 0, so bind() picks a free one and getsockname() reports it.
    // Without listen(), and with the socket closed afterwards, a connection to it is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

// Converts the same repository twice, once through the hub and once from its folder, and requires
// equal results. This runs for a single weights file and for shards.
TEST(WhisperConvertFromHub, FetchesOnlyTheCheckpointFilesAndConvertsThemLikeTheLocalFolder) {
    for (const bool sharded : {false, true}) {
        SCOPED_TRACE(sharded ? "sharded weights" : "one weights file");
        TempFolder t;
        const fs::path repository = writeRepository(t.path() / "hub", "org/name", 11);
        if (sharded) shard(repository);
        FakeHub hub(t.path() / "hub");

        const auto fetched = runTool({"org/name", (t.path() / "from-hub").string(), "--tokenizer-base",
                                      (t.path() / "tokenizers-hub").string(), "--download-base",
                                      (t.path() / "downloads").string()},
                                     hub.endpoint(), t.path());
        ASSERT_EQ(fetched.status, 0) << fetched.output;
        // The progress line has to reach 100% even when the weights come in several files.
        EXPECT_NE(fetched.output.find("Downloading org/name weights: 100%"), std::string::npos) << fetched.output;
        EXPECT_TRUE(fs::is_directory(t.path() / "downloads" / "models" / "org" / "name"));
        // The hub records what was asked for, so a needless download is noticed even if the file
        // is later ignored.
        for (const auto& seen : hub.requests())
            for (const char* unwanted : {"pytorch_model.bin", "tf_model.h5", "README.md"})
                EXPECT_EQ(seen.path.find(unwanted), std::string::npos) << seen.path;

        // An existing folder as first argument is converted in place, so this run needs no
        // download base.
        const auto local = runTool({repository.string(), (t.path() / "from-folder").string(), "--tokenizer-base",
                                    (t.path() / "tokenizers-folder").string()},
                                   hub.endpoint(), t.path());
        ASSERT_EQ(local.status, 0) << local.output;
        const auto converted = tree(t.path() / "from-hub");
        EXPECT_EQ(converted.size(), 7u);  // three bundles of manifest + weights, and generation_config.json
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print the whole binary contents on a
        // mismatch.
        EXPECT_TRUE(converted == tree(t.path() / "from-folder"));
        EXPECT_TRUE(tree(t.path() / "tokenizers-hub") == tree(t.path() / "tokenizers-folder"));
        EXPECT_TRUE(fs::exists(t.path() / "tokenizers-hub" / "models" / "openai" / "whisper-base" / "tokenizer.json"));
        for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
            EXPECT_NO_THROW(MLModel::load(t.path() / "from-hub" / (std::string(model) + ".mlmodelc"))) << model;
    }
}

// Each case sets up a hub folder, runs the tool and looks for telling parts of its message.
// Neither a model folder nor a tokenizer folder may be left behind.
TEST(WhisperConvertFromHub, FailuresSayWhatWentWrongAndLeaveNoModelFolder) {
    struct Case {
        const char* what;
        const char* id;
        // Runs once the hub exists, so a case can change both the repository and the way the hub
        // answers.
        std::function<void(const fs::path& hubRoot, FakeHub& hub)> prepare;
        bool unreachable;
        std::vector<std::string> mentions;
        // Tells whether the tool should get as far as asking for weights. Problems visible from
        // the file list or the configuration must be found before that large download.
        bool fetchesWeights;
    };
    const Case cases[] = {
        {"unknown repository", "org/missing", [](const fs::path& root, FakeHub&) { writeRepository(root, "org/name", 1); },
         false, {"no repository org/missing"}, false},
        {"pickled weights only", "org/pickled",
         [](const fs::path& root, FakeHub&) { fs::remove(writeRepository(root, "org/pickled", 1) / "model.safetensors"); },
         false, {"no safetensors weights", "pytorch_model.bin"}, false},
        {"not a Whisper configuration", "org/other",
         [](const fs::path& root, FakeHub&) { writeFile(writeRepository(root, "org/other", 1) / "config.json", "{}"); },
         false, {"org/other at main does not hold a Whisper checkpoint", "d_model"}, false},
        {"connection lost midway", "org/name",
         [](const fs::path& root, FakeHub& hub) {
             writeRepository(root, "org/name", 1);
             hub.setMode("model.safetensors", FakeHub::Mode::cutHalfway);
         },
         false, {"connection to the model hub was lost", "run the same command again"}, true},
        {"hub unreachable", "org/name", [](const fs::path& root, FakeHub&) { writeRepository(root, "org/name", 1); }, true,
         {"Couldn't connect to the model hub"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder t;
        // The hub's folder is made first, since the repositories are written to it only after the
        // hub is created.
        fs::create_directories(t.path() / "hub");
        FakeHub hub(t.path() / "hub");
        c.prepare(t.path() / "hub", hub);
        const fs::path model = t.path() / "model";
        const auto run = runTool({c.id, model.string(), "--tokenizer-base", (t.path() / "tokenizers").string(),
                                  "--download-base", (t.path() / "downloads").string()},
                                 c.unreachable ? closedEndpoint() : hub.endpoint(), t.path());
        EXPECT_EQ(run.status, 1) << run.output;
        for (const auto& text : c.mentions) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(model));
        EXPECT_FALSE(fs::exists(t.path() / "tokenizers"));
        const auto requests = hub.requests();
        // The search is for part of the path, so a request for "model.safetensors.index.json"
        // would count as well. An unreachable hub records nothing, because that run is pointed at
        // the closed port.
        EXPECT_EQ(std::any_of(requests.begin(), requests.end(),
                              [](const auto& seen) { return seen.path.find("model.safetensors") != std::string::npos; }),
                  c.fetchesWeights);
    }
}

// Uses Tool directly, as the signal has to arrive while the download is still going on.
TEST(WhisperConvertFromHub, CtrlCStopsTheDownloadAndKeepsTheFinishedFiles) {
    TempFolder t;
    writeRepository(t.path() / "hub", "org/name", 1);
    FakeHub hub(t.path() / "hub");
    // The hub stops answering at the weights, so the tool is certain to be waiting there when it
    // is interrupted.
    hub.setMode("model.safetensors", FakeHub::Mode::hang);
    const fs::path model = t.path() / "model";
    const fs::path downloaded = t.path() / "downloads" / "models" / "org" / "name";
    Tool tool({"org/name", model.string(), "--download-base", (t.path() / "downloads").string()}, hub.endpoint(),
              t.path());
    // Waiting for the request, rather than for a fixed time, makes sure the smaller files are
    // finished. The five-second limit keeps a tool that never asks from blocking the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto weightsAsked = [&] {
        const auto requests = hub.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const auto& seen) { return seen.path.find("model.safetensors") != std::string::npos; });
    };
    while (!weightsAsked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(weightsAsked()) << tool.output();
    tool.signal(SIGINT);
    const auto run = tool.finish();
    // 130 is 128 + 2, the number of SIGINT. finish() reports it both for that exit status and for
    // death by the signal, so the message checked next shows that the tool handled the interrupt
    // itself.
    EXPECT_EQ(run.status, 130) << run.output;
    EXPECT_NE(run.output.find("download interrupted"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(model));
    EXPECT_TRUE(fs::exists(downloaded / "config.json"));
    // The unfinished weights may not appear under their final name, where a later run could take
    // them for complete, and the folder for partial files must be empty.
    EXPECT_FALSE(fs::exists(downloaded / "model.safetensors"));
    EXPECT_TRUE(fs::is_empty(downloaded / ".hub" / "partial"));
}

// Runs the same command before and after the repository changes, with the same download folder.
// Files of the first revision are therefore still on disk when the second is fetched, and none of
// them may enter the result.
TEST(WhisperConvertFromHub, AFetchOfAnotherRevisionConvertsThatRevisionsWeightsOnly) {
    TempFolder t;
    const fs::path repository = writeRepository(t.path() / "hub", "org/name", 1);
    FakeHub hub(t.path() / "hub");
    const std::vector<std::string> arguments = {"org/name", (t.path() / "model").string(), "--download-base",
                                                (t.path() / "downloads").string()};
    ASSERT_EQ(runTool(arguments, hub.endpoint(), t.path()).status, 0);

    // The next revision has other weights, sharded, and no generation_config.json.
    fs::remove_all(repository);
    writeRepository(t.path() / "hub", "org/name", 2);
    // The old single weights file now competes with the new shards in the download folder. Picking
    // it up would give the weights of seed 1 instead of seed 2.
    shard(repository);
    fs::remove(repository / "generation_config.json");
    // A new commit id tells the tool that the revision has changed.
    hub.setCommit("89abcdef0123456789abcdef0123456789abcdef");
    // Removes the first output, so whatever is compared below comes from the second run.
    fs::remove_all(t.path() / "model");
    const auto fetched = runTool(arguments, hub.endpoint(), t.path());
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    // Converting the changed repository directly gives the reference, free of anything downloaded
    // earlier.
    const auto local = runTool({repository.string(), (t.path() / "from-folder").string()}, hub.endpoint(), t.path());
    ASSERT_EQ(local.status, 0) << local.output;
    EXPECT_TRUE(tree(t.path() / "model") == tree(t.path() / "from-folder"));
    // The first revision's generation_config.json was downloaded before, but the second has none,
    // so none may reach the model.
    EXPECT_FALSE(fs::exists(t.path() / "model" / "generation_config.json"));
}
