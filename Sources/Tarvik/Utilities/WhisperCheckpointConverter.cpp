/*
 * Turns a Whisper checkpoint with safetensors weights into a model folder, and can download the
 * checkpoint first. Conversion derives the expected tensors from the checkpoint's dimensions,
 * checks them all, and only then writes the mel model, the encoder bundle and the decoder bundle.
 * The fetching path converts into a scratch folder beside the target and renames it into place at
 * the end, so a failed conversion leaves an existing model folder alone. One progress value runs
 * through download and conversion.
 */
#include "Tarvik/Utilities/WhisperCheckpointConverter.h"

#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/WhisperModelWriter.h"
#include "Tarvik/Utilities/ModelUtilities.h"

#include "Base/Cancellation.h"
#include "Base/TemporaryFiles.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

// Only for error messages: gives "[2, 3]", or "[]" for a shape without dimensions.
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
            // The single file wins: when it exists, an index beside it is not read.
            if (fs::exists(single)) {
                add(SafeTensorsFile::open(single));
            } else if (fs::exists(index)) {
                const auto map = readWhisperCheckpointJson(index);
                const auto weights = map.find("weight_map");
                if (weights == map.end() || !weights->is_object())
                    throw WhisperConversionError(index.string() + " has no \"weight_map\"");
                // The index names a shard for each tensor, so many entries repeat the same file;
                // the set has each shard opened once.
                std::set<std::string> shards;
                for (const auto& [name, file] : weights->items()) {
                    // A value that is not a string becomes empty and is refused by the same test
                    // as an empty name. What passes must name an entry directly inside the
                    // checkpoint folder.
                    const std::string shard = file.is_string() ? file.get<std::string>() : "";
                    if (shard.empty() || shard.find('/') != std::string::npos || shard == "." || shard == "..")
                        throw WhisperConversionError(index.string() + " names a bad shard for " + name);
                    shards.insert(shard);
                }
                // The index supplies only the file names. Which tensors exist is taken from the
                // shards themselves, so a tensor the index lists but no shard holds shows up as
                // missing in get.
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
        // The prefixed name is tried first, so it wins if a checkpoint holds both forms.
        const SafeTensor* tensor = find("model." + part + "." + shape.name);
        if (!tensor) tensor = find(part + "." + shape.name);
        if (!tensor) throw WhisperConversionError("checkpoint is missing tensor model." + part + "." + shape.name);
        // The dimensions alone fix the expected shape, so a mismatch here means that weights and
        // configuration disagree.
        if (tensor->shape != shape.shape)
            throw WhisperConversionError("checkpoint tensor " + tensor->name + " has shape " +
                                         shapeString(tensor->shape) + ", expected " + shapeString(shape.shape));
        if (tensor->dtype != SafeTensorsDType::F32 && tensor->dtype != SafeTensorsDType::F16 &&
            tensor->dtype != SafeTensorsDType::BF16)
            throw WhisperConversionError("checkpoint tensor " + tensor->name + " is " +
                                         std::string(toText(tensor->dtype)) + ", expected F32, F16 or BF16");
        return *tensor;
    }

private:
    void add(std::shared_ptr<const SafeTensorsFile> file) {
        // The map points at the file's own tensor records, so files_ must hold the file as long as
        // the map is in use. If two shards hold the same name, the one added later wins.
        for (const auto& tensor : file->tensors()) byName_[tensor.name] = &tensor;
        files_.push_back(std::move(file));
    }
    const SafeTensor* find(const std::string& name) const {
        const auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }

    std::vector<std::shared_ptr<const SafeTensorsFile>> files_;
    std::map<std::string, const SafeTensor*> byName_;
};

// A tensor already in the wanted type is copied byte for byte, which avoids a round trip through
// float. Others are widened to float and written in the target type: BF16 with float16 storage
// becomes F16, while keep leaves it BF16.
SafeTensorsEntry entryFor(const SafeTensor& tensor, const std::string& name, WhisperConversionOptions::Storage storage) {
    using Storage = WhisperConversionOptions::Storage;
    const bool keep = storage == Storage::keep ||
                      (storage == Storage::float16 && tensor.dtype == SafeTensorsDType::F16) ||
                      (storage == Storage::float32 && tensor.dtype == SafeTensorsDType::F32);
    if (keep) {
        SafeTensorsEntry entry{name, tensor.dtype, tensor.shape, std::vector<std::byte>(tensor.byteCount)};
        // An empty vector may give a null pointer, which memcpy does not accept even for zero
        // bytes.
        if (tensor.byteCount) std::memcpy(entry.bytes.data(), tensor.data, tensor.byteCount);
        return entry;
    }
    const auto values = tensor.toFloatVector();
    return storage == Storage::float16 ? safeTensorF16(name, tensor.shape, values)
                                       : safeTensorF32(name, tensor.shape, values);
}

// The model file's entry for one of the layout's tensors, from the checkpoint's: transposed where the
// layout keeps the matrix so.
SafeTensorsEntry heldEntry(const SafeTensor& tensor, const WhisperTensorShape& held,
                           WhisperConversionOptions::Storage storage) {
    auto entry = entryFor(tensor, held.name, storage);
    if (held.transposeOf.empty()) return entry;
    // The type conversion has already happened, so the element size is that of the entry and not
    // of the checkpoint. The entry's shape still holds the checkpoint's rows and columns and must
    // not be replaced until the bytes are turned: a 2 × 3 matrix is read as such, then labelled 3
    // × 2.
    entry.bytes = transposedMatrixBytes(entry.bytes.data(), static_cast<std::size_t>(entry.shape.at(0)),
                                        static_cast<std::size_t>(entry.shape.at(1)), dtypeSize(entry.dtype));
    entry.shape = held.shape;
    return entry;
}

}  // namespace

WhisperConversionResult convertWhisperCheckpoint(const fs::path& checkpoint, const fs::path& modelFolder,
                                                 const WhisperConversionOptions& options) {
    const WhisperDimensions d = readWhisperCheckpointDimensions(checkpoint);
    const fs::path generationPath = checkpoint / "generation_config.json";

    // Every tensor is checked before anything is written.
    const CheckpointTensors tensors(checkpoint);
    const auto encoderShapes = whisperEncoderTensors(d);
    const auto decoderShapes = whisperDecoderTensors(d);
    // Called for its checks alone; the returned tensors are looked up again when they are written.
    // whisperCheckpointTensor maps the layout's tensor to the one to look for in the checkpoint.
    for (const auto& shape : encoderShapes) tensors.get("encoder", whisperCheckpointTensor(shape));
    for (const auto& shape : decoderShapes) tensors.get("decoder", whisperCheckpointTensor(shape));

    // Tokenizer files are demanded only when they are to be installed, and before the model folder
    // is created.
    if (options.tokenizerBase)
        for (const char* required : kRequiredWhisperTokenizerFiles)
            if (!fs::exists(checkpoint / required))
                throw WhisperConversionError(checkpoint.string() + " has no " + required);

    try {
        fs::create_directories(modelFolder);
        writeWhisperMelModel(modelFolder, d);
        const double total = static_cast<double>(encoderShapes.size() + decoderShapes.size());
        std::size_t done = 0;
        // Counts encoder and decoder tensors on one scale: with 100 and 150 of them, the encoder's
        // end reports 100 / 250 = 0.4. The value reaches 1 before the decoder bundle is written.
        const auto converted = [&] {
            if (options.progress) options.progress(static_cast<double>(++done) / total);
        };
        std::vector<SafeTensorsEntry> entries;
        for (const auto& shape : encoderShapes) {
            entries.push_back(heldEntry(tensors.get("encoder", whisperCheckpointTensor(shape)), shape, options.storage));
            converted();
        }
        writeModelBundle(modelFolder, "AudioEncoder", whisperEncoderManifest(d), entries);
        // Keeps the encoder's tensors out of the decoder bundle and frees their bytes before the
        // decoder's are loaded.
        entries.clear();
        for (const auto& shape : decoderShapes) {
            entries.push_back(heldEntry(tensors.get("decoder", whisperCheckpointTensor(shape)), shape, options.storage));
            converted();
        }
        writeModelBundle(modelFolder, "TextDecoder", whisperDecoderManifest(d), entries);
        // Optional: a checkpoint without this file still converts.
        if (fs::exists(generationPath))
            fs::copy_file(generationPath, modelFolder / "generation_config.json", fs::copy_options::overwrite_existing);
    } catch (const fs::filesystem_error& error) {
        throw WhisperConversionError(error.what());
    } catch (const MLModelError& error) {
        throw WhisperConversionError(error.what());
    }

    // The tokenizer is chosen from the vocabulary size and width, not from the checkpoint's folder
    // name.
    WhisperConversionResult result{modelFolder, std::nullopt, ModelUtilities::tokenizerNameForVariant(
                                         ModelUtilities::detectVariant(d.vocabularySize, d.width))};
    if (options.tokenizerBase) {
        const fs::path folder = *options.tokenizerBase / "models" / result.tokenizerName;
        fs::create_directories(folder);
        // This list may hold names beyond the required ones checked earlier, so absent files are
        // passed over.
        for (const char* name : kWhisperTokenizerFiles)
            if (fs::exists(checkpoint / name))
                fs::copy_file(checkpoint / name, folder / name, fs::copy_options::overwrite_existing);
        result.tokenizerFolder = folder;
    }
    return result;
}

namespace {

// Shares of the one progress: the configuration files, the weights, then the conversion.
constexpr double kConfigurationShare = 0.02;
// A mark on the overall scale, not a width: the weights cover 0.02 to 0.9 and the conversion the
// remaining 0.1.
constexpr double kFetchShare = 0.9;

// A sibling of `folder` that nothing else uses, removed unless kept. Named as this process's temporary
// folder, so that the one a killed set-up leaves is removed by the next set-up beside it.
class ScratchSibling {
public:
    explicit ScratchSibling(const fs::path& folder) {
        // The parent must exist before a folder can be made beside the target.
        fs::create_directories(folder.parent_path());
        const auto made = temporaryfiles::createFolder(folder);
        if (!made) throw WhisperConversionError("Could not create a folder beside " + folder.string());
        path_ = *made;
    }
    // Also runs when an exception unwinds the caller, so a failed conversion leaves no partial
    // folder behind. An empty path means that moveTo has handed the folder over. The error_code
    // form keeps the destructor from throwing.
    ~ScratchSibling() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would share the path, and the first one destroyed would delete the folder under the
    // other.
    ScratchSibling(const ScratchSibling&) = delete;
    ScratchSibling& operator=(const ScratchSibling&) = delete;

    const fs::path& path() const { return path_; }
    // Renames the folder into place, replacing what is there.
    void moveTo(const fs::path& target) {
        std::error_code ignored;
        // A rename cannot replace a folder that has contents, so the old one goes first. Its
        // errors are ignored because a leftover makes the rename throw; path_ is then still set
        // and the destructor removes the scratch folder.
        fs::remove_all(target, ignored);
        fs::rename(path_, target);
        path_.clear();
    }

private:
    fs::path path_;
};

}  // namespace

fs::path fetchAndConvertWhisperCheckpoint(const HubApiWrapper& hub, const hub::Repo& repo, const std::string& revision,
                                          const fs::path& modelFolder, const std::optional<fs::path>& tokenizerBase,
                                          const hub::ProgressHandler& progress, std::stop_token stop) {
    // The whole job is modelled as a single file, whose current fraction carries the overall
    // progress.
    hub::Progress overall(1);
    const auto report = [&](double fraction) {
        overall.setCurrentFileFraction(fraction);
        if (progress) progress(overall);
    };
    report(0);
    const fs::path checkpoint = fetchWhisperCheckpoint(
        hub, repo, revision, true,
        [&](std::string_view stage, const hub::Progress& part) {
            // A part with no units counts as complete, so it cannot hold the progress back.
            // Weights at one half report 0.02 + 0.88 × 0.5 = 0.46; configuration files at one half
            // report 0.01.
            const double f = part.totalUnitCount() > 0 ? part.fractionCompleted() : 1.0;
            report(stage == "weights" ? kConfigurationShare + (kFetchShare - kConfigurationShare) * f
                                      : kConfigurationShare * f);
        },
        stop);
    report(kFetchShare);
    // The conversion is given no stop token, so a stop request is honoured here, before that long
    // step begins.
    throwIfCancelled(stop);

    ScratchSibling scratch(modelFolder);
    // tokenizerBase is left unset, so the conversion neither demands nor installs tokenizer files;
    // copyTokenizer does the copying below.
    WhisperConversionOptions conversion;
    // The last weights are written after the last tensor is converted: the end stays short of 1.
    conversion.progress = [&](double fraction) { report(kFetchShare + (1 - kFetchShare) * 0.98 * fraction); };
    // The last tensor reports 0.9 + 0.1 × 0.98 = 0.998.
    const auto converted = convertWhisperCheckpoint(checkpoint, scratch.path(), conversion);
    const auto copyTokenizer = [&](const fs::path& folder) {
        fs::create_directories(folder);
        std::error_code different;
        // Copying a file onto itself is an error, so a tokenizer folder that is the checkpoint
        // folder is left alone. If the comparison itself fails, it gives false and the copy goes
        // ahead.
        if (fs::equivalent(folder, checkpoint, different)) return;  // the checkpoint's own folder has them
        for (const char* name : kWhisperTokenizerFiles)
            if (fs::exists(checkpoint / name))
                fs::copy_file(checkpoint / name, folder / name, fs::copy_options::overwrite_existing);
    };
    try {
        // Filled before the move, so the model folder appears with its tokenizer files already
        // inside.
        copyTokenizer(scratch.path());
        if (tokenizerBase) copyTokenizer(*tokenizerBase / "models" / converted.tokenizerName);
        scratch.moveTo(modelFolder);
    } catch (const fs::filesystem_error& error) {
        throw WhisperConversionError(error.what());
    }

    // The converted folder holds the weights now; the checkpoint's copy would double the space taken.
    std::error_code ignored;
    // Reached only after the move succeeded, so an earlier failure keeps the downloaded weights.
    // Configuration and tokenizer files stay. Errors are ignored, as the model is already in place
    // and leftovers cost only space.
    for (const auto& entry : fs::directory_iterator(checkpoint, ignored))
        if (entry.path().extension() == ".safetensors" || entry.path().filename() == "model.safetensors.index.json")
            fs::remove(entry.path(), ignored);

    // Closes the gap left above the conversion's last report, once everything is in place.
    overall.completeFile();
    if (progress) progress(overall);
    return modelFolder;
}
