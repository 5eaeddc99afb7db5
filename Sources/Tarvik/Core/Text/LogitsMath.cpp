#include "Tarvik/Core/Text/LogitsMath.h"

#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace LogitsMath {
namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float largestHalf = 65504.0f;

std::vector<float>& scratch(int which) {
    thread_local std::vector<float> buffers[2];
    return buffers[which];
}

}  // namespace

std::span<const float> widened(const MLMultiArray& logits) {
    const auto* halves = reinterpret_cast<const std::uint16_t*>(logits.data<Float16>());
    auto& buffer = scratch(0);
    buffer.resize(logits.count());
    convertHalfToFloat(halves, buffer.data(), buffer.size());
    for (float& x : buffer) {
        // Branch-free, so the loop vectorises: NaN fails both comparisons.
        const float finiteOrInf = x == x ? x : negativeInfinity;
        x = finiteOrInf > largestHalf ? largestHalf : finiteOrInf;
    }
    return buffer;
}

// Eight independent lanes, so the reductions vectorise without reassociating a single chain.
float maxOf(std::span<const float> values) {
    float lanes[8];
    std::fill(std::begin(lanes), std::end(lanes), negativeInfinity);
    std::size_t i = 0;
    for (; i + 8 <= values.size(); i += 8)
        for (int l = 0; l < 8; ++l) lanes[l] = values[i + l] > lanes[l] ? values[i + l] : lanes[l];
    float best = negativeInfinity;
    for (; i < values.size(); ++i) best = values[i] > best ? values[i] : best;
    for (float lane : lanes) best = lane > best ? lane : best;
    return best;
}

float logSumExp(std::span<const float> values, float divisor) {
    if (values.empty()) return negativeInfinity;
    const float shift = maxOf(values) / divisor;
    if (shift == negativeInfinity) return negativeInfinity;
    auto& buffer = scratch(1);
    buffer.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) buffer[i] = values[i] / divisor - shift;
    whisper::expInPlace(buffer.data(), buffer.size());
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= buffer.size(); i += 8)
        for (int l = 0; l < 8; ++l) lanes[l] += buffer[i + l];
    double sum = 0;
    for (; i < buffer.size(); ++i) sum += buffer[i];
    for (float lane : lanes) sum += lane;
    return shift + static_cast<float>(std::log(sum));
}

std::size_t argMax(std::span<const float> values) {
    std::size_t best = values.size();
    float bestValue = negativeInfinity;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] > bestValue) {
            bestValue = values[i];
            best = i;
        }
    return best;
}

}  // namespace LogitsMath
