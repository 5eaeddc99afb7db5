#pragma once
// Logits filters: before a token is sampled, each filter rules tokens out by writing negative infinity
// into their logits. Logits are the decoder's float16 [1, 1, V] array of one step, changed in place.
// Every write is clipped to the array, so ids beyond a model's vocabulary are passed over.

#include "Platform/CoreML/MLMultiArray.h"
#include "Tarvik/Core/Constants.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;
    // `tokens` is the window's whole sequence so far, prompt included. Returns the array the next filter
    // (or the sampler) is to use; the engine's filters return the one they were given.
    virtual MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) = 0;
};

// A fixed list of ids, suppressed at every step. Negative ids and ids not below V suppress nothing.
class SuppressTokensFilter : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<std::int64_t> suppressTokens);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) override;

    const std::vector<std::int64_t> suppressTokens;
    const std::vector<std::vector<int>> suppressTokenIndexes;  // [0, 0, id] per entry
};

// At the first sampled position only: neither the blank token nor the end token.
class SuppressBlankFilter : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, int sampleBegin);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) override;

    const SpecialTokens specialTokens;
    const int sampleBegin;
    const std::vector<std::vector<int>> suppressTokenIndexes;  // whitespace, then end
};

// Keeps timestamps well formed: never the no-timestamps token, timestamps in pairs and never
// decreasing, and a timestamp forced when all timestamps together are likelier than any one text token.
class TimestampRulesFilter : public LogitsFiltering {
public:
    TimestampRulesFilter(SpecialTokens specialTokens, int sampleBegin, std::optional<int> maxInitialTimestampIndex,
                         bool isModelMultilingual);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) override;

    const SpecialTokens specialTokens;
    const int sampleBegin;
    const std::optional<int> maxInitialTimestampIndex;  // kept for callers; no rule reads it
    const bool isModelMultilingual;

private:
    std::optional<int> sampleBeginFor(const std::vector<std::int64_t>& tokens) const;
    static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MLMultiArray& logits,
                                                                   std::int64_t timeTokenBegin);
};

// Everything but the language tokens, from `sampleBegin` tokens on.
class LanguageLogitsFilter : public LogitsFiltering {
public:
    LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, int logitsDim, int sampleBegin);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) override;

    const std::set<std::int64_t> allLanguageTokens;
    const int logitsDim;
    const int sampleBegin;
    const std::vector<std::vector<int>> nonLanguageTokenIndexes;  // ascending
};

// Negative infinity in half precision, the value of a suppressed logit.
inline constexpr Float16 suppressedLogit = Float16::fromBits(0xFC00);
