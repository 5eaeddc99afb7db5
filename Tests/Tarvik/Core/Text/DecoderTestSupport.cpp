/*
 * Lets decoder tests script what a model predicts and look at what it was given, and supplies a
 * tokenizer, logits rows and a way to run an external reference script. The scripted model
 * registers a kernel under a fresh kind and writes a manifest naming that kind, so a TextDecoder
 * that loads its folder ends up running the kernel. Each prediction asks the test's function for
 * logits and records the call in a state that model and kernel share. Construct the model first,
 * load it into a decoder, and read the calls after decoding.
 */
#include "DecoderTestSupport.h"

#include "PellarCore/Models/ModelUtilities.h"
#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/MLModelError.h"
#include "Tarvik/Core/WhisperTokenizerWrapper.h"
#include "Tooling/WhisperTestModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// A file that can't be read leaves the text empty, and parsing that throws, so a missing file
// doesn't pass for an empty object.
nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

}  // namespace

// Makes one tokenizer per vocabulary size and keeps it for the life of the process, so tests that
// ask for the same size share one object. The lock is held while it is made, so two threads can't
// write the same folder at once.
std::shared_ptr<WhisperTokenizer> testTokenizer(int vocabularySize) {
    static std::mutex mutex;
    static std::map<int, std::shared_ptr<WhisperTokenizer>> made;
    static TempFolder folder;
    std::lock_guard lock(mutex);
    auto& tokenizer = made[vocabularySize];
    if (!tokenizer) {
        const auto at = folder.path() / std::to_string(vocabularySize);
        writeWhisperTestTokenizer(at, vocabularySize);
        auto impl = tokenizer::makeTokenizer(readJson(at / "tokenizer_config.json"), readJson(at / "tokenizer.json"), true);
        tokenizer = std::make_shared<WhisperTokenizerWrapper>(TokenizerWrapper{std::move(impl)}, at);
    }
    return tokenizer;
}

// Values are rounded to half precision on the way in, so compare what is read back with a
// tolerance unless the numbers fit exactly, as 20 does.
MLMultiArray logitsRow(const std::vector<float>& values) {
    MLMultiArray row({1, 1, static_cast<int>(values.size())}, MLMultiArrayDataType::float16);
    auto* data = row.data<Float16>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = Float16(values[i]);
    return row;
}

// Ids must lie within the vocabulary, as they are used directly as indices. If an id occurs twice,
// the later value wins.
MLMultiArray logitsRow(int vocabularySize, const std::vector<std::pair<std::int64_t, float>>& values, float fill) {
    std::vector<float> row(static_cast<std::size_t>(vocabularySize), fill);
    for (const auto& [id, value] : values) row[static_cast<std::size_t>(id)] = value;
    return logitsRow(row);
}

std::vector<float> valuesOf(const MLMultiArray& array) { return array.toFloatVector(); }

// The assertion leaves only this helper when the script fails; the calling test goes on unless it
// checks for a fatal failure itself.
void runTextReference(const std::vector<std::string>& arguments) {
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    std::string command = quoted(TEXT_REFERENCE_PYTHON) + " " + quoted(TEXT_REFERENCE_SCRIPT);
    for (const auto& argument : arguments) command += " " + quoted(argument);
    ASSERT_EQ(std::system(command.c_str()), 0) << "reference failed: " << command;
}

// Held by shared pointer from both the model object and its kernels, so a loaded decoder can still
// predict after the model object is gone.
struct ScriptedDecoderModel::State {
    Sizes sizes;
    Logits logits;
    mutable std::mutex mutex;
    std::vector<ScriptedCall> calls;
};

ScriptedDecoderModel::ScriptedDecoderModel(Sizes s, Logits logits)
    : sizes(s), state_(std::make_shared<State>()) {
    state_->sizes = s;
    state_->logits = std::move(logits);
    // The registry is shared by the whole process, so each instance needs a kind of its own;
    // otherwise two models would answer with each other's scripts.
    static std::atomic<int> counter{0};
    const std::string kind = "test.scripted_decoder." + std::to_string(counter++);
    auto state = state_;
    MLModelKindRegistry::shared().registerKind(kind, [state](const MLModelKindContext&) {
        struct Kernel : MLModelKernel {
            std::shared_ptr<State> state;
            std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input) const override {
                const auto array = [&](const char* name) { return *input.featureValue(name)->multiArrayValue(); };
                const auto& z = state->sizes;
                ScriptedCall call;
                call.token = array("input_ids").data<std::int32_t>()[0];
                call.position = array("cache_length").data<std::int32_t>()[0];
                const auto mask = array("kv_cache_update_mask");
                // Records the one position marked for updating. A mask of 0, 0, 1, 0 gives 2; a
                // second mark turns the value into -2, which further marks don't change, so a test
                // can tell a bad mask from a good one.
                for (int p = 0; p < z.cacheLength; ++p)
                    if (mask.data<std::int32_t>()[p] == 1) call.updatePosition = call.updatePosition == -1 ? p : -2;
                const auto padding = array("decoder_key_padding_mask").toFloatVector();
                // Counts only the zeros at the front of the mask: 0, 0, then a non-zero value
                // gives 2, whatever follows. The bound stops the count when the whole mask is
                // open.
                while (call.openPositions < z.cacheLength && padding[static_cast<std::size_t>(call.openPositions)] == 0)
                    ++call.openPositions;
                std::vector<float> logits(static_cast<std::size_t>(z.vocabularySize), 0.0f);
                // Called outside the lock, so a script that changes captured data must guard it
                // itself if predictions run at the same time.
                state->logits(call.position, call.token, logits);
                {
                    std::lock_guard lock(state->mutex);
                    state->calls.push_back(call);
                }
                // Starting from 1 sets the first position apart from an empty cache. At position 2
                // the keys are 3 and the values -3, so a row in the wrong place or in the wrong
                // cache shows up.
                const float mark = static_cast<float>(call.position + 1);
                MLMultiArray keys({1, z.embedDim, 1, 1}, MLMultiArrayDataType::float16);
                MLMultiArray values({1, z.embedDim, 1, 1}, MLMultiArrayDataType::float16);
                for (int r = 0; r < z.embedDim; ++r) {
                    keys.setValue(static_cast<std::size_t>(r), mark);
                    values.setValue(static_cast<std::size_t>(r), -mark);
                }
                std::map<std::string, MLFeatureValue> out{{"logits", MLFeatureValue(logitsRow(logits))},
                                                          {"key_cache_updates", MLFeatureValue(keys)},
                                                          {"value_cache_updates", MLFeatureValue(values)}};
                if (z.alignment) {
                    MLMultiArray weights({1, z.frames}, MLMultiArrayDataType::float16);
                    for (int f = 0; f < z.frames; ++f) weights.setValue(static_cast<std::size_t>(f), mark);
                    out.emplace("alignment_heads_weights", MLFeatureValue(weights));
                }
                return std::make_shared<MLDictionaryFeatureProvider>(out);
            }
        };
        auto kernel = std::make_shared<Kernel>();
        kernel->state = state;
        return kernel;
    });

    const auto feature = [](const char* name, const char* type, std::vector<int> shape) {
        return nlohmann::json{{"name", name}, {"dataType", type}, {"shape", shape}};
    };
    // Names, types and shapes here have to agree with what the kernel returns, including the
    // alignment output, which both sides add only when it is asked for.
    nlohmann::json outputs = nlohmann::json::array({feature("logits", "float16", {1, 1, s.vocabularySize}),
                                                   feature("key_cache_updates", "float16", {1, s.embedDim, 1, 1}),
                                                   feature("value_cache_updates", "float16", {1, s.embedDim, 1, 1})});
    if (s.alignment) outputs.push_back(feature("alignment_heads_weights", "float16", {1, s.frames}));
    const nlohmann::json manifest{
        {"format", "quillet-model"},
        {"formatVersion", 1},
        {"kind", kind},
        {"inputs", nlohmann::json::array({feature("input_ids", "int32", {1}), feature("cache_length", "int32", {1}),
                                          feature("key_cache", "float16", {1, s.embedDim, 1, s.cacheLength}),
                                          feature("value_cache", "float16", {1, s.embedDim, 1, s.cacheLength}),
                                          feature("kv_cache_update_mask", "int32", {1, s.cacheLength}),
                                          feature("encoder_output_embeds", "float16", {1, s.width, 1, s.frames}),
                                          feature("decoder_key_padding_mask", "float16", {1, s.cacheLength})})},
        {"outputs", outputs}};
    folder_.write("TextDecoder.mlmodelc/model.json", manifest.dump());
}

void ScriptedDecoderModel::loadInto(TextDecoder& decoder) const {
    decoder.loadModel(ModelUtilities::detectModelURL(folder_.path(), "TextDecoder"), MLComputeUnits::cpuOnly, false);
}

// Has the shape the manifest declares for the encoder input. The kernel never reads that input, so
// the contents don't matter.
MLMultiArray ScriptedDecoderModel::encoderOutput() const {
    return MLMultiArray({1, sizes.width, 1, sizes.frames}, MLMultiArrayDataType::float16);
}

// Returns a copy made under the lock, so the list stays stable while further predictions are
// recorded.
std::vector<ScriptedCall> ScriptedDecoderModel::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// Picks the token by position alone and ignores the one fed in. With tokens 5 and 7 and end token
// 9, position 0 favours 5, position 1 favours 7 and later ones 9. The 20 stands against zeros
// elsewhere, so the choice is clear.
ScriptedDecoderModel::Logits ScriptedDecoderModel::predicting(std::vector<std::int64_t> tokens, std::int64_t endToken) {
    return [tokens = std::move(tokens), endToken](int position, int, std::vector<float>& logits) {
        const auto p = static_cast<std::size_t>(position);
        logits[static_cast<std::size_t>(p < tokens.size() ? tokens[p] : endToken)] = 20.0f;
    };
}
