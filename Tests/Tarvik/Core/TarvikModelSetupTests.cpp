// Model support, listing and download of the facade, against a fake model hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "FakeHub.h"
#include "FacadeTestSupport.h"
#include "LogCapture.h"
#include "LoopbackHttp.h"
#include "Base/Cancellation.h"
#include "PellarCore/Hub/HubClient.h"
#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
#include "Tooling/WhisperTestModel.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/Tarvik.h"
#include "Tarvik/Core/WhisperTokenizerWrapper.h"
#include "Tarvik/Utilities/WhisperError.h"
#include "WhisperTestSupport.h"

namespace fs = std::filesystem;

namespace {

// The repository as it prints inside the messages. The tests compare whole messages, so a change
// of this wording has to be made here too.
const std::string kRepoText = "Repo(id: \"org/models\", type: models)";

// An address on 127.0.0.1 where nothing listens.
std::string closedEndpoint() { return "http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort()); }

// A fake hub with our model repository "org/models" (model folders of placeholder files) and the
// public checkpoint "openai/whisper-tiny" (a tiny random-weight Whisper in the public layout).
class FacadeHub : public ::testing::Test {
protected:
    // Each placeholder holds its own "folder/model" path as text, so a test can tell from a
    // downloaded file which folder it came from. The names are chosen to collide: two end in
    // "whisper-large-v3", and "openai_whisper-base" is the start of "openai_whisper-base.en".
    FacadeHub() {
        for (const char* folder : {"openai_whisper-large-v3", "other_whisper-large-v3", "openai_whisper-base",
                                   "openai_whisper-base.en", "openai_whisper-large-v3-v20240930_626MB"})
            for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
                writeFile(repo() / folder / (std::string(model) + ".mlmodelc") / "model.json",
                          std::string(folder) + "/" + model);
        writeWhisperCheckpoint(tree() / "openai" / "whisper-tiny", tinyTestDimensions(), 7);
        // A decoy beside the safetensors weights: the conversion test counts the requests for it
        // and expects none.
        writeFile(tree() / "openai" / "whisper-tiny" / "pytorch_model.bin", "pickled");
        fake = std::make_unique<FakeHub>(tree());
    }

    fs::path tree() const { return scratch.path() / "tree"; }
    fs::path repo() const { return tree() / "org" / "models"; }
    fs::path base() const { return scratch.path() / "base"; }
    // Where a download lands: the repository's id becomes two directory levels under "models" in
    // the download base.
    fs::path local(const std::string& folder) const { return base() / "models" / "org" / "models" / folder; }

    // Calls the facade with the fixture's hub and download base, so a test names just what it
    // varies. It blocks until the download ends or throws.
    fs::path download(const std::string& variant, const Tarvik::DownloadProgressCallback& progress = {},
                      const std::string& from = "org/models", std::stop_token stop = {}) const {
        return Tarvik::download(
            {.variant = variant, .from = from, .downloadBase = base(), .endpoint = fake->endpoint(), .progressCallback = progress},
            stop);
    }
    // Counts fetches of file contents, which go through "/resolve/" paths; listing requests do not
    // count. The number runs over the whole life of the fixture, so a test with several downloads
    // sees their sum.
    std::size_t fileRequestsFor(const std::string& part) const {
        const auto seen = fake->requests();
        return std::count_if(seen.begin(), seen.end(), [&](const FakeHub::Seen& s) {
            return s.path.find("/resolve/") != std::string::npos && s.path.find(part) != std::string::npos;
        });
    }

    // Declared before the hub because members are destroyed in reverse order: the hub goes first,
    // and the directory it serves is removed after it.
    ScratchDir scratch;
    std::unique_ptr<FakeHub> fake;
};

// Fractions seen by a progress callback, and the last record.
struct Fractions {
    std::vector<double> seen;
    Tarvik::DownloadProgress last;
    // The callback keeps a pointer to this object, so the object must stay where it is until the
    // download has returned.
    Tarvik::DownloadProgressCallback callback() {
        return [this](const Tarvik::DownloadProgress& p) {
            seen.push_back(p.fractionCompleted);
            last = p;
        };
    }
    // Ends at 1 with every file done.
    bool risesToOne() const {
        // The check for an empty list comes first because front() and back() need an element.
        // Repeated fractions pass, a step back does not, and the last must be exactly 1.0.
        // Requiring at least one file keeps a download of nothing, 0 of 0, from passing.
        return !seen.empty() && std::is_sorted(seen.begin(), seen.end()) && seen.back() == 1.0 && seen.front() >= 0.0 &&
               last.files > 0 && last.filesDone == last.files;
    }
};

// Matches a whole line, not a part of one.
bool logged(const LogCapture& log, const std::string& line) {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

}  // namespace

TEST_F(FacadeHub, DownloadFindsTheRepositorysOneFolderForTheVariant) {
    struct Case {
        std::string variant;
        std::string folder;  // empty: fails with `failure`
        // Whether the first search leaves the choice open, so that a second, narrower one with
        // "openai" in its pattern follows.
        bool secondListing;
        std::string failure;
    };
    const Case cases[] = {
        {"large-v3", "openai_whisper-large-v3", true, ""},
        {"large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_626MB", false, ""},
        {"base", "openai_whisper-base", false, ""},
        {"xyz", "", true, "No models found matching \"*openai*xyz/*\" in " + kRepoText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        LogCapture log;
        Fractions progress;
        if (!c.failure.empty()) {
            EXPECT_EQ(failureOf([&] { download(c.variant, progress.callback()); }), c.failure);
        } else {
            const fs::path folder = download(c.variant, progress.callback());
            EXPECT_EQ(folder, local(c.folder));
            EXPECT_EQ(readFile(folder / "TextDecoder.mlmodelc" / "model.json"), c.folder + "/TextDecoder");
            EXPECT_TRUE(progress.risesToOne());
        }
        // Each search logs one line with this beginning, so counting the lines counts the
        // searches.
        const auto listings = std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& line) {
            return line.rfind("Searching for models matching ", 0) == 0;
        });
        EXPECT_EQ(listings, c.secondListing ? 2 : 1);
    }
    // Taken after the loop, so it covers the downloads of every case: the folders with similar
    // names were listed but no file of theirs was fetched.
    EXPECT_EQ(fileRequestsFor("base.en"), 0u);
    EXPECT_EQ(fileRequestsFor("other_whisper"), 0u);
}

TEST_F(FacadeHub, WithoutAFolderForTheVariantThePublicCheckpointIsFetchedAndConverted) {
    for (const std::string from : {"org/models", "org/absent"}) {
        SCOPED_TRACE(from);
        // Both rounds put the tokenizer in the same openai/whisper-base folder. Without this
        // clearing, the second round could pass on what the first one left.
        fs::remove_all(base());
        Fractions progress;
        const fs::path folder = download("tiny", progress.callback(), from);
        // The converted folder is filed under the repository that was asked for, even one that the
        // hub does not have, and not under the checkpoint's own id. That is how a later download
        // with the same arguments finds it.
        EXPECT_EQ(folder, base() / "models" / from / "openai_whisper-tiny");
        for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
            EXPECT_NO_THROW(MLModel::load(folder / (std::string(model) + ".mlmodelc"))) << model;
        EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
        // Where the engine looks for the tokenizer of the converted size first.
        EXPECT_TRUE(fs::exists(base() / "models" / "openai" / "whisper-base" / "tokenizer.json"));
        // The checkpoint's weights are not kept twice, and only safetensors were fetched.
        EXPECT_FALSE(fs::exists(base() / "models" / "openai" / "whisper-tiny" / "model.safetensors"));
        EXPECT_EQ(fileRequestsFor("pytorch_model.bin"), 0u);
        EXPECT_TRUE(progress.risesToOne());
        // The fetch ends at 0.9; the conversion reports its tensors in the rest.
        EXPECT_GT(std::count_if(progress.seen.begin(), progress.seen.end(), [](double f) { return f > 0.9 && f < 1; }), 10);

        // Once converted, a second download fetches nothing.
        const std::size_t before = fake->fileRequests();
        Fractions again;
        // The callback must still reach 1 with a file count above zero, although nothing is
        // transferred.
        EXPECT_EQ(download("tiny", again.callback(), from), folder);
        EXPECT_EQ(fake->fileRequests(), before);
        EXPECT_TRUE(again.risesToOne());

        // A folder there that a cut download left without a model's weights is converted again.
        fs::remove(folder / "TextDecoder.mlmodelc" / "weights.safetensors");
        EXPECT_EQ(download("tiny", {}, from), folder);
        // The baseline still holds here, because the download in between was shown to add no file
        // requests.
        EXPECT_GT(fake->fileRequests(), before);
        EXPECT_NO_THROW(MLModel::load(folder / "TextDecoder.mlmodelc"));
    }
}

// A set-up killed while converting leaves its scratch folder beside the model folder; the next set-up
// there removes it, and only it (a running process's stays).
TEST_F(FacadeHub, TheNextConversionRemovesWhatAKilledOneLeftBesideTheModel) {
    // Gets a process id that no longer belongs to a running process. The wait matters: until the
    // parent collects it, an ended child still occupies its id. The child leaves through _exit so
    // that it runs none of the test program's exit handlers and does not flush its buffered output
    // a second time.
    const pid_t ended = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const fs::path models = base() / "models" / "org" / "models";
    // The scratch name carries the id of the process that made it, between ".tmp-" and the last
    // dash. That is what tells a leftover from a folder in use.
    const std::string dead = ".openai_whisper-tiny.tmp-" + std::to_string(ended) + "-abcdef";
    // Process 1 is the system's first process and runs as long as the system does, so this folder
    // counts as in use.
    const std::string alive = ".openai_whisper-tiny.tmp-1-abcdef";
    for (const std::string& name : {dead, alive})
        writeFile(models / name / "AudioEncoder.mlmodelc" / "weights.bin", std::string(4096, 'w'));
    EXPECT_EQ(download("tiny"), models / "openai_whisper-tiny");
    std::set<std::string> left;
    // The iterator also returns names that begin with a dot, so a scratch folder left by this very
    // download would show up and fail the comparison.
    for (const auto& entry : fs::directory_iterator(models)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"openai_whisper-tiny", alive}));
    EXPECT_EQ(readFile(models / alive / "AudioEncoder.mlmodelc" / "weights.bin"), std::string(4096, 'w'));
}

TEST_F(FacadeHub, AnEngineSetUpFromTheConvertedCheckpointLoadsAndFindsItsTokenizer) {
    TarvikConfig config;
    config.model = "tiny";
    config.modelRepo = "org/models";
    config.downloadBase = base();
    config.modelEndpoint = fake->endpoint();
    config.load = true;
    const auto engine = Tarvik::create(config);
    EXPECT_EQ(engine->modelFolder(), local("openai_whisper-tiny"));
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
    // The cast gives null both for a missing tokenizer and for one of another type, hence the
    // assertion before the pointer is used.
    const auto* tokenizer = dynamic_cast<const WhisperTokenizerWrapper*>(engine->tokenizer().get());
    ASSERT_TRUE(tokenizer);
    // The model asked for is tiny, yet the tokenizer is read from whisper-base: the place the
    // conversion put it, as the test of the conversion checks.
    EXPECT_EQ(tokenizer->tokenizerFolder, base() / "models" / "openai" / "whisper-base");
}

TEST_F(FacadeHub, WhenNeitherTheRepositoryNorAPublicCheckpointHasTheVariantItsErrorIsTold) {
    // The hub has no openai/whisper-small either. The message is then the one of the search in the
    // repository, not one about the missing checkpoint, which the caller did not name.
    EXPECT_EQ(failureOf([&] { download("small"); }), "No models found matching \"*openai*small/*\" in " + kRepoText);
    EXPECT_NE(failureOf([&] { download("small", {}, "org/absent"); }).find("org/absent"), std::string::npos);
    EXPECT_FALSE(fs::exists(local("openai_whisper-small")));
    // The repository does have "base", so the failure can come from nothing but the connection.
    const std::string offline =
        failureOf([&] {
            Tarvik::download({.variant = "base", .from = "org/models", .downloadBase = base(), .endpoint = closedEndpoint()});
        });
    EXPECT_NE(offline.find("Couldn't connect to the model hub"), std::string::npos) << offline;
}

TEST_F(FacadeHub, ACutOrCancelledDownloadKeepsTheEarlierCopy) {
    const fs::path folder = download("base");
    const fs::path decoder = folder / "TextDecoder.mlmodelc" / "model.json";
    // The new content differs from the placeholder in both length and letters, so a half-written
    // or mixed file could not be taken for the earlier copy.
    writeFile(repo() / "openai_whisper-base" / "TextDecoder.mlmodelc" / "model.json", std::string(64 * 1024, 'n'));
    // The new commit is what tells a later download that the repository has changed. Without it
    // the copy on disk could pass as current and the hub's failures below would not be met.
    fake->setCommit("89abcdef0123456789abcdef0123456789abcdef");

    fake->setMode("openai_whisper-base/TextDecoder.mlmodelc/model.json", FakeHub::Mode::cutHalfway);
    EXPECT_NE(failureOf([&] { download("base"); }).find("lost"), std::string::npos);
    EXPECT_EQ(readFile(decoder), "openai_whisper-base/TextDecoder");

    fake->setMode("openai_whisper-base/TextDecoder.mlmodelc/model.json", FakeHub::Mode::hang);
    std::stop_source stop;
    // The download blocks the test's own thread, so the stop has to come from a second one. The
    // requests of the two earlier downloads are in the count, so it waits for a third, the one
    // that hangs. Stopping sooner would cancel before the transfer was under way.
    std::thread canceller([&] {
        while (fileRequestsFor("TextDecoder") < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    EXPECT_THROW(download("base", {}, "org/models", stop.get_token()), CancellationError);
    canceller.join();
    EXPECT_EQ(readFile(decoder), "openai_whisper-base/TextDecoder");

    fake->setMode("openai_whisper-base/TextDecoder.mlmodelc/model.json", FakeHub::Mode::normal);
    download("base");
    EXPECT_EQ(readFile(decoder), std::string(64 * 1024, 'n'));
}

TEST(PublicCheckpoint, EachVariantNamesTheCheckpointOfItsSize) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    // A size suffix is dropped from the checkpoint's name but kept in the folder's:
    // "large-v2_949MB" gives openai/whisper-large-v2 and openai_whisper-large-v2_949MB. The
    // v20240930 names map to the turbo checkpoint, and a leading "openai_whisper-" is not doubled.
    // "base_extra" has a known size in front but an ending that is no size, so it gets no
    // checkpoint.
    const std::pair<std::string, Pair> cases[] = {
        {"large-v3-v20240930_626MB", Pair{{"openai/whisper-large-v3-turbo", "openai_whisper-large-v3-v20240930_626MB"}}},
        {"openai_whisper-large-v3-v20240930_turbo_632MB",
         Pair{{"openai/whisper-large-v3-turbo", "openai_whisper-large-v3-v20240930_turbo_632MB"}}},
        {"base", Pair{{"openai/whisper-base", "openai_whisper-base"}}},
        {"small.en", Pair{{"openai/whisper-small.en", "openai_whisper-small.en"}}},
        {"large-v2_949MB", Pair{{"openai/whisper-large-v2", "openai_whisper-large-v2_949MB"}}},
        {"distil-large-v3_594MB", Pair{{"distil-whisper/distil-large-v3", "distil-whisper_distil-large-v3_594MB"}}},
        {"xyz", std::nullopt},
        {"base_extra", std::nullopt},
    };
    for (const auto& [variant, expected] : cases) EXPECT_EQ(Tarvik::publicCheckpointFor(variant), expected) << variant;
}

TEST_F(FacadeHub, ModelSupportComesFromTheRepositoryOrTheBuiltInTable) {
    const auto builtIn = Tarvik::recommendedModels();
    EXPECT_EQ(builtIn.default_, "openai_whisper-base");
    const auto fetch = [&](const std::string& from, const std::string& pattern, const std::string& endpoint) {
        return Tarvik::fetchModelSupportConfig(
            {.from = from, .downloadBase = base(), .remoteConfigName = pattern, .endpoint = endpoint});
    };
    {
        // Each block has its own capture, so the counts and searches below see the lines of one
        // call. Here the hub cannot be reached: the call does not throw, it logs the failure once
        // and returns the built-in table.
        LogCapture log;
        EXPECT_EQ(Tarvik::recommendedRemoteModels({.from = "org/models",
                                                   .downloadBase = base(),
                                                   .remoteConfigName = "config.json",
                                                   .endpoint = closedEndpoint()}),
                  builtIn);
        EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                [](const std::string& l) {
                                    return l.rfind("Fetch model support config failed with error: ", 0) == 0 &&
                                           l.find("connect") != std::string::npos;
                                }),
                  1);
    }
    {
        LogCapture log;
        // The hub answers but has no such file, which is told in a different line from a failed
        // fetch. The "-fallback" name shows that the built-in table was returned.
        EXPECT_EQ(fetch("org/models", "config.json", fake->endpoint()).repoName, "tarvik-coreml-fallback");
        EXPECT_TRUE(logged(log, "No config files found matching \"config.json\" in org/models, using fallback"));
    }
    // A config with a name and a version but no device_support list. It counts as a failed fetch,
    // and the fallback is used in place of a half-filled config.
    writeFile(repo() / "config.json", R"({"name":"tarvik-coreml","version":"0.4"})");
    {
        LogCapture log;
        EXPECT_EQ(fetch("org/models", "config.json", fake->endpoint()).repoName, "tarvik-coreml-fallback");
        EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                [](const std::string& l) { return l.rfind("Fetch model support config failed", 0) == 0; }),
                  1);
    }
    const std::string table = R"({"name":"elsewhere","version":"1","device_support":[
        {"identifiers":["Linux-"],"models":{"default":"openai_whisper-tiny","supported":["openai_whisper-tiny"]}}]})";
    writeFile(repo() / "config.json", table);
    // The same text in both places, so the result does not depend on which of the two matches is
    // taken.
    writeFile(repo() / "nested" / "config.json", table);
    fake->setCommit("89abcdef0123456789abcdef0123456789abcdef");  // a changed file is a new commit on the hub
    {
        LogCapture log;
        const auto config = fetch("org/models", "*config.json", fake->endpoint());
        EXPECT_EQ(config.repoName, "elsewhere");
        EXPECT_EQ(config.modelSupport("Linux-x86_64").default_, "openai_whisper-tiny");
        EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
            return l.rfind("Multiple config files found (2): [", 0) == 0;
        }));
    }
    // The provider is shared by the whole process. It is put back at the end, or later tests would
    // get the tables of this device.
    DeviceIdentifier::setProvider([] { return std::string("iPad13,10"); });
    EXPECT_EQ(Tarvik::recommendedModels().default_, "openai_whisper-large-v3-v20240930_626MB");
    DeviceIdentifier::setProvider({});
}

TEST_F(FacadeHub, AvailableModelsAreTheSupportedOnesThatMatchEachListedOnce) {
    const auto available = [&](std::vector<std::string> matching) {
        return Tarvik::fetchAvailableModels({.from = "org/models",
                                             .matching = std::move(matching),
                                             .downloadBase = base(),
                                             .remoteConfigName = "config.json",
                                             .endpoint = fake->endpoint()});
    };
    // "openai_whisper-tiny.en" fits both patterns but appears once. The repository holds neither
    // folder and no config.json, so the names come from the built-in table and not from a listing.
    EXPECT_EQ(available({"*tiny*", "*tiny.en"}), (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-tiny.en"}));
    // No patterns means no models, not all of them.
    EXPECT_TRUE(available({}).empty());
}

TEST_F(FacadeHub, SetUpUsesAGivenFolderAsItIsAndOtherwiseDownloadsTheVariant) {
    // A folder is taken as it is: no request, not even a look at the folder.
    TarvikConfig given;
    given.modelFolder = "/nowhere/model";
    given.modelEndpoint = fake->endpoint();
    given.load = false;
    EXPECT_EQ(Tarvik::create(given)->modelFolder(), fs::path("/nowhere/model"));
    EXPECT_TRUE(fake->requests().empty());

    // A real tiny model in the repository: downloaded, and loaded only when asked.
    writeRandomWhisperModel(repo() / "openai_whisper-medium", tinyTestDimensions(), 5);
    writeWhisperTestTokenizer(repo() / "openai_whisper-medium", 51865);
    TarvikConfig hubConfig;
    hubConfig.model = "medium";
    hubConfig.modelRepo = "org/models";
    hubConfig.downloadBase = base();
    hubConfig.modelEndpoint = fake->endpoint();
    const auto engine = Tarvik::create(hubConfig);
    EXPECT_EQ(engine->modelFolder(), local("openai_whisper-medium"));
    // The config leaves the load flag alone, so set-up stops after the download and loadModels
    // does the rest.
    EXPECT_EQ(engine->modelState(), ModelState::unloaded);
    engine->loadModels();
    EXPECT_EQ(engine->modelState(), ModelState::loaded);

    // No model named and no hub: the device's default is tried and its failure told.
    TarvikConfig offline;
    offline.downloadBase = base();
    offline.modelEndpoint = closedEndpoint();
    offline.verbose = true;
    offline.logLevel = Logging::LogLevel::debug;
    LogCapture log;
    const std::string failure = failureOf([&] { Tarvik::create(offline); });
    EXPECT_EQ(failure.rfind("Model not found. Please check the model or repo name and try again.\nError: ", 0), 0u)
        << failure;
    // The search line proves that the default for this machine, openai_whisper-base, was filled in
    // before the hub was tried.
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
        return l == "Searching for models matching \"*openai_whisper-base/*\" in Repo(id: \"tavro/tarvik-models\", type: models)";
    }));
}

// Each way a download fails, told apart by the facade for callers that say it in their own words; the
// engine's own failures are none of these.
TEST_F(FacadeHub, AFailedDownloadIsToldApartByItsKind) {
    using Kind = Tarvik::DownloadFailure::Kind;
    // One file of the set is enough: its failure must fail the whole download.
    const std::string decoder = "openai_whisper-base/TextDecoder.mlmodelc/model.json";
    struct Case {
        const char* name;
        std::optional<FakeHub::Mode> mode;  // of the decoder's manifest
        std::string variant;
        bool hubDown;
        // Empty where the error is not a failed download. The status code is given just where the
        // hub answered with an error.
        std::optional<Tarvik::DownloadFailure> failure;
    } cases[] = {
        {"a listed file the hub lacks", FakeHub::Mode::missing, "base", false, Tarvik::DownloadFailure{Kind::notFound, 404}},
        {"a server error", FakeHub::Mode::serverError, "base", false, Tarvik::DownloadFailure{Kind::hubError, 500}},
        {"cut", FakeHub::Mode::cutHalfway, "base", false, Tarvik::DownloadFailure{Kind::interrupted}},
        {"wrong size", FakeHub::Mode::wrongSize, "base", false, Tarvik::DownloadFailure{Kind::damaged}},
        {"no hub", std::nullopt, "base", true, Tarvik::DownloadFailure{Kind::unreachable}},
        {"no such model", std::nullopt, "xyz", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        // Set anew in every round, so the mode of the round before does not leak into the last two
        // cases, which must fail for their own reasons.
        fake->setMode(decoder, c.mode.value_or(FakeHub::Mode::normal));
        try {
            Tarvik::download({.variant = c.variant,
                              .from = "org/models",
                              .downloadBase = base(),
                              .endpoint = c.hubDown ? closedEndpoint() : fake->endpoint()});
            // Records a failure without throwing, so the handler below does not swallow it.
            ADD_FAILURE() << "the download worked";
        } catch (const std::exception& error) {
            EXPECT_EQ(Tarvik::downloadFailure(error), c.failure) << error.what();
        }
    }
}

// A model set counts as complete only when each of its three manifests names its weights and they are
// whole: a hub's folder whose manifest names none would show "ready" and then fail to load.
TEST(CompleteModels, EachModelNeedsItsNamedAndWholeWeights) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> spoil;
        bool complete;
    };
    // Takes the entry out of the manifest and leaves the weights file in place, so the manifest
    // alone must make the set incomplete. The returned function keeps just the pointer, which is
    // enough for the string literals passed here.
    const auto manifestWithout = [](const char* model) {
        return [model](const fs::path& folder) {
            const fs::path file = folder / (std::string(model) + ".mlmodelc") / "model.json";
            auto manifest = nlohmann::json::parse(readFile(file));
            manifest.erase("weights");
            writeFile(file, manifest.dump());
        };
    };
    const Case cases[] = {
        {"as written", [](const fs::path&) {}, true},
        {"the decoder's manifest names no weights", manifestWithout("TextDecoder"), false},
        {"the mel model's manifest names no weights", manifestWithout("MelSpectrogram"), false},
        {"the encoder's weights are cut",
         [](const fs::path& folder) {
             // The file still exists and is still named in the manifest; half its length is
             // missing, which a mere check for its presence would not notice.
             const fs::path weights = folder / "AudioEncoder.mlmodelc" / "weights.safetensors";
             fs::resize_file(weights, fs::file_size(weights) / 2);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        writeRandomWhisperModel(scratch.path(), tinyTestDimensions(), 3);
        c.spoil(scratch.path());
        EXPECT_EQ(Tarvik::hasCompleteModels(scratch.path()), c.complete);
    }
}

// On the bfloat16 path a model folder needs preparing until a load has prepared it, and again once
// its weights change; on the float32 path never. What setting up a variant takes counts what the
// preparing writes.
TEST(TarvikModelSetup, AModelNeedsPreparingOnlyOnTheBfloat16PathUntilALoadPreparedIt) {
    ScratchDir scratch;
    writeRandomWhisperModel(scratch.path(), tinyTestDimensions(), 3);
    // The override holds for the whole process, so each size and each answer below belongs to the
    // path set last before it.
    whisper::overrideMatmulPath(whisper::MatmulPath::float32);
    EXPECT_FALSE(Tarvik::modelsNeedPreparing(scratch.path()));
    const auto turboOnFloat32 = Tarvik::downloadSizeFor("large-v3-v20240930_626MB");
    whisper::overrideMatmulPath(whisper::MatmulPath::bfloat16);
    EXPECT_TRUE(Tarvik::modelsNeedPreparing(scratch.path()));
    // Loaded for its effect on disk; the model itself is dropped at once.
    MLModel::load(scratch.path() / "AudioEncoder.mlmodelc");
    EXPECT_TRUE(Tarvik::modelsNeedPreparing(scratch.path())) << "the decoder's are still missing";
    MLModel::load(scratch.path() / "TextDecoder.mlmodelc");
    EXPECT_FALSE(Tarvik::modelsNeedPreparing(scratch.path()));
    // Another seed gives other weights in the same folder, so what was prepared from the old ones
    // no longer fits.
    writeRandomWhisperModel(scratch.path(), tinyTestDimensions(), 4);
    EXPECT_TRUE(Tarvik::modelsNeedPreparing(scratch.path()));
    // A folder that does not exist has nothing to prepare.
    EXPECT_FALSE(Tarvik::modelsNeedPreparing(scratch.path() / "nothing"));
    const auto turboOnBfloat16 = Tarvik::downloadSizeFor("large-v3-v20240930_626MB");
    // Undone before the assertion below, which leaves the test when it fails and would otherwise
    // hand the override on to later tests.
    whisper::overrideMatmulPath(std::nullopt);

    ASSERT_TRUE(turboOnFloat32 && turboOnBfloat16);
    EXPECT_EQ(turboOnFloat32->preparedBytes, 0u);
    // The encoder's 32 layers of width 1280, its convolutions and the decoder's 4 layers' keys and
    // values, bfloat16.
    EXPECT_EQ(turboOnBfloat16->preparedBytes, 2u * (32u * 12 * 1280 * 1280 + 3u * 128 * 1280 + 3u * 1280 * 1280 +
                                                    4u * 2 * 1280 * 1280));
    // Written once the fetched weights are gone: the space needed is still that of the fetch beside the
    // converted folder, which is more.
    EXPECT_EQ(turboOnBfloat16->spaceBytes, turboOnFloat32->spaceBytes);
}
