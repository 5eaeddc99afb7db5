/*
 * Follows the private speech model from its files on disk to a loaded engine and a transcribed
 * text. An Adapter gets its download, engine creation and free-space check as calls; the tests
 * pass a fake download that writes a tiny random model, and in several cases the real engine
 * creation. All model paths lie under one home folder, which the fixture empties before each test,
 * so tests sharing that home cannot run at the same time. The remaining tests check functions that
 * need no adapter: user sentences, engine configuration, decoding options, prompt tokens and
 * joined texts.
 */
#include "Quillet/LocalWhisper/LocalWhisper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Base/Cancellation.h"
#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Utilities/WhisperError.h"
#include "Tooling/WhisperTestModel.h"
#include "AudioTestSupport.h"
#include "Support/HangBound.h"
#include "Support/NoFreeDescriptors.h"
#include "Support/ReadOnlyFolder.h"
#include "Support/TempFolder.h"
#include "WhisperTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Has to stay above tokenizerFolder, which is built from it: constants in one source file are
// initialised in the order they are written.
const fs::path home = processHome();
// The first "models" is the download base; the second is the folder below it in which repositories
// are laid out by name.
const fs::path tokenizerFolder = home / "models/models/openai/whisper-large-v3";

// The free-space check of the calls, answering more than any download needs whatever the test machine has.
std::uintmax_t plentyOfSpace(const fs::path&) { return std::uintmax_t(1) << 40; }

// The tiny model with large-v3's vocabulary, so the engine looks for its tokenizer where the app does.
constexpr int vocabulary = 51866;

// The tokenizer goes to its fixed folder whatever modelFolder is, so writing a model into a
// scratch folder also puts the tokenizer in the app's place.
void writeModel(const fs::path& modelFolder) {
    writeRandomWhisperModel(modelFolder, tinyTestDimensions(vocabulary), 11);
    writeWhisperTestTokenizer(tokenizerFolder, vocabulary);
}

// Fetches the model's files into the folder as the hub client does: the files already there are kept,
// whatever they hold, and only the missing ones are written.
void fetchMissing(const fs::path& modelFolder) {
    // The whole model is made in a scratch folder first, then copied over file by file, so that
    // files already in the target are not overwritten.
    TempFolder fetched;
    writeModel(fetched.path());
    for (const auto& entry : fs::recursive_directory_iterator(fetched.path())) {
        // The path below the scratch folder is kept: TextDecoder.mlmodelc/model.json there becomes
        // modelFolder/TextDecoder.mlmodelc/model.json.
        const fs::path target = modelFolder / entry.path().lexically_relative(fetched.path());
        // Only the name is looked at. A cut file counts as present and survives, which is what the
        // tests of spoilt models rely on.
        if (!entry.is_regular_file() || fs::exists(target)) continue;
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.path(), target);
    }
}

// A model-hub download as the engine's would do it: progress, then the folder in place.
struct FakeDownload {
    // Atomic because a load may run the download on a thread other than the test's.
    std::atomic<int> calls{0};
    // Fractions of the first file. They are halved when reported, as that file is one of two: 0.0,
    // 0.5 and 1.0 are heard as 0.0, 0.25 and 0.5.
    std::vector<double> fractions{0.0, 0.5, 1.0};
    std::function<void()> during;  // runs before the files are written
    // When set, the download throws this text and writes no files.
    std::optional<std::string> failure;
    std::string seenEndpoint;
    // Where the model is written and returned (the app's own folder unless set).
    std::optional<fs::path> target;

    fs::path operator()(const Tarvik::DownloadOptions& options) {
        // Counted before anything can fail, so a download that throws is counted too.
        ++calls;
        EXPECT_EQ(options.variant, "large-v3-v20240930_626MB");
        EXPECT_EQ(options.from, LocalWhisper::modelRepo());
        EXPECT_EQ(options.downloadBase, home / "models");
        EXPECT_EQ(options.token, std::nullopt);
        EXPECT_EQ(options.endpoint, Tarvik::environmentEndpoint());
        EXPECT_FALSE(options.useBackgroundSession);
        seenEndpoint = options.endpoint;
        // Runs after the call is counted and before any failure or file, so a test can hold a
        // download open here and look at the load in flight.
        if (during) during();
        if (failure) throw std::runtime_error(*failure);
        // The first of two files, as far as each fraction of it.
        for (double f : fractions)
            if (options.progressCallback) options.progressCallback({.filesDone = 0, .files = 2, .fractionCompleted = f / 2});
        const fs::path folder = target.value_or(LocalWhisper::localFolder());
        fetchMissing(folder);
        return folder;
    }
};

class LocalWhisperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home folder outlives a single test, so what an earlier one left there has to go.
        fs::remove_all(home / "models");
        makeAdapter();
    }
    void makeAdapter() {
        // The old adapter is ended before the new one is built. Plain assignment would build the
        // new one first and leave both alive for a moment.
        adapter.reset();
        adapter = std::make_unique<LocalWhisper::Adapter>(LocalWhisper::EngineCalls{
            [this](const Tarvik::DownloadOptions& options, std::stop_token) { return download(options); },
            [this](const TarvikConfig& config) {
                ++creates;
                return Tarvik::create(config);
            },
            [this](const fs::path& where) {
                EXPECT_EQ(where, home / "models");
                return freeBytes.load();
            }});
    }
    // Ends the adapter, and any load it still runs, while the fixture members that its calls refer
    // to are still there.
    void TearDown() override { adapter.reset(); }

    FakeDownload download;
    std::atomic<int> creates{0};
    // 100 GiB, enough for the download unless a test lowers it. Atomic for the same reason as the
    // counters.
    std::atomic<std::uintmax_t> freeBytes{std::uintmax_t(100) << 30};
    std::unique_ptr<LocalWhisper::Adapter> adapter;
};

// The model is there only when all of it is: each model's manifest and its whole weights file, and the
// tokenizer. What a download that failed part-way leaves (an encoder folder, say, beside a tokenizer kept
// from an earlier model) is not downloaded.
TEST_F(LocalWhisperTest, TheModelLivesInTheDataFolderAndIsThereOnlyWhenAllOfItIs) {
    EXPECT_EQ(LocalWhisper::folder(), home / "models");
    const fs::path model = LocalWhisper::localFolder();
    EXPECT_EQ(model, home / "models/models" / LocalWhisper::modelRepo() / "openai_whisper-large-v3-v20240930_626MB");
    const fs::path tokenizer = tokenizerFolder / "tokenizer.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool downloaded;
    } cases[] = {
        {"nothing", [] {}, false},
        {"the whole model", [&] { writeModel(model); }, true},
        {"no tokenizer",
         [&] {
             writeModel(model);
             // Everything but the tokenizer is left, so its absence alone must make the answer no.
             fs::remove(tokenizer);
         },
         false},
        {"a tokenizer alone", [&] { writeWhisperTestTokenizer(tokenizerFolder, vocabulary); }, false},
        {"an empty encoder folder and a tokenizer",
         [&] {
             fs::create_directories(model / "AudioEncoder.mlmodelc");
             writeWhisperTestTokenizer(tokenizerFolder, vocabulary);
         },
         false},
        {"the decoder not fetched",
         [&] {
             writeModel(model);
             fs::remove_all(model / "TextDecoder.mlmodelc");
         },
         false},
        {"the decoder's weights not fetched",
         [&] {
             writeModel(model);
             fs::remove(model / "TextDecoder.mlmodelc/weights.safetensors");
         },
         false},
        {"the encoder's weights cut",
         [&] {
             writeModel(model);
             const fs::path weights = model / "AudioEncoder.mlmodelc/weights.safetensors";
             // One byte short is enough: the weights file has to be whole, not merely present.
             fs::resize_file(weights, fs::file_size(weights) - 1);
         },
         false},
        {"a manifest cut", [&] {
             writeModel(model);
             // The manifest exists but is not complete JSON, so the check has to read it and not
             // just find it.
             writeFile(model / "MelSpectrogram.mlmodelc/model.json", "{\"format\":");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing; otherwise a tokenizer or weights from the case before
        // could complete the model.
        fs::remove_all(home / "models");
        c.make();
        EXPECT_EQ(LocalWhisper::isDownloaded(), c.downloaded);
    }
}

TEST_F(LocalWhisperTest, ConcurrentCallersShareOneLoadAndTheEngineStays) {
    writeModel(LocalWhisper::localFolder());
    ASSERT_TRUE(LocalWhisper::isDownloaded());
    // Each thread writes its own element, so no lock is needed. The threads are joined at the end
    // of the inner scope, before the elements are read.
    std::vector<std::shared_ptr<Tarvik>> engines(4);
    {
        std::vector<std::jthread> callers;
        for (auto& engine : engines) callers.emplace_back([&engine, this] { engine = adapter->load(); });
    }
    ASSERT_TRUE(engines[0]);
    for (const auto& engine : engines) EXPECT_EQ(engine, engines[0]);
    EXPECT_EQ(creates, 1);
    // The model was on disk already, so the load had no reason to download.
    EXPECT_EQ(download.calls, 0);
    EXPECT_EQ(engines[0]->modelState(), ModelState::loaded);
    EXPECT_EQ(engines[0]->modelFolder(), LocalWhisper::localFolder());
    ASSERT_TRUE(engines[0]->tokenizer());

    // Once loaded, the engine is answered without looking at the files again.
    fs::remove_all(home / "models");
    // The same engine comes back although its folder is gone, so a later load() does not show that
    // the files are still there.
    EXPECT_EQ(adapter->load(), engines[0]);
    EXPECT_EQ(creates, 1);
}

TEST_F(LocalWhisperTest, AMissingModelIsDownloadedOnceAndOnlyTheFirstCallerHearsProgress) {
    std::mutex mutex;
    std::condition_variable wake;
    bool downloading = false, release = false;
    // Holds the first load inside its download until the test sets release. That gives the second
    // caller a load in flight to join.
    download.during = [&] {
        std::unique_lock lock(mutex);
        downloading = true;
        wake.notify_all();
        wake.wait(lock, [&] { return release; });
    };
    std::vector<double> first, second;
    std::shared_ptr<Tarvik> a, b;
    std::jthread one([&] { a = adapter->load([&](double x) { first.push_back(x); }); });
    {
        std::unique_lock lock(mutex);
        // Waits until the first load has reached its download, so the roles of first and second
        // caller are settled before the second starts.
        ASSERT_TRUE(wake.wait_for(lock, 10s, [&] { return downloading; }));
    }
    std::jthread two([&] { b = adapter->load([&](double x) { second.push_back(x); }); });
    std::this_thread::sleep_for(100ms);  // let the second caller reach the load in flight
    {
        std::lock_guard lock(mutex);
        // Changed under the mutex that the waiting download checks it with, so the wake-up cannot
        // slip between its check and its wait.
        release = true;
    }
    wake.notify_all();
    // Both threads have to end before the engines and the progress lists they write are read.
    one.join();
    two.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(download.calls, 1);
    EXPECT_EQ(creates, 1);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_DOUBLE_EQ(first[0], 0.0);
    EXPECT_DOUBLE_EQ(first[1], 0.25);  // half of the first of two files
    EXPECT_DOUBLE_EQ(first[2], 0.5);
    // The second caller gets the engine, but its progress callback is not run.
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(LocalWhisper::isDownloaded());
}

TEST_F(LocalWhisperTest, AFailedLoadIsNotKeptAndACallerMayStopWaiting) {
    download.failure = "Models are unavailable";
    try {
        adapter->load();
        ADD_FAILURE() << "the load succeeded";
    } catch (const std::runtime_error& error) {
        // The download's own error reaches the caller with its text unchanged.
        EXPECT_STREQ(error.what(), "Models are unavailable");
    }
    EXPECT_EQ(download.calls, 1);

    // The next call tries afresh; a caller that stops waiting leaves the load to the others.
    download.failure.reset();
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    // Keeps the second download open, so the load cannot finish before the caller below gives up.
    download.during = [&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return release; });
    };
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    // Ends this caller's wait and nothing else: the load is still held in its download at this
    // moment.
    EXPECT_THROW(adapter->load({}, stop.get_token()), CancellationError);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    wake.notify_all();
    EXPECT_TRUE(adapter->load());
    // One failed download and one that was held. The last load() started none of its own, so the
    // abandoned load went on and served it.
    EXPECT_EQ(download.calls, 2);
    EXPECT_EQ(creates, 1);
}

// The calls an adapter was given belong to its owner: once the adapter is gone they are never used.
TEST_F(LocalWhisperTest, AnAdapterThatGoesStopsItsLoadAndWaitsForIt) {
    // Three stages of the download, set in this order. The adapter's calls refer to these locals,
    // so it has to be reset before the test returns, as happens below.
    std::atomic<bool> started{false}, stopped{false}, returned{false};
    adapter = std::make_unique<LocalWhisper::Adapter>(LocalWhisper::EngineCalls{
        [&](const Tarvik::DownloadOptions&, std::stop_token stop) -> fs::path {
            started = true;
            while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
            stopped = true;
            // The pause separates stopped from returned. An adapter that asked for the stop
            // without waiting would be gone while returned is still false.
            std::this_thread::sleep_for(50ms);  // a download winding up
            returned = true;
            throw CancellationError();
        },
        [&](const TarvikConfig&) -> std::shared_ptr<Tarvik> {
            // Creation must not follow a cancelled download, so reaching this point fails the
            // test.
            ADD_FAILURE() << "an engine was created after a stopped download";
            return nullptr;
        },
        plentyOfSpace});
    std::stop_source giveUp;
    std::jthread caller([&] { EXPECT_THROW(adapter->load({}, giveUp.get_token()), CancellationError); });
    // A bounded wait: a load that does not start fails the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
    while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started);
    giveUp.request_stop();
    caller.join();
    EXPECT_FALSE(stopped) << "the load goes on when its only caller stops waiting";

    // Destroying the adapter has to do two things: ask the download to stop, and wait until its
    // call has returned. The two checks that follow tell them apart.
    adapter.reset();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(returned) << "the adapter went before its download returned";
}

// Each way a model folder on disk can be spoiled, and what the next load does about it. A part missing is
// fetched by the download (which keeps the files it has, as the hub client does); a file there but spoilt
// (cut, malformed) leaves the model incomplete after that download, so the folder goes to models/damaged
// (an earlier one there replaced) and the model is fetched whole in the same load. A model whose files are
// all there but that cannot be loaded makes the load say so in one sentence, with the folder set aside and
// the detail in the debug log, and the next load fetches it again.
TEST_F(LocalWhisperTest, ASpoiltModelIsFetchedAgainAndADamagedOneSetAside) {
    const fs::path model = LocalWhisper::localFolder();
    // The folder keeps its own name under models/damaged, so a second damaged copy would land in
    // the same place.
    const fs::path aside = home / "models/damaged" / model.filename();
    // fetched: one download fills the gap. fetchedWhole: the first download keeps the spoilt file,
    // so the folder is set aside and a second download starts from nothing. damaged: no file is
    // missing or cut, and only loading the engine shows the fault.
    enum class Outcome { fetched, fetchedWhole, damaged };
    struct Case {
        const char* name;
        std::function<void()> spoil;
        Outcome outcome;
        const char* logged;
    } cases[] = {
        {"a model missing", [&] { fs::remove_all(model / "TextDecoder.mlmodelc"); }, Outcome::fetched, ""},
        {"weights cut",
         [&] {
             const fs::path weights = model / "TextDecoder.mlmodelc/weights.safetensors";
             fs::resize_file(weights, fs::file_size(weights) / 2);
         },
         Outcome::fetchedWhole, "incomplete after its download"},
        {"a manifest spoilt", [&] { writeFile(model / "AudioEncoder.mlmodelc/model.json", "{\"format\":"); },
         Outcome::fetchedWhole, "incomplete after its download"},
        {"another model in the decoder's place",
         [&] {
             // The decoder's folder becomes a copy of the encoder's. Every file in it is whole, so
             // the check on disk passes and the fault shows only when the engine is created.
             fs::remove_all(model / "TextDecoder.mlmodelc");
             fs::copy(model / "AudioEncoder.mlmodelc", model / "TextDecoder.mlmodelc");
         },
         Outcome::damaged, "is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An adapter that has loaded keeps its engine and would answer without looking at the
        // files, so each case needs a new one.
        makeAdapter();
        download.calls = 0;
        fs::remove_all(home / "models");
        writeModel(model);
        c.spoil();
        // Of the four cases, just the damaged one passes the check on disk before the load.
        EXPECT_EQ(LocalWhisper::isDownloaded(), c.outcome == Outcome::damaged);
        // Starts an empty log, so the text looked for below can come only from this case.
        fs::remove(home / "debug.log");
        if (c.outcome != Outcome::damaged) {
            EXPECT_TRUE(adapter->load());
            // One download where a missing file was filled in; two where the first left the spoilt
            // file in place and the model was then fetched whole.
            EXPECT_EQ(download.calls, c.outcome == Outcome::fetched ? 1 : 2);
            EXPECT_TRUE(LocalWhisper::isDownloaded());
            // A folder is set aside only when it held a spoilt file; a mere gap is filled where it
            // is.
            EXPECT_EQ(fs::exists(aside / "AudioEncoder.mlmodelc"), c.outcome == Outcome::fetchedWhole)
                << "set aside whole, not deleted";
            if (*c.logged) {
                EXPECT_NE(readFile(home / "debug.log").find(c.logged), std::string::npos);
            }
            continue;
        }
        try {
            adapter->load();
            ADD_FAILURE() << "a damaged model loaded";
        } catch (const LocalWhisper::DamagedModelError& error) {
            EXPECT_STREQ(error.what(), "The private speech model is damaged; it will be downloaded again.");
            EXPECT_EQ(LocalWhisper::problemSentence(error), error.what());
        }
        EXPECT_FALSE(fs::exists(model));
        EXPECT_TRUE(fs::is_directory(aside / "AudioEncoder.mlmodelc")) << "set aside whole, not deleted";
        EXPECT_FALSE(LocalWhisper::isDownloaded());
        const std::string log = readFile(home / "debug.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The load that finds the damage sets the folder aside and reports it, but downloads
        // nothing itself.
        EXPECT_EQ(download.calls, 0);

        EXPECT_TRUE(adapter->load()) << "the next load downloads it again";
        EXPECT_EQ(download.calls, 1);
    }
}

// A load that fails for want of open files says nothing of the model: it stays where it is, is not fetched
// again, the user hears that it was a passing failure, and the next load uses it.
TEST_F(LocalWhisperTest, ALoadFailingForAPassingReasonKeepsTheModelAndWorksNextTime) {
    const fs::path model = LocalWhisper::localFolder();
    writeModel(model);
    std::string sentence;
    {
        // Held just for this inner block. The checks further down, and the second load, need to
        // open files again.
        NoFreeDescriptors none;
        try {
            adapter->load();
            ADD_FAILURE() << "loaded without a descriptor to spare";
        } catch (const std::exception& error) {
            // Only the sentence is taken here and compared after the block, where descriptors are
            // available again.
            sentence = LocalWhisper::problemSentence(error);
        }
    }
    EXPECT_EQ(sentence,
              "Couldn't load the private speech model just now: the computer was short of memory or of open files. "
              "It will be tried again at the next dictation.");
    EXPECT_TRUE(fs::exists(model / "TextDecoder.mlmodelc/weights.safetensors"));
    EXPECT_FALSE(fs::exists(home / "models/damaged"));
    EXPECT_EQ(download.calls, 0);

    // The same adapter is used, so the failure must not have been kept as its answer.
    EXPECT_TRUE(adapter->load());
    EXPECT_EQ(download.calls, 0);
    EXPECT_FALSE(fs::exists(home / "models/damaged"));
}

// A damaged model outside the download base (however the engine came by it) is never moved.
TEST_F(LocalWhisperTest, OnlyAFolderInsideTheModelsFolderIsSetAside) {
    TempFolder elsewhere;
    // The folder has the name the app's own model folder has; only where it lies differs. A test
    // by name alone would wrongly move it.
    download.target = elsewhere.path() / "openai_whisper-large-v3-v20240930_626MB";
    download.during = [&] { writeWhisperTestTokenizer(tokenizerFolder, vocabulary); };
    adapter = std::make_unique<LocalWhisper::Adapter>(LocalWhisper::EngineCalls{
        [this](const Tarvik::DownloadOptions& options, std::stop_token) {
            const fs::path folder = download(options);
            // Spoilt after the fake download has written the files, so the load is handed a folder
            // that is already damaged.
            fs::resize_file(folder / "TextDecoder.mlmodelc/weights.safetensors", 4096);
            return folder;
        },
        [](const TarvikConfig& config) { return Tarvik::create(config); }, plentyOfSpace});
    EXPECT_THROW(adapter->load(), LocalWhisper::DamagedModelError);
    // Still where the download put it, although the load called it damaged.
    EXPECT_TRUE(fs::exists(*download.target / "TextDecoder.mlmodelc/weights.safetensors"));
    EXPECT_FALSE(fs::exists(home / "models/damaged"));
}

TEST_F(LocalWhisperTest, TheDownloadStartsOnlyWithEnoughFreeSpace) {
    const auto size = LocalWhisper::downloadSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(LocalWhisper::sizeText(size->fetchedBytes), "1.6 GB");
    // The space asked for is more than what is fetched, 3.3 GB against 1.6 GB, so the check must
    // use spaceBytes and not fetchedBytes.
    EXPECT_EQ(LocalWhisper::sizeText(size->spaceBytes), "3.3 GB");

    // Shown to the user as "1.2 GB", so sizes are written in units of a thousand million bytes.
    freeBytes = 1'200'000'000;
    try {
        adapter->load();
        ADD_FAILURE() << "the download started";
    } catch (const LocalWhisper::NotEnoughSpaceError& error) {
        EXPECT_STREQ(error.what(),
                     "Couldn't get the private speech model: there isn't enough free space. It needs about 3.3 GB, "
                     "and 1.2 GB is free.");
    }
    // The space is checked before the download is called, not while it runs.
    EXPECT_EQ(download.calls, 0);

    // Exactly the amount needed is enough; the limit itself is allowed.
    freeBytes = size->spaceBytes;
    EXPECT_TRUE(adapter->load());
    EXPECT_EQ(download.calls, 1);
}

// The first caller hears, before the engine is made, that the load prepares the model for this
// processor, where the engine says it will; never otherwise.
TEST_F(LocalWhisperTest, TheFirstCallerHearsWhenTheLoadPreparesTheModel) {
    for (const bool needed : {true, false}) {
        SCOPED_TRACE(needed ? "needs preparing" : "prepared");
        writeModel(LocalWhisper::localFolder());
        std::optional<fs::path> asked;
        // The fields are named here and no free-space check is given; with the model on disk, this
        // load has nothing to download.
        adapter = std::make_unique<LocalWhisper::Adapter>(LocalWhisper::EngineCalls{
            .download = [this](const Tarvik::DownloadOptions& options, std::stop_token) { return download(options); },
            .create =
                [this](const TarvikConfig& config) {
                    ++creates;
                    return Tarvik::create(config);
                },
            .preparation =
                [&](const fs::path& model) {
                    // Records which folder the load asks about, to be compared with the app's own
                    // model folder.
                    asked = model;
                    return Tarvik::Preparation{.needed = needed, .where = model, .why = {}};
                }});
        creates = 0;
        // Holds the number of engines created at each moment the caller was told. {0} means told
        // once, before creation; an empty list means not told.
        std::vector<int> createsWhenTold;
        ASSERT_TRUE(adapter->load({}, {}, [&](const Tarvik::Preparation&) { createsWhenTold.push_back(creates.load()); }));
        EXPECT_EQ(asked, LocalWhisper::localFolder());
        EXPECT_EQ(createsWhenTold, needed ? std::vector<int>{0} : std::vector<int>{});
        // The calls refer to locals of this round, such as asked and needed, so the adapter has to
        // go before they do.
        adapter.reset();
    }
}

// On the bfloat16 path (forced where the processor lacks it: only loads run), the first caller hears
// where what the load prepares is to be kept, and the debug log says once where it went: beside the
// model, in the user's cache folder where the model's folder is read-only, or nowhere where the cache
// is too, and then every load prepares again.
TEST_F(LocalWhisperTest, ALoadThatPreparesTheModelSaysWhereItKeptIt) {
    using Place = Tarvik::Preparation::Place;
    struct Case {
        const char* what;
        bool modelReadOnly, cacheReadOnly;
        Place place;
        std::string logged;  // what the one line says after "prepared for this processor, "
    };
    TempFolder scratch;
    const fs::path cache = scratch / "cache";
    // Where the prepared model ends up when the cache folder has to take it: Quillet/prepared
    // below the folder that XDG_CACHE_HOME names.
    const std::string kept = "kept in " + (cache / "Quillet" / "prepared").string();
    const Case cases[] = {
        {"a model folder that takes it", false, false, Place::modelFolder, "kept in " + LocalWhisper::localFolder().string()},
        {"a read-only model folder", true, false, Place::cacheFolder,
         kept + " (the model's folder refused it: Read-only file system)"},
        {"a read-only model folder and cache", true, true, Place::nowhere,
         "but kept nowhere (the model's folder: Read-only file system; the cache folder: Read-only file system); "
         "every load prepares it again"},
    };
    const char* held = std::getenv("XDG_CACHE_HOME");
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    const std::optional<std::string> xdgBefore = held ? std::optional<std::string>(held) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    // The override holds for the whole process, not for one engine, so it is taken back after the
    // loop.
    whisper::overrideMatmulPath(whisper::MatmulPath::bfloat16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / "models");
        fs::remove_all(cache);
        fs::create_directories(cache);
        writeModel(LocalWhisper::localFolder());
        // Sealed after the model and the cache folder have been written. The seals are locals of
        // the round, so they end before the next one clears both folders.
        std::optional<ReadOnlyFolder> sealedModel, sealedCache;
        if (c.modelReadOnly) sealedModel.emplace(LocalWhisper::localFolder());
        if (c.cacheReadOnly) sealedCache.emplace(cache);
        if ((sealedModel && !sealedModel->ready()) || (sealedCache && !sealedCache->ready()))
            GTEST_SKIP() << (sealedModel ? sealedModel->whyNot() : sealedCache->whyNot());
        // The log is kept and only what is added after this point is read, so lines from earlier
        // rounds do not count.
        const auto logBefore = readFile(home / "debug.log").size();
        std::vector<Tarvik::Preparation> told;
        // Makes a new adapter each time; a loaded one would return its engine and prepare nothing.
        // A failed ASSERT in here leaves just the lambda, so the count of told is checked outside
        // as well.
        const auto loadOnce = [&] {
            makeAdapter();
            ASSERT_TRUE(adapter->load({}, {}, [&](const Tarvik::Preparation& p) { told.push_back(p); }));
        };
        loadOnce();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_TRUE(told[0].needed);
        EXPECT_EQ(told[0].place, c.place);
        // A second load finds what the first kept; where nothing was, it prepares and says so again.
        loadOnce();
        // Where the first load kept its work, the second says nothing and the count stays at 1.
        // Where nothing could be kept, it prepares again and the count is 2.
        EXPECT_EQ(told.size(), c.place == Place::nowhere ? 2u : 1u);
        const std::string log = readFile(home / "debug.log").substr(logBefore);
        const std::string line = "private speech model: prepared for this processor, " + c.logged + "\n";
        std::size_t lines = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
        EXPECT_EQ(lines, told.size()) << log;
        // Counts all new line ends, not just the matching ones, so the loads must have logged
        // nothing besides the expected line.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<std::ptrdiff_t>(told.size())) << log;
    }
    whisper::overrideMatmulPath(std::nullopt);
    if (xdgBefore) ::setenv("XDG_CACHE_HOME", xdgBefore->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(LocalWhisperTest, TheDownloadGoesToTheHubTheEnvironmentNames) {
    // The download is a fake, so nothing is contacted; it only notes the endpoint it was handed.
    setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    EXPECT_TRUE(adapter->load());
    // Removed at once, because the environment is shared with the tests that run after this one.
    unsetenv("HF_ENDPOINT");
    EXPECT_EQ(download.seenEndpoint, "http://127.0.0.1:9");
}

// The sentence follows from the error's kind or its HTTP status; the error's own text is not
// shown. 404 and 401 have wording of their own, while 503 is answered with the number itself. An
// error with neither a kind nor a status gets the general sentence, as does an error from the
// tokenizer.
TEST(LocalWhisperProblems, EachFailureIsOneSentenceForTheUser) {
    using Kind = hub::HubError::Kind;
    const std::string prefix = "Couldn't get the private speech model: ";
    struct Case {
        hub::HubError error;
        std::string sentence;
    } cases[] = {
        {hub::HubError("Couldn't find the model hub's server", 0, Kind::unreachable),
         prefix + "the model hub can't be reached. Check the internet connection."},
        {hub::HubError("The connection to the model hub was lost", 0, Kind::interrupted),
         prefix + "the download was cut off."},
        {hub::HubError("Hash mismatch for a/b", 0, Kind::damaged), prefix + "the download arrived damaged."},
        {hub::HubError("Could not store a/b from o/r: No space left", 0, Kind::storage),
         prefix + "it couldn't be saved on this computer."},
        {hub::HubError("The model hub has no repository o/r at main (404)", 404), prefix + "the model hub doesn't have it."},
        {hub::HubError("The model hub refused access to x (401)", 401), prefix + "the model hub refused access to it."},
        {hub::HubError("The model hub returned an error (503) for x", 503),
         prefix + "the model hub answered with an error (503)."},
        {hub::HubError("The download from the model hub failed: URL rejected"), "Couldn't get the private speech model ready."},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalWhisper::problemSentence(c.error), c.sentence) << c.error.what();
    EXPECT_EQ(LocalWhisper::problemSentence(WhisperError::tokenizerUnavailable("Tokenizer is unavailable")),
              "Couldn't get the private speech model ready.");
}

// The engine of the tiny model folder, with transcription answered by a script: it keeps what it was
// asked and gives one result per scripted text.
class ScriptedEngine : public Tarvik {
public:
    using Tarvik::Tarvik;
    using Tarvik::transcribe;
    // Runs no model. Each argument goes into a list and one result is made per scripted text, so
    // an empty script gives no results at all. The using declaration above keeps the base class's
    // other overloads callable, which this override would otherwise hide.
    Results transcribe(const std::string& audioPath, const std::optional<AudioInputOptions>& audioInputOptions,
                       const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback,
                       std::stop_token) override {
        paths.push_back(audioPath);
        // Only whether audio options or a callback were passed is noted, since the test expects
        // neither.
        inputOptions.push_back(audioInputOptions.has_value());
        options.push_back(decodeOptions);
        callbacks.push_back(bool(callback));
        Results results;
        for (const auto& text : texts) results.push_back(std::make_shared<TranscriptionResult>(text));
        return results;
    }

    std::vector<std::string> texts;
    std::vector<std::string> paths;
    std::vector<bool> inputOptions, callbacks;
    std::vector<std::optional<DecodingOptions>> options;
};

TEST_F(LocalWhisperTest, TranscribeAsksTheEngineWithTheDictationsOptionsAndJoinsItsTexts) {
    writeModel(LocalWhisper::localFolder());
    // Set inside the create call, because load() hands back the base type and the test needs the
    // script and the lists.
    std::shared_ptr<ScriptedEngine> engine;
    // No download is given: the model has just been written, so the load must manage without one.
    adapter = std::make_unique<LocalWhisper::Adapter>(LocalWhisper::EngineCalls{
        nullptr, [&](const TarvikConfig& config) { return engine = Tarvik::create<ScriptedEngine>(config); }});
    adapter->load();
    ASSERT_TRUE(engine);
    // The outer spaces, the empty text and the line break should all vanish when the texts are
    // joined.
    engine->texts = {" Hello there. ", "", " General Kenobi.\n"};

    struct Case {
        std::optional<std::string> language;
        std::vector<std::string> hints;
    } cases[] = {{std::nullopt, {}}, {"de", {"Ferrandel", "Quist"}}};
    for (const auto& c : cases) {
        EXPECT_EQ(adapter->transcribe("/rec/take.m4a", c.language, c.hints), "Hello there. General Kenobi.");
        ASSERT_TRUE(engine->options.back());
        // Built from the same functions the adapter is meant to use, so this checks that their
        // results reach the engine unchanged; the functions have tests of their own below.
        auto expected = LocalWhisper::decodingOptions(c.language);
        expected.promptTokens = LocalWhisper::promptTokens(engine->tokenizer().get(), c.hints);
        EXPECT_EQ(*engine->options.back(), expected);
        // Without a language the engine has to detect it; a given language turns detection off.
        EXPECT_EQ(engine->options.back()->detectLanguage, !c.language.has_value());
        EXPECT_EQ(engine->options.back()->promptTokens.has_value(), !c.hints.empty());
    }
    EXPECT_EQ(engine->paths, (std::vector<std::string>{"/rec/take.m4a", "/rec/take.m4a"}));
    EXPECT_EQ(engine->inputOptions, (std::vector<bool>{false, false})) << "the engine's own audio options apply";
    EXPECT_EQ(engine->callbacks, (std::vector<bool>{false, false})) << "no progress is asked for";

    engine->texts.clear();
    EXPECT_EQ(adapter->transcribe("/rec/take.m4a", std::nullopt, {}), "");
}

TEST_F(LocalWhisperTest, TranscribeRunsTheModelOnARecordingAndPassesOnItsErrors) {
    writeModel(LocalWhisper::localFolder());
    SKIP_UNLESS_PRODUCTS_RUN();
    const fs::path wav = home / "take.wav";
    writePcm16Wav(wav, 16000, 1, tone(2.0, 440.0, 0.3, 16000));
    // Random weights say nothing sensible; what matters is the whole way from the file to a text.
    EXPECT_NO_THROW(adapter->transcribe(wav, "en", {"Ferrandel"}));
    // load() was not called here, so transcribe() loaded the engine by itself, and just once.
    EXPECT_EQ(creates, 1);

    writeFile(home / "not-audio.m4a", "this is not audio");
    EXPECT_ANY_THROW(adapter->transcribe(home / "not-audio.m4a", std::nullopt, {}));
    std::stop_source stopped;
    // Stopped before the call begins, so even a loaded engine must answer with a cancellation and
    // not a text.
    stopped.request_stop();
    EXPECT_THROW(adapter->transcribe(wav, std::nullopt, {}, stopped.get_token()), CancellationError);
}

// The model's files removed while its engine is loaded: the engine goes on serving, the files' check says
// they are gone (telling its watchers of each change only), and ensure() fetches and loads them again.
TEST_F(LocalWhisperTest, ALoadedEngineOutlivesItsFilesAndEnsureFetchesThemAgain) {
    writeModel(LocalWhisper::localFolder());
    std::vector<bool> heard;
    const int watch = adapter->watchFiles([&heard](bool onDisk) { heard.push_back(onDisk); });
    // The first check reports a state to the watcher; the second finds the same state and stays
    // silent. That is why heard holds a single true further down.
    EXPECT_TRUE(adapter->checkFiles());
    EXPECT_TRUE(adapter->checkFiles());
    // Checking the files does not load anything.
    EXPECT_FALSE(adapter->loaded());
    const auto first = adapter->load();
    ASSERT_TRUE(first);

    fs::remove_all(home / "models");
    EXPECT_FALSE(adapter->checkFiles());
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    // The files and the engine are tracked apart: losing the files does not drop the engine.
    EXPECT_EQ(adapter->loaded(), first);
    EXPECT_EQ(adapter->load(), first);
    const fs::path wav = home / "take.wav";
    writePcm16Wav(wav, 16000, 1, tone(1.0, 440.0, 0.3, 16000));
    EXPECT_NO_THROW(adapter->transcribe(wav, "en", {}));
    EXPECT_EQ(download.calls, 0);

    std::vector<double> progress;
    // Unlike load(), which hands back the engine it has, ensure() looks at the files too. Finding
    // them gone, it downloads the model and creates a second engine.
    const auto second = adapter->ensure([&](double x) { progress.push_back(x); });
    ASSERT_TRUE(second);
    // The test still holds the first engine, so a different pointer really means a different
    // engine.
    EXPECT_NE(second, first);
    EXPECT_EQ(download.calls, 1);
    EXPECT_EQ(creates, 2);
    EXPECT_FALSE(progress.empty());
    EXPECT_TRUE(LocalWhisper::isDownloaded());
    // From now on load() answers with the new engine, so the old one has been replaced in the
    // adapter.
    EXPECT_EQ(adapter->load(), second);
    EXPECT_EQ(adapter->ensure(), second) << "with the files there, nothing is fetched";
    EXPECT_EQ(download.calls, 1);

    adapter->unwatchFiles(watch);
    // The files are back, a change from the last false, but the watcher has been removed and its
    // list stays at two entries.
    EXPECT_TRUE(adapter->checkFiles());
    EXPECT_EQ(heard.size(), 2u);
}

TEST(LocalWhisperOptions, TheEngineIsConfiguredForTheOneModel) {
    const fs::path modelFolder = "/data/models/variant";
    const TarvikConfig config = LocalWhisper::engineConfig(modelFolder);
    EXPECT_EQ(config.model, "large-v3-v20240930_626MB");
    EXPECT_EQ(config.downloadBase, LocalWhisper::folder());
    EXPECT_FALSE(config.modelRepo);
    EXPECT_FALSE(config.modelToken);
    EXPECT_FALSE(config.modelEndpoint);
    // The engine is pointed at a folder that is already there. Together with download being off,
    // this leaves all fetching to the adapter.
    EXPECT_EQ(config.modelFolder, modelFolder.string());
    EXPECT_FALSE(config.tokenizerFolder);
    EXPECT_FALSE(config.computeOptions);
    EXPECT_FALSE(config.audioInputConfig());
    EXPECT_FALSE(config.audioProcessor || config.featureExtractor || config.audioEncoder || config.textDecoder ||
                 config.segmentSeeker || config.voiceActivityDetector);
    // No filters or components of the app's own are passed, which leaves these choices to the
    // engine.
    EXPECT_FALSE(config.logitsFilters);
    EXPECT_FALSE(config.verbose);
    EXPECT_EQ(config.logLevel, Logging::LogLevel::error);
    EXPECT_EQ(config.prewarm, true);
    EXPECT_EQ(config.load, true);
    EXPECT_FALSE(config.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
}

// The whole structure is compared, so a change to any option that takes part in the comparison
// fails here, even one the dictation code does not mention.
TEST(LocalWhisperOptions, EveryDictationDecodesAlike) {
    DecodingOptions expected;
    expected.verbose = false;
    expected.task = DecodingTask::transcribe;
    expected.temperature = 0.0f;
    expected.temperatureIncrementOnFallback = 0.2f;
    // Five steps of 0.2 up from 0.0 would end at 1.0.
    expected.temperatureFallbackCount = 5;
    expected.sampleLength = 224;
    expected.topK = 5;
    expected.usePrefillPrompt = true;
    expected.skipSpecialTokens = true;
    expected.withoutTimestamps = true;
    expected.wordTimestamps = false;
    expected.windowClipTime = 1.0f;
    expected.suppressBlank = false;
    expected.suppressTokens = {};
    expected.compressionRatioThreshold = 2.4f;
    expected.logProbThreshold = -1.0f;
    expected.firstTokenLogProbThreshold = -1.5f;
    expected.noSpeechThreshold = 0.6f;
    expected.concurrentWorkerCount = 16;

    // Language and detection are the two options that depend on the dictation, and they change
    // together.
    expected.language = std::nullopt;
    expected.detectLanguage = true;
    EXPECT_EQ(LocalWhisper::decodingOptions(std::nullopt), expected);
    expected.language = "de";
    expected.detectLanguage = false;
    EXPECT_EQ(LocalWhisper::decodingOptions("de"), expected);
}

// Encodes by a script: records the text, answers the ids it was given.
class ScriptedTokenizer : public WhisperTokenizer {
public:
    explicit ScriptedTokenizer(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {
        // The first id that counts as special; ids from here upwards must not end up in a prompt.
        specials_.specialTokenBegin = 50257;
    }
    // encode() is const in the interface, so the list it records into is mutable. The ids returned
    // do not depend on the text.
    std::vector<std::int64_t> encode(const std::string& text) const override {
        texts.push_back(text);
        return ids_;
    }
    std::string decode(const std::vector<std::int64_t>&) const override { return ""; }
    std::optional<std::int64_t> convertTokenToId(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
    const SpecialTokens& specialTokens() const override { return specials_; }
    const std::set<std::int64_t>& allLanguageTokens() const override { return languages_; }
    WordTokenSplit splitToWordTokens(const std::vector<std::int64_t>&) const override { return {}; }

    mutable std::vector<std::string> texts;

private:
    std::vector<std::int64_t> ids_;
    SpecialTokens specials_{};
    std::set<std::int64_t> languages_;
};

TEST(LocalWhisperOptions, HintsBecomePromptTokensBelowTheSpecialOnes) {
    // The limit is 50257. 50256 is just below it and stays, while 50257 itself goes, along with
    // 50258 and 50363. The others keep their order, which leaves 479, 50256, 11, 1234.
    ScriptedTokenizer tokenizer({50258, 479, 50256, 50257, 11, 50363, 1234});
    EXPECT_EQ(LocalWhisper::promptTokens(&tokenizer, {"Ferrandel", "Quist"}),
              (std::vector<std::int64_t>{479, 50256, 11, 1234}));
    ASSERT_EQ(tokenizer.texts.size(), 1u);
    // The hints are joined with commas into one text and encoded in a single call, with a space in
    // front.
    EXPECT_EQ(tokenizer.texts[0], " Ferrandel, Quist");

    ScriptedTokenizer onlySpecial({50258, 50359, 50363});
    // Hints whose ids are all special give an empty list. That differs from no prompt at all,
    // which is what missing hints or a missing tokenizer give.
    EXPECT_EQ(LocalWhisper::promptTokens(&onlySpecial, {"x"}), std::vector<std::int64_t>{});
    EXPECT_EQ(LocalWhisper::promptTokens(&tokenizer, {}), std::nullopt);
    EXPECT_EQ(LocalWhisper::promptTokens(nullptr, {"Ferrandel"}), std::nullopt);
    // Still the one text from the first call: without hints the tokenizer is not asked.
    EXPECT_EQ(tokenizer.texts.size(), 1u);
}

// Texts are trimmed and joined by one space, and a blank one adds nothing: " Hello.", " " and "
// World.\n" become "Hello. World." with a single space between them.
TEST(LocalWhisperOptions, ResultTextsAreJoinedAndTrimmed) {
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
    } cases[] = {
        {{" a ", "b"}, "a b"}, {{}, ""}, {{"  \n"}, ""}, {{" Hello.", " ", " World.\n"}, "Hello. World."},
        {{"one"}, "one"},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalWhisper::joinedText(c.texts), c.joined);
}

}  // namespace
