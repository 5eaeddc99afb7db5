#pragma once
// A public Whisper checkpoint folder as the converter reads it: config.json with the model's sizes,
// optional generation_config.json with the alignment heads, and the tokenizer files. The conversion
// itself belongs to the engine (Tarvik/Utilities/WhisperCheckpointConverter.h), which names the
// tokenizer; this part is what the checkpoint fetch checks before gigabytes of weights arrive.

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <array>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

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

// One of the checkpoint's JSON files. Throws WhisperConversionError naming the file when it cannot be
// read or is not JSON.
nlohmann::json readWhisperCheckpointJson(const std::filesystem::path& path);
