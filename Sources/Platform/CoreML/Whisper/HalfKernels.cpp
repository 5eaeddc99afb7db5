/*
 * Computes with weights stored as half or bfloat16 values, widening them to float as they are
 * loaded. The same kernel body is included three times, each time beside a different Isa struct,
 * which gives it the vector width and the basic operations of that instruction set. The functions
 * at the end refuse float32 weights and pass the call to the copy the caller names. They do not
 * ask the processor whether it can run that copy, so the choice has to come from
 * availableVectorIsas() or bestVectorIsa().
 */
#include "Platform/CoreML/Whisper/HalfKernels.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/CpuFeatures.h"

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace whisper {
namespace {

// The format is settled at compile time; anything but bfloat16 is decoded as half.
template <WeightType T> inline float widen(std::uint16_t bits) {
    if constexpr (T == WeightType::bfloat16) return bfloat16BitsToFloat(bits);
    else return halfBitsToFloat(bits);
}

namespace portable {
// One float stands in for a vector here. Its fmadd may round twice where the fused vector forms
// round once, so results can differ in the last bits between instruction sets.
struct Isa {
    static constexpr std::size_t width = 1;
    static float zero() { return 0.0f; }
    static float broadcast(float v) { return v; }
    static float loadFloats(const float* p) { return *p; }
    static void storeFloats(float* p, float v) { *p = v; }
    template <WeightType T> static float load(const std::uint16_t* p) { return widen<T>(*p); }
    static float fmadd(float a, float b, float c) { return a * b + c; }
    static float sum(float v) { return v; }
    static float add(float a, float b) { return a + b; }
};
#include "Platform/CoreML/Whisper/HalfKernelsBody.inc"
}  // namespace portable

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
namespace avx2 {
struct Isa {
    static constexpr std::size_t width = 8;
    static __m256 zero() { return _mm256_setzero_ps(); }
    static __m256 broadcast(float v) { return _mm256_set1_ps(v); }
    static __m256 loadFloats(const float* p) { return _mm256_loadu_ps(p); }
    static void storeFloats(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
    template <WeightType T> static __m256 load(const std::uint16_t* p) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A bfloat16 is the upper half of a float32, so shifting it up 16 bits is an exact
        // conversion: 0x3F80 becomes 0x3F800000, which is 1.0.
        if constexpr (T == WeightType::bfloat16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
        else return _mm256_cvtph_ps(h);
    }
    static __m256 fmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
    static __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
    static float sum(__m256 v) {
        // Folds the lanes in halves: 1 to 8 become 6, 8, 10, 12, then 16 and 20, then 36.
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
};
#include "Platform/CoreML/Whisper/HalfKernelsBody.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
// Needs AVX-512F alone, even for bfloat16, so this copy still runs when the cap drops the BF16
// instructions.
struct Isa {
    static constexpr std::size_t width = 16;
    static __m512 zero() { return _mm512_setzero_ps(); }
    static __m512 broadcast(float v) { return _mm512_set1_ps(v); }
    static __m512 loadFloats(const float* p) { return _mm512_loadu_ps(p); }
    static void storeFloats(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
    template <WeightType T> static __m512 load(const std::uint16_t* p) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if constexpr (T == WeightType::bfloat16) return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        else return _mm512_cvtph_ps(h);
    }
    static __m512 fmadd(__m512 a, __m512 b, __m512 c) { return _mm512_fmadd_ps(a, b, c); }
    static __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
    static float sum(__m512 v) { return _mm512_reduce_add_ps(v); }
};
#include "Platform/CoreML/Whisper/HalfKernelsBody.inc"
}  // namespace avx512
#pragma GCC pop_options
#define QUILLET_HALF_KERNELS_X86 1
#endif

// Without this check float32 weights would be silently decoded as half values.
void checkType(WeightType type) {
    if (type == WeightType::float32) throw std::invalid_argument("16-bit kernels given float32 weights");
}

}  // namespace

void widenToFloat(const std::uint16_t* source, WeightType type, float* destination, std::size_t count) {
    if (type == WeightType::bfloat16)
        convertBfloat16ToFloat(source, destination, count);
    else
        convertHalfToFloat(source, destination, count);
}

std::string_view vectorIsaName(VectorIsa isa) {
    switch (isa) {
        case VectorIsa::portable: return "portable";
        case VectorIsa::avx2: return "avx2";
        case VectorIsa::avx512: return "avx512";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::vector<VectorIsa> availableVectorIsas() {
    // Ordered from narrowest to widest, which bestVectorIsa() relies on when it takes the last;
    // portable is always there, so the list is never empty.
    std::vector<VectorIsa> isas{VectorIsa::portable};
#if defined(QUILLET_HALF_KERNELS_X86)
    const auto& cpu = CpuFeatures::current();
    // All three flags are required because the avx2 copy is compiled with all three enabled.
    if (cpu.avx2 && cpu.fma && cpu.f16c) isas.push_back(VectorIsa::avx2);
    if (cpu.avx512f) isas.push_back(VectorIsa::avx512);
#endif
    return isas;
}

VectorIsa bestVectorIsa() {
    static const VectorIsa best = availableVectorIsas().back();
    return best;
}

void dotRows(const std::uint16_t* w, WeightType type, std::size_t ld, std::size_t rows, std::size_t k,
             const float* x, float* y, float beta, VectorIsa isa) {
    checkType(type);
    switch (isa) {
#if defined(QUILLET_HALF_KERNELS_X86)
        case VectorIsa::avx512: return avx512::dotRowsAny(w, type, ld, rows, k, x, y, beta);
        case VectorIsa::avx2: return avx2::dotRowsAny(w, type, ld, rows, k, x, y, beta);
#endif
        // Also takes the avx2 and avx512 values in a build that has no such copies, so the call
        // still gets an answer there.
        default: return portable::dotRowsAny(w, type, ld, rows, k, x, y, beta);
    }
}

void weightedRowSum(const std::uint16_t* w, WeightType type, std::size_t ld, std::size_t rows, std::size_t k,
                    const float* p, float* y, VectorIsa isa) {
    // Checked before the dispatch, so every instruction set refuses float32 alike.
    checkType(type);
    switch (isa) {
#if defined(QUILLET_HALF_KERNELS_X86)
        case VectorIsa::avx512: return avx512::weightedRowSumAny(w, type, ld, rows, k, p, y);
        case VectorIsa::avx2: return avx2::weightedRowSumAny(w, type, ld, rows, k, p, y);
#endif
        default: return portable::weightedRowSumAny(w, type, ld, rows, k, p, y);
    }
}

}  // namespace whisper
