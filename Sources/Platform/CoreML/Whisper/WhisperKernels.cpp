/*
 * Computes the numeric steps of the model: activations, softmax, layer normalisation, matrix
 * products, attention, a convolution of kernel size 3 and position tables. Each Isa struct offers
 * the same small set of vector operations, and WhisperKernelsBody.inc is included after each one,
 * in its namespace, to build a table of kernels that kernelsFor picks from at run time. The larger
 * routines split their work over a ComputePool, mostly with blockOf, so that tasks write to
 * separate rows or columns. The two linear overloads choose a product routine by weight type and
 * row count; conv1dK3Gelu ends in such a product, while attention calls BLAS directly. Scratch
 * buffers that are thread_local keep their memory between calls.
 */
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace whisper {
namespace {

// One instruction set's element-wise kernels, compiled from WhisperKernelsBody.inc (see there).
struct VectorKernels {
    float (*maxOf)(const float* x, std::size_t count);
    // Callers pass shift as the row's maximum times scale, so maxOf has to run first, on the
    // untouched row.
    float (*scaledExpSum)(float* x, std::size_t count, float scale, float shift);
    float (*expToBfloat16)(const float* x, std::size_t count, float scale, float shift, std::uint16_t* out);
    void (*scaleBy)(float* x, std::size_t count, float factor);
    void (*expInPlace)(float* x, std::size_t count);
    void (*geluInPlace)(float* x, std::size_t count);
    // ldy is the distance in floats from one row to the next. It exceeds n when a task handles
    // only a block of the columns.
    void (*addBiasRows)(float* y, std::size_t ldy, std::size_t rows, std::size_t n, const float* bias);
    void (*addBiasGeluRows)(float* y, std::size_t ldy, std::size_t rows, std::size_t n, const float* bias);
    void (*normaliseRow)(const float* x, float* y, std::size_t count, const float* gamma, const float* beta,
                         float epsilon);
    float (*floorLog10)(const float* x, float* y, std::size_t count);
};

#if defined(__x86_64__) && defined(__GNUC__)
// Tells kernelsFor that the avx2 and avx512 namespaces exist; on other targets naming them would
// not compile.
#define QUILLET_WHISPER_KERNELS_X86 1
// SSE2, which every x86-64 processor has: the portable set there.
namespace portable {
// The interface the shared kernel body is written against. A change to one operation's name or
// meaning has to be made in every Isa struct, or the sets stop compiling or stop agreeing.
struct Isa {
    using Floats = __m128;
    using Mask = __m128;
    static constexpr std::size_t width = 4;
    // Loads and stores are the unaligned forms, as blocks may start at any float of a row.
    static Floats load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Floats v) { _mm_storeu_ps(p, v); }
    static Floats broadcast(float v) { return _mm_set1_ps(v); }
    static Floats add(Floats a, Floats b) { return _mm_add_ps(a, b); }
    static Floats sub(Floats a, Floats b) { return _mm_sub_ps(a, b); }
    static Floats mul(Floats a, Floats b) { return _mm_mul_ps(a, b); }
    static Floats div(Floats a, Floats b) { return _mm_div_ps(a, b); }
    // SSE2 has no fused multiply-add, so the product is rounded before the sum. The wider sets
    // round once, and their last bits can differ from these.
    static Floats fmadd(Floats a, Floats b, Floats c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static Floats fnmadd(Floats a, Floats b, Floats c) { return _mm_sub_ps(c, _mm_mul_ps(a, b)); }
    static Floats min(Floats a, Floats b) { return _mm_min_ps(a, b); }  // b where either is NaN
    // Like min, gives b where either is NaN, so the order of the arguments matters.
    static Floats max(Floats a, Floats b) { return _mm_max_ps(a, b); }
    // -0.0f has only the sign bit set, and andnot clears that bit.
    static Floats abs(Floats a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static Mask atLeast(Floats a, Floats b) { return _mm_cmpge_ps(a, b); }
    // Works on bits, so each lane of m has to be all ones or all zeros, as atLeast makes it. A
    // comparison with NaN gives zeros and so picks b.
    static Floats select(Mask m, Floats a, Floats b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    // 2^n from the float bits of n + 1.5 · 2^23.
    static Floats powerOfTwo(Floats shifted) {
        // 1.5 · 2^23 has the bits 0x4B400000, and floats near it are 1 apart, so the bits of the
        // sum are 0x4B400000 + n. Taking the constant off, adding the exponent bias 127 and
        // shifting gives 2^n: n = 3 becomes 130 in the exponent field, which is 8.0. n has to lie
        // in -126 ... 127 for a normal result.
        return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_castps_si128(shifted), _mm_set1_epi32(127 - 0x4B400000)), 23));
    }
    // For positive normal x = m · 2^e with m in [0.5, 1): e, and m.
    static Floats exponentOf(Floats x) {
        // Subtracts 126 rather than the bias 127 because m lies in [0.5, 1): 10 is 1.25 · 2^3,
        // stored with exponent 130, and gives e = 4. A set sign bit would be shifted into the
        // exponent, hence the need for a positive x.
        return _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(x), 23), _mm_set1_epi32(126)));
    }
    static Floats mantissaOf(Floats x) {
        // Keeps the fraction bits and puts in the exponent of 0.5: 10 has the fraction of 1.25 and
        // becomes 0.625, and 0.625 · 2^4 is 10 again.
        return _mm_castsi128_ps(
            _mm_or_si128(_mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f000000)));
    }
    static float sum(Floats v) {
        // Folds the upper half onto the lower, then adds the two sums left: 1, 2, 3, 4 becomes 4
        // and 6, then 10.
        const Floats s = _mm_add_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
    }
    static float maximum(Floats v) {
        const Floats s = _mm_max_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_max_ss(s, _mm_shuffle_ps(s, s, 1)));
    }
    // Finite values of at least 0 narrowed to bfloat16 (round to nearest, ties to even, on the bits;
    // the results fit a signed pack).
    static void storeBfloat16(std::uint16_t* p, Floats v) {
        const __m128i bits = _mm_castps_si128(v);
        const __m128i odd = _mm_and_si128(_mm_srli_epi32(bits, 16), _mm_set1_epi32(1));
        // Adding 0x7fff carries into the kept half only if the dropped half is above 0x8000; the
        // odd bit makes a tie carry as well when the kept half is odd. 0x3F808000 stays at 0x3F80,
        // while 0x3F818000 goes up to 0x3F82.
        const __m128i rounded = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(bits, _mm_set1_epi32(0x7fff)), odd), 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(rounded, rounded));
    }
};
#include "Platform/CoreML/Whisper/WhisperKernelsBody.inc"
}  // namespace portable

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
struct Isa {
    using Floats = __m256;
    using Mask = __m256;
    static constexpr std::size_t width = 8;
    static Floats load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Floats v) { _mm256_storeu_ps(p, v); }
    static Floats broadcast(float v) { return _mm256_set1_ps(v); }
    static Floats add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
    static Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
    static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    static Floats div(Floats a, Floats b) { return _mm256_div_ps(a, b); }
    static Floats fmadd(Floats a, Floats b, Floats c) { return _mm256_fmadd_ps(a, b, c); }
    static Floats fnmadd(Floats a, Floats b, Floats c) { return _mm256_fnmadd_ps(a, b, c); }
    static Floats min(Floats a, Floats b) { return _mm256_min_ps(a, b); }
    static Floats max(Floats a, Floats b) { return _mm256_max_ps(a, b); }
    static Floats abs(Floats a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static Mask atLeast(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    // blendv takes its second operand where the mask is set, so b comes first.
    static Floats select(Mask m, Floats a, Floats b) { return _mm256_blendv_ps(b, a, m); }
    static Floats powerOfTwo(Floats shifted) {
        return _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_castps_si256(shifted), _mm256_set1_epi32(127 - 0x4B400000)), 23));
    }
    static Floats exponentOf(Floats x) {
        return _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(x), 23), _mm256_set1_epi32(126)));
    }
    static Floats mantissaOf(Floats x) {
        return _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x007fffff)),
                                                   _mm256_set1_epi32(0x3f000000)));
    }
    // Adds the upper four lanes to the lower four and leaves the rest to the SSE2 version.
    static float sum(Floats v) { return portable::Isa::sum(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1))); }
    static float maximum(Floats v) {
        return portable::Isa::maximum(_mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
    }
    static void storeBfloat16(std::uint16_t* p, Floats v) {
        const __m256i bits = _mm256_castps_si256(v);
        const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
        const __m256i rounded =
            _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(bits, _mm256_set1_epi32(0x7fff)), odd), 16);
        // Packing works within 128-bit lanes: values 0-3 and 4-7 land in the first and third quarters.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(rounded, rounded), 0x08);
        // The permutation has brought quarters 0 and 2 together, so the lower 128 bits hold all
        // eight values in order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    }
};
#include "Platform/CoreML/Whisper/WhisperKernelsBody.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
// Here a mask is a 16-bit integer with one bit per lane, not a vector. Shared code can therefore
// make and use a Mask only through atLeast and select.
struct Isa {
    using Floats = __m512;
    using Mask = __mmask16;
    static constexpr std::size_t width = 16;
    static Floats load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Floats v) { _mm512_storeu_ps(p, v); }
    static Floats broadcast(float v) { return _mm512_set1_ps(v); }
    static Floats add(Floats a, Floats b) { return _mm512_add_ps(a, b); }
    static Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
    static Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
    static Floats div(Floats a, Floats b) { return _mm512_div_ps(a, b); }
    static Floats fmadd(Floats a, Floats b, Floats c) { return _mm512_fmadd_ps(a, b, c); }
    static Floats fnmadd(Floats a, Floats b, Floats c) { return _mm512_fnmadd_ps(a, b, c); }
    static Floats min(Floats a, Floats b) { return _mm512_min_ps(a, b); }
    static Floats max(Floats a, Floats b) { return _mm512_max_ps(a, b); }
    // The andnot used by the narrower sets needs AVX-512DQ for floats of this width; this
    // intrinsic needs only the avx512f named in the target.
    static Floats abs(Floats a) { return _mm512_abs_ps(a); }
    static Mask atLeast(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static Floats select(Mask m, Floats a, Floats b) { return _mm512_mask_blend_ps(m, b, a); }
    static Floats powerOfTwo(Floats shifted) {
        return _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_add_epi32(_mm512_castps_si512(shifted), _mm512_set1_epi32(127 - 0x4B400000)), 23));
    }
    static Floats exponentOf(Floats x) {
        return _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_srli_epi32(_mm512_castps_si512(x), 23), _mm512_set1_epi32(126)));
    }
    static Floats mantissaOf(Floats x) {
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x007fffff)),
                                                   _mm512_set1_epi32(0x3f000000)));
    }
    static float sum(Floats v) { return _mm512_reduce_add_ps(v); }
    static float maximum(Floats v) { return _mm512_reduce_max_ps(v); }
    static void storeBfloat16(std::uint16_t* p, Floats v) {
        const __m512i bits = _mm512_castps_si512(v);
        const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
        const __m512i rounded =
            _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(bits, _mm512_set1_epi32(0x7fff)), odd), 16);
        // Narrows by keeping the low 16 bits of each lane, in order, so no permutation across
        // lanes is needed as with AVX2.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(rounded));
    }
};
#include "Platform/CoreML/Whisper/WhisperKernelsBody.inc"
}  // namespace avx512
#pragma GCC pop_options
#else
namespace portable {
// One float at a time, for targets without the x86 sets. With a width of 1 the same kernel body
// serves as scalar code.
struct Isa {
    using Floats = float;
    using Mask = bool;
    static constexpr std::size_t width = 1;
    static Floats load(const float* p) { return *p; }
    static void store(float* p, Floats v) { *p = v; }
    static Floats broadcast(float v) { return v; }
    static Floats add(Floats a, Floats b) { return a + b; }
    static Floats sub(Floats a, Floats b) { return a - b; }
    static Floats mul(Floats a, Floats b) { return a * b; }
    static Floats div(Floats a, Floats b) { return a / b; }
    static Floats fmadd(Floats a, Floats b, Floats c) { return a * b + c; }
    static Floats fnmadd(Floats a, Floats b, Floats c) { return c - a * b; }
    static Floats min(Floats a, Floats b) { return a < b ? a : b; }  // b where either is NaN, as vectors do
    static Floats max(Floats a, Floats b) { return a > b ? a : b; }
    static Floats abs(Floats a) { return std::fabs(a); }
    static Mask atLeast(Floats a, Floats b) { return a >= b; }
    static Floats select(Mask m, Floats a, Floats b) { return m ? a : b; }
    static Floats powerOfTwo(Floats shifted) {
        // The same bit arithmetic as the vector versions, on a single 32-bit integer.
        return std::bit_cast<float>((std::bit_cast<std::int32_t>(shifted) + (127 - 0x4B400000)) << 23);
    }
    static Floats exponentOf(Floats x) { return static_cast<float>((std::bit_cast<std::int32_t>(x) >> 23) - 126); }
    static Floats mantissaOf(Floats x) {
        return std::bit_cast<float>((std::bit_cast<std::int32_t>(x) & 0x007fffff) | 0x3f000000);
    }
    static float sum(Floats v) { return v; }
    static float maximum(Floats v) { return v; }
    static void storeBfloat16(std::uint16_t* p, Floats v) { *p = floatToBfloat16Bits(v); }
};
#include "Platform/CoreML/Whisper/WhisperKernelsBody.inc"
}  // namespace portable
#endif

// Does not ask the processor what it supports: the caller has to pass a set it can run, as
// bestVectorIsa() is used for elsewhere here. Without the x86 sets, any value gives the portable
// kernels.
const VectorKernels& kernelsFor(VectorIsa isa) {
#if defined(QUILLET_WHISPER_KERNELS_X86)
    if (isa == VectorIsa::avx512) return avx512::kernels;
    if (isa == VectorIsa::avx2) return avx2::kernels;
#else
    (void)isa;
#endif
    return portable::kernels;
}

// Finishes a product that is already in y. Accumulation is not handled here, as the product did it
// through its beta. With gelu a null bias is passed on, so addBiasGeluRows has to accept one;
// otherwise a null bias leaves y as it is.
void epilogueRows(float* y, std::size_t ldy, std::size_t rows, std::size_t n, const float* bias, Epilogue epilogue) {
    const auto& kernels = kernelsFor(bestVectorIsa());
    if (epilogue == Epilogue::gelu)
        kernels.addBiasGeluRows(y, ldy, rows, n, bias);
    else if (bias)
        kernels.addBiasRows(y, ldy, rows, n, bias);
}

}  // namespace

// Splits total into parts whose bounds are multiples of align, except for the last end. With total
// 100, 3 parts and align 16 there are 7 units, and the blocks are 0-32, 32-64 and 64-100. Each end
// is computed as the next begin, so there are no gaps or overlaps. With more parts than units some
// blocks are empty, which callers have to allow for.
BlockRange blockOf(std::size_t index, std::size_t parts, std::size_t total, std::size_t align) {
    const std::size_t units = (total + align - 1) / align;
    const std::size_t begin = std::min(total, (units * index / parts) * align);
    const std::size_t end = std::min(total, (units * (index + 1) / parts) * align);
    return {begin, end};
}

void expInPlace(float* x, std::size_t count, VectorIsa isa) { kernelsFor(isa).expInPlace(x, count); }

float floorLog10(const float* x, float* y, std::size_t count, VectorIsa isa) {
    return kernelsFor(isa).floorLog10(x, y, count);
}

void geluInPlace(float* x, std::size_t count, VectorIsa isa) { kernelsFor(isa).geluInPlace(x, count); }

// Goes through the portable kernel on every processor, so a single value does not depend on the
// instruction set in use.
float gelu(float x) {
    kernelsFor(VectorIsa::portable).geluInPlace(&x, 1);
    return x;
}

void layerNorm(const float* x, float* y, std::size_t rows, std::size_t width, const float* gamma, const float* beta,
               float epsilon, VectorIsa isa) {
    const auto& kernels = kernelsFor(isa);
    // Rows are packed, width floats apart, and each is normalised on its own with the same gamma
    // and beta.
    for (std::size_t r = 0; r < rows; ++r)
        kernels.normaliseRow(x + r * width, y + r * width, width, gamma, beta, epsilon);
}

// Shifting by the largest scaled score makes the largest exponent 0, so no exponential overflows
// and the sum is at least about 1. Scores 1000 and 1001 with scale 1 give numerators 0.368 and 1,
// and weights 0.269 and 0.731. The scale has to be positive, or the maximum times scale is not the
// largest scaled score.
void softmaxRow(float* x, std::size_t count, float scale, VectorIsa isa) {
    const auto& kernels = kernelsFor(isa);
    const float shift = kernels.maxOf(x, count) * scale;
    const float sum = kernels.scaledExpSum(x, count, scale, shift);
    kernels.scaleBy(x, count, 1.0f / sum);
}

// Shifts as softmaxRow does but leaves the numerators undivided in out, so the caller still has to
// divide by their sum, for instance after multiplying them with the values.
float softmaxNumeratorsToBfloat16(float* x, std::size_t count, float scale, std::uint16_t* out, VectorIsa isa) {
    const auto& kernels = kernelsFor(isa);
    const float shift = kernels.maxOf(x, count) * scale;
    return kernels.expToBfloat16(x, count, scale, shift, out);
}

void layerNormToBfloat16(const float* x, std::uint16_t* y, std::size_t rows, std::size_t width, const float* gamma,
                         const float* beta, float epsilon) {
    // Holds one row in full precision between normalising and narrowing. Being thread_local, it
    // allocates only when a thread meets a wider row than before.
    thread_local std::vector<float> row;
    row.resize(width);
    const auto& kernels = kernelsFor(bestVectorIsa());
    for (std::size_t r = 0; r < rows; ++r) {
        kernels.normaliseRow(x + r * width, row.data(), width, gamma, beta, epsilon);
        convertFloatToBfloat16(row.data(), y + r * width, width);
    }
}

void linear(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, WeightMatrix weight,
            std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue) {
    if (weight.type == WeightType::float32) {
        linear(pool, x, ldx, rows, k, weight.floats(), n, bias, y, ldy, epilogue);
        return;
    }
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // Product tiles go this way even for a single row, because the code below finds a block by
    // stepping k halves per output feature, which needs the plain row layout.
    if (rows >= 16 || weight.layout == WeightLayout::productTiles) {
        matmulLarge(pool, x, ldx, rows, k, weight, n, bias, y, ldy, epilogue);
        return;
    }
    // A decoder step: each block of output features is read once, for every row. Blocks are taken
    // as threads come free, four per thread: a thread the system holds back for a moment then
    // leaves its later blocks to the others instead of holding up the step (on 4 threads of a busy
    // machine a step took 5-15% less time than with two blocks per thread, in the same runs).
    const float beta = epilogue == Epilogue::accumulate ? 1.0f : 0.0f;
    // At least 64 output features per block, so small layers are not cut into tiny tasks: n = 384
    // gives at most 6 blocks, and n = 40 gives one.
    const std::size_t parts = std::min(threads * perTokenBlocksPerThread, std::max<std::size_t>(1, n / 64));
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [c0, c1] = blockOf(part, parts, n, 16);
        if (c0 == c1) return;
        for (std::size_t r = 0; r < rows; ++r)
            dotRows(weight.halves() + c0 * k, weight.type, k, c1 - c0, k, x + r * ldx, y + r * ldy + c0, beta);
        // The bias is indexed by output feature, so it moves with the block's first column; null
        // stays null.
        epilogueRows(y + c0, ldy, rows, c1 - c0, bias ? bias + c0 : nullptr, epilogue);
    });
}

// The weight has n rows of k floats, one row per output feature, so the product is x times the
// transposed weight.
void linear(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, const float* w,
            std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue) {
    // With 1 BLAS adds to what y holds. With 0 it overwrites y, which then need not be
    // initialised.
    const float beta = epilogue == Epilogue::accumulate ? 1.0f : 0.0f;
    const std::size_t threads = static_cast<std::size_t>(pool.threadCount());
    if (rows >= 4 * threads) {
        // Enough rows for every thread: each takes a block of rows against the whole weight.
        const std::size_t parts = threads;
        pool.parallelFor(parts, [&](std::size_t part) {
            // Rows are dealt out in fours: 18 rows on 4 threads give blocks of 4, 4, 4 and 6.
            const auto [r0, r1] = blockOf(part, parts, rows, 4);
            if (r0 == r1) return;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(r1 - r0), static_cast<int>(n),
                        static_cast<int>(k), 1.0f, x + r0 * ldx, static_cast<int>(ldx), w, static_cast<int>(k), beta,
                        y + r0 * ldy, static_cast<int>(ldy));
            epilogueRows(y + r0 * ldy, ldy, r1 - r0, n, bias, epilogue);
        });
        return;
    }
    // Few rows (a decoder step): the product is bound by reading the weight, so each thread reads
    // its own block of output features once.
    const std::size_t parts = std::min(threads * 2, std::max<std::size_t>(1, n / 64));
    // All tasks read the same rows of x but write separate columns of y, so they need no locking.
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [c0, c1] = blockOf(part, parts, n, 16);
        if (c0 == c1) return;
        const int width = static_cast<int>(c1 - c0);
        // A single row is a matrix-vector product; ldx and ldy play no part in it.
        if (rows == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, width, static_cast<int>(k), 1.0f, w + c0 * k, static_cast<int>(k),
                        x, 1, beta, y + c0, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), width, static_cast<int>(k),
                        1.0f, x, static_cast<int>(ldx), w + c0 * k, static_cast<int>(k), beta, y + c0,
                        static_cast<int>(ldy));
        }
        epilogueRows(y + c0, ldy, rows, static_cast<std::size_t>(width), bias ? bias + c0 : nullptr, epilogue);
    });
}

// The heads lie side by side in the columns of q, k, v and out, so head h starts at column h ·
// headWidth. No mask is applied: each query row attends to all tk keys.
void attention(ComputePool& pool, const float* q, std::size_t ldq, const float* k, std::size_t ldk, const float* v,
               std::size_t ldv, std::size_t tq, std::size_t tk, std::size_t heads, std::size_t headWidth, float* out,
               std::size_t ldo) {
    constexpr std::size_t blockRows = 128;
    // Rounded up: 1500 query rows give 12 blocks, the last with 92 rows. Heads times blocks gives
    // more tasks than heads alone, so threads can outnumber the heads.
    const std::size_t blocks = (tq + blockRows - 1) / blockRows;
    // Applied within the softmax rather than to the product: a headWidth of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    const auto& kernels = kernelsFor(bestVectorIsa());
    // Per head and block of query rows: the scores, their softmax's numerators in place, their product
    // with the values, and each output row divided by its sum of numerators: headWidth divisions a
    // row instead of tk (about a tenth less time than dividing the weights).
    pool.parallelFor(heads * blocks, [&](std::size_t task) {
        // With 12 blocks per head, task 14 is head 1, block 2, starting at row 256. No two tasks
        // share both head and block, so their parts of out do not overlap.
        const std::size_t head = task / blocks;
        const std::size_t r0 = (task % blocks) * blockRows;
        const std::size_t rowCount = std::min(blockRows, tq - r0);
        thread_local std::vector<float> scores, inverseSums;
        // Sized for a full block even when the last one is shorter, so the size depends on tk
        // alone.
        scores.resize(blockRows * tk);
        inverseSums.resize(blockRows);
        const std::size_t column = head * headWidth;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rowCount), static_cast<int>(tk),
                    static_cast<int>(headWidth), 1.0f, q + r0 * ldq + column, static_cast<int>(ldq), k + column,
                    static_cast<int>(ldk), 0.0f, scores.data(), static_cast<int>(tk));
        for (std::size_t r = 0; r < rowCount; ++r) {
            float* row = scores.data() + r * tk;
            // Has to be taken before scaledExpSum overwrites the scores in place.
            const float shift = kernels.maxOf(row, tk) * scale;
            inverseSums[r] = 1.0f / kernels.scaledExpSum(row, tk, scale, shift);
        }
        float* result = out + r0 * ldo + column;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rowCount), static_cast<int>(headWidth),
                    static_cast<int>(tk), 1.0f, scores.data(), static_cast<int>(tk), v + column, static_cast<int>(ldv),
                    0.0f, result, static_cast<int>(ldo));
        // Dividing after the product gives the same as dividing the weights, since each output row
        // is a sum weighted by that row's numerators.
        for (std::size_t r = 0; r < rowCount; ++r) kernels.scaleBy(result + r * ldo, headWidth, inverseSums[r]);
    });
}

// Evens the passes out instead of leaving a short last one: 1500 rows with at most 1024 per pass
// become two passes of 750, not 1024 and 476. A total of 0 gives 0.
std::size_t rowsOfEachPass(std::size_t total, std::size_t most) {
    const std::size_t passes = std::max<std::size_t>(1, (total + most - 1) / most);
    return (total + passes - 1) / passes;
}

// Unfolds the convolution into a matrix product: each output frame becomes a row with its three
// input frames, multiplied by a weight of channelsOut rows. Unfolding goes in passes, so the
// buffer holds only part of the frames at a time.
void conv1dK3Gelu(ComputePool& pool, const float* x, std::size_t timeIn, std::size_t channelsIn, std::size_t stride,
                  WeightMatrix w, const float* bias, std::size_t channelsOut, float* y, float* scratch) {
    // With one frame of padding on each side, 3000 input frames give 3000 at stride 1 and 1500 at
    // stride 2. timeIn has to be at least 1, as the subtraction is unsigned.
    const std::size_t timeOut = (timeIn - 1) / stride + 1;
    const std::size_t width = 3 * channelsIn;
    const std::size_t pass = rowsOfEachPass(timeOut);
    // A caller's scratch has to hold pass · width floats; without one, a buffer is allocated for
    // this call.
    std::vector<float> own(scratch ? 0 : pass * width);
    float* columns = scratch ? scratch : own.data();
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // On the bfloat16 path the unfolded rows go to the products narrowed, each as it is made (while it
    // is in the cache), not in a pass of their own.
    const bool narrow = w.type != WeightType::float32 && matmulPath() == MatmulPath::bfloat16;
    // The same memory seen as 16-bit values; narrowed rows need only half of it.
    auto* const narrowed = reinterpret_cast<std::uint16_t*>(columns);
    for (std::size_t first = 0; first < timeOut; first += pass) {
        const std::size_t frames = std::min(pass, timeOut - first);
        pool.parallelFor(threads, [&](std::size_t part) {
            const auto [f0, f1] = blockOf(part, threads, frames, 1);
            thread_local std::vector<float> unfolded;
            if (narrow) unfolded.resize(width);
            // Each input channel's three taps side by side, as the weight's rows hold them.
            for (std::size_t f = f0; f < f1; ++f) {
                float* row = narrow ? unfolded.data() : columns + f * width;
                for (std::size_t tap = 0; tap < 3; ++tap) {
                    // The -1 is the padding, and it needs a signed type: output frame 0 reads
                    // input frames -1, 0 and 1, the first of which is zeros. At stride 1 the last
                    // output frame likewise reads one frame past the end.
                    const std::ptrdiff_t source = static_cast<std::ptrdiff_t>((first + f) * stride + tap) - 1;
                    if (source < 0 || source >= static_cast<std::ptrdiff_t>(timeIn)) {
                        // Written out each time, because the buffer still holds rows from an
                        // earlier pass or call.
                        for (std::size_t i = 0; i < channelsIn; ++i) row[3 * i + tap] = 0.0f;
                    } else {
                        const float* in = x + static_cast<std::size_t>(source) * channelsIn;
                        for (std::size_t i = 0; i < channelsIn; ++i) row[3 * i + tap] = in[i];
                    }
                }
                if (narrow) convertFloatToBfloat16(row, narrowed + f * width, width);
            }
        });
        if (narrow)
            matmulLarge(pool, Activations{narrowed, ActivationType::bfloat16, width}, frames, width, w, channelsOut,
                        bias, Activations{y + first * channelsOut, ActivationType::float32, channelsOut},
                        Epilogue::gelu);
        else
            linear(pool, columns, width, frames, width, w, channelsOut, bias, y + first * channelsOut, channelsOut,
                   Epilogue::gelu);
    }
}

// Each row holds sines in its first half and cosines in its second, not interleaved. The angle
// falls from t at i = 0 to t / 10000 at i = half - 1, in equal ratios. Width has to be even and at
// least 4: an odd width leaves the last column unwritten, and a half of 1 divides by zero.
void sinusoidalPositions(float* destination, std::size_t length, std::size_t width) {
    const std::size_t half = width / 2;
    const double increment = std::log(10000.0) / static_cast<double>(half - 1);
    for (std::size_t t = 0; t < length; ++t)
        for (std::size_t i = 0; i < half; ++i) {
            // Computed in double and narrowed only at the end, so large t does not cost precision
            // in the angle.
            const double angle = static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
            destination[t * width + i] = static_cast<float>(std::sin(angle));
            destination[t * width + half + i] = static_cast<float>(std::cos(angle));
        }
}

}  // namespace whisper
