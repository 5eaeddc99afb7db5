// The Whisper kinds against the independent numpy references, on a tiny random model.

#include "WhisperTestSupport.h"

#include "Platform/CoreML/MLModel.h"
#include "Tooling/Npy.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
#include "Platform/CoreML/Whisper/WhisperModelWriter.h"
#include "Tooling/WhisperTestModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs the mel, encoder and decoder models on generated audio and compares their outputs with a
// separate numpy reference, with each other across threads, and between matmul paths. Audio goes
// through melOf, then encode, then repeated calls of step, which feed one token at a time and
// carry the caches forward. Reference runs exchange data as npy files in a temporary folder. The
// models are static members shared by the tests, so a test that reloads them on another path has
// to put the detected path back when it ends.
std::vector<float> floatsOf(const MLMultiArray& array) { return array.toFloatVector(); }

// Throws when the output is absent or is not an array, so a wrong output name fails the test with
// that name instead of dereferencing an empty value.
MLMultiArray outputOf(const std::shared_ptr<MLFeatureProvider>& result, const std::string& name) {
    const auto value = result->featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("no output " + name);
    return *value->multiArrayValue();
}

std::vector<float> referenceOutput(const fs::path& path) { return readNpy(path).toFloats(); }

// Gives 480000 samples, 30 seconds at 16 kHz. A kind that matches no branch, such as "silence",
// keeps the zeros. The generator has a fixed seed and is local, so repeated calls for "noise"
// return the same samples.
std::vector<float> audioSignal(const std::string& kind) {
    std::vector<float> audio(480000, 0.0f);
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        if (kind == "sine") audio[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * t));
        if (kind == "noise") audio[i] = noise(generator);
        // The phase is 2π(100 + 120t)t, so the momentary frequency is 100 + 240t Hz: 100 Hz at the
        // start and 7300 Hz after 30 seconds, still below the 8000 Hz limit of 16 kHz sampling.
        if (kind == "chirp") audio[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * (100.0 + 120.0 * t) * t));
    }
    return audio;
}

// Writes one random model with a fixed seed and loads it once per suite, as loading for every test
// would be repeated work. The helpers below read whatever encoder_ and decoder_ point to at the
// time of the call.
class WhisperReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        writeRandomWhisperModel(folder_->path() / "model", tinyTestDimensions(), 7);
        mel_ = MLModel::load(folder_->path() / "model" / "MelSpectrogram.mlmodelc");
        encoder_ = MLModel::load(folder_->path() / "model" / "AudioEncoder.mlmodelc");
        decoder_ = MLModel::load(folder_->path() / "model" / "TextDecoder.mlmodelc");
    }
    static void TearDownTestSuite() {
        // The models are released before the folder object is deleted, so the fixture holds none
        // of them once their files are gone.
        mel_.reset();
        encoder_.reset();
        decoder_.reset();
        delete folder_;
    }

    // The default argument is evaluated at each call, so it uses the current mel_ and needs
    // SetUpTestSuite to have run. A test passes its own model to get another number of mel bins.
    static MLMultiArray melOf(const std::vector<float>& audio, const MLModel& model = *mel_) {
        MLMultiArray input({static_cast<int>(audio.size())}, MLMultiArrayDataType::float32);
        std::copy(audio.begin(), audio.end(), input.data<float>());
        MLDictionaryFeatureProvider features;
        features.set("audio", MLFeatureValue(input));
        return outputOf(model.prediction(features), "melspectrogram_features");
    }

    // Loads the encoder and decoder again with the large products on `path` (none: the detected one).
    static void loadModels(std::optional<whisper::MatmulPath> path) {
        // The override must come before the loads, or the new models would be prepared for the
        // previous path. The mel model is not reloaded here.
        whisper::overrideMatmulPath(path);
        encoder_ = MLModel::load(folder_->path() / "model" / "AudioEncoder.mlmodelc");
        decoder_ = MLModel::load(folder_->path() / "model" / "TextDecoder.mlmodelc");
    }

    static MLMultiArray encode(const MLMultiArray& mel) {
        MLDictionaryFeatureProvider features;
        features.set("melspectrogram_features", MLFeatureValue(mel));
        return outputOf(encoder_->prediction(features), "encoder_output_embeds");
    }

    // Caches and masks as the engine keeps them between decoder calls.
    struct DecoderState {
        MLMultiArray keys{{1, 128, 1, 224}, MLMultiArrayDataType::float16};
        MLMultiArray values{{1, 128, 1, 224}, MLMultiArrayDataType::float16};
        explicit DecoderState(unsigned garbageSeed) {
            // Seed 0 means no filling: the arrays stay as constructed.
            if (!garbageSeed) return;
            // Finite leftovers, as from an earlier window: hidden positions must not matter.
            std::mt19937 generator(garbageSeed);
            std::uniform_real_distribution<float> garbage(-3.0f, 3.0f);
            for (std::size_t i = 0; i < keys.count(); ++i) {
                keys.setValue(i, garbage(generator));
                values.setValue(i, garbage(generator));
            }
        }
    };

    // Keys and values hold just this step's 128 entries each, not the whole caches.
    struct StepResult {
        std::vector<float> logits, keys, values, alignment;
    };

    // Runs the decoder for one token and then stores its new key and value entries in state.
    // Positions must be fed in order from 0 and stay below 224, since position indexes the caches
    // directly and later steps attend to what earlier ones stored.
    static StepResult step(DecoderState& state, const MLMultiArray& encoded, int token, int position) {
        MLMultiArray ids({1}, MLMultiArrayDataType::int32), length({1}, MLMultiArrayDataType::int32);
        ids.data<std::int32_t>()[0] = token;
        length.data<std::int32_t>()[0] = position;
        MLMultiArray update({1, 224}, MLMultiArrayDataType::int32);
        MLMultiArray padding({1, 224}, MLMultiArrayDataType::float16);
        for (int j = 0; j < 224; ++j) {
            // The update mask is one at the current position only, while the padding mask opens
            // everything up to and including it. At position 2, update is 0, 0, 1, 0, ... and
            // padding is 0, 0, 0, -10000, ... The large negative number is added to attention
            // scores, which leaves hidden positions with practically no weight.
            update.data<std::int32_t>()[j] = j == position ? 1 : 0;
            padding.setValue(static_cast<std::size_t>(j), j <= position ? 0.0 : -10000.0);
        }
        MLDictionaryFeatureProvider features;
        features.set("input_ids", MLFeatureValue(ids));
        features.set("cache_length", MLFeatureValue(length));
        features.set("key_cache", MLFeatureValue(state.keys));
        features.set("value_cache", MLFeatureValue(state.values));
        features.set("kv_cache_update_mask", MLFeatureValue(update));
        features.set("encoder_output_embeds", MLFeatureValue(encoded));
        features.set("decoder_key_padding_mask", MLFeatureValue(padding));
        const auto result = decoder_->prediction(features);
        const auto keyUpdate = outputOf(result, "key_cache_updates");
        const auto valueUpdate = outputOf(result, "value_cache_updates");
        // The engine copies the step's entries into position `position` of every cache row.
        auto* keys = state.keys.data<Float16>();
        auto* values = state.values.data<Float16>();
        for (int e = 0; e < 128; ++e) {
            // Each of the 128 rows is 224 long, so row 2 at position 3 is element 2 * 224 + 3 =
            // 451. Writing happens after the prediction, so the cache slot still holds its old
            // content while the decoder computes this token.
            keys[e * 224 + position] = keyUpdate.data<Float16>()[e];
            values[e * 224 + position] = valueUpdate.data<Float16>()[e];
        }
        return {floatsOf(outputOf(result, "logits")), floatsOf(keyUpdate), floatsOf(valueUpdate),
                floatsOf(outputOf(result, "alignment_heads_weights"))};
    }

    // Static because GoogleTest builds a new fixture object for every test, while these must last
    // for the whole suite.
    static TempFolder* folder_;
    static std::shared_ptr<MLModel> mel_, encoder_, decoder_;
};

TempFolder* WhisperReference::folder_ = nullptr;
std::shared_ptr<MLModel> WhisperReference::mel_, WhisperReference::encoder_, WhisperReference::decoder_;

// The same checks on each matmul path this processor runs: float32 everywhere, bfloat16 where it has
// AVX-512 BF16 or AMX. The models are loaded under the path, since it picks how weights are kept.
class WhisperReferencePath : public WhisperReference, public ::testing::WithParamInterface<whisper::MatmulPath> {
protected:
    void SetUp() override { loadModels(GetParam()); }
    // The override and the model pointers outlive this test, so they are set back for whatever
    // runs next.
    void TearDown() override { loadModels(std::nullopt); }

    // Relative errors allowed against the numpy float64 passes: float32 arithmetic on float16
    // weights, or bfloat16 inputs (8 significant bits) with float32 sums.
    struct Tolerance {
        double encoder, decoder, alignment;
    };
    // Reads GetParam, so it can only be called from within a parameterized test.
    static Tolerance tolerance() {
        return GetParam() == whisper::MatmulPath::float32 ? Tolerance{2e-3, 2e-3, 3e-3} : Tolerance{1e-2, 5e-3, 1e-2};
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, WhisperReferencePath, ::testing::ValuesIn(matmulPathsHere()),
                         [](const auto& info) { return std::string(whisper::matmulPathName(info.param)); });

TEST_F(WhisperReference, MelFeaturesMatchNumpy) {
    TempFolder scratch;
    // The suite's model has 80 mel bins, so the 128-bin case gets a mel model of its own in the
    // scratch folder.
    WhisperDimensions wide = tinyTestDimensions(51866, 128);
    writeWhisperMelModel(scratch.path(), wide);
    const auto mel128 = MLModel::load(scratch.path() / "MelSpectrogram.mlmodelc");
    struct Case {
        const char* signal;
        int bins;
    };
    for (const Case c : {Case{"sine", 80}, Case{"noise", 80}, Case{"silence", 80}, Case{"chirp", 128}}) {
        const auto audio = audioSignal(c.signal);
        const auto features = melOf(audio, c.bins == 80 ? *mel_ : *mel128);
        ASSERT_EQ(features.shape(), (std::vector<int>{1, c.bins, 1, 3000}));
        const fs::path input = scratch.path() / (std::string(c.signal) + ".npy");
        const fs::path want = scratch.path() / (std::string(c.signal) + ".want.npy");
        writeNpy(input, npyFromFloats({480000}, audio));
        runReference({"mel", input, std::to_string(c.bins), want});
        const auto reference = referenceOutput(want);
        const auto actual = floatsOf(features);
        // Stops the test on a length mismatch, because the loop below indexes both vectors with
        // the same i.
        ASSERT_EQ(actual.size(), reference.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < actual.size(); ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - reference[i]));
        // The bound is absolute, as features can be near zero. Between 1 and 2 float16 values are
        // about 0.00098 apart, so rounding alone can cost about 0.00049, roughly half of what is
        // allowed.
        EXPECT_LT(worst, 1e-3) << c.signal;  // float16 output of values up to about 1.5
    }
}

TEST_P(WhisperReferencePath, EncoderAndCachedDecoderStepsMatchNumpyFullPasses) {
    const auto allowed = tolerance();
    TempFolder scratch;
    const auto mel = melOf(audioSignal("noise"));
    const auto encoded = encode(mel);
    ASSERT_EQ(encoded.shape(), (std::vector<int>{1, 64, 1, 1500}));
    // The reference encoder gets the mel features computed here, not its own, so the comparison
    // measures the encoder alone. Dropping the two axes of length 1 does not change the element
    // order.
    writeNpy(scratch.path() / "mel.npy", npyFromFloats({80, 3000}, floatsOf(mel)));
    runReference({"encoder", folder_->path() / "model" / "AudioEncoder.mlmodelc", scratch.path() / "mel.npy",
                  scratch.path() / "encoded.npy"});
    EXPECT_LT(relativeError(floatsOf(encoded), referenceOutput(scratch.path() / "encoded.npy")), allowed.encoder);

    // The decoder's reference is one causal pass over all tokens, with no cache at all.
    const std::vector<int> tokens = {50258, 50259, 50359, 50363, 400, 1000, 262, 50257};
    // The reference decoder likewise starts from this encoder's output, so encoder error does not
    // count against the decoder's tolerance.
    writeNpy(scratch.path() / "encoder.npy", npyFromFloats({64, 1500}, floatsOf(encoded)));
    // The token file is filled with raw bytes: 8 tokens of 4 bytes make 32, and "<i4" declares
    // them as little-endian 32-bit integers.
    NpyArray tokenFile{"<i4", {static_cast<std::int64_t>(tokens.size())}, std::vector<std::uint8_t>(tokens.size() * 4)};
    std::memcpy(tokenFile.bytes.data(), tokens.data(), tokenFile.bytes.size());
    writeNpy(scratch.path() / "tokens.npy", tokenFile);
    runReference({"decoder", folder_->path() / "model" / "TextDecoder.mlmodelc", scratch.path() / "encoder.npy",
                  scratch.path() / "tokens.npy", scratch.path() / "want"});
    const auto logits = readNpy(scratch.path() / "want.logits.npy").toFloats();
    const auto keys = readNpy(scratch.path() / "want.keys.npy").toFloats();
    const auto values = readNpy(scratch.path() / "want.values.npy").toFloats();
    const auto alignment = readNpy(scratch.path() / "want.alignment.npy").toFloats();

    // Cuts out what the full pass gives for token i: with width 128, row 2 is elements 256 to 383.
    const auto row = [](const std::vector<float>& all, std::size_t i, std::size_t width) {
        return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(i * width),
                                  all.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
    };
    // Both states take the same tokens in step, each filling its own caches. They differ only in
    // what lies in positions not yet written.
    DecoderState stale(5), clean(0);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto got = step(stale, encoded, tokens[i], static_cast<int>(i));
        EXPECT_LT(relativeError(got.logits, row(logits, i, 51865)), allowed.decoder) << "step " << i;
        EXPECT_LT(relativeError(got.keys, row(keys, i, 128)), allowed.decoder) << "step " << i;
        EXPECT_LT(relativeError(got.values, row(values, i, 128)), allowed.decoder) << "step " << i;
        EXPECT_LT(relativeError(got.alignment, row(alignment, i, 1500)), allowed.alignment) << "step " << i;
        // Leftovers in the hidden part of the caches change nothing at all.
        EXPECT_EQ(step(clean, encoded, tokens[i], static_cast<int>(i)).logits, got.logits) << "step " << i;
    }
}

TEST_F(WhisperReference, CrossAttentionIsRememberedPerArrayNotPerAddress) {
    SKIP_UNLESS_PRODUCTS_RUN();
    const auto a = encode(melOf(audioSignal("sine")));
    const auto b = encode(melOf(audioSignal("chirp")));
    // One state can serve all the calls because each runs at position 0, where no earlier entry is
    // visible and the slot is written anew.
    DecoderState state(0);
    const auto first = step(state, a, 50258, 0).logits;
    EXPECT_NE(step(state, b, 50258, 0).logits, first);
    EXPECT_EQ(step(state, a, 50258, 0).logits, first);
    // A copy of a holds the same values in new storage; then a itself is changed in a fresh copy.
    EXPECT_EQ(step(state, a.copy(), 50258, 0).logits, first);
    // The temporary copy above is finished with by now, so this one may be given the same address.
    // Only one value differs from a, and reusing results found by address alone would wrongly give
    // the first logits again.
    auto changed = a.copy();
    changed.setValue(0, changed.value(0) + 1.0);
    EXPECT_NE(step(state, changed, 50258, 0).logits, first);
}

TEST_F(WhisperReference, PredictionsFromSeveralThreadsAgree) {
    SKIP_UNLESS_PRODUCTS_RUN();
    const auto encoded = encode(melOf(audioSignal("sine")));
    DecoderState reference(0);
    const auto want = step(reference, encoded, 50259, 0).logits;
    // Sized before the threads start, so each thread writes to its own element and the vector
    // never moves. The decoder and the encoded audio are shared; the caches are not.
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            DecoderState own(0);
            for (int repeat = 0; repeat < 5; ++repeat) got[t] = step(own, encoded, 50259, 0).logits;
        });
    // Joining comes before the comparison, so the results are complete when the main thread reads
    // them.
    for (auto& thread : threads) thread.join();
    for (const auto& logits : got) EXPECT_EQ(logits, want);
}

// Greedy decoding from the usual prompt on a fixed set of windows gives the same tokens on the
// bfloat16 path as on float32.
TEST_F(WhisperReference, GreedyTokensOnTheBfloat16PathMatchFloat32) {
    if (whisper::detectedMatmulPath() != whisper::MatmulPath::bfloat16)
        GTEST_SKIP() << "this processor has no bfloat16 products";
    const std::vector<int> prompt = {50258, 50259, 50359, 50363};
    constexpr int generated = 24;
    const auto greedy = [&](const std::vector<float>& audio) {
        const auto encoded = encode(melOf(audio));
        DecoderState state(0);
        std::vector<int> tokens = prompt;
        // Runs positions 0 to 26 for 4 prompt and 24 generated tokens, 28 in all. The last token
        // is never fed, since nothing would follow it.
        for (int position = 0; position + 1 < static_cast<int>(prompt.size()) + generated; ++position) {
            const auto logits = step(state, encoded, tokens[static_cast<std::size_t>(position)], position).logits;
            // While the next token is already known from the prompt, the step only fills the
            // caches. Positions 0 to 2 are skipped this way, and position 3 yields the first
            // generated token.
            if (position + 1 < static_cast<int>(tokens.size())) continue;
            // Of equal maxima max_element returns the first, so a tie goes to the lowest token id
            // on both paths.
            tokens.push_back(static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
        }
        return tokens;
    };
    const char* signals[] = {"sine", "noise", "chirp", "silence"};
    std::vector<std::vector<int>> reference, bf16;
    // The lambda uses the shared models, so each load decides the path for the greedy calls after
    // it, in the encoder as well as the decoder.
    loadModels(whisper::MatmulPath::float32);
    for (const char* signal : signals) reference.push_back(greedy(audioSignal(signal)));
    loadModels(whisper::MatmulPath::bfloat16);
    for (const char* signal : signals) bf16.push_back(greedy(audioSignal(signal)));
    loadModels(std::nullopt);
    // Counts from the end of the prompt, as the prompt tokens are equal by construction. The
    // printed total is out of 24 * 4 = 96 and shows how far apart the paths are when the strict
    // comparison below fails.
    int same = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        for (std::size_t j = prompt.size(); j < reference[i].size(); ++j) same += reference[i][j] == bf16[i][j];
    std::cout << "greedy tokens equal on both paths: " << same << " of " << generated * 4 << "\n";
    for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(bf16[i], reference[i]) << signals[i];
}

}  // namespace
