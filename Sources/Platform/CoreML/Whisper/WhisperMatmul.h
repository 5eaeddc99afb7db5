#pragma once
// The large matrix products of the Whisper models (the encoder's projections, the decoder's
// cross-attention keys and values) on oneDNN: bf16 inputs with float32 accumulation on processors
// with AVX-512 BF16 (AMX where oneDNN's build has it), float32 otherwise, chosen at run time. Each
// of the pool's threads runs oneDNN single-threaded on its own block of the output.

#include "Platform/CoreML/Whisper/HalfKernels.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <cstddef>
#include <optional>
#include <string_view>

class ComputePool;

namespace whisper {

enum class MatmulPath { bfloat16, float32 };
std::string_view matmulPathName(MatmulPath path);

// bfloat16 where the processor has AVX-512 BF16 or AMX, float32 otherwise.
MatmulPath detectedMatmulPath();
// The path products take now: the detected one unless overridden.
MatmulPath matmulPath();
// For tests and benchmarks, which run both paths on one machine; nullopt goes back to the detected one.
void overrideMatmulPath(std::optional<MatmulPath> path);

// The 16-bit type large products want their weights kept in, given the file's: bfloat16 on the
// bfloat16 path, the file's own float16 or bfloat16 otherwise (float32 files become float16).
WeightType largeProductWeightType(WeightType fileType);

// y[rows, n] (row stride ldy) = epilogue(x[rows, k] (row stride ldx) · wᵀ + bias), w a 16-bit
// [n, k] matrix; bias may be null. Same contract as linear().
void matmulLarge(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, WeightMatrix w,
                 std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue);

}  // namespace whisper
