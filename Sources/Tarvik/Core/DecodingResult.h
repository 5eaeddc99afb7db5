#pragma once
// The outcome of decoding one audio window.

#include "Tarvik/Core/DecodingFallback.h"
#include "Tarvik/Core/DecodingInputs.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct DecodingResult {
    std::string language;
    std::map<std::string, float> languageProbs;  // log-probabilities by language code
    std::vector<std::int64_t> tokens;
    TokenLogProbs tokenLogProbs;
    std::string text;
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;  // of the decoded ids below the first special token
    std::optional<DecodingCache> cache;
    std::optional<TranscriptionTimings> timings;
    std::optional<DecodingFallback> fallback;  // none when the window was accepted

    // Empty texts and lists, zeros, and no cache, timings or verdict.
    static const DecodingResult emptyResults;
};

inline const DecodingResult DecodingResult::emptyResults{};
