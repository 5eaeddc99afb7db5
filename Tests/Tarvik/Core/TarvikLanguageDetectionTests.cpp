// Language detection of the facade on a tiny random-weight model, against a numpy reference of the
// same weights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "FacadeTestSupport.h"
#include "Tooling/Npy.h"
#include "Tooling/WhisperTestModel.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Tarvik.h"
#include "WhisperTestSupport.h"

namespace fs = std::filesystem;

namespace {

// With load false the engine starts unloaded, and the first detection has to load the models
// itself.
std::shared_ptr<Tarvik> engineFor(const fs::path& folder, int vocabulary, bool load,
                                  std::shared_ptr<TextDecoding> decoder = nullptr) {
    // The model and the tokenizer get the same vocabulary size because they must agree for loading
    // to succeed.
    writeRandomWhisperModel(folder, tinyTestDimensions(vocabulary), 7);
    writeWhisperTestTokenizer(folder, vocabulary);
    TarvikConfig config;
    config.modelFolder = folder.string();
    config.download = false;
    config.load = load;
    config.textDecoder = std::move(decoder);
    return Tarvik::create(config);
}

// A chirp with some noise: speech-like enough to give the random model a clear favourite.
std::vector<float> signal(std::size_t samples) {
    std::vector<float> audio(samples);
    // The fixed seed makes each call with the same length return the same samples.
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The phase grows with 150t + 200t², so the pitch at time t is 150 + 400t: it starts at
        // 150 Hz and reaches 750 Hz after 1.5 s.
        audio[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * (150.0 + 200.0 * t) * t)) + noise(generator);
    }
    return audio;
}

// 16-bit mono PCM WAV at 16 kHz.
void writeWav(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    // The helpers write the bytes as they lie in memory. WAV fields are little-endian, so this
    // relies on a little-endian host.
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts what follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8
    // for the data header, then the samples.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // The format chunk holds 16 bytes: PCM, one channel, 16000 samples per second, 32000 bytes per
    // second, 2 bytes per frame and 16 bits per sample. The field order is fixed by the format.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float s : samples) {
        // Clamping first keeps the scaled value within ±32767, since converting an out-of-range
        // float to an integer is undefined.
        const auto v = static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
        out.write(reinterpret_cast<const char*>(&v), 2);
    }
}

// A decoder whose language step always fails.
class BrokenLanguageStep : public TextDecoder {
public:
    // It throws a plain runtime_error, so the test can tell the decoder's own text from the
    // message the engine reports.
    DecodingResult detectLanguage(const MLMultiArray&, DecodingInputs&, TokenSampling&, const DecodingOptions&, Float16,
                                  const std::stop_token&) override {
        throw std::runtime_error("decoder broke");
    }
};

// Remembers the samples the array form is given.
class RecordingTarvik : public Tarvik {
public:
    using Tarvik::Tarvik;
    // The file form must hand its samples to this virtual array form. Answering here with a fixed
    // language means that no model is needed.
    LanguageDetection detectLangauge(const std::vector<float>& audioArray, std::stop_token) override {
        received = audioArray.size();
        return {"xx", {}};
    }
    std::size_t received = 0;
};

}  // namespace

TEST(TarvikLanguageDetection, TheDetectedLanguageIsTheReferencesFavourite) {
    TempFolder t;
    const auto engine = engineFor(t.path() / "model", 51865, false);
    SKIP_UNLESS_PRODUCTS_RUN();
    const auto audio = signal(24000);  // 1.5 s, padded to the window
    // The engine was created unloaded, so this call loads the models first, as the state check
    // after it confirms.
    const auto [language, probabilities] = engine->detectLangauge(audio);
    EXPECT_EQ(engine->modelState(), ModelState::loaded);

    // numpy: mel, encoder and one decoder step from the start of transcript, all in float64.
    std::vector<float> window(480000, 0.0f);
    // The 24000 samples are followed by 456000 zeros, so the reference sees a full window of
    // 480000.
    std::copy(audio.begin(), audio.end(), window.begin());
    writeNpy(t.path() / "audio.npy", npyFromFloats({480000}, window));
    // Each reference step reads the file written by the one before it: audio to mel, mel to
    // encoder output, then that output and the start token to logits. The order cannot change.
    runReference({"mel", (t.path() / "audio.npy").string(), "80", (t.path() / "mel.npy").string()});
    runReference({"encoder", (t.path() / "model" / "AudioEncoder.mlmodelc").string(), (t.path() / "mel.npy").string(),
                  (t.path() / "encoder.npy").string()});
    const auto tokenizer = engine->tokenizer();
    const std::int32_t start = static_cast<std::int32_t>(tokenizer->specialTokens().startOfTranscriptToken);
    // The array is one little-endian 32-bit integer, filled by copying the token's bytes.
    NpyArray tokens{"<i4", {1}, std::vector<std::uint8_t>(4)};
    std::memcpy(tokens.bytes.data(), &start, 4);
    writeNpy(t.path() / "tokens.npy", tokens);
    runReference({"decoder", (t.path() / "model" / "TextDecoder.mlmodelc").string(), (t.path() / "encoder.npy").string(),
                  (t.path() / "tokens.npy").string(), (t.path() / "step").string()});
    const auto logits = readNpy(t.path() / "step.logits.npy").toFloats();

    std::vector<std::pair<float, std::string>> ranked;
    for (const auto id : tokenizer->allLanguageTokens()) {
        std::string code = tokenizer->convertIdToToken(id).value();
        // A language token looks like "<|en|>". Dropping two characters at each end leaves the
        // code: 6 characters from position 2 with length 6 - 4 give "en".
        ranked.emplace_back(logits.at(static_cast<std::size_t>(id)), code.substr(2, code.size() - 4));
    }
    // Sorting through reverse iterators puts the highest logit first.
    std::sort(ranked.rbegin(), ranked.rend());
    // A clear favourite, so half-precision rounding in the engine cannot change the answer.
    ASSERT_GT(ranked[0].first - ranked[1].first, 0.05f) << ranked[0].second << " vs " << ranked[1].second;
    EXPECT_EQ(language, ranked[0].second);
    EXPECT_TRUE(probabilities.count(language));
}

TEST(TarvikLanguageDetection, FailuresSayWhatIsMissing) {
    TempFolder t;
    const auto multilingual = engineFor(t.path() / "multilingual", 51865, false);
    // The path is checked before any model is loaded, which is why the state is still unloaded
    // afterwards.
    EXPECT_EQ(failureOf([&] { multilingual->detectLanguage((t.path() / "missing.wav").string()); }),
              "Resource path does not exist " + (t.path() / "missing.wav").string());
    EXPECT_EQ(multilingual->modelState(), ModelState::unloaded);
    EXPECT_EQ(failureOf([&] { multilingual->detectLangauge({}); }), "Audio samples are nil");

    // A vocabulary of 51864 marks an English-only model, one less than the multilingual 51865. The
    // engine has to load the model to find that out, so it stays loaded although the call fails.
    const auto english = engineFor(t.path() / "english", 51864, false);
    EXPECT_EQ(failureOf([&] { english->detectLangauge(signal(16000)); }), "Language detection not supported for this model");
    EXPECT_EQ(english->modelState(), ModelState::loaded);

    SKIP_UNLESS_PRODUCTS_RUN();
    const auto broken = engineFor(t.path() / "broken", 51865, true, std::make_shared<BrokenLanguageStep>());
    // The message of the decoder's exception is replaced by the engine's own.
    EXPECT_EQ(failureOf([&] { broken->detectLangauge(signal(16000)); }), "Language detection failed");
}

TEST(TarvikLanguageDetection, AFileGivesItsFirstThirtySeconds) {
    TempFolder t;
    // One minute is 960000 samples, twice what should be read.
    writeWav(t.path() / "long.wav", signal(16000 * 60));
    TarvikConfig config;
    config.download = false;
    // No model folder is set, since the overriding class answers before a model would be used.
    const auto engine = Tarvik::create<RecordingTarvik>(config);
    EXPECT_EQ(engine->detectLanguage((t.path() / "long.wav").string()).first, "xx");
    // 30 s at 16 kHz are 480000 samples, so the second half of the file is not passed on.
    EXPECT_EQ(engine->received, 480000u);
}
