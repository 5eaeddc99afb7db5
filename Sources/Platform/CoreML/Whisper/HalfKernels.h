#pragma once
// Products over 16-bit weights (float16 or bfloat16), widened to float in registers: the decoder's
// per-token products are bound by reading the weights, so they read two bytes per weight and
// nothing else. One implementation per instruction set, chosen at run time from the processor.

#include "Platform/CoreML/Whisper/WeightMemory.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace whisper {

enum class WeightType { float32, float16, bfloat16 };

// How a matrix's values lie in memory: row-major rows, or prepacked once at load in the tiles the
// large bfloat16 products read (see packedForLargeProducts), which only those products take.
enum class WeightLayout { rows, productTiles };

// A weight matrix [n, k], row-major, as checkpoints store a projection (one row per output feature).
struct WeightMatrix {
    const void* data = nullptr;
    WeightType type = WeightType::float32;
    WeightLayout layout = WeightLayout::rows;

    WeightMatrix(const void* values, WeightType valueType, WeightLayout valueLayout = WeightLayout::rows)
        : data(values), type(valueType), layout(valueLayout) {}
    WeightMatrix(const float* values) : data(values), type(WeightType::float32) {}  // NOLINT: plain floats convert

    const std::uint16_t* halves() const { return static_cast<const std::uint16_t*>(data); }
    const float* floats() const { return static_cast<const float*>(data); }
};

// A model's 16-bit weights: float16 or bfloat16 bit patterns, in its own memory or, where the weights
// file already holds them as the model keeps them, in place in the file's mapping (which the model
// then keeps open while it lives).
struct HalfMatrix {
    WeightType type = WeightType::float16;
    WeightBits bits;
    WeightLayout layout = WeightLayout::rows;
    const std::uint16_t* mapped = nullptr;  // when set, the values (bits is then empty)

    const std::uint16_t* values() const { return mapped ? mapped : bits.data(); }
    WeightMatrix view() const { return {values(), type, layout}; }
};

// Elements [0, count) of 16-bit values widened to float.
void widenToFloat(const std::uint16_t* source, WeightType type, float* destination, std::size_t count);

enum class VectorIsa { portable, avx2, avx512 };
std::string_view vectorIsaName(VectorIsa isa);
// The widest this processor runs (avx512: AVX-512F; avx2: AVX2, FMA and F16C).
VectorIsa bestVectorIsa();
// Every one this processor runs, portable first: the tests compare them.
std::vector<VectorIsa> availableVectorIsas();

// y[r] = beta · y[r] + Σ_c w[r·ld + c] · x[c], for r < rows and c < k (beta 0 or 1; with 0, y is
// only written, so whatever it held before, even NaN, does not matter).
void dotRows(const std::uint16_t* w, WeightType type, std::size_t ld, std::size_t rows, std::size_t k,
             const float* x, float* y, float beta, VectorIsa isa = bestVectorIsa());

// y[c] += Σ_r p[r] · w[r·ld + c], for c < k and r < rows.
void weightedRowSum(const std::uint16_t* w, WeightType type, std::size_t ld, std::size_t rows, std::size_t k,
                    const float* p, float* y, VectorIsa isa = bestVectorIsa());

}  // namespace whisper
