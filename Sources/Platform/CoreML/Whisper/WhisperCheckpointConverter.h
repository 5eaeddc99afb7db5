#pragma once
// Converts a public Whisper checkpoint folder (config.json, model.safetensors or a sharded
// model.safetensors.index.json, optional generation_config.json and tokenizer files) into a model
// folder of our runtime, and copies the tokenizer where the engine looks for it. Only safetensors
// weights are read: pickled PyTorch files are refused, as they can run code when loaded.

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

struct WhisperConversionOptions {
    // Weights are stored as the checkpoint has them, or converted to one type.
    enum class Storage { keep, float16, float32 } storage = Storage::keep;
    // Where the tokenizer goes: <tokenizerBase>/models/<name>, the name following the checkpoint's
    // sizes ("openai/whisper-base"); none skips the tokenizer.
    std::optional<std::filesystem::path> tokenizerBase;
    // Told the share of the weights converted so far (0 ... 1) after each tensor; it only rises.
    std::function<void(double fraction)> progress;
};

struct WhisperConversionResult {
    std::filesystem::path modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    std::string tokenizerName;
};

// The tokenizer files copied into the tokenizer folder when the checkpoint has them; the required ones
// come first.
inline constexpr std::array<const char*, 7> kWhisperTokenizerFiles = {
    "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "added_tokens.json",
    "vocab.json",     "merges.txt",            "normalizer.json"};
inline constexpr std::array<const char*, 2> kRequiredWhisperTokenizerFiles = {kWhisperTokenizerFiles[0],
                                                                              kWhisperTokenizerFiles[1]};

class WhisperConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The checkpoint's sizes from its config.json and the alignment heads from its generation_config.json.
// Throws WhisperConversionError naming the file and key at fault.
WhisperDimensions readWhisperCheckpointDimensions(const std::filesystem::path& checkpoint);

// Throws WhisperConversionError naming the file and tensor at fault; writes nothing before every
// tensor has been checked.
WhisperConversionResult convertWhisperCheckpoint(const std::filesystem::path& checkpoint,
                                                 const std::filesystem::path& modelFolder,
                                                 const WhisperConversionOptions& options = {});
