/*
 * Drives the two model stages that turn audio into embeddings: FeatureExtractor makes mel features
 * from a 480000-sample window, and AudioEncoder makes embeddings from those features. The fixture
 * writes one random-weight model folder for the suite, while each test builds its own stages, so
 * no loaded model passes from one test to the next. The tests follow the reported sizes through
 * loading and unloading, a window through both stages, the order of refusals, and predictions made
 * at once on a shared extractor. The last test needs no fixture: it registers a model kind of its
 * own to give the extractor an input of another type.
 */
#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/FeatureExtractor.h"

#include "PellarCore/Models/ModelUtilities.h"
#include "Base/Cancellation.h"
#include "Platform/CoreML/MLModelError.h"
#include "Tooling/WhisperTestModel.h"
#include "Tarvik/Utilities/WhisperError.h"

#include "LogCapture.h"
#include "WhisperTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

namespace {

// One tiny random-weight model folder for the whole suite: writing it takes longer than running it.
class FeatureStages : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, and its counterpart once
    // after the last. The folder is held by pointer so that it is created here and not during
    // static initialisation.
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        // The fixed seed 7 gives the suite the same random weights on each run.
        writeRandomWhisperModel(folder_->path(), tinyTestDimensions(), 7);
    }
    static void TearDownTestSuite() { delete folder_; }
    static std::filesystem::path location(const char* name) {
        return ModelUtilities::detectModelURL(folder_->path(), name);
    }
    // The array holds 480000 samples, 30 s at 16 kHz, but the loop writes only the first 80000,
    // which is 5 s of tone. At 440 Hz one period spans about 36.4 samples.
    static MLMultiArray window(float hz) {
        MLMultiArray audio({480000}, MLMultiArrayDataType::float32);
        float* x = audio.data<float>();
        for (int i = 0; i < 16000 * 5; ++i) x[i] = 0.3f * std::sin(2.0f * float(M_PI) * hz * float(i) / 16000.0f);
        return audio;
    }
    static TempFolder* folder_;
};
TempFolder* FeatureStages::folder_ = nullptr;

// Only WhisperError is caught, so another exception type leaves the helper and fails the test.
// When nothing is thrown the failure is recorded here, and the returned case only satisfies the
// return type.
WhisperError::Case errorCase(const std::function<void()>& call) {
    try {
        call();
    } catch (const WhisperError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no WhisperError";
    return WhisperError::Case::initializationError;
}

// Unlike errorCase it records no failure when nothing is thrown: it returns an empty text, which
// then differs from the message the caller expects.
std::string errorMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const WhisperError& error) {
        return error.message();
    }
    return "";
}

TEST_F(FeatureStages, SizesComeFromTheLoadedModelsAndVanishWithThem) {
    FeatureExtractor extractor;
    AudioEncoder encoder;
    // Before loading, the sizes are absent rather than zero, so a caller can tell "no model" from
    // a real size.
    EXPECT_EQ(extractor.windowSamples(), std::nullopt);
    EXPECT_EQ(extractor.melCount(), std::nullopt);
    EXPECT_EQ(encoder.embedSize(), std::nullopt);
    EXPECT_EQ(encoder.sequenceLength(), std::nullopt);

    extractor.loadModel(location("MelSpectrogram"), MLComputeUnits::cpuOnly, false);
    encoder.loadModel(location("AudioEncoder"), MLComputeUnits::cpuOnly, false);
    EXPECT_EQ(extractor.windowSamples(), 480000);
    EXPECT_EQ(extractor.melCount(), 80);
    // These two numbers are the second and fourth dimensions of the embeddings, which have shape
    // {1, 64, 1, 1500}.
    EXPECT_EQ(encoder.embedSize(), 64);
    EXPECT_EQ(encoder.sequenceLength(), 1500);

    extractor.unloadModel();
    encoder.unloadModel();
    EXPECT_EQ(extractor.windowSamples(), std::nullopt);
    EXPECT_EQ(encoder.sequenceLength(), std::nullopt);
}

// A window goes through both stages with the models' own shapes and types; distinct audio gives
// distinct features, and a stage unloaded between windows refuses the next one.
TEST_F(FeatureStages, AWindowBecomesFeaturesThenEmbeddings) {
    FeatureExtractor extractor;
    AudioEncoder encoder;
    extractor.loadModel(location("MelSpectrogram"), MLComputeUnits::all, false);
    encoder.loadModel(location("AudioEncoder"), MLComputeUnits::all, false);
    SKIP_UNLESS_PRODUCTS_RUN();

    // Capture starts after both models are loaded, so the counts below concern the predictions and
    // not the loading.
    LogCapture log;
    const auto mel = extractor.logMelSpectrogram(window(440));
    ASSERT_TRUE(mel && mel->multiArray());
    EXPECT_EQ(mel->multiArray()->shape(), (std::vector<int>{1, 80, 1, 3000}));
    EXPECT_EQ(mel->multiArray()->dataType(), MLMultiArrayDataType::float16);
    const auto embeddings = encoder.encodeFeatures(*mel);
    ASSERT_TRUE(embeddings && embeddings->multiArray());
    EXPECT_EQ(embeddings->multiArray()->shape(), (std::vector<int>{1, 64, 1, 1500}));
    // Random weights have no meaningful expected output, so the values are only checked for being
    // finite; an overflow to infinity or a NaN in either stage would show up here.
    const auto values = embeddings->multiArray()->toFloatVector();
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));
    // The log is captured by reference, so each call counts the lines present at that moment.
    auto timed = [&](const char* name) {
        return std::count_if(log.lines.begin(), log.lines.end(),
                             [&](const std::string& line) { return line.find(name) != std::string::npos; });
    };
    // These counts must come before the second window is extracted, since that would log the
    // extraction again.
    EXPECT_EQ(timed("ExtractAudioFeatures"), 1);
    EXPECT_EQ(timed("EncodeAudio"), 1);

    const auto other = extractor.logMelSpectrogram(window(2000));
    EXPECT_NE(other->multiArray()->toFloatVector(), mel->multiArray()->toFloatVector());

    encoder.unloadModel();
    // The features passed in are valid, so the missing model is the only reason left to refuse
    // them.
    EXPECT_EQ(errorMessage([&] { encoder.encodeFeatures(*other); }), "Models are unavailable");
}

// The checks run in a fixed order: a value that is not a multi-array, then a missing model, then a
// stopped caller; a stopped caller gets no prediction and no timed interval.
TEST_F(FeatureStages, RefusalsComeInTheirOrder) {
    FeatureExtractor extractor;
    AudioEncoder encoder;
    const auto foreignAudio = AudioProcessorOutputType::custom(std::vector<float>(10));
    const auto foreignFeatures = FeatureExtractorOutputType::custom(42);
    // No model is loaded yet the message speaks of the input type, which shows that the type is
    // checked before the model.
    EXPECT_EQ(errorMessage([&] { extractor.logMelSpectrogram(foreignAudio); }),
              "FeatureExtractor input must be MLMultiArray");
    EXPECT_EQ(errorMessage([&] { encoder.encodeFeatures(foreignFeatures); }),
              "AudioEncoder input must be MLMultiArray");
    EXPECT_EQ(errorCase([&] { extractor.logMelSpectrogram(foreignAudio); }), WhisperError::Case::audioProcessingFailed);

    std::stop_source stopped;
    stopped.request_stop();
    // The input is now a proper array and the token is already stopped, but the missing model is
    // still what gets reported, so the model check precedes the stop check.
    EXPECT_EQ(errorCase([&] { extractor.logMelSpectrogram(window(440), stopped.get_token()); }),
              WhisperError::Case::modelsUnavailable);
    EXPECT_EQ(errorMessage([&] { encoder.encodeFeatures(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16),
                                                       stopped.get_token()); }),
              "Models are unavailable");

    extractor.loadModel(location("MelSpectrogram"), MLComputeUnits::all, false);
    encoder.loadModel(location("AudioEncoder"), MLComputeUnits::all, false);
    // Starting the capture after loading lets the test require a completely empty log for the two
    // stopped calls.
    LogCapture log;
    EXPECT_THROW(extractor.logMelSpectrogram(window(440), stopped.get_token()), CancellationError);
    EXPECT_THROW(encoder.encodeFeatures(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16),
                                        stopped.get_token()),
                 CancellationError);
    EXPECT_TRUE(log.lines.empty());

    // A prediction that fails passes its own error on and leaves the stage usable.
    EXPECT_THROW(encoder.encodeFeatures(MLMultiArray({1, 80, 1, 10}, MLMultiArrayDataType::float16)), MLModelError);
    SKIP_UNLESS_PRODUCTS_RUN();
    // The same encoder that just failed on 10 frames accepts a full 3000, so the failed prediction
    // did not spoil its state.
    EXPECT_TRUE(encoder.encodeFeatures(MLMultiArray({1, 80, 1, 3000}, MLMultiArrayDataType::float16)));
}

// Several transcriptions share one extractor: windows predicted at once give what each gives alone.
TEST_F(FeatureStages, ConcurrentWindowsAreNotMixedUp) {
    FeatureExtractor extractor;
    extractor.loadModel(location("MelSpectrogram"), MLComputeUnits::all, false);
    const float tones[] = {300, 900, 2500, 5000};
    std::vector<std::vector<float>> alone;
    // The reference values are computed one after another before any thread starts.
    for (float hz : tones) alone.push_back(extractor.logMelSpectrogram(window(hz))->multiArray()->toFloatVector());
    std::vector<std::future<std::vector<float>>> together;
    // The frequency is captured by value because the loop variable changes while the tasks run.
    // The extractor is captured by reference and is declared before the futures, so it outlives
    // them.
    for (float hz : tones)
        together.push_back(std::async(std::launch::async, [&, hz] {
            return extractor.logMelSpectrogram(window(hz))->multiArray()->toFloatVector();
        }));
    // The floats are compared exactly. Calling get also rethrows whatever a task threw, so a
    // failed prediction fails the test too.
    for (std::size_t i = 0; i < together.size(); ++i) EXPECT_EQ(together[i].get(), alone[i]) << tones[i];
}

// A mel model whose "audio" input is not a multi-array tells no window length.
TEST(FeatureExtractorSizes, AnInputThatIsNotAMultiArrayGivesNoWindowLength) {
    // The kind must be registered before loadModel, because the manifest below refers to it by
    // name. The kernel returns null, which is enough here as the test never predicts.
    MLModelKindRegistry::shared().registerKind("test.text-input", [](const MLModelKindContext&) {
        struct Nothing : MLModelKernel {
            std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider&) const override { return nullptr; }
        };
        return std::make_shared<Nothing>();
    });
    TempFolder folder;
    folder.write("MelSpectrogram.mlmodelc/model.json", R"({"format":"quillet-model","formatVersion":1,
      "kind":"test.text-input","inputs":[{"name":"audio","dataType":"string"}],
      "outputs":[{"name":"melspectrogram_features","dataType":"float16","shape":[1,80]}]})");
    FeatureExtractor extractor;
    extractor.loadModel(folder.path() / "MelSpectrogram.mlmodelc", MLComputeUnits::all, false);
    EXPECT_EQ(extractor.windowSamples(), std::nullopt);
    // The two sizes are read independently: the output shape [1,80] still gives 80 mel bands
    // although the input gives no length.
    EXPECT_EQ(extractor.melCount(), 80);
}

}  // namespace
