#include "Tarvik/Core/Text/LogitsMath.h"

#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// Every step of the token loop passes over the whole vocabulary here several times, so the loops are
// written to vectorise (this file is built with -O3 and OpenMP's simd reductions) in a version for each vector width.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LOGITS_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2,fma", "default")))
#else
#define LOGITS_VECTOR_CLONES
#endif

namespace LogitsMath {
namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float largestHalf = 65504.0f;

std::vector<float>& scratch(int which) {
    thread_local std::vector<float> buffers[2];
    return buffers[which];
}

LOGITS_VECTOR_CLONES void clean(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Branch-free: NaN fails both comparisons.
        const float finiteOrInf = x[i] == x[i] ? x[i] : negativeInfinity;
        x[i] = finiteOrInf > largestHalf ? largestHalf : finiteOrInf;
    }
}

LOGITS_VECTOR_CLONES float laneMax(const float* x, std::size_t count) {
    float best = negativeInfinity;
#pragma omp simd reduction(max : best)
    for (std::size_t i = 0; i < count; ++i) best = x[i] > best ? x[i] : best;
    return best;
}

// The first position holding the value, found a block at a time.
LOGITS_VECTOR_CLONES std::size_t firstEqual(const float* x, std::size_t count, float value) {
    constexpr std::size_t block = 64;
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        int hits = 0;
        for (std::size_t j = 0; j < block; ++j) hits += x[i + j] == value;
        if (hits) break;
    }
    for (; i < count; ++i)
        if (x[i] == value) return i;
    return count;
}

LOGITS_VECTOR_CLONES void shifted(const float* x, float* y, std::size_t count, float divisor, float shift) {
    if (divisor == 1.0f)
        for (std::size_t i = 0; i < count; ++i) y[i] = x[i] - shift;
    else
        for (std::size_t i = 0; i < count; ++i) y[i] = x[i] / divisor - shift;
}

LOGITS_VECTOR_CLONES double laneSum(const float* x, std::size_t count) {
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < count; ++i) sum += x[i];
    return sum;
}

}  // namespace

std::span<const float> widened(const MLMultiArray& logits) { return widened(logits, 0, logits.count()); }

std::span<const float> widened(const MLMultiArray& logits, std::size_t from, std::size_t to) {
    const auto* halves = reinterpret_cast<const std::uint16_t*>(logits.data<Float16>());
    to = std::min(to, logits.count());
    from = std::min(from, to);
    auto& buffer = scratch(0);
    buffer.resize(to - from);
    convertHalfToFloat(halves + from, buffer.data(), buffer.size());
    clean(buffer.data(), buffer.size());
    return buffer;
}

float maxOf(std::span<const float> values) { return laneMax(values.data(), values.size()); }

float maxOfWidened(const MLMultiArray& logits, std::size_t from, std::size_t to) {
    const auto* halves = reinterpret_cast<const std::uint16_t*>(logits.data<Float16>());
    to = std::min(to, logits.count());
    // Small enough to stay in the first-level cache between the widening and the search.
    constexpr std::size_t block = 2048;
    float part[block];
    float best = negativeInfinity;
    for (std::size_t i = std::min(from, to); i < to; i += block) {
        const std::size_t count = std::min(block, to - i);
        convertHalfToFloat(halves + i, part, count);
        clean(part, count);
        best = std::max(best, laneMax(part, count));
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
    shifted(values.data(), buffer.data(), values.size(), divisor, shift);
    whisper::expInPlace(buffer.data(), buffer.size());
    return shift + static_cast<float>(std::log(laneSum(buffer.data(), buffer.size())));
}

std::size_t argMax(std::span<const float> values) {
    const float best = maxOf(values);
    if (best == negativeInfinity) return values.size();
    return indexOf(values, best);
}

std::size_t indexOf(std::span<const float> values, float value) {
    return firstEqual(values.data(), values.size(), value);
}

}  // namespace LogitsMath
