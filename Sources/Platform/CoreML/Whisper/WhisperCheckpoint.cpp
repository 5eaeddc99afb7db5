/*
 * Turns a checkpoint folder's JSON files into WhisperDimensions. Sizes come from config.json
 * through one range check, alignment heads from generation_config.json where it exists, and the
 * mel frame and sample counts are derived from the source positions before validate() sees the
 * whole. Parse errors and std::invalid_argument from the dimension code are rethrown as
 * WhisperConversionError with the file's path.
 */
#include "Platform/CoreML/Whisper/WhisperCheckpoint.h"

#include <fstream>
#include <sstream>

#include "Base/JsonNesting.h"

namespace fs = std::filesystem;

namespace {

int configInt(const nlohmann::json& config, const fs::path& path, const char* key) {
    const auto it = config.find(key);
    // The type is tested first, as get() throws on a string; 1280.0 is refused too, being no
    // integer. The upper bound keeps the later get<int>() from narrowing.
    if (it == config.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
        it->get<std::int64_t>() > (1 << 30))
        throw WhisperConversionError(path.string() + " needs a positive integer \"" + key + "\"");
    return it->get<int>();
}

}  // namespace

nlohmann::json readWhisperCheckpointJson(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw WhisperConversionError("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // Checked on the raw text, so a file nested too deeply is refused before any of it is parsed.
    if (!jsonNestingWithin(text.str())) throw WhisperConversionError(path.string() + " nests too deeply");
    try {
        return nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& error) {
        throw WhisperConversionError(path.string() + " is not valid JSON: " + error.what());
    }
}

WhisperDimensions readWhisperCheckpointDimensions(const fs::path& checkpoint) {
    if (!fs::is_directory(checkpoint)) throw WhisperConversionError(checkpoint.string() + " is not a folder");
    const fs::path configPath = checkpoint / "config.json";
    if (!fs::exists(configPath)) throw WhisperConversionError(checkpoint.string() + " has no config.json");
    const auto config = readWhisperCheckpointJson(configPath);

    WhisperDimensions d;
    d.width = configInt(config, configPath, "d_model");
    d.encoderLayers = configInt(config, configPath, "encoder_layers");
    d.encoderHeads = configInt(config, configPath, "encoder_attention_heads");
    d.encoderFfnWidth = configInt(config, configPath, "encoder_ffn_dim");
    d.decoderLayers = configInt(config, configPath, "decoder_layers");
    d.decoderHeads = configInt(config, configPath, "decoder_attention_heads");
    d.decoderFfnWidth = configInt(config, configPath, "decoder_ffn_dim");
    d.melBins = configInt(config, configPath, "num_mel_bins");
    d.vocabularySize = configInt(config, configPath, "vocab_size");
    d.audioFrames = configInt(config, configPath, "max_source_positions");
    d.textPositions = configInt(config, configPath, "max_target_positions");

    const fs::path generationPath = checkpoint / "generation_config.json";
    if (fs::exists(generationPath)) {
        const auto generation = readWhisperCheckpointJson(generationPath);
        const auto heads = generation.find("alignment_heads");
        // A missing key, like a missing file, leaves alignmentHeads at its default; only a
        // malformed value is an error.
        if (heads != generation.end()) {
            try {
                d.alignmentHeads = whisperAlignmentHeads(*heads);
            } catch (const std::invalid_argument&) {
                throw WhisperConversionError(generationPath.string() + ": bad \"alignment_heads\"");
            }
        }
    }
    try {
        // 1500 source positions give 3000 mel frames and then 480,000 samples, so the frames must
        // be set first. The products are checked because configInt() lets 2^30 through, and twice
        // that no longer fits a 32-bit int.
        d.melFrames = WhisperDimensions::checkedProduct(d.audioFrames, 2, "max_source_positions");
        d.audioSamples = WhisperDimensions::checkedProduct(d.melFrames, 160, "max_source_positions");
        d.validate();
    } catch (const std::invalid_argument& error) {
        throw WhisperConversionError(configPath.string() + ": " + error.what());
    }
    return d;
}
