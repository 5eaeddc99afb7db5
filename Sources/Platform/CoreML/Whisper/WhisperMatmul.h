#pragma once
// The large matrix products of the Whisper models (the encoder's projections and attention, the
// decoder's cross-attention keys and values) on oneDNN: bf16 inputs with float32 accumulation on
// processors with AVX-512 BF16 (AMX where oneDNN's build has it), float32 otherwise, chosen at run
// time. Each of the pool's threads runs oneDNN single-threaded on its own block of the output.

#include "Platform/CoreML/Whisper/HalfKernels.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <cstddef>
#include <functional>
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

// On the bfloat16 path, a bfloat16 [n, k] weight (n at least 64) laid out once, at load, in the
// tiles this processor's bfloat16 kernels multiply (64 output columns each, pairs of inputs
// interleaved, the inputs padded to a multiple of 32): the products then read it as it is instead
// of repacking their block of it on every call. The tiles replace the rows (a few padding values
// more), so only the large products take the result. Where oneDNN wants another layout, or on the
// float32 path, the weight comes back as it is.
HalfMatrix packedForLargeProducts(HalfMatrix weight, std::size_t n, std::size_t k);
// The same, made straight from a weight's rows without their copy in memory first: `rows(first,
// count, out)` writes rows [first, first + count) of the [n, k] weight as bfloat16 into out ([count,
// k]), a tile's 64 rows at a time, the tiles made on the shared pool's threads. Nothing where the
// large products take the rows as they are (the caller then keeps them in rows); the pool is not
// started for that.
// How packedForLargeProducts keeps a bfloat16 [n, k] weight on this processor, and its values so kept.
WeightLayout largeProductLayout(std::size_t n, std::size_t k);
std::size_t largeProductValues(std::size_t n, std::size_t k, WeightLayout layout);
using WeightRows = std::function<void(std::size_t first, std::size_t count, std::uint16_t* out)>;
std::optional<HalfMatrix> packedForLargeProducts(std::size_t n, std::size_t k, const WeightRows& rows);

// Rows of activations handed from one product to the next: float32, or bfloat16 bit patterns on the
// bfloat16 path, which then narrows each activation once, where it is made, instead of in every
// product that reads it.
enum class ActivationType { float32, bfloat16 };
ActivationType activationTypeOf(MatmulPath path);

struct Activations {
    void* data = nullptr;
    ActivationType type = ActivationType::float32;
    std::size_t ld = 0;  // row stride, in elements

    std::size_t elementBytes() const { return type == ActivationType::bfloat16 ? 2 : 4; }
    // The same rows from column `column` on.
    Activations from(std::size_t column) const {
        return {static_cast<std::byte*>(data) + column * elementBytes(), type, ld};
    }
    // The rows from row `row` on.
    Activations fromRow(std::size_t row) const { return from(row * ld); }
};

// y[rows, n] = epilogue(x[rows, k] · wᵀ + bias), w a 16-bit [n, k] matrix; bias may be null. Same
// contract as linear(). bfloat16 activations (x or y) and prepacked weights are taken on the
// bfloat16 path only.
void matmulLarge(ComputePool& pool, Activations x, std::size_t rows, std::size_t k, WeightMatrix w, std::size_t n,
                 const float* bias, Activations y, Epilogue epilogue);
void matmulLarge(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, WeightMatrix w,
                 std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue);

// Multi-head scaled dot-product attention without a mask, as whisper::attention: q [tq, heads·headWidth],
// k and v [tk, heads·headWidth], out [tq, heads·headWidth], all of one activation type. bfloat16 ones
// multiply on oneDNN (scores in float32, the softmax's numerators narrowed for the second product,
// whose float32 output is divided by their sums), float32 ones go to whisper::attention.
void attentionLarge(ComputePool& pool, Activations q, Activations k, Activations v, std::size_t tq, std::size_t tk,
                    std::size_t heads, std::size_t headWidth, Activations out);

}  // namespace whisper
