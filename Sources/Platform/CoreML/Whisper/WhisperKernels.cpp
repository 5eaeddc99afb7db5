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
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUILLET_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2,fma", "default")))
#else
#define QUILLET_VECTOR_CLONES
#endif

namespace whisper {
namespace {

// Branch-free so that loops over it vectorise: every value is computed and then selected, and n is
// rounded by adding 1.5 · 2^23 (whose float bits then also hold n as an integer), since the compiler
// vectorises neither floor nor a float-to-int conversion while floating-point traps are honoured.
// Cody–Waite range reduction and a degree-6 polynomial: within 2 ulp over the float range.
inline float fastExp(float x) {
    constexpr float roundingShift = 12582912.0f;  // 1.5 · 2^23
    constexpr std::int32_t roundingShiftBits = 0x4B400000;
    const float clamped = std::min(88.72f, std::max(-87.33f, x));
    const float shifted = clamped * 1.44269504088896341f + roundingShift;
    const float n = shifted - roundingShift;
    float r = clamped - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float e = p * r * r + r + 1.0f;
    const std::int32_t exponent = std::bit_cast<std::int32_t>(shifted) - roundingShiftBits + 127;
    const float value = e * std::bit_cast<float>(exponent << 23);
    return x < -87.33f ? 0.0f : value;
}

// x · Φ(x) with Φ(x) = (1 + erf(x/√2)) / 2, erf by Abramowitz and Stegun 7.1.26 (absolute error
// below 1.5e-7). The lower tail is formed directly, not as 1 − (1 − tail), to keep its precision.
inline float fastGelu(float x) {
    const float z = std::fabs(x) * 0.70710678118654752f;
    const float t = 1.0f / (1.0f + 0.3275911f * z);
    float poly = 1.061405429f;
    poly = poly * t - 1.453152027f;
    poly = poly * t + 1.421413741f;
    poly = poly * t - 0.284496736f;
    poly = poly * t + 0.254829592f;
    const float lower = 0.5f * poly * t * fastExp(-z * z);  // (1 − erf(z)) / 2
    const float upper = 1.0f - lower;
    return x * (x >= 0.0f ? upper : lower);
}

QUILLET_VECTOR_CLONES void addBiasRows(float* y, std::size_t ldy, std::size_t rows, std::size_t n, const float* bias) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = y + r * ldy;
        for (std::size_t j = 0; j < n; ++j) row[j] += bias[j];
    }
}

QUILLET_VECTOR_CLONES void addBiasGeluRows(float* y, std::size_t ldy, std::size_t rows, std::size_t n,
                                           const float* bias) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = y + r * ldy;
        if (bias)
            for (std::size_t j = 0; j < n; ++j) row[j] = fastGelu(row[j] + bias[j]);
        else
            for (std::size_t j = 0; j < n; ++j) row[j] = fastGelu(row[j]);
    }
}

void epilogueRows(float* y, std::size_t ldy, std::size_t rows, std::size_t n, const float* bias, Epilogue epilogue) {
    if (epilogue == Epilogue::gelu)
        addBiasGeluRows(y, ldy, rows, n, bias);
    else if (bias)
        addBiasRows(y, ldy, rows, n, bias);
}

// Reductions run in this many independent lanes so that they vectorise (one running value would
// have to be formed in order).
constexpr std::size_t lanes = 16;

// The compiler vectorises no float maximum over lanes of an array, so this one spells its vector out.
QUILLET_VECTOR_CLONES float maxOf(const float* x, std::size_t count) {
    using Vector = float __attribute__((vector_size(lanes * sizeof(float))));
    Vector partial;
    for (std::size_t j = 0; j < lanes; ++j) partial[j] = -INFINITY;
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        Vector v;
        std::memcpy(&v, x + i, sizeof v);
        partial = v > partial ? v : partial;
    }
    float m = -INFINITY;
    for (; i < count; ++i) m = std::max(m, x[i]);
    for (std::size_t j = 0; j < lanes; ++j) m = std::max(m, partial[j]);
    return m;
}

QUILLET_VECTOR_CLONES float scaledExpSum(float* x, std::size_t count, float scale, float shift) {
    float partial[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::size_t j = 0; j < lanes; ++j) {
            const float e = fastExp(x[i + j] * scale - shift);
            x[i + j] = e;
            partial[j] += e;
        }
    float sum = 0.0f;
    for (; i < count; ++i) {
        const float e = fastExp(x[i] * scale - shift);
        x[i] = e;
        sum += e;
    }
    for (float p : partial) sum += p;
    return sum;
}

// Σ (x[i] − offset)^power for power 1 or 2.
template <int power>
inline float laneSum(const float* x, std::size_t count, float offset) {
    float partial[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::size_t j = 0; j < lanes; ++j) {
            const float d = x[i + j] - offset;
            partial[j] += power == 1 ? d : d * d;
        }
    float sum = 0.0f;
    for (; i < count; ++i) {
        const float d = x[i] - offset;
        sum += power == 1 ? d : d * d;
    }
    for (float p : partial) sum += p;
    return sum;
}

QUILLET_VECTOR_CLONES void scaleBy(float* x, std::size_t count, float factor) {
    for (std::size_t i = 0; i < count; ++i) x[i] *= factor;
}

QUILLET_VECTOR_CLONES void normaliseRow(const float* x, float* y, std::size_t width, const float* gamma,
                                        const float* beta, float epsilon) {
    const float mean = laneSum<1>(x, width, 0.0f) / static_cast<float>(width);
    const float squares = laneSum<2>(x, width, mean);
    const float inverse = 1.0f / std::sqrt(squares / static_cast<float>(width) + epsilon);
    for (std::size_t i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse * gamma[i] + beta[i];
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLET_WHISPER_KERNELS_AVX512 1
// e = fastExp(scale · x − shift) sixteen at a time, summed, and narrowed to bfloat16 as they are
// made. The values are finite and at least 0 (fastExp clamps its argument), so the narrowing needs
// no NaN case: round to nearest, ties to even, on the bits.
__attribute__((target("avx512f"))) float expToBfloat16Avx512(const float* x, std::size_t count, float scale,
                                                              float shift, std::uint16_t* out) {
    const __m512 scales = _mm512_set1_ps(scale), shifts = _mm512_set1_ps(shift);
    const __m512 roundingShift = _mm512_set1_ps(12582912.0f);
    const __m512 lowest = _mm512_set1_ps(-87.33f);
    __m512 sums = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 v = _mm512_fmsub_ps(_mm512_loadu_ps(x + i), scales, shifts);
        const __m512 clamped = _mm512_min_ps(_mm512_set1_ps(88.72f), _mm512_max_ps(lowest, v));
        const __m512 shifted = _mm512_fmadd_ps(clamped, _mm512_set1_ps(1.44269504088896341f), roundingShift);
        const __m512 n = _mm512_sub_ps(shifted, roundingShift);
        __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), clamped);
        r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
        __m512 p = _mm512_set1_ps(1.9875691500e-4f);
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
        const __m512 e = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
        const __m512i exponent = _mm512_slli_epi32(
            _mm512_add_epi32(_mm512_sub_epi32(_mm512_castps_si512(shifted), _mm512_set1_epi32(0x4B400000)),
                             _mm512_set1_epi32(127)),
            23);
        const __m512 value = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, lowest, _CMP_GE_OQ),
                                                 _mm512_mul_ps(e, _mm512_castsi512_ps(exponent)));
        sums = _mm512_add_ps(sums, value);
        const __m512i bits = _mm512_castps_si512(value);
        const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
        const __m512i rounded =
            _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(bits, _mm512_set1_epi32(0x7fff)), odd), 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(rounded));
    }
    float sum = _mm512_reduce_add_ps(sums);
    for (; i < count; ++i) {
        const float e = fastExp(x[i] * scale - shift);
        out[i] = floatToBfloat16Bits(e);
        sum += e;
    }
    return sum;
}
#endif

}  // namespace

BlockRange blockOf(std::size_t index, std::size_t parts, std::size_t total, std::size_t align) {
    const std::size_t units = (total + align - 1) / align;
    const std::size_t begin = std::min(total, (units * index / parts) * align);
    const std::size_t end = std::min(total, (units * (index + 1) / parts) * align);
    return {begin, end};
}

QUILLET_VECTOR_CLONES void expInPlace(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) x[i] = fastExp(x[i]);
}

QUILLET_VECTOR_CLONES void geluInPlace(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) x[i] = fastGelu(x[i]);
}

float gelu(float x) { return fastGelu(x); }

void layerNorm(const float* x, float* y, std::size_t rows, std::size_t width, const float* gamma, const float* beta,
               float epsilon) {
    for (std::size_t r = 0; r < rows; ++r) normaliseRow(x + r * width, y + r * width, width, gamma, beta, epsilon);
}

void softmaxRow(float* x, std::size_t count, float scale) {
    const float shift = maxOf(x, count) * scale;
    const float sum = scaledExpSum(x, count, scale, shift);
    scaleBy(x, count, 1.0f / sum);
}

float softmaxNumeratorsToBfloat16(float* x, std::size_t count, float scale, std::uint16_t* out, VectorIsa isa) {
    const float shift = maxOf(x, count) * scale;
#if defined(QUILLET_WHISPER_KERNELS_AVX512)
    if (isa == VectorIsa::avx512) return expToBfloat16Avx512(x, count, scale, shift, out);
#else
    (void)isa;
#endif
    const float sum = scaledExpSum(x, count, scale, shift);
    convertFloatToBfloat16(x, out, count);
    return sum;
}

void layerNormToBfloat16(const float* x, std::uint16_t* y, std::size_t rows, std::size_t width, const float* gamma,
                         const float* beta, float epsilon) {
    thread_local std::vector<float> row;
    row.resize(width);
    for (std::size_t r = 0; r < rows; ++r) {
        normaliseRow(x + r * width, row.data(), width, gamma, beta, epsilon);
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
    if (rows >= 16 || weight.layout == WeightLayout::productTiles) {
        matmulLarge(pool, x, ldx, rows, k, weight, n, bias, y, ldy, epilogue);
        return;
    }
    // A decoder step: each thread reads its own block of output features once, for every row.
    const float beta = epilogue == Epilogue::accumulate ? 1.0f : 0.0f;
    const std::size_t parts = std::min(threads * 2, std::max<std::size_t>(1, n / 64));
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [c0, c1] = blockOf(part, parts, n, 16);
        if (c0 == c1) return;
        for (std::size_t r = 0; r < rows; ++r)
            dotRows(weight.halves() + c0 * k, weight.type, k, c1 - c0, k, x + r * ldx, y + r * ldy + c0, beta);
        epilogueRows(y + c0, ldy, rows, c1 - c0, bias ? bias + c0 : nullptr, epilogue);
    });
}

void linear(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, const float* w,
            std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue) {
    const float beta = epilogue == Epilogue::accumulate ? 1.0f : 0.0f;
    const std::size_t threads = static_cast<std::size_t>(pool.threadCount());
    if (rows >= 4 * threads) {
        // Enough rows for every thread: each takes a block of rows against the whole weight.
        const std::size_t parts = threads;
        pool.parallelFor(parts, [&](std::size_t part) {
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
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [c0, c1] = blockOf(part, parts, n, 16);
        if (c0 == c1) return;
        const int width = static_cast<int>(c1 - c0);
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

void attention(ComputePool& pool, const float* q, std::size_t ldq, const float* k, std::size_t ldk, const float* v,
               std::size_t ldv, std::size_t tq, std::size_t tk, std::size_t heads, std::size_t headWidth, float* out,
               std::size_t ldo) {
    constexpr std::size_t blockRows = 128;
    const std::size_t blocks = (tq + blockRows - 1) / blockRows;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    pool.parallelFor(heads * blocks, [&](std::size_t task) {
        const std::size_t head = task / blocks;
        const std::size_t r0 = (task % blocks) * blockRows;
        const std::size_t rowCount = std::min(blockRows, tq - r0);
        thread_local std::vector<float> scores;
        scores.resize(blockRows * tk);
        const std::size_t column = head * headWidth;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rowCount), static_cast<int>(tk),
                    static_cast<int>(headWidth), 1.0f, q + r0 * ldq + column, static_cast<int>(ldq), k + column,
                    static_cast<int>(ldk), 0.0f, scores.data(), static_cast<int>(tk));
        for (std::size_t r = 0; r < rowCount; ++r) softmaxRow(scores.data() + r * tk, tk, scale);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rowCount), static_cast<int>(headWidth),
                    static_cast<int>(tk), 1.0f, scores.data(), static_cast<int>(tk), v + column, static_cast<int>(ldv),
                    0.0f, out + r0 * ldo + column, static_cast<int>(ldo));
    });
}

void conv1dK3Gelu(ComputePool& pool, const float* x, std::size_t timeIn, std::size_t channelsIn, std::size_t stride,
                  WeightMatrix w, const float* bias, std::size_t channelsOut, float* y, float* scratch) {
    const std::size_t timeOut = (timeIn - 1) / stride + 1;
    const std::size_t width = 3 * channelsIn;
    std::vector<float> own(scratch ? 0 : timeOut * width);
    float* columns = scratch ? scratch : own.data();
    pool.parallelFor(static_cast<std::size_t>(pool.threadCount()), [&](std::size_t part) {
        const auto [t0, t1] = blockOf(part, static_cast<std::size_t>(pool.threadCount()), timeOut, 1);
        for (std::size_t t = t0; t < t1; ++t) {
            float* row = columns + t * width;
            for (std::size_t tap = 0; tap < 3; ++tap) {
                const std::ptrdiff_t source = static_cast<std::ptrdiff_t>(t * stride + tap) - 1;
                float* cell = row + tap * channelsIn;
                if (source < 0 || source >= static_cast<std::ptrdiff_t>(timeIn))
                    std::memset(cell, 0, channelsIn * sizeof(float));
                else
                    std::memcpy(cell, x + static_cast<std::size_t>(source) * channelsIn, channelsIn * sizeof(float));
            }
        }
    });
    linear(pool, columns, width, timeOut, width, w, channelsOut, bias, y, channelsOut, Epilogue::gelu);
}

template <class T>
void reorderConvWeight(const T* source, T* destination, std::size_t channelsOut, std::size_t channelsIn,
                       std::size_t taps) {
    for (std::size_t o = 0; o < channelsOut; ++o)
        for (std::size_t i = 0; i < channelsIn; ++i)
            for (std::size_t t = 0; t < taps; ++t)
                destination[(o * taps + t) * channelsIn + i] = source[(o * channelsIn + i) * taps + t];
}

template void reorderConvWeight(const float*, float*, std::size_t, std::size_t, std::size_t);
template void reorderConvWeight(const std::uint16_t*, std::uint16_t*, std::size_t, std::size_t, std::size_t);

void sinusoidalPositions(float* destination, std::size_t length, std::size_t width) {
    const std::size_t half = width / 2;
    const double increment = std::log(10000.0) / static_cast<double>(half - 1);
    for (std::size_t t = 0; t < length; ++t)
        for (std::size_t i = 0; i < half; ++i) {
            const double angle = static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
            destination[t * width + i] = static_cast<float>(std::sin(angle));
            destination[t * width + half + i] = static_cast<float>(std::cos(angle));
        }
}

}  // namespace whisper
