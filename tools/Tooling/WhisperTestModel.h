#pragma once
// Random-weight Whisper model folders and small tokenizers for tests, benchmarks and the developer
// tools: real vocabulary sizes and token ids, tiny widths, reproducible from a seed.

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <cstdint>
#include <filesystem>

// Writes the three models of a random-weight Whisper model of the given sizes into folder. The same
// seed gives the same files. Weights are stored as float16 or float32.
enum class WeightStorage { float16, float32 };
void writeRandomWhisperModel(const std::filesystem::path& folder, const WhisperDimensions& dimensions,
                             std::uint64_t seed, WeightStorage storage = WeightStorage::float16);

// A small byte-level BPE tokenizer (tokenizer.json and tokenizer_config.json) whose special,
// language and timestamp tokens sit at their real ids for a vocabulary of 51864 (English-only),
// 51865 (multilingual) or 51866 (large-v3); the language tokens follow the engine's language table.
// Throws std::invalid_argument for any other size.
void writeWhisperTestTokenizer(const std::filesystem::path& folder, int vocabularySize);

