#include "Tarvik/Core/Text/LogitsMath.h"

#include "Platform/CoreML/Whisper/CpuFeatures.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// Every step of the token loop passes over the whole vocabulary here several times, so the loops are
// written to vectorise (this file is built with -O3 and OpenMP's simd reductions), in LogitsMathLoops.inc,
// compiled for each vector width and chosen from the runtime's reading of the processor (so that a
// cap of it holds here too; GCC's target_clones would choose on its own).

namespace LogitsMath {
namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float largestHalf = 65504.0f;

std::vector<float>& scratch(int which) {
    thread_local std::vector<float> buffers[2];
    return buffers[which];
}

// One instruction set's copies of the loops.
struct Loops {
    void (*clean)(float* x, std::size_t count);
    float (*laneMax)(const float* x, std::size_t count);
    std::size_t (*firstEqual)(const float* x, std::size_t count, float value);
    void (*shifted)(const float* x, float* y, std::size_t count, float divisor, float shift);
    double (*laneSum)(const float* x, std::size_t count);
};

namespace portable {
#include "Tarvik/Core/Text/LogitsMathLoops.inc"
}  // namespace portable
#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
#include "Tarvik/Core/Text/LogitsMathLoops.inc"
}  // namespace avx2
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
#include "Tarvik/Core/Text/LogitsMathLoops.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

const Loops& loops() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const Loops& chosen = []() -> const Loops& {
        switch (whisper::bestVectorIsa()) {
            case whisper::VectorIsa::avx512: return avx512::loops;
            case whisper::VectorIsa::avx2: return avx2::loops;
            default: return portable::loops;
        }
    }();
    return chosen;
#else
    return portable::loops;
#endif
}

// Halves widened and cleaned a chunk at a time, small enough to stay in the first-level cache between
// the steps, so the row is written once; with `maxima`, the largest value of each block of `block`
// entries as well.
constexpr std::size_t chunk = 2048;

void widenPortably(const std::uint16_t* halves, float* out, std::size_t count, std::size_t block, float* maxima) {
    const std::size_t step = maxima ? block * std::max<std::size_t>(1, chunk / block) : chunk;
    for (std::size_t i = 0; i < count; i += step) {
        const std::size_t n = std::min(step, count - i);
        convertHalfToFloat(halves + i, out + i, n);
        loops().clean(out + i, n);
        if (maxima)
            for (std::size_t b = 0; b < n; b += block) *maxima++ = loops().laneMax(out + i + b, std::min(block, n - b));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same in one pass: eight halves widened, cleaned (the maximum with −∞ turns NaN into −∞, the
// minimum with the largest half brings +∞ down) and taken into their block's maximum, in registers.
__attribute__((target("avx,f16c"))) void widenF16C(const std::uint16_t* halves, float* out, std::size_t count,
                                                   std::size_t block, float* maxima) {
    const __m256 lowest = _mm256_set1_ps(negativeInfinity), highest = _mm256_set1_ps(largestHalf);
    for (std::size_t from = 0; from < count; from += block) {
        const std::size_t to = std::min(count, from + block);
        __m256 best = lowest;
        std::size_t i = from;
        for (; i + 8 <= to; i += 8) {
            const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i)));
            const __m256 y = _mm256_min_ps(_mm256_max_ps(x, lowest), highest);
            _mm256_storeu_ps(out + i, y);
            best = _mm256_max_ps(best, y);
        }
        float lanes[8];
        _mm256_storeu_ps(lanes, best);
        float largest = negativeInfinity;
        for (const float lane : lanes) largest = lane > largest ? lane : largest;
        for (; i < to; ++i) {
            const float x = halfBitsToFloat(halves[i]);
            out[i] = x > negativeInfinity ? (x < largestHalf ? x : largestHalf) : negativeInfinity;
            largest = out[i] > largest ? out[i] : largest;
        }
        if (maxima) *maxima++ = largest;
    }
}
#endif

void widenInto(const std::uint16_t* halves, float* out, std::size_t count, std::size_t block = chunk,
               float* maxima = nullptr) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (CpuFeatures::current().f16c) return widenF16C(halves, out, count, block, maxima);
#endif
    widenPortably(halves, out, count, block, maxima);
}

const std::uint16_t* halvesOf(const MLMultiArray& logits) {
    return reinterpret_cast<const std::uint16_t*>(logits.data<Float16>());
}

}  // namespace

std::span<const float> widened(const MLMultiArray& logits) { return widened(logits, 0, logits.count()); }

std::span<const float> widened(const MLMultiArray& logits, std::size_t from, std::size_t to) {
    const auto* halves = halvesOf(logits);
    to = std::min(to, logits.count());
    from = std::min(from, to);
    auto& buffer = scratch(0);
    buffer.resize(to - from);
    widenInto(halves + from, buffer.data(), buffer.size());
    return buffer;
}

std::span<const float> widened(const MLMultiArray& logits, std::vector<float>& blockMaxima, std::size_t block) {
    const auto* halves = halvesOf(logits);
    auto& buffer = scratch(0);
    buffer.resize(logits.count());
    block = std::max<std::size_t>(block, 1);
    blockMaxima.resize((buffer.size() + block - 1) / block);
    widenInto(halves, buffer.data(), buffer.size(), block, blockMaxima.data());
    return buffer;
}

float maxOf(std::span<const float> values) { return loops().laneMax(values.data(), values.size()); }

float maxOfWidened(const MLMultiArray& logits, std::size_t from, std::size_t to) {
    const auto* halves = halvesOf(logits);
    to = std::min(to, logits.count());
    float part[chunk];
    float best = negativeInfinity;
    for (std::size_t i = std::min(from, to); i < to; i += chunk) {
        const std::size_t count = std::min(chunk, to - i);
        float largest;
        widenInto(halves + i, part, count, count, &largest);
        best = std::max(best, largest);
    }
    return best;
}

float logSumExp(std::span<const float> values, float divisor) {
    if (values.empty()) return negativeInfinity;
    return logSumExp(values, divisor, maxOf(values));
}

float logSumExp(std::span<const float> values, float divisor, float largest) {
    if (values.empty()) return negativeInfinity;
    const float shift = largest / divisor;
    if (shift == negativeInfinity) return negativeInfinity;
    auto& buffer = scratch(1);
    buffer.resize(values.size());
    // Each chunk shifted and raised while it is in the first-level cache; the sum runs over the whole
    // row, in the order it always has.
    for (std::size_t i = 0; i < values.size(); i += chunk) {
        const std::size_t n = std::min(chunk, values.size() - i);
        loops().shifted(values.data() + i, buffer.data() + i, n, divisor, shift);
        whisper::expInPlace(buffer.data() + i, n);
    }
    return shift + static_cast<float>(std::log(loops().laneSum(buffer.data(), buffer.size())));
}

std::size_t argMax(std::span<const float> values) {
    const float best = maxOf(values);
    if (best == negativeInfinity) return values.size();
    return indexOf(values, best);
}

std::size_t indexOf(std::span<const float> values, float value) {
    return loops().firstEqual(values.data(), values.size(), value);
}

}  // namespace LogitsMath
