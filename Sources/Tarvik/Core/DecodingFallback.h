#pragma once
// The verdict on a decoded window: decode it again at the next temperature, or accept it.

#include "Tarvik/Core/DecodingOptions.h"

#include <optional>
#include <string>

struct DecodingFallback {
    bool needsFallback = false;
    // "firstTokenLogProbThreshold", "silence", "compressionRatioThreshold" or "logProbThreshold".
    std::string fallbackReason;

    bool operator==(const DecodingFallback&) const = default;

    // The first test that holds decides, in this order: a too-unlikely first token (retry), silence (no
    // retry), a compression ratio above its threshold (retry), an average log-probability below its
    // threshold (retry). Comparisons are strict and an absent threshold skips its test, so a value equal
    // to its threshold or a NaN never triggers. None when the window is accepted.
    static std::optional<DecodingFallback> decide(const DecodingOptions& options, bool isFirstTokenLogProbTooLow,
                                                  float noSpeechProb, float compressionRatio, float avgLogProb);
};
