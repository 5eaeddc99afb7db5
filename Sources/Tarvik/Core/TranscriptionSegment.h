#pragma once
// Timed pieces of a transcription: segments and the word timings inside them.

#include "Base/JsonFwd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// One map per token: that token's id and log-probability.
using TokenLogProbs = std::vector<std::map<std::int64_t, float>>;

struct WordTiming {
    std::string word;
    std::vector<std::int64_t> tokens;
    float start = 0;  // seconds
    float end = 0;
    float probability = 0;

    float duration() const { return end - start; }
    bool operator==(const WordTiming&) const = default;

    Json toJson(const std::string& path = "") const;
    static WordTiming fromJson(const Json& value, const std::string& path = "");
};

struct TranscriptionSegment {
    std::int64_t id = 0;    // position in the whole result
    std::int64_t seek = 0;  // sample position of the window it was decoded from
    float start = 0;        // seconds from the start of the audio
    float end = 0;
    std::string text;
    std::vector<std::int64_t> tokens;
    TokenLogProbs tokenLogProbs;
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::optional<std::vector<WordTiming>> words;  // present when word timestamps were computed

    float duration() const { return end - start; }
    bool operator==(const TranscriptionSegment&) const = default;

    // "words" is left out when absent, and may be missing or null when reading.
    Json toJson(const std::string& path = "") const;
    static TranscriptionSegment fromJson(const Json& value, const std::string& path = "");
};

template <> struct std::hash<WordTiming> {
    std::size_t operator()(const WordTiming& w) const noexcept;
};
template <> struct std::hash<TranscriptionSegment> {
    std::size_t operator()(const TranscriptionSegment& s) const noexcept;
};
