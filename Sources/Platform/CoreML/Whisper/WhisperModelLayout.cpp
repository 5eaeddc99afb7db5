/*
 * Describes the three Whisper models (mel, encoder, decoder) as data: the tensors of each in file
 * order, the JSON manifest with its inputs, outputs and config, and the way back from a config to
 * dimensions. All of it hangs on WhisperDimensions. The tensor lists and manifests read its fields
 * without checking them, while whisperDimensionsFromConfig fills them from untyped JSON, derives
 * those a config does not carry, and refuses bad ones with std::invalid_argument. The manifest
 * functions and that reader must agree on the config's keys, since what one writes the other
 * requires.
 */
#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

using json = nlohmann::ordered_json;

// One entry of a manifest's input or output list. Each pair in braces starts with a string, which
// is what makes the JSON library build an object here and not a nested array.
json feature(const char* name, const char* dataType, std::vector<int> shape) {
    return json{{"name", name}, {"dataType", dataType}, {"shape", shape}};
}

// The envelope shared by the three kinds. The json type is the ordered one, so the keys are
// written in the order given here.
json manifest(const char* kind, json inputs, json outputs, json config) {
    return json{{"format", "quillet-model"}, {"formatVersion", 1}, {"kind", kind}, {"inputs", std::move(inputs)},
                {"outputs", std::move(outputs)}, {"config", std::move(config)}, {"weights", "weights.safetensors"}};
}

// Shapes are [outputs, inputs], the reverse of the argument order in "from in to out" speech: fc1
// of a model with width 1280 and ffnWidth 5120 is {5120, 1280}.
void addLinear(std::vector<WhisperTensorShape>& t, const std::string& name, std::int64_t out, std::int64_t in,
               bool bias = true) {
    t.push_back({name + ".weight", {out, in}});
    if (bias) t.push_back({name + ".bias", {out}});
}

void addNorm(std::vector<WhisperTensorShape>& t, const std::string& name, std::int64_t width) {
    t.push_back({name + ".weight", {width}});
    t.push_back({name + ".bias", {width}});
}

// A projection the decoder keeps transposed ([inputs, outputs]: a step multiplies a share of its
// inputs by it), held so in the file.
void addTransposedLinear(std::vector<WhisperTensorShape>& t, const std::string& name, std::int64_t out,
                         std::int64_t in) {
    // The third member names the row-wise tensor this one is the transpose of;
    // whisperCheckpointTensor relies on it to find the source. The bias is one value per output
    // either way, so it needs no such link.
    t.push_back({name + ".transposed_weight", {in, out}, name + ".weight"});
    t.push_back({name + ".bias", {out}});
}

// How addAttention lists the output projection: as [outputs, inputs] rows, or as the transposed
// tensor with its link to the plain name.
enum class Output { rows, transposed };

// The query, key and value weights one after the other, in the order the models stack them (the key
// projection has no bias), so that a file written in this order holds each stack as the models keep it.
void addAttention(std::vector<WhisperTensorShape>& t, const std::string& name, std::int64_t width,
                  Output output = Output::rows) {
    // All three weights go in before any bias; a bias between them would break up the contiguous
    // stack.
    for (const char* part : {".q_proj", ".k_proj", ".v_proj"}) t.push_back({name + part + ".weight", {width, width}});
    t.push_back({name + ".q_proj.bias", {width}});
    t.push_back({name + ".v_proj.bias", {width}});
    if (output == Output::transposed)
        addTransposedLinear(t, name + ".out_proj", width, width);
    else
        addLinear(t, name + ".out_proj", width, width);
}

// Reads a required count from the config. A number written as 3.0 is a float to the JSON library
// and is refused, as is a missing key.
int requireInt(const nlohmann::json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end() || !it->is_number_integer())
        throw std::invalid_argument(std::string("model config needs an integer \"") + key + "\"");
    // Read as 64 bits so that a value too large for int is seen and refused instead of being cut
    // down. The limit of 1073741824 fits an int, so the cast below loses nothing. Zero passes
    // here; whether it is allowed is left to the caller's checks.
    const auto value = it->get<std::int64_t>();
    if (value < 0 || value > (1 << 30)) throw std::invalid_argument(std::string("model config \"") + key + "\" is out of range");
    return static_cast<int>(value);
}

// The largest sizes a model may declare: several times those of the largest Whisper (width 1280, 32
// layers, 128 mel bins, 51866 tokens, 448 positions, 30-s windows).
struct Bound {
    const char* name;
    // A pointer to member, so that one loop can check fields of any WhisperDimensions and still
    // name the offending one.
    int WhisperDimensions::*field;
    int most;
};
// melFrames, audioFrames and cacheLength have no row because validate() ties them to audioSamples
// and textPositions: 9600000 samples at most means 60000 mel frames and 30000 audio frames.
constexpr Bound bounds[] = {
    {"melBins", &WhisperDimensions::melBins, 1024},
    {"width", &WhisperDimensions::width, 16384},
    {"encoderLayers", &WhisperDimensions::encoderLayers, 256},
    {"encoderHeads", &WhisperDimensions::encoderHeads, 1024},
    {"encoderFfnWidth", &WhisperDimensions::encoderFfnWidth, 65536},
    {"decoderLayers", &WhisperDimensions::decoderLayers, 256},
    {"decoderHeads", &WhisperDimensions::decoderHeads, 1024},
    {"decoderFfnWidth", &WhisperDimensions::decoderFfnWidth, 65536},
    {"vocabularySize", &WhisperDimensions::vocabularySize, 1 << 20},
    {"audioSamples", &WhisperDimensions::audioSamples, 16000 * 600},
    {"textPositions", &WhisperDimensions::textPositions, 16384},
};

// Checks upper limits only; a value equal to its limit passes. Fields a config did not set are
// compared too, with whatever value they started with.
void checkBounds(const WhisperDimensions& d) {
    for (const auto& bound : bounds)
        if (d.*bound.field > bound.most)
            throw std::invalid_argument(std::string(bound.name) + " " + std::to_string(d.*bound.field) +
                                        " is larger than a model can be (at most " + std::to_string(bound.most) + ")");
}

}  // namespace

// Checks the form of the list only: an empty one is fine, and order and duplicates are kept.
// Whether a pair lies inside the decoder is checked in validate(), which knows the layer and head
// counts.
std::vector<std::array<int, 2>> whisperAlignmentHeads(const nlohmann::json& list) {
    const auto small = [](const nlohmann::json& v) {
        // The type test has to come first: get would throw the library's own error on a string,
        // and would silently truncate a fraction.
        return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= (1 << 30);
    };
    if (!list.is_array()) throw std::invalid_argument("alignment heads must be a list");
    std::vector<std::array<int, 2>> heads;
    for (const auto& pair : list) {
        if (!pair.is_array() || pair.size() != 2 || !small(pair[0]) || !small(pair[1]))
            throw std::invalid_argument("alignment heads must be [layer, head] pairs");
        heads.push_back({pair[0].get<int>(), pair[1].get<int>()});
    }
    return heads;
}

// Multiplies two counts, throwing where the result would not fit an int. `what` is the name the
// error message gives, so callers pass the config key the user can change.
int WhisperDimensions::checkedProduct(int a, int b, const char* what) {
    const std::int64_t product = std::int64_t{a} * b;  // two ints always fit 64 bits
    if (a < 0 || b < 0 || product > std::numeric_limits<int>::max())
        throw std::invalid_argument(std::string(what) + " is too large");
    return static_cast<int>(product);
}

// Throws at the first rule broken. The order matters: the positive checks come before the
// remainders below, which would otherwise divide by zero heads.
void WhisperDimensions::validate() const {
    const auto positive = [](int value, const char* what) {
        if (value <= 0) throw std::invalid_argument(std::string(what) + " must be positive");
    };
    positive(melBins, "melBins");
    positive(width, "width");
    positive(encoderLayers, "encoderLayers");
    positive(encoderHeads, "encoderHeads");
    positive(encoderFfnWidth, "encoderFfnWidth");
    positive(decoderLayers, "decoderLayers");
    positive(decoderHeads, "decoderHeads");
    positive(decoderFfnWidth, "decoderFfnWidth");
    positive(vocabularySize, "vocabularySize");
    positive(audioSamples, "audioSamples");
    positive(textPositions, "textPositions");
    positive(cacheLength, "cacheLength");
    checkBounds(*this);
    if (width % 2 != 0 || width < 4) throw std::invalid_argument("width must be even and at least 4");
    if (width % encoderHeads != 0) throw std::invalid_argument("width must be a multiple of encoderHeads");
    if (width % decoderHeads != 0) throw std::invalid_argument("width must be a multiple of decoderHeads");
    // Both halves are needed, as integer division drops the rest: 480100 / 160 is 3000 as well, so
    // comparing with melFrames alone would let a partial frame through. The parity test on
    // melFrames below does the same for 3001 / 2.
    if (audioSamples % 160 != 0 || melFrames != audioSamples / 160)
        throw std::invalid_argument("melFrames must be audioSamples / 160");
    if (melFrames % 2 != 0 || audioFrames != melFrames / 2)
        throw std::invalid_argument("audioFrames must be half of melFrames");
    cacheRows();
    if (cacheLength > textPositions) throw std::invalid_argument("cacheLength must not exceed textPositions");
    // Layers and heads count from 0, so with 32 decoder layers the last valid layer is 31.
    for (const auto& [layer, head] : alignmentHeads)
        if (layer < 0 || layer >= decoderLayers || head < 0 || head >= decoderHeads)
            throw std::invalid_argument("alignment head [" + std::to_string(layer) + ", " + std::to_string(head) +
                                        "] is outside the decoder");
}

std::vector<WhisperTensorShape> whisperMelTensors(const WhisperDimensions& d) {
    return {{"mel_filters", {d.melBins, 201}}};
}

// Lists the encoder's tensors in file order. All its matrices are kept as rows, with the output
// projection left at addAttention's default.
std::vector<WhisperTensorShape> whisperEncoderTensors(const WhisperDimensions& d) {
    std::vector<WhisperTensorShape> t;
    t.push_back({"conv1.weight", {d.width, d.melBins, 3}});
    t.push_back({"conv1.bias", {d.width}});
    t.push_back({"conv2.weight", {d.width, d.width, 3}});
    t.push_back({"conv2.bias", {d.width}});
    t.push_back({"embed_positions.weight", {d.audioFrames, d.width}});
    for (int i = 0; i < d.encoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        addAttention(t, p + "self_attn", d.width);
        addNorm(t, p + "self_attn_layer_norm", d.width);
        addLinear(t, p + "fc1", d.encoderFfnWidth, d.width);
        addLinear(t, p + "fc2", d.width, d.encoderFfnWidth);
        addNorm(t, p + "final_layer_norm", d.width);
    }
    addNorm(t, "layer_norm", d.width);
    return t;
}

// Differs from the encoder in layout as well as in parts: both attentions' output projections and
// fc2 are held transposed, while fc1 stays in rows.
std::vector<WhisperTensorShape> whisperDecoderTensors(const WhisperDimensions& d) {
    std::vector<WhisperTensorShape> t;
    t.push_back({"embed_tokens.weight", {d.vocabularySize, d.width}});
    t.push_back({"embed_positions.weight", {d.textPositions, d.width}});
    for (int i = 0; i < d.decoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        addAttention(t, p + "self_attn", d.width, Output::transposed);
        addNorm(t, p + "self_attn_layer_norm", d.width);
        addAttention(t, p + "encoder_attn", d.width, Output::transposed);
        addNorm(t, p + "encoder_attn_layer_norm", d.width);
        addLinear(t, p + "fc1", d.decoderFfnWidth, d.width);
        addTransposedLinear(t, p + "fc2", d.width, d.decoderFfnWidth);
        addNorm(t, p + "final_layer_norm", d.width);
    }
    addNorm(t, "layer_norm", d.width);
    return t;
}

// Maps a tensor of the model file to the one a checkpoint holds. A transposed fc2 of {5120, 1280}
// comes back as {1280, 5120} under its ".weight" name; others pass unchanged. The result has no
// transposeOf, so mapping it again changes nothing. A linked tensor with fewer than two dimensions
// makes at() throw.
WhisperTensorShape whisperCheckpointTensor(const WhisperTensorShape& tensor) {
    if (tensor.transposeOf.empty()) return tensor;
    return {tensor.transposeOf, {tensor.shape.at(1), tensor.shape.at(0)}, {}};
}

// Turns a row-major [rows, columns] matrix into [columns, rows]; both counts describe the source,
// which must hold rows * columns elements. With 2 rows and 3 columns, a b c d e f becomes a d b e
// c f: d, at row 1 column 0, moves from index 3 to 0 * 2 + 1 = 1. Copying bytes keeps it
// independent of the element type and of the source's alignment.
std::vector<std::byte> transposedMatrixBytes(const std::byte* values, std::size_t rows, std::size_t columns,
                                             std::size_t elementBytes) {
    std::vector<std::byte> out(rows * columns * elementBytes);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < columns; ++c)
            std::memcpy(out.data() + (c * rows + r) * elementBytes, values + (r * columns + c) * elementBytes,
                        elementBytes);
    return out;
}

nlohmann::ordered_json whisperMelManifest(const WhisperDimensions& d) {
    return manifest(whisperMelKind, json::array({feature("audio", "float32", {d.audioSamples})}),
                    json::array({feature("melspectrogram_features", "float16", {1, d.melBins, 1, d.melFrames})}),
                    json{{"melBins", d.melBins}, {"audioSamples", d.audioSamples}, {"melFrames", d.melFrames}});
}

nlohmann::ordered_json whisperEncoderManifest(const WhisperDimensions& d) {
    return manifest(
        whisperEncoderKind,
        json::array({feature("melspectrogram_features", "float16", {1, d.melBins, 1, d.melFrames})}),
        json::array({feature("encoder_output_embeds", "float16", {1, d.width, 1, d.audioFrames})}),
        json{{"melBins", d.melBins}, {"melFrames", d.melFrames}, {"audioFrames", d.audioFrames}, {"width", d.width},
             {"layers", d.encoderLayers}, {"heads", d.encoderHeads}, {"ffnWidth", d.encoderFfnWidth}});
}

// The caches come in whole, with cacheLength positions, but only one position's worth of keys and
// values goes out, so the full caches have to be kept up by whoever runs the model.
nlohmann::ordered_json whisperDecoderManifest(const WhisperDimensions& d) {
    const int e = d.cacheRows();
    const int s = d.cacheLength;
    json outputs = json::array({feature("logits", "float16", {1, 1, d.vocabularySize}),
                                feature("key_cache_updates", "float16", {1, e, 1, 1}),
                                feature("value_cache_updates", "float16", {1, e, 1, 1})});
    // Added last and only when there are heads to report, so the first three outputs keep their
    // places in both cases.
    if (!d.alignmentHeads.empty())
        outputs.push_back(feature("alignment_heads_weights", "float16", {1, d.audioFrames}));
    // Starts as an array so that a model without heads writes [] and not null, which
    // whisperAlignmentHeads would refuse. Each pushed pair of ints becomes a [layer, head] array.
    json heads = json::array();
    for (const auto& [layer, head] : d.alignmentHeads) heads.push_back({layer, head});
    return manifest(whisperDecoderKind,
                    json::array({feature("input_ids", "int32", {1}), feature("cache_length", "int32", {1}),
                                 feature("key_cache", "float16", {1, e, 1, s}),
                                 feature("value_cache", "float16", {1, e, 1, s}),
                                 feature("kv_cache_update_mask", "int32", {1, s}),
                                 feature("encoder_output_embeds", "float16", {1, d.width, 1, d.audioFrames}),
                                 feature("decoder_key_padding_mask", "float16", {1, s})}),
                    std::move(outputs),
                    json{{"width", d.width}, {"layers", d.decoderLayers}, {"heads", d.decoderHeads},
                         {"ffnWidth", d.decoderFfnWidth}, {"vocabularySize", d.vocabularySize},
                         {"audioFrames", d.audioFrames}, {"textPositions", d.textPositions},
                         {"cacheLength", d.cacheLength}, {"alignmentHeads", std::move(heads)}});
}

// Builds dimensions from the config of one model kind. A config carries only its own model's
// sizes; the rest are derived below or keep their initial values, which the final validate()
// checks along with the others.
WhisperDimensions whisperDimensionsFromConfig(const nlohmann::json& config, const std::string& kind) {
    if (!config.is_object()) throw std::invalid_argument("model config must be an object");
    WhisperDimensions d;
    if (kind == whisperMelKind) {
        d.melBins = requireInt(config, "melBins");
        d.audioSamples = requireInt(config, "audioSamples");
        d.melFrames = requireInt(config, "melFrames");
        d.audioFrames = d.melFrames / 2;
        // The mel model returns before validate(), so the rules that concern its three values are
        // repeated here.
        if (d.melBins <= 0) throw std::invalid_argument("melBins must be positive");
        checkBounds(d);
        if (d.audioSamples % 160 != 0 || d.melFrames != d.audioSamples / 160)
            throw std::invalid_argument("melFrames must be audioSamples / 160");
        return d;
    }
    if (kind == whisperEncoderKind) {
        d.melBins = requireInt(config, "melBins");
        d.melFrames = requireInt(config, "melFrames");
        // Derived so that validate()'s tie between samples and frames holds, and so that the limit
        // on audioSamples also bounds melFrames. audioFrames is read from the config, so its check
        // against melFrames is a real one.
        d.audioSamples = WhisperDimensions::checkedProduct(d.melFrames, 160, "melFrames");
        d.audioFrames = requireInt(config, "audioFrames");
        d.width = requireInt(config, "width");
        d.encoderLayers = requireInt(config, "layers");
        d.encoderHeads = requireInt(config, "heads");
        d.encoderFfnWidth = requireInt(config, "ffnWidth");
        // validate() also requires width to be a multiple of decoderHeads, which this config does
        // not give. Copying the encoder's count keeps a valid encoder from failing against an
        // unrelated value; the decoder branch does the reverse.
        d.decoderHeads = d.encoderHeads;
    } else if (kind == whisperDecoderKind) {
        d.width = requireInt(config, "width");
        d.decoderLayers = requireInt(config, "layers");
        d.decoderHeads = requireInt(config, "heads");
        d.decoderFfnWidth = requireInt(config, "ffnWidth");
        d.vocabularySize = requireInt(config, "vocabularySize");
        d.audioFrames = requireInt(config, "audioFrames");
        // Works backwards from audioFrames: 1500 gives 3000 mel frames and 480000 samples. The
        // product is checked because requireInt admits 1073741824, whose double is one more than
        // an int holds. Both calls name audioFrames, the only one of the three in this config.
        d.melFrames = WhisperDimensions::checkedProduct(d.audioFrames, 2, "audioFrames");
        d.audioSamples = WhisperDimensions::checkedProduct(d.melFrames, 160, "audioFrames");
        d.textPositions = requireInt(config, "textPositions");
        d.cacheLength = requireInt(config, "cacheLength");
        d.encoderHeads = d.decoderHeads;
        const auto heads = config.find("alignmentHeads");
        // The key may be absent, which leaves the list as it was; if present it must be well
        // formed.
        if (heads != config.end()) d.alignmentHeads = whisperAlignmentHeads(*heads);
    } else {
        throw std::invalid_argument("not a Whisper model kind: " + kind);
    }
    d.validate();
    return d;
}
