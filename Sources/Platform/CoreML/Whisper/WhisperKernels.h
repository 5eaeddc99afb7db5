#pragma once
// Float32 building blocks of the Whisper models, on plain row-major buffers. Matrix products go to
// OpenBLAS (single-threaded) in blocks spread over a ComputePool; the element-wise loops are spelt out
// once per instruction set (SSE2, AVX2 with FMA, AVX-512F), the processor's best one by default.

#include "Platform/CoreML/Whisper/HalfKernels.h"

#include <cstddef>
#include <cstdint>

class ComputePool;

namespace whisper {

// x[i] = e^x[i]; below about -87.3 the result is exactly 0.
void expInPlace(float* x, std::size_t count, VectorIsa isa = bestVectorIsa());
// y[i] = log10(max(x[i], 1e-10)) for x and y apart (within a few ulp of the library's log10), and the
// largest y[i]: the mel front end's logarithm.
float floorLog10(const float* x, float* y, std::size_t count, VectorIsa isa = bestVectorIsa());
// Exact (erf) GELU: x · Φ(x).
void geluInPlace(float* x, std::size_t count, VectorIsa isa = bestVectorIsa());
float gelu(float x);

// Row-wise layer normalisation of rows × width values, with scale and shift.
void layerNorm(const float* x, float* y, std::size_t rows, std::size_t width, const float* gamma,
               const float* beta, float epsilon = 1e-5f, VectorIsa isa = bestVectorIsa());
// The same, each row narrowed to bfloat16 (row stride width).
void layerNormToBfloat16(const float* x, std::uint16_t* y, std::size_t rows, std::size_t width, const float* gamma,
                         const float* beta, float epsilon = 1e-5f);

// x = softmax(scale · x) over one row.
void softmaxRow(float* x, std::size_t count, float scale, VectorIsa isa = bestVectorIsa());
// The numerators of that softmax, e^(scale · (x[i] − max x)), narrowed to bfloat16 into out[0, count),
// and their sum (of the float values) as the result: attention weighs the values by them and
// divides its few outputs by the sum instead of every weight. x is left as it was.
float softmaxNumeratorsToBfloat16(float* x, std::size_t count, float scale, std::uint16_t* out,
                                  VectorIsa isa = bestVectorIsa());

enum class Epilogue {
    none,        // y = x·Wᵀ + b
    gelu,        // y = gelu(x·Wᵀ + b)
    accumulate,  // y += x·Wᵀ + b (the residual add)
};

// y[rows, n] (row stride ldy) from x[rows, k] (row stride ldx) and the weight w[n, k] (the output
// features' rows, as checkpoints store them); bias may be null. Float32 weights go to OpenBLAS;
// 16-bit ones to the half kernels for a few rows (a decoder step reads each weight once) and to
// oneDNN for many (matmulLarge).
void linear(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, WeightMatrix w,
            std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue);
void linear(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, const float* w,
            std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue);

// Multi-head scaled dot-product attention without a mask. q is [tq, heads·headWidth] and k, v are
// [tk, heads·headWidth], each with its own row stride; out is [tq, heads·headWidth] with row stride ldo.
void attention(ComputePool& pool, const float* q, std::size_t ldq, const float* k, std::size_t ldk, const float* v,
               std::size_t ldv, std::size_t tq, std::size_t tk, std::size_t heads, std::size_t headWidth, float* out,
               std::size_t ldo);

// A decoder step's products over a matrix (the logits', the MLP's) are cut into this many blocks per
// thread of the pool, taken as threads come free (see linear()).
constexpr std::size_t perTokenBlocksPerThread = 4;

// Work over many rows (frames) is done this many rows at a time at the most, where its scratch would
// otherwise grow with the rows: a whole window's would be several times the smaller models' weights.
constexpr std::size_t rowsPerPass = 512;
// The rows of each pass when `total` rows are cut into equal passes of at most `most`.
std::size_t rowsOfEachPass(std::size_t total, std::size_t most = rowsPerPass);

// One-dimensional convolution with kernel 3 and padding 1 over time-major input x[timeIn, channelsIn];
// w is [channelsOut, channelsIn, 3] (as checkpoints store it), output y[timeOut, channelsOut]
// with timeOut = (timeIn − 1) / stride + 1, followed by GELU, rowsOfEachPass(timeOut) output frames at
// a time. columns, when given, is scratch for the unfolded input of one pass, at least
// rowsOfEachPass(timeOut) · 3 · channelsIn floats.
void conv1dK3Gelu(ComputePool& pool, const float* x, std::size_t timeIn, std::size_t channelsIn, std::size_t stride,
                  WeightMatrix w, const float* bias, std::size_t channelsOut, float* y, float* columns = nullptr);

// The fixed sinusoidal positions of the audio encoder: [length, width], sines then cosines.
void sinusoidalPositions(float* destination, std::size_t length, std::size_t width);

// Splits [0, total) into about `parts` blocks whose starts are multiples of `align`.
struct BlockRange {
    std::size_t begin;
    std::size_t end;
};
BlockRange blockOf(std::size_t index, std::size_t parts, std::size_t total, std::size_t align);

}  // namespace whisper
