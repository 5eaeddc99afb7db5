/*
 * Makes the inputs Whisper tests run on and the yardsticks they measure results with. A checkpoint
 * starts as a dimensions struct, passes through the layout's encoder and decoder tensor lists, and
 * ends as seeded random 16-bit weights on disk beside its JSON files and tokenizer. The editing
 * helpers read such files back whole, change them in memory and write them to the same path, and
 * errorOf turns what a load then throws into text. The matmul path is state shared by the whole
 * process: the environment variable may set it during static initialisation, before a test body
 * runs.
 */
#include "WhisperTestSupport.h"

#include "Platform/CoreML/SafeTensors.h"
#include "Tooling/WhisperTestModel.h"
#include "Tooling/WhisperRandomWeights.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace {

// QUILLET_TEST_MATMUL_PATH=bfloat16 (or float32) puts a test process on that path from its start, as
// scripts/test.sh's second engine run does, so that a processor without bfloat16 products still loads,
// prepares and maps models as those with them do. A test that overrides the path itself goes back to
// the detected one when it resets it.
const bool pathForced = [] {
    // An empty variable counts as unset, so a script can pass it through without choosing a path.
    const char* value = std::getenv("QUILLET_TEST_MATMUL_PATH");
    if (!value || !*value) return false;
    for (const auto path : {whisper::MatmulPath::bfloat16, whisper::MatmulPath::float32})
        if (whisper::matmulPathName(path) == std::string_view(value)) {
            whisper::overrideMatmulPath(path);
            return true;
        }
    std::fprintf(stderr, "QUILLET_TEST_MATMUL_PATH=%s is not bfloat16 or float32: ignored\n", value);
    return false;
}();

}  // namespace

WhisperDimensions tinyTestDimensions(int vocabularySize, int melBins) {
    WhisperDimensions d;
    d.melBins = melBins;
    d.width = 64;
    d.encoderLayers = d.decoderLayers = 2;
    d.encoderHeads = d.decoderHeads = 2;
    d.encoderFfnWidth = d.decoderFfnWidth = 256;
    d.vocabularySize = vocabularySize;
    // Each pair is {layer, head}, so both numbers must stay below the two decoder layers and two
    // heads set above.
    d.alignmentHeads = {{0, 1}, {1, 0}};
    return d;
}

void writeWhisperCheckpoint(const std::filesystem::path& checkpoint, const WhisperDimensions& d, std::uint64_t seed) {
    std::filesystem::create_directories(checkpoint);
    std::vector<SafeTensorsEntry> entries;
    for (const auto& held : whisperEncoderTensors(d)) {
        // The layout lists tensors as the model holds them; this maps each to its checkpoint name
        // and shape, and the random values are made for that mapped shape.
        const auto shape = whisperCheckpointTensor(held);
        entries.push_back(safeTensorF16("model.encoder." + shape.name, shape.shape, randomWhisperTensor(shape, true, seed)));
    }
    for (const auto& held : whisperDecoderTensors(d)) {
        const auto shape = whisperCheckpointTensor(held);
        entries.push_back(safeTensorF16("model.decoder." + shape.name, shape.shape, randomWhisperTensor(shape, false, seed)));
    }
    // The output projection draws on the first decoder tensor as the layout lists it, without the
    // checkpoint mapping used in the loops, so that tensor must hold vocabularySize × width
    // values.
    entries.push_back(safeTensorF16("proj_out.weight", {d.vocabularySize, d.width},
                                    randomWhisperTensor(whisperDecoderTensors(d)[0], false, seed)));
    writeSafeTensors(checkpoint / "model.safetensors", entries);
    const nlohmann::json config = {
        {"d_model", d.width}, {"encoder_layers", d.encoderLayers}, {"decoder_layers", d.decoderLayers},
        {"encoder_attention_heads", d.encoderHeads}, {"decoder_attention_heads", d.decoderHeads},
        {"encoder_ffn_dim", d.encoderFfnWidth}, {"decoder_ffn_dim", d.decoderFfnWidth},
        {"num_mel_bins", d.melBins}, {"vocab_size", d.vocabularySize}, {"max_source_positions", 1500},
        {"max_target_positions", 448}};
    std::ofstream(checkpoint / "config.json") << config.dump(2);
    nlohmann::json heads = nlohmann::json::array();
    // For the tiny model this gives [[0,1],[1,0]].
    for (const auto& [layer, head] : d.alignmentHeads) heads.push_back({layer, head});
    std::ofstream(checkpoint / "generation_config.json") << nlohmann::json{{"alignment_heads", heads}}.dump(2);
    writeWhisperTestTokenizer(checkpoint, d.vocabularySize);
}

namespace {
std::string quoted(const std::string& text) {
    std::string out = "'";
    // A single quote cannot be escaped inside a single-quoted shell word, so the word is closed,
    // an escaped quote added and the word reopened: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

void runReference(const std::vector<std::string>& arguments) {
    std::string command = quoted(WHISPER_REFERENCE_PYTHON) + " " + quoted(WHISPER_REFERENCE_SCRIPT);
    for (const auto& argument : arguments) command += " " + quoted(argument);
    const int status = std::system(command.c_str());
    // A fatal assertion returns from this helper only; the calling test runs on unless it checks
    // for the failure itself.
    ASSERT_EQ(status, 0) << "reference failed: " << command;
}

std::vector<double> naiveAttention(const float* q, std::size_t ldq, const float* k, std::size_t ldk, const float* v,
                                   std::size_t ldv, std::size_t tq, std::size_t tk, std::size_t heads,
                                   std::size_t headWidth) {
    // The ld strides count floats from one row to the next and may exceed this width; the output
    // is packed at exactly this width.
    const std::size_t width = heads * headWidth;
    std::vector<double> out(tq * width, 0.0), p(tk);
    for (std::size_t h = 0; h < heads; ++h)
        for (std::size_t r = 0; r < tq; ++r) {
            double maximum = -1e300, sum = 0.0;
            for (std::size_t j = 0; j < tk; ++j) {
                double s = 0.0;
                for (std::size_t c = 0; c < headWidth; ++c)
                    s += static_cast<double>(q[r * ldq + h * headWidth + c]) * k[j * ldk + h * headWidth + c];
                p[j] = s / std::sqrt(static_cast<double>(headWidth));
                maximum = std::max(maximum, p[j]);
            }
            // Subtracting the largest score keeps exp from overflowing and the sum at 1 or more:
            // scores 1000 and 999 become 1 and about 0.368. The weights stay unnormalised in p
            // until the division by sum below.
            for (auto& x : p) sum += x = std::exp(x - maximum);
            for (std::size_t c = 0; c < headWidth; ++c) {
                double o = 0.0;
                for (std::size_t j = 0; j < tk; ++j) o += p[j] / sum * v[j * ldv + h * headWidth + c];
                out[r * width + h * headWidth + c] = o;
            }
        }
    return out;
}

double relativeError(const std::vector<float>& actual, const std::vector<float>& reference) {
    // Infinity fails whatever finite tolerance the caller compares with.
    if (actual.size() != reference.size()) return INFINITY;
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Without this check a NaN would go unnoticed, because std::max keeps its first argument
        // when the comparison with NaN is false.
        if (!std::isfinite(actual[i])) return INFINITY;
        worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - reference[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(reference[i])));
    }
    // The floor avoids 0/0 when the reference is all zeros or empty. A worst difference of 0.02
    // against a largest reference value of 4 gives 0.005.
    return worst / std::max(scale, 1e-30);
}

std::vector<whisper::MatmulPath> matmulPathsHere() {
    std::vector<whisper::MatmulPath> paths{whisper::MatmulPath::float32};
    if (whisper::detectedMatmulPath() == whisper::MatmulPath::bfloat16) paths.push_back(whisper::MatmulPath::bfloat16);
    return paths;
}

bool productsRunHere() {
    return whisper::matmulPath() != whisper::MatmulPath::bfloat16 ||
           whisper::detectedMatmulPath() == whisper::MatmulPath::bfloat16;
}

nlohmann::json readJsonFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value) { std::ofstream(path) << value.dump(2); }

void rewriteWeights(const std::filesystem::path& path, const std::function<void(std::vector<SafeTensorsEntry>&)>& change) {
    std::vector<SafeTensorsEntry> entries;
    {
        // The entries copy the bytes out because t.data belongs to the opened file, and the block
        // gives up that file before the same path is written again.
        const auto file = SafeTensorsFile::open(path);
        for (const auto& t : file->tensors()) {
            SafeTensorsEntry e{t.name, t.dtype, t.shape, std::vector<std::byte>(t.byteCount)};
            std::memcpy(e.bytes.data(), t.data, t.byteCount);
            entries.push_back(std::move(e));
        }
    }
    change(entries);
    writeSafeTensors(path, entries);
}

void dropTensor(std::vector<SafeTensorsEntry>& entries, const std::string& name) {
    std::erase_if(entries, [&](const auto& e) { return e.name == name; });
}

void reshapeTensor(std::vector<SafeTensorsEntry>& entries, const std::string& name) {
    for (auto& e : entries)
        if (e.name == name) {
            // Merges the first two dimensions: {2, 3, 4} becomes {6, 4}, while {4, 8} becomes {32,
            // 1} and then {32}. The tensor needs at least two dimensions, since shape[1] is read
            // unconditionally.
            e.shape = {e.shape[0] * e.shape[1], e.shape.size() > 2 ? e.shape[2] : 1};
            if (e.shape.size() == 2 && e.shape[1] == 1) e.shape = {e.shape[0]};
        }
}

// Only exceptions derived from std::exception become text; others pass through to the caller.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}
