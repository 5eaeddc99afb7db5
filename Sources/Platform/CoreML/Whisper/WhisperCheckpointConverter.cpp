/*
 * Reads the sizes from the checkpoint's JSON, gathers its safetensors files behind one lookup by
 * name, and writes the encoder and decoder bundles from it. The tensor lists of the model layout
 * drive two passes: the first only looks each tensor up and checks it, the second looks it up
 * again, copies or converts it, and hands the results to writeModelBundle. The tensors point into
 * files that CheckpointTensors keeps open, so that object has to live until the last bundle is
 * written. Errors met while parsing JSON or opening weights are rethrown as
 * WhisperConversionError.
 */
#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.h"

#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/WhisperModelWriter.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace {

nlohmann::json readJson(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw WhisperConversionError("cannot read " + path.string());
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& error) {
        // The parser sees only a stream, so the path is put in front of its message here.
        throw WhisperConversionError(path.string() + " is not valid JSON: " + error.what());
    }
}

// The range is tested on the 64-bit value, before narrowing: 4294967297 would become 1 as an int,
// but is above 2^30 and throws. A missing key, a float such as 512.0, zero and negatives are
// refused with the same message.
int configInt(const nlohmann::json& config, const fs::path& path, const char* key) {
    const auto it = config.find(key);
    if (it == config.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
        it->get<std::int64_t>() > (1 << 30))
        throw WhisperConversionError(path.string() + " needs a positive integer \"" + key + "\"");
    return it->get<int>();
}

// For error texts: shape {80, 384} gives "[80, 384]", and an empty shape gives "[]".
std::string shapeString(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The checkpoint's tensors, across one file or the shards of an index.
class CheckpointTensors {
public:
    explicit CheckpointTensors(const fs::path& folder) {
        const fs::path single = folder / "model.safetensors";
        const fs::path index = folder / "model.safetensors.index.json";
        try {
            // A single file wins over an index when the folder has both.
            if (fs::exists(single)) {
                add(SafeTensorsFile::open(single));
            } else if (fs::exists(index)) {
                const auto map = readJson(index);
                const auto weights = map.find("weight_map");
                if (weights == map.end() || !weights->is_object())
                    throw WhisperConversionError(index.string() + " has no \"weight_map\"");
                // The index maps every tensor to its shard, so one shard is named many times; the
                // set opens each once.
                std::set<std::string> shards;
                for (const auto& [name, file] : weights->items()) {
                    // A value that is not a string becomes empty and is refused with the names
                    // below, which would lead out of the folder or to no file at all.
                    const std::string shard = file.is_string() ? file.get<std::string>() : "";
                    if (shard.empty() || shard.find('/') != std::string::npos || shard == "." || shard == "..")
                        throw WhisperConversionError(index.string() + " names a bad shard for " + name);
                    shards.insert(shard);
                }
                // Only the shard names are taken from the index. Which tensors exist, and where,
                // is read from the shards themselves.
                for (const auto& shard : shards) add(SafeTensorsFile::open(folder / shard));
            } else if (fs::exists(folder / "pytorch_model.bin")) {
                throw WhisperConversionError(folder.string() +
                                             " holds only pickled PyTorch weights (pytorch_model.bin); "
                                             "convert from the safetensors form of the checkpoint");
            } else {
                throw WhisperConversionError(folder.string() + " has no model.safetensors");
            }
        } catch (const MLModelError& error) {
            throw WhisperConversionError(error.what());
        }
    }

    // The tensor under "model.<part>.<name>" (or "<part>.<name>"), checked against its shape.
    const SafeTensor& get(const std::string& part, const WhisperTensorShape& shape) const {
        const SafeTensor* tensor = find("model." + part + "." + shape.name);
        // The bare name is a fallback, so the prefixed tensor wins where both exist.
        if (!tensor) tensor = find(part + "." + shape.name);
        if (!tensor) throw WhisperConversionError("checkpoint is missing tensor model." + part + "." + shape.name);
        // The order of the dimensions counts too. This is where a config.json that does not belong
        // to the weights shows up.
        if (tensor->shape != shape.shape)
            throw WhisperConversionError("checkpoint tensor " + tensor->name + " has shape " +
                                         shapeString(tensor->shape) + ", expected " + shapeString(shape.shape));
        // Integer tensors stop here; otherwise Storage::keep would copy them into the model
        // unchanged.
        if (tensor->dtype != SafeTensorsDType::F32 && tensor->dtype != SafeTensorsDType::F16 &&
            tensor->dtype != SafeTensorsDType::BF16)
            throw WhisperConversionError("checkpoint tensor " + tensor->name + " is " +
                                         std::string(dtypeName(tensor->dtype)) + ", expected F32, F16 or BF16");
        return *tensor;
    }

private:
    // The map points at the tensor records of the file, which is why the file is then kept in
    // files_. Moving the shared_ptr leaves the file where it is, so the pointers hold. If two
    // shards share a tensor name, the one added last is found.
    void add(std::shared_ptr<const SafeTensorsFile> file) {
        for (const auto& tensor : file->tensors()) byName_[tensor.name] = &tensor;
        files_.push_back(std::move(file));
    }
    const SafeTensor* find(const std::string& name) const {
        const auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }

    // Owns what byName_ points to; dropping a file would leave its tensors dangling.
    std::vector<std::shared_ptr<const SafeTensorsFile>> files_;
    std::map<std::string, const SafeTensor*> byName_;
};

// A tensor already of the wanted type is copied byte for byte; others go through 32-bit floats.
// With float16, an F16 tensor is copied while F32 and BF16 are converted. The entry gets the name
// passed in, the layout's own, without the checkpoint's "model.encoder." or similar prefix.
SafeTensorsEntry entryFor(const SafeTensor& tensor, const std::string& name, WhisperConversionOptions::Storage storage) {
    using Storage = WhisperConversionOptions::Storage;
    const bool keep = storage == Storage::keep ||
                      (storage == Storage::float16 && tensor.dtype == SafeTensorsDType::F16) ||
                      (storage == Storage::float32 && tensor.dtype == SafeTensorsDType::F32);
    if (keep) {
        SafeTensorsEntry entry{name, tensor.dtype, tensor.shape, std::vector<std::byte>(tensor.byteCount)};
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (tensor.byteCount) std::memcpy(entry.bytes.data(), tensor.data, tensor.byteCount);
        return entry;
    }
    const auto values = tensor.toFloatVector();
    return storage == Storage::float16 ? safeTensorF16(name, tensor.shape, values)
                                       : safeTensorF32(name, tensor.shape, values);
}

}  // namespace

WhisperDimensions readWhisperCheckpointDimensions(const fs::path& checkpoint) {
    if (!fs::is_directory(checkpoint)) throw WhisperConversionError(checkpoint.string() + " is not a folder");
    const fs::path configPath = checkpoint / "config.json";
    if (!fs::exists(configPath)) throw WhisperConversionError(checkpoint.string() + " has no config.json");
    const auto config = readJson(configPath);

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
        const auto generation = readJson(generationPath);
        const auto heads = generation.find("alignment_heads");
        // A missing file or key is no error and leaves alignmentHeads at its default; only a
        // malformed value throws.
        if (heads != generation.end()) {
            try {
                d.alignmentHeads = whisperAlignmentHeads(*heads);
            } catch (const std::invalid_argument&) {
                throw WhisperConversionError(generationPath.string() + ": bad \"alignment_heads\"");
            }
        }
    }
    try {
        // Two mel frames per encoder position and 160 samples per mel frame: 1500 positions give
        // 3000 frames and 480000 samples. configInt lets values up to 2^30 through, so a plain
        // multiplication could overflow an int.
        d.melFrames = WhisperDimensions::checkedProduct(d.audioFrames, 2, "max_source_positions");
        d.audioSamples = WhisperDimensions::checkedProduct(d.melFrames, 160, "max_source_positions");
        d.validate();
    } catch (const std::invalid_argument& error) {
        throw WhisperConversionError(configPath.string() + ": " + error.what());
    }
    return d;
}

WhisperConversionResult convertWhisperCheckpoint(const fs::path& checkpoint, const fs::path& modelFolder,
                                                 const WhisperConversionOptions& options) {
    const WhisperDimensions d = readWhisperCheckpointDimensions(checkpoint);
    const fs::path generationPath = checkpoint / "generation_config.json";

    // Every tensor is checked before anything is written.
    const CheckpointTensors tensors(checkpoint);
    const auto encoderShapes = whisperEncoderTensors(d);
    const auto decoderShapes = whisperDecoderTensors(d);
    // Called for the checks alone; the tensors are fetched again when they are written.
    for (const auto& shape : encoderShapes) tensors.get("encoder", shape);
    for (const auto& shape : decoderShapes) tensors.get("decoder", shape);

    // The tokenizer's required files are also tested before the first write, but only if a
    // tokenizer was asked for.
    if (options.tokenizerBase)
        for (const char* required : kRequiredWhisperTokenizerFiles)
            if (!fs::exists(checkpoint / required))
                throw WhisperConversionError(checkpoint.string() + " has no " + required);

    try {
        fs::create_directories(modelFolder);
        writeWhisperMelModel(modelFolder, d);
        // Progress counts tensors, not bytes: after 50 of 200 it reports 0.25, whatever their
        // sizes. It reaches 1 before the decoder bundle is written.
        const double total = static_cast<double>(encoderShapes.size() + decoderShapes.size());
        std::size_t done = 0;
        const auto converted = [&] {
            if (options.progress) options.progress(static_cast<double>(++done) / total);
        };
        std::vector<SafeTensorsEntry> entries;
        for (const auto& shape : encoderShapes) {
            entries.push_back(entryFor(tensors.get("encoder", shape), shape.name, options.storage));
            converted();
        }
        writeModelBundle(modelFolder, "AudioEncoder", whisperEncoderManifest(d), entries);
        // The entries own copies of the weights, so this frees the encoder's before the decoder's
        // are gathered, and the two are never held together.
        entries.clear();
        for (const auto& shape : decoderShapes) {
            entries.push_back(entryFor(tensors.get("decoder", shape), shape.name, options.storage));
            converted();
        }
        writeModelBundle(modelFolder, "TextDecoder", whisperDecoderManifest(d), entries);
        if (fs::exists(generationPath))
            fs::copy_file(generationPath, modelFolder / "generation_config.json", fs::copy_options::overwrite_existing);
    } catch (const fs::filesystem_error& error) {
        throw WhisperConversionError(error.what());
    } catch (const MLModelError& error) {
        throw WhisperConversionError(error.what());
    }

    // The tokenizer's name is filled in even when no tokenizer is copied; tokenizerFolder then
    // stays empty.
    WhisperConversionResult result{modelFolder, std::nullopt, whisperTokenizerName(d.vocabularySize, d.width)};
    if (options.tokenizerBase) {
        // A name with a slash in it, such as "openai/whisper-base", becomes two nested folders.
        const fs::path folder = *options.tokenizerBase / "models" / result.tokenizerName;
        fs::create_directories(folder);
        for (const char* name : kWhisperTokenizerFiles)
            if (fs::exists(checkpoint / name))
                fs::copy_file(checkpoint / name, folder / name, fs::copy_options::overwrite_existing);
        result.tokenizerFolder = folder;
    }
    return result;
}
