#pragma once
// The per-call settings of the local engine: a plain value, copied freely, with a JSON form.

#include "Tarvik/Core/DecodingTask.h"
#include "Base/JsonFwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A part of the audio to transcribe, in samples at 16 kHz.
struct SeekClip {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const SeekClip&) const = default;
};

struct DecodingOptions {
    // The initializer's parameters, in field order, each with the default of a missing argument:
    // DecodingOptions({.temperature = 0.4f, .usePrefillPrompt = false}). Three differ from their fields:
    // a missing detectLanguage is the negation of usePrefillPrompt, a missing suppressTokens is empty and a
    // missing concurrentWorkerCount is 16. Optional fields stay as given: an explicit std::nullopt
    // threshold switches its test off.
    struct Parameters {
        bool verbose = false;
        DecodingTask task = DecodingTask::transcribe;
        std::optional<std::string> language = std::nullopt;
        float temperature = 0.0f;
        float temperatureIncrementOnFallback = 0.2f;
        std::int64_t temperatureFallbackCount = 5;
        std::int64_t sampleLength = 224;
        std::int64_t topK = 5;
        bool usePrefillPrompt = true;
        std::optional<bool> detectLanguage = std::nullopt;
        bool skipSpecialTokens = false;
        bool withoutTimestamps = false;
        bool wordTimestamps = false;
        std::optional<float> maxInitialTimestamp = std::nullopt;
        std::optional<std::int64_t> maxWindowSeek = std::nullopt;
        std::vector<float> clipTimestamps = {};
        float windowClipTime = 1.0f;
        std::optional<std::vector<std::int64_t>> promptTokens = std::nullopt;
        std::optional<std::vector<std::int64_t>> prefixTokens = std::nullopt;
        bool suppressBlank = false;
        std::optional<std::vector<std::int64_t>> suppressTokens = std::nullopt;
        std::optional<float> compressionRatioThreshold = 2.4f;
        std::optional<float> logProbThreshold = -1.0f;
        std::optional<float> firstTokenLogProbThreshold = -1.5f;
        std::optional<float> noSpeechThreshold = 0.6f;
        std::optional<std::int64_t> concurrentWorkerCount = std::nullopt;
        std::optional<ChunkingStrategy> chunkingStrategy = std::nullopt;
    };

    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    std::int64_t temperatureFallbackCount = 5;
    std::int64_t sampleLength = 224;
    std::int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool detectLanguage = false;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    // Seconds; reaches the timestamp rules filter as a token index (divided by the 0.02 s step), where no rule
    // reads it yet: the first timestamp is not held to it. Kept so stored options and callers keep their field.
    std::optional<float> maxInitialTimestamp;
    std::optional<std::int64_t> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<std::int64_t>> promptTokens;
    std::optional<std::vector<std::int64_t>> prefixTokens;
    bool suppressBlank = false;
    std::vector<std::int64_t> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::int64_t concurrentWorkerCount = 16;
    std::optional<ChunkingStrategy> chunkingStrategy;

    DecodingOptions() = default;
    explicit DecodingOptions(const Parameters& p);

    bool operator==(const DecodingOptions&) const = default;

    // The clip times as sample ranges: each time × 16000 in float, rounded half away from zero; no
    // times means the whole audio, and an odd count is closed by contentFrames. Nothing is clamped to
    // the audio; a time that is not finite counts as 0 and huge ones saturate at the int64 range.
    std::vector<SeekClip> prepareSeekClips(std::int64_t contentFrames) const;

    // Every field by its name; an absent optional field is left out.
    Json toJson(const std::string& path = "") const;
    // Every non-optional field is required; no initializer default is applied while reading.
    static DecodingOptions fromJson(const Json& value, const std::string& path = "");
};
