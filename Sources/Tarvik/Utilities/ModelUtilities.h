#pragma once
// The engine's model utilities: the support library's model-file helpers (included from there), plus
// the operations that tie the model catalogue to files and to the tokenizer, in the same namespace.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PellarCore/Models/ModelUtilities.h"
#include "Tarvik/Core/ModelSupportConfig.h"
#include "Tarvik/Core/ModelVariant.h"
#include "Tarvik/Core/WhisperTokenizer.h"

namespace ModelUtilities {

// The lookup of `config`, or of the built-in table when none is given.
ModelSupport modelSupport(const std::string& deviceName,
                          const std::optional<ModelSupportConfig>& config = std::nullopt);

// The hub repository of the size's tokenizer: "openai/whisper-" + its description.
std::string tokenizerNameForVariant(ModelVariant variant);

// A tokenizer.json directly in <base>/models/<name>, in the tokenizer folder, or in one of the
// extra folders (in that order) is loaded from there; otherwise, or when that fails, the tokenizer
// files are downloaded into <base>/models/<name>, where the base is the tokenizer folder or the hub
// client's default. A failed download is passed on unchanged.
std::shared_ptr<WhisperTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder = std::nullopt,
    const std::vector<std::filesystem::path>& additionalSearchPaths = {}, bool useBackgroundSession = false);

// The size from the decoder's logits width (the vocabulary) and the encoder's width. An unknown
// vocabulary logs an error and gives base.
ModelVariant detectVariant(int logitsDim, int encoderDim);

// The model folders among a repository's file paths, each once, ordered by size and then by name.
std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);

}  // namespace ModelUtilities
