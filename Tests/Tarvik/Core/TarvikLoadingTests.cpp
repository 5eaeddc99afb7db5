// Creating the facade and loading, prewarming and unloading its models, on tiny random-weight models.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "FacadeTestSupport.h"
#include "LogCapture.h"
#include "Platform/CoreML/MLModel.h"
#include "Tooling/WhisperTestModel.h"
#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Tarvik.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Utilities/Progress.h"
#include "Tarvik/Utilities/WhisperError.h"
#include "WhisperTestSupport.h"

namespace fs = std::filesystem;

namespace {

// A model folder of the tiny test model with its tokenizer inside.
fs::path writeModelFolder(const fs::path& folder, int vocabulary = 51865, std::uint64_t seed = 7) {
    // Both files use the same vocabulary size, as a tokenizer of another size makes loading fail.
    // The folder is returned so that calls can be nested.
    writeRandomWhisperModel(folder, tinyTestDimensions(vocabulary), seed);
    writeWhisperTestTokenizer(folder, vocabulary);
    return folder;
}

// The load setting stays at its default, with which a given model folder is loaded on creation.
// Tests that need an unloaded engine set it to false.
TarvikConfig folderConfig(const fs::path& folder) {
    TarvikConfig config;
    config.modelFolder = folder.string();
    config.download = false;
    return config;
}

using Changes = std::vector<std::pair<std::optional<ModelState>, ModelState>>;

// The callback holds a reference to the caller's vector, so the vector must exist whenever the
// engine reports a change.
Changes* recordChanges(Tarvik& engine, Changes& changes) {
    engine.setModelStateCallback([&changes](std::optional<ModelState> from, ModelState to) { changes.emplace_back(from, to); });
    return &changes;
}

// The engine's text decoder, counting its model loads.
class CountingDecoder : public TextDecoder {
public:
    // The pause keeps the first load busy long enough for other threads to arrive in the middle of
    // it. The count goes up before the pause, so a second load that had begun would be counted.
    void loadModel(const fs::path& location, MLComputeUnits units, bool prewarmMode) override {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TextDecoder::loadModel(location, units, prewarmMode);
    }
    // Atomic, because loads may be started from several threads.
    std::atomic<int> loads{0};
};

// It returns the logits unchanged and only serves to show whether a decoder still has its filters.
struct PassThroughFilter : LogitsFiltering {
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t>&) override { return logits; }
};

}  // namespace

TEST(TarvikCreate, AModelFolderIsLoadedWithTheSizeAndTokenizerOfItsModels) {
    TempFolder t;
    const auto folder = writeModelFolder(t.path() / "model");
    // The capture takes debug lines and starts before the engine exists, so it sees everything
    // logged during creation.
    LogCapture log(Logging::LogLevel::debug);
    auto config = folderConfig(folder);
    config.verbose = true;
    config.logLevel = Logging::LogLevel::debug;
    config.downloadBase = t.path() / "downloads";
    const auto engine = Tarvik::create(config);

    EXPECT_EQ(engine->modelState(), ModelState::loaded);
    EXPECT_EQ(engine->modelFolder(), folder);
    EXPECT_EQ(engine->modelVariant(), ModelVariant::base);  // 51865 wide, an unknown encoder width
    ASSERT_TRUE(engine->tokenizer());
    // The decoder holds the same tokenizer object as the engine and not a second one.
    EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer());
    EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
    // No tokenizer folder was configured, so the download base takes its place.
    EXPECT_EQ(engine->tokenizerFolder(), t.path() / "downloads");
    EXPECT_EQ(engine->modelCompute(), (ModelComputeOptions{.melCompute = MLComputeUnits::cpuAndGPU,
                                                           .audioEncoderCompute = MLComputeUnits::cpuAndNeuralEngine,
                                                           .textDecoderCompute = MLComputeUnits::cpuAndNeuralEngine}));
    EXPECT_GT(engine->currentTimings().modelLoading, 0);
    // Checked in one order, loaded in another; the hub cache is searched before the model folder.
    const auto at = [&](const std::string& line) {
        return std::find(log.lines.begin(), log.lines.end(), line) - log.lines.begin();
    };
    // Together the two comparisons fix the whole order: feature extractor, text decoder, audio
    // encoder.
    EXPECT_LT(at("Loading feature extractor"), at("Loading text decoder"));
    EXPECT_LT(at("Loading text decoder"), at("Loading audio encoder"));
    EXPECT_LT(at("Checking for local tokenizer at " + (t.path() / "downloads/models/openai/whisper-base/tokenizer.json").string() +
                 " - not found"),
              at("Found local tokenizer at " + folder.string()));
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                            [](const std::string& l) { return l.rfind("Loaded models in ", 0) == 0; }));

    // Clearing the tokenizer on the engine must reach the decoder as well, or the two would
    // disagree.
    engine->setTokenizer(nullptr);
    EXPECT_FALSE(engine->textDecoder()->tokenizer());
}

TEST(TarvikCreate, TheConfigurationDecidesLoggingFiltersAndWhatIsLoaded) {
    TempFolder t;
    const auto folder = writeModelFolder(t.path() / "model");
    {
        auto config = folderConfig(folder);
        config.verbose = false;
        config.logLevel = Logging::LogLevel::debug;
        config.load = false;
        // An empty list is a choice of its own: it replaces the filter already on the decoder. The
        // next block leaves the option unset, and there the decoder keeps its filter.
        config.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{};
        auto decoder = std::make_shared<TextDecoder>();
        decoder->setLogitsFilters({std::make_shared<PassThroughFilter>()});
        config.textDecoder = decoder;
        const auto engine = Tarvik::create(config);
        // Turning verbose off wins over the debug level set beside it.
        EXPECT_FALSE(Logging::loggingEnabled());
        EXPECT_TRUE(engine->textDecoder()->logitsFilters().empty());
        EXPECT_EQ(engine->modelState(), ModelState::unloaded);
        EXPECT_FALSE(engine->tokenizer());
    }
    {
        auto config = folderConfig(folder);
        config.verbose = true;
        config.prewarm = true;
        config.load = false;
        auto decoder = std::make_shared<TextDecoder>();
        decoder->setLogitsFilters({std::make_shared<PassThroughFilter>()});
        config.textDecoder = decoder;
        const auto engine = Tarvik::create(config);
        EXPECT_TRUE(Logging::loggingEnabled());
        EXPECT_EQ(engine->textDecoder()->logitsFilters().size(), 1u);
        EXPECT_EQ(engine->modelState(), ModelState::prewarmed);
        // Prewarming loads the models and lets them go again, so none is held afterwards and no
        // tokenizer is read.
        EXPECT_FALSE(std::dynamic_pointer_cast<FeatureExtractor>(engine->featureExtractor())->model());
        EXPECT_FALSE(engine->tokenizer());
        EXPECT_GT(engine->currentTimings().prewarmLoadTime, 0);
        // The log level is global, so it is reset before other tests run.
        Logging::updateLogLevel(Logging::LogLevel::none);
    }
    {
        TarvikConfig config;
        config.load = true;
        config.download = false;
        // Loading is requested, but with no folder and downloads off there is nothing to load
        // from, so creation itself fails.
        EXPECT_EQ(failureOf([&] { Tarvik::create(config); }), "Model folder is not set.");
    }
}

namespace {

// Engines that replace one set-up step each: creating the engine and loading must reach the replacement.
class FolderFromElsewhere : public Tarvik {
public:
    using Tarvik::Tarvik;
    // Only the folder is set here; loading afterwards has to pick it up from the engine.
    void setupModels(const ModelSetupOptions&, std::stop_token) override {
        setModelFolder(folder);
    }
    // Static, because create constructs the engine and runs this step before the caller has an
    // object to set anything on.
    static inline fs::path folder;
};

class CountingPrewarm : public Tarvik {
public:
    using Tarvik::Tarvik;
    // It counts and then calls the base version, so the engine still reaches its normal state. The
    // tokenizer class below works the same way.
    void prewarmModels() override {
        ++prewarms;
        Tarvik::prewarmModels();
    }
    int prewarms = 0;
};

class CountingTokenizerLoad : public Tarvik {
public:
    using Tarvik::Tarvik;
    void loadTokenizerIfNeeded() override {
        ++tokenizerLoads;
        Tarvik::loadTokenizerIfNeeded();
    }
    int tokenizerLoads = 0;
};

}  // namespace

TEST(TarvikCreate, ASubclassesSetUpPrewarmAndTokenizerLoadAreTheOnesUsed) {
    TempFolder t;
    const auto folder = writeModelFolder(t.path() / "model");
    {
        FolderFromElsewhere::folder = folder;
        // The configuration names no folder, so the engine can only have got one from the
        // overridden step.
        TarvikConfig config;
        config.load = true;
        config.download = false;
        const auto engine = Tarvik::create<FolderFromElsewhere>(config);
        EXPECT_EQ(engine->modelFolder(), folder);
        EXPECT_EQ(engine->modelState(), ModelState::loaded);
    }
    {
        auto config = folderConfig(folder);
        config.prewarm = true;
        config.load = false;
        const auto engine = Tarvik::create<CountingPrewarm>(config);
        // A count of one shows both that the override is reached during creation and that the step
        // is not repeated.
        EXPECT_EQ(engine->prewarms, 1);
        EXPECT_EQ(engine->modelState(), ModelState::prewarmed);
    }
    {
        const auto engine = Tarvik::create<CountingTokenizerLoad>(folderConfig(folder));
        EXPECT_EQ(engine->tokenizerLoads, 1);
        EXPECT_TRUE(engine->tokenizer());
    }
}

TEST(TarvikLoading, StatesFollowPrewarmLoadAndUnloadAndTheTokenizerIsKept) {
    TempFolder t;
    const auto folder = writeModelFolder(t.path() / "model");
    auto config = folderConfig(folder);
    config.load = false;
    const auto engine = Tarvik::create(config);
    Changes changes;
    // The callback is installed after creation, so only the three calls below are recorded.
    recordChanges(*engine, changes);
    engine->prewarmModels();
    engine->loadModels();
    engine->unloadModels();
    // Each call reports two changes, one to the working state and one to the final state, and each
    // change starts where the last one ended.
    EXPECT_EQ(changes, (Changes{{ModelState::unloaded, ModelState::prewarming},
                                {ModelState::prewarming, ModelState::prewarmed},
                                {ModelState::prewarmed, ModelState::loading},
                                {ModelState::loading, ModelState::loaded},
                                {ModelState::loaded, ModelState::unloading},
                                {ModelState::unloading, ModelState::unloaded}}));
    // The timings are read after unloading, so they must survive it.
    const auto timings = engine->currentTimings();
    // The parts lie within the whole, which adds only the moments between them (longer on a busy machine).
    const double parts =
        timings.prewarmLoadTime + timings.decoderLoadTime + timings.encoderLoadTime + timings.tokenizerLoadTime;
    // The small allowance of 1e-3 covers rounding and clock differences in the sum.
    EXPECT_LE(parts, timings.modelLoading + 1e-3);
    EXPECT_LT(timings.modelLoading - parts, 0.5);
    EXPECT_FALSE(std::dynamic_pointer_cast<AudioEncoder>(engine->audioEncoder())->model());

    // The tokenizer outlived unloadModels. The second load must find it and skip reading it, so
    // both the object and its load time stay as they were.
    const auto tokenizer = engine->tokenizer();
    LogCapture log;
    engine->loadModels();
    EXPECT_EQ(engine->tokenizer(), tokenizer);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Tokenizer already exists on Tarvik, skipping load"),
              log.lines.end());
    EXPECT_EQ(engine->currentTimings().tokenizerLoadTime, timings.tokenizerLoadTime);

    // Writing the same state again notifies again.
    changes.clear();
    // The second load above left the engine loaded. Without a folder each attempt enters the
    // loading state and then fails there, so the second attempt reports a change from loading to
    // loading.
    engine->setModelFolder(std::nullopt);
    EXPECT_EQ(failureOf([&] { engine->loadModels(); }), "Model folder is not set.");
    EXPECT_EQ(failureOf([&] { engine->loadModels(); }), "Model folder is not set.");
    EXPECT_EQ(changes, (Changes{{ModelState::loaded, ModelState::loading}, {ModelState::loading, ModelState::loading}}));
}

TEST(TarvikLoading, ABadModelFolderNamesTheFileAndLeavesTheEarlierModelsInUse) {
    TempFolder t;
    const auto good = writeModelFolder(t.path() / "good");
    struct Case {
        const char* what;
        // Damages the copied folder and returns the path that the error message has to contain.
        std::function<fs::path(const fs::path& bad)> prepare;  // the file the error must name
        bool replacesLoadedModels;  // false: a loaded engine keeps its tokenizer and never reads this one
    };
    const Case cases[] = {
        {"no text decoder",
         [](const fs::path& bad) {
             // Only one of the models is missing; the others remain loadable and must still not
             // stay loaded.
             fs::remove_all(bad / "TextDecoder.mlmodelc");
             return bad / "TextDecoder.mlmodelc";
         },
         true},
        {"an encoder manifest naming the decoder's kind",
         [](const fs::path& bad) {
             // The files are complete and readable, but they describe a decoder where an encoder
             // is expected, so only a check of the kind can catch it.
             fs::remove_all(bad / "AudioEncoder.mlmodelc");
             fs::copy(bad / "TextDecoder.mlmodelc", bad / "AudioEncoder.mlmodelc", fs::copy_options::recursive);
             return bad / "AudioEncoder.mlmodelc";
         },
         true},
        {"a decoder of another width than the encoder",
         [](const fs::path& bad) {
             // Both models are valid by themselves. Only the decoder is taken from the wider
             // model, so the fault lies in the pair and shows when the two are compared.
             auto wider = tinyTestDimensions();
             wider.width = 128;
             writeRandomWhisperModel(bad.parent_path() / "wider", wider, 3);
             fs::remove_all(bad / "TextDecoder.mlmodelc");
             fs::copy(bad.parent_path() / "wider" / "TextDecoder.mlmodelc", bad / "TextDecoder.mlmodelc",
                      fs::copy_options::recursive);
             return bad / "TextDecoder.mlmodelc";
         },
         true},
        {"weights cut short",
         [](const fs::path& bad) {
             // The manifest stays whole and the weights lose half their bytes, so the error has to
             // name the weights file rather than the model folder.
             const auto weights = bad / "AudioEncoder.mlmodelc" / "weights.safetensors";
             fs::resize_file(weights, fs::file_size(weights) / 2);
             return weights;
         },
         true},
        {"a tokenizer of another vocabulary",
         [](const fs::path& bad) {
             // One entry more than the 51865 of the models, so even the smallest difference must
             // be noticed.
             writeWhisperTestTokenizer(bad, 51866);
             return bad / "tokenizer.json";
         },
         false},
    };
    using Models = std::vector<const MLModel*>;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bad = t.path() / "bad";
        // Each case starts from a new copy of the good folder, so the damage does not add up. The
        // old copy must go first, as fs::copy reports an error for files that already exist.
        fs::remove_all(bad);
        fs::copy(good, bad, fs::copy_options::recursive);
        const fs::path named = c.prepare(bad);

        // A new engine: the error names the file, and nothing stays loaded.
        auto config = folderConfig(bad);
        config.load = false;
        const auto fresh = Tarvik::create(config);
        const std::string failure = failureOf([&] { fresh->loadModels(); });
        EXPECT_NE(failure.find(named.string()), std::string::npos) << failure;
        // The addresses of the three models are collected to compare identity: equal addresses
        // mean the very same model objects and not reloaded ones.
        const auto modelsOf = [](const Tarvik& engine) {
            return Models{std::dynamic_pointer_cast<FeatureExtractor>(engine.featureExtractor())->model().get(),
                          std::dynamic_pointer_cast<AudioEncoder>(engine.audioEncoder())->model().get(),
                          std::dynamic_pointer_cast<TextDecoder>(engine.textDecoder())->model().get()};
        };
        // All three must be null, including models that could be read before the bad file was
        // reached.
        EXPECT_EQ(modelsOf(*fresh), (Models{nullptr, nullptr, nullptr}));
        EXPECT_FALSE(fresh->tokenizer());
        if (!c.replacesLoadedModels) continue;

        // A loaded engine: the earlier models and tokenizer stay in use.
        const auto engine = Tarvik::create(folderConfig(good));
        // The raw pointers can be compared later because the engine goes on holding these models.
        const Models models = modelsOf(*engine);
        const auto tokenizer = engine->tokenizer();
        // Changing the folder does not touch the loaded models; the folder is read at the next
        // load.
        engine->setModelFolder(bad);
        EXPECT_NE(failureOf([&] { engine->loadModels(); }).find(named.string()), std::string::npos);
        EXPECT_EQ(modelsOf(*engine), models);
        EXPECT_EQ(engine->tokenizer(), tokenizer);
        EXPECT_EQ(engine->textDecoder()->tokenizer(), tokenizer);
        // Beyond comparing addresses, this runs the kept encoder once, where predictions can run
        // at all.
        if (productsRunHere()) {
            EXPECT_TRUE(std::dynamic_pointer_cast<AudioEncoder>(engine->audioEncoder())
                            ->encodeFeatures(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16)));
        }
    }
}

TEST(TarvikLoading, ConcurrentLoadsLoadOnce) {
    TempFolder t;
    auto config = folderConfig(writeModelFolder(t.path() / "model"));
    config.load = false;
    const auto decoder = std::make_shared<CountingDecoder>();
    config.textDecoder = decoder;
    const auto engine = Tarvik::create(config);
    std::vector<std::thread> loaders;
    // The threads use the engine by reference and are joined before it goes out of scope.
    for (int i = 0; i < 3; ++i) loaders.emplace_back([&] { engine->loadModels(); });
    for (auto& loader : loaders) loader.join();
    // All three calls return with the models loaded, but only one of them did the work.
    EXPECT_EQ(decoder->loads, 1);
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
    // Being loaded already does not stop a new load; only calls that overlap share one.
    engine->loadModels();  // one after another loads again
    EXPECT_EQ(decoder->loads, 2);
}

// The parent has 10 units: 5 completed by itself and 5 that stand for the child. With the child at
// 2 of 4 it counts 5 × 0.5 = 2.5, so the parent is at 7.5 of 10, or 0.75.
TEST(Progress, ChildrenCountForTheUnitsTheyWereAddedWith) {
    Progress parent(10);
    const auto child = std::make_shared<Progress>(4);
    parent.addChild(child, 5);
    parent.setCompletedUnitCount(5);
    child->setCompletedUnitCount(2);
    EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.75);
    EXPECT_FALSE(parent.isFinished());
    // The child's 4 of 4 supplies the remaining 5 units, so the parent finishes without a change
    // to its own count.
    child->setCompletedUnitCount(4);
    EXPECT_TRUE(parent.isFinished());
    // A Progress created without a total reports 0.0.
    EXPECT_EQ(Progress().fractionCompleted(), 0.0);
}
