/*
 * Turns one voice decision per frame into sample ranges, positions, seconds and the longest
 * silence, and supplies a detector based on energy. A subclass provides only voiceActivity, which
 * calculateActiveChunks calls for its decisions, while findLongestSilence works on decisions the
 * caller already has. Frame index times frame length is the mapping used throughout, so the
 * overlap never moves a frame's start.
 */
#include "Tarvik/Core/Audio/VoiceActivityDetector.h"

#include "Tarvik/Core/Audio/AudioProcessor.h"

#include <cmath>
#include <stdexcept>

VoiceActivityDetector::VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                                             std::int64_t frameOverlapSamples)
    : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples), frameOverlapSamples_(frameOverlapSamples) {
    // EnergyVAD::voiceActivity divides by the frame length, so zero must not get past this point.
    if (frameLengthSamples < 1) throw std::invalid_argument("A voice activity frame needs at least one sample");
    if (frameOverlapSamples < 0) throw std::invalid_argument("A voice activity frame overlap cannot be negative");
}

std::vector<bool> VoiceActivityDetector::voiceActivityAsync(std::span<const float> waveform) const {
    return voiceActivity(waveform);
}

std::vector<IndexRange> VoiceActivityDetector::calculateActiveChunks(std::span<const float> waveform) const {
    const auto decisions = voiceActivity(waveform);
    const auto count = static_cast<std::int64_t>(waveform.size());
    std::vector<IndexRange> ranges;
    bool previous = false;
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        if (!decisions[i]) {
            previous = false;
            continue;
        }
        const std::int64_t start = static_cast<std::int64_t>(i) * frameLengthSamples_;
        // A range opens only after silence or at the very start, and further active frames extend
        // it. With frames of 1600 samples, the decisions active, active, silent, active give 0 to
        // 3200 and 4800 to 6400.
        if (!previous) ranges.push_back({start, start});
        // The last frame may be partial: in 4000 samples the third frame starts at 3200 and ends
        // at 4000, not at 4800.
        ranges.back().endIndex = std::min(start + frameLengthSamples_, count);
        previous = true;
    }
    return ranges;
}

std::int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(std::int64_t index) const {
    return index * frameLengthSamples_;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t index) const {
    return static_cast<float>(index * frameLengthSamples_) / static_cast<float>(sampleRate_);
}

std::optional<IndexRange> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& vadResult) const {
    std::optional<IndexRange> longest;
    std::int64_t runStart = -1;
    const auto count = static_cast<std::int64_t>(vadResult.size());
    // The loop runs one step past the last frame, where silent is false without reading the
    // vector. That step closes a silence that lasts to the end.
    for (std::int64_t i = 0; i <= count; ++i) {
        const bool silent = i < count && !vadResult[static_cast<std::size_t>(i)];
        if (silent && runStart < 0) runStart = i;
        if (!silent && runStart >= 0) {
            // The strict comparison keeps the earlier of two equal runs.
            if (!longest || i - runStart > longest->endIndex - longest->startIndex) longest = IndexRange{runStart, i};
            runStart = -1;
        }
    }
    return longest;
}

EnergyVAD::EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples,
                     float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold_(energyThreshold) {}

EnergyVAD EnergyVAD::fromSeconds(std::int64_t sampleRate, float frameLength, float frameOverlap,
                                 float energyThreshold) {
    const float length = frameLength * static_cast<float>(sampleRate);
    const float overlap = frameOverlap * static_cast<float>(sampleRate);
    // Products that are not finite or do not fit make no framing.
    if (!std::isfinite(length) || !std::isfinite(overlap) || std::fabs(length) > 9.2e18f || std::fabs(overlap) > 9.2e18f)
        throw std::invalid_argument("Voice activity frame sizes must be finite");
    // Truncation can reach zero: 0.00005 s at 16000 Hz is 0.8 samples, which becomes 0 and is
    // refused by the base constructor.
    return EnergyVAD(sampleRate, static_cast<std::int64_t>(length), static_cast<std::int64_t>(overlap), energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> waveform) const {
    // Rounding up gives a trailing partial frame its own decision, so 4000 samples in frames of
    // 1600 make 3 frames. Empty input makes none.
    const auto frames = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(waveform.size()) / static_cast<double>(frameLengthSamples())));
    return AudioProcessor::calculateVoiceActivityInChunks(waveform, frames, frameLengthSamples(), frameOverlapSamples(),
                                                          energyThreshold_);
}
