#pragma once

#include "Support/TempFolder.h"
#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The tiny model the tests run: width 64, 2 + 2 layers, 2 heads, real frame counts.
WhisperDimensions tinyTestDimensions(int vocabularySize = 51865, int melBins = 80);

// A checkpoint folder in the public layout (config.json, model.safetensors, generation_config.json and
// the test tokenizer), from the same random weights the test-model generator writes for this seed.
void writeWhisperCheckpoint(const std::filesystem::path& checkpoint, const WhisperDimensions& d, std::uint64_t seed);

// Runs the numpy reference script with these arguments; fails the test when it exits non-zero.
void runReference(const std::vector<std::string>& arguments);

// Largest |a − b| divided by the largest |b| (b the reference).
double relativeError(const std::vector<float>& actual, const std::vector<float>& reference);

// Multi-head softmax(q·kᵀ/√headWidth)·v in double precision, head by head: [tq, heads·headWidth].
std::vector<double> naiveAttention(const float* q, std::size_t ldq, const float* k, std::size_t ldk, const float* v,
                                   std::size_t ldv, std::size_t tq, std::size_t tk, std::size_t heads,
                                   std::size_t headWidth);

// The matmul paths this processor runs: float32 everywhere, bfloat16 where it has AVX-512 BF16 or AMX.
std::vector<whisper::MatmulPath> matmulPathsHere();
// Whether this processor runs the products of the path in force: not where the bfloat16 path is forced
// (QUILLET_TEST_MATMUL_PATH, or a test's own override) on one without AVX-512 BF16 or AMX, which then
// loads, prepares and maps models as those processors do but cannot multiply.
bool productsRunHere();
// In a test body, before its first product: the rest of the test is skipped where they cannot run.
#define SKIP_UNLESS_PRODUCTS_RUN()                                                                     \
    if (!productsRunHere())                                                                            \
    GTEST_SKIP() << "the bfloat16 path is forced on a processor without bfloat16 products: its load ran, " \
                    "its products cannot"

// Edits of model and checkpoint files on disk, for the tests that spoil them.
nlohmann::json readJsonFile(const std::filesystem::path& path);
void writeJsonFile(const std::filesystem::path& path, const nlohmann::json& value);

// Rewrites a weights file through `change`, which may drop or replace entries.
void rewriteWeights(const std::filesystem::path& path, const std::function<void(std::vector<SafeTensorsEntry>&)>& change);
void dropTensor(std::vector<SafeTensorsEntry>& entries, const std::string& name);
// Gives the tensor another shape of the same byte count: only the shape check can catch it.
void reshapeTensor(std::vector<SafeTensorsEntry>& entries, const std::string& name);

// What `action` throws, or "" when it throws nothing.
std::string errorOf(const std::function<void()>& action);
