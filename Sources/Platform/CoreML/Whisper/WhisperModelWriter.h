#pragma once
// Writes Whisper model folders (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc)
// and tokenizer folders. The checkpoint converter and the random test-model generator share it.

#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Writes folder/<name>.mlmodelc/{model.json, weights.safetensors}.
void writeModelBundle(const std::filesystem::path& folder, const std::string& name,
                      const nlohmann::ordered_json& manifest, const std::vector<SafeTensorsEntry>& tensors);

// Writes the three models of a random-weight Whisper model of the given sizes into folder. The same
// seed gives the same files. Weights are stored as float16 or float32.
enum class WeightStorage { float16, float32 };
void writeRandomWhisperModel(const std::filesystem::path& folder, const WhisperDimensions& dimensions,
                             std::uint64_t seed, WeightStorage storage = WeightStorage::float16);

// The mel model needs no checkpoint tensors: its filter bank follows from the number of bins.
void writeWhisperMelModel(const std::filesystem::path& folder, const WhisperDimensions& dimensions);

// The 100 language codes of Whisper's vocabulary in token order (large-v3 adds "yue", the last).
const std::vector<std::string>& whisperLanguageCodes();

// A small byte-level BPE tokenizer (tokenizer.json and tokenizer_config.json) whose special,
// language and timestamp tokens sit at their real ids for a vocabulary of 51864 (English-only),
// 51865 (multilingual) or 51866 (large-v3). Throws std::invalid_argument for any other size.
void writeWhisperTestTokenizer(const std::filesystem::path& folder, int vocabularySize);

// The hub repository name of a checkpoint's tokenizer, from the logits and encoder widths
// ("openai/whisper-base", "openai/whisper-tiny.en", "openai/whisper-large-v3"...).
std::string whisperTokenizerName(int vocabularySize, int width);

