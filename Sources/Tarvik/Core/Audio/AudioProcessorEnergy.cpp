// The level measures of the audio processor: over 16 kHz mono samples, without state or log lines.
#include "Tarvik/Core/Audio/AudioProcessor.h"

#include "Tarvik/Core/Audio/VoiceActivityDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// An empty span gives 0 rather than 0/0, so callers may pass an empty frame and get silence, not
// NaN.
float rootMeanSquare(std::span<const float> x) {
    if (x.empty()) return 0;
    double sum = 0;  // a frame's sum of squares in double keeps the level exact to float precision
    for (float v : x) sum += double(v) * v;
    return static_cast<float>(std::sqrt(sum / double(x.size())));
}

}  // namespace

float AudioProcessor::calculateAverageEnergy(std::span<const float> signal) { return rootMeanSquare(signal); }

// The average is the root mean square, while max and min are over absolute values. For {-0.5, 0.1}
// the levels are avg 0.36, max 0.5 and min 0.1.
AudioProcessor::EnergyLevels AudioProcessor::calculateEnergy(std::span<const float> signal) {
    EnergyLevels levels{rootMeanSquare(signal), 0, 0};
    if (signal.empty()) return levels;
    // The minimum starts from a real sample, since starting from 0 would leave it at 0 for every
    // signal.
    levels.min = std::fabs(signal[0]);
    for (float v : signal) {
        levels.max = std::max(levels.max, std::fabs(v));
        levels.min = std::min(levels.min, std::fabs(v));
    }
    return levels;
}

// Places the signal's level on a decibel scale where the reference is 0 and a root mean square of
// 1 is 1. With a signal at 0.1 (-20 dB) and a reference of 0.001 (-60 dB) the result is (-20 + 60)
// / 60, about 0.67.
float AudioProcessor::calculateRelativeEnergy(std::span<const float> signal, std::optional<float> reference) {
    const float level = 20 * std::log10(rootMeanSquare(signal));
    // A reference of 0 is raised to 1e-8, which is -160 dB. At minus infinity the quotient below
    // would be NaN, and a sound that follows pure silence would come out as 0.
    const float referenceLevel = reference ? 20 * std::log10(std::max(*reference, 1e-8f)) : -60.0f;
    const float relative = (level - referenceLevel) / (0 - referenceLevel);
    // A silent signal has a level of minus infinity and ends here as 0.
    if (std::isnan(relative) || relative < 0) return 0;
    return std::min(relative, 1.0f);
}

std::vector<IndexRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> signal) {
    return EnergyVAD().calculateActiveChunks(signal);
}

// Frames start frameLengthSamples apart and each runs on by the overlap into the next: with 1600
// and 160, frame 1 covers samples 1600 to 3359. The result has one entry per chunk asked for,
// however short the signal.
std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> signal, std::int64_t chunkCount,
                                                                 std::int64_t frameLengthSamples,
                                                                 std::int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
    std::vector<bool> decisions;
    const auto count = static_cast<std::int64_t>(signal.size());
    // A negative count cast to size_t would be huge and make reserve throw; clamped, it gives an
    // empty result.
    decisions.reserve(static_cast<std::size_t>(std::max<std::int64_t>(chunkCount, 0)));
    for (std::int64_t i = 0; i < chunkCount; ++i) {
        // A frame that would start past the samples measures nothing, which is silence.
        const std::int64_t start = std::min(i * frameLengthSamples, count);
        const std::int64_t end = std::min(start + frameLengthSamples + frameOverlapSamples, count);
        // The comparison is strict, so a frame exactly at the threshold counts as silence.
        decisions.push_back(energyThreshold < rootMeanSquare(signal.subspan(std::size_t(start), std::size_t(end - start))));
    }
    return decisions;
}

// Each energy entry stands for 0.1 s, and the oldest of the requested entries are examined. For
// 1.5 s that is the first 10 of the last 15, for 3 s the first 20 of the last 30.
bool AudioProcessor::isVoiceDetected(std::span<const float> energy, float nextBufferInSeconds, float silenceThreshold) {
    const float buffers = nextBufferInSeconds / 0.1f;
    // Limiting to the entries present comes before the cast, so last(n) stays in range and a huge
    // duration still converts. Zero, negative or NaN durations give 0 entries, hence no voice.
    const std::size_t n = buffers > 0 ? std::size_t(std::min(buffers, float(energy.size()))) : 0;
    const auto recent = energy.last(n);
    // Once more than 20 buffers are asked, the newest second is left out.
    const std::size_t examined = std::min(recent.size(), std::max<std::size_t>(recent.size() > 10 ? recent.size() - 10 : 0, 10));
    return std::any_of(recent.begin(), recent.begin() + std::ptrdiff_t(examined),
                       [&](float value) { return value > silenceThreshold; });
}

BitmapImage AudioProcessing::createWaveformImage(std::span<const float> audio, double width, double height) {
    BitmapImage image;
    // Fractions are cut off, and a size out of range or NaN becomes 0, which leaves the image
    // without pixels.
    image.width = width >= 1 && width < 65536 ? int(width) : 0;
    image.height = height >= 1 && height < 65536 ? int(height) : 0;
    const std::size_t pixels = std::size_t(image.width) * std::size_t(image.height);
    image.bytes.assign(pixels * 4, 0);
    // Each sample's four bytes are one pixel; pixels beyond the samples stay zero.
    const std::size_t copied = std::min(pixels, audio.size());
    if (copied > 0) std::memcpy(image.bytes.data(), audio.data(), copied * 4);
    return image;
}
