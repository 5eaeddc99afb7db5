#pragma once
// The engine's model utilities: the support library's model-file helpers, plus the operations that
// tie the model catalogue to files and to the tokenizer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PellarCore/Models/ModelUtilities.h"
#include "Tarvik/Core/ModelSupportConfig.h"
#include "Tarvik/Core/ModelVariant.h"
#include "Tarvik/Core/WhisperTokenizer.h"

namespace tarvik {

struct ModelUtilities : ::ModelUtilities {
    // The lookup of `config`, or of the built-in table when none is given.
    static ModelSupport modelSupport(const std::string& deviceName,
                                     const std::optional<ModelSupportConfig>& config = std::nullopt);

    // The hub repository of the size's tokenizer: "openai/whisper-" + its description.
    static std::string tokenizerNameForVariant(ModelVariant variant);

    // A tokenizer.json directly in <base>/models/<name>, in the tokenizer folder, or in one of the
    // extra folders (in that order) is loaded from there; otherwise, or when that fails, the tokenizer
    // files are downloaded into <base>/models/<name>, where the base is the tokenizer folder or the hub
    // client's default. A failed download is passed on unchanged.
    static std::shared_ptr<WhisperTokenizer> loadTokenizer(
        ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder = std::nullopt,
        const std::vector<std::filesystem::path>& additionalSearchPaths = {}, bool useBackgroundSession = false);

    // The size from the decoder's logits width (the vocabulary) and the encoder's width. An unknown
    // vocabulary logs an error and gives base.
    static ModelVariant detectVariant(int logitsDim, int encoderDim);

    // The model folders among a repository's file paths, each once, ordered by size and then by name.
    static std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);
};

}  // namespace tarvik
