#pragma once
// Where speech is: samples cut into fixed frames, each marked active (voice) or silent. The base class
// holds the framing and turns frame decisions into sample ranges, times and silences; a subclass
// decides each frame. EnergyVAD marks a frame active when its root-mean-square level is above a
// threshold. Detectors are immutable and may be shared between threads.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// A half-open range of indexes: samples, or frames.
struct IndexRange {
    std::int64_t startIndex = 0;
    std::int64_t endIndex = 0;
    bool operator==(const IndexRange&) const = default;
};

class VoiceActivityDetector {
public:
    // Throws std::invalid_argument for a frame length below 1 or a negative overlap: no framing exists.
    VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples);
    virtual ~VoiceActivityDetector() = default;

    std::int64_t sampleRate() const { return sampleRate_; }
    // Length of a frame and the step from one frame to the next.
    std::int64_t frameLengthSamples() const { return frameLengthSamples_; }
    // Samples a frame reaches beyond its step, for the measure only.
    std::int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

    // One decision per frame, true for voice; frame i starts at sample i × frameLengthSamples.
    virtual std::vector<bool> voiceActivity(std::span<const float> waveform) const = 0;
    // The same, for callers that treat detection as work that may fail; it never does here.
    std::vector<bool> voiceActivityAsync(std::span<const float> waveform) const;
    // One sample range per run of active frames; the last range ends at the samples' end at the latest.
    std::vector<IndexRange> calculateActiveChunks(std::span<const float> waveform) const;
    std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const;
    float voiceActivityIndexToSeconds(std::int64_t index) const;
    // The longest run of silent frames (the first of equally long ones), end exclusive; none without any.
    std::optional<IndexRange> findLongestSilence(const std::vector<bool>& vadResult) const;

private:
    std::int64_t sampleRate_;
    std::int64_t frameLengthSamples_;
    std::int64_t frameOverlapSamples_;
};

class EnergyVAD : public VoiceActivityDetector {
public:
    // The engine's default: 16 kHz, frames of 0.1 s without overlap, threshold 0.02.
    explicit EnergyVAD(std::int64_t sampleRate = 16000, std::int64_t frameLengthSamples = 1600,
                       std::int64_t frameOverlapSamples = 0, float energyThreshold = 0.02f);
    // Frame length and overlap in seconds; each product with the rate is formed in 32-bit float and
    // truncated toward zero.
    static EnergyVAD fromSeconds(std::int64_t sampleRate, float frameLength, float frameOverlap, float energyThreshold);

    float energyThreshold() const { return energyThreshold_; }

    // ceil(count / frameLengthSamples) frames; a frame is active when the threshold is below its
    // level (equal is silence).
    std::vector<bool> voiceActivity(std::span<const float> waveform) const override;

private:
    float energyThreshold_;
};
