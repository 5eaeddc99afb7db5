#include "Tarvik/Core/Text/LogitsFilter.h"

#include "PellarCore/ModelRuntime/MultiArrays.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/Text/LogitsMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

std::vector<std::vector<int>> tokenIndexes(const std::vector<std::int64_t>& ids) {
    std::vector<std::vector<int>> indexes;
    indexes.reserve(ids.size());
    for (const auto id : ids) {
        // An id outside int's range can never be inside the array; -1 keeps it out of every fill.
        const bool fits = id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max();
        indexes.push_back({0, 0, fits ? static_cast<int>(id) : -1});
    }
    return indexes;
}

int vocabularyOf(const MLMultiArray& logits) { return logits.shape().empty() ? 0 : logits.shape().back(); }

// Suppresses ids [begin, end), clipped to the array.
void suppressRange(MLMultiArray& logits, std::int64_t begin, std::int64_t end) {
    const std::int64_t v = vocabularyOf(logits);
    begin = std::clamp<std::int64_t>(begin, 0, v);
    end = std::clamp<std::int64_t>(end, begin, v);
    fillLastDimension(logits, static_cast<int>(begin), static_cast<int>(end), suppressedLogit);
}

void suppressId(MLMultiArray& logits, std::int64_t id) { suppressRange(logits, id, id + 1); }

}  // namespace

// ---- SuppressTokensFilter ------------------------------------------------------------------------

SuppressTokensFilter::SuppressTokensFilter(std::vector<std::int64_t> ids)
    : suppressTokens(std::move(ids)), suppressTokenIndexes(tokenIndexes(suppressTokens)) {
    if (std::any_of(suppressTokens.begin(), suppressTokens.end(), [](std::int64_t id) { return id < 0; }))
        Logging::debug("SuppressTokensFilter: ignoring negative ids in suppressTokens; the -1 sentinel (suppress "
                       "default non-speech tokens) is not supported");
}

MLMultiArray SuppressTokensFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t>&) {
    fill(logits, suppressTokenIndexes, suppressedLogit);
    return logits;
}

// ---- SuppressBlankFilter -------------------------------------------------------------------------

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens tokens, int begin)
    : specialTokens(tokens), sampleBegin(begin),
      suppressTokenIndexes(tokenIndexes({tokens.whitespaceToken, tokens.endToken})) {}

MLMultiArray SuppressBlankFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) {
    if (sampleBegin >= 0 && tokens.size() == static_cast<std::size_t>(sampleBegin))
        fill(logits, suppressTokenIndexes, suppressedLogit);
    return logits;
}

// ---- TimestampRulesFilter ------------------------------------------------------------------------

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens tokens, int begin, std::optional<int> maxInitialIndex,
                                           bool multilingual)
    : specialTokens(tokens), sampleBegin(begin), maxInitialTimestampIndex(maxInitialIndex),
      isModelMultilingual(multilingual) {}

std::optional<int> TimestampRulesFilter::sampleBeginFor(const std::vector<std::int64_t>& tokens) const {
    if (!isModelMultilingual) return sampleBegin;
    // The task token follows the start of transcript and the language. A previous-text prompt comes
    // before the start of transcript, so the search starts there rather than at position 0.
    const auto sot = std::find(tokens.begin(), tokens.end(), specialTokens.startOfTranscriptToken);
    const std::size_t from = sot == tokens.end() ? 0 : static_cast<std::size_t>(sot - tokens.begin());
    for (std::size_t i = from; i < std::min(tokens.size(), from + 3); ++i)
        if (tokens[i] == specialTokens.transcribeToken || tokens[i] == specialTokens.translateToken)
            return std::max(static_cast<int>(i) + 1, sampleBegin);
    return std::nullopt;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MLMultiArray& logits,
                                                                              std::int64_t timeTokenBegin) {
    const std::size_t v = logits.count();
    const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(timeTokenBegin, 0, static_cast<std::int64_t>(v)));
    const float timestampTotal = LogitsMath::logSumExp(LogitsMath::widened(logits, k, v));
    const float bestTextLogit = LogitsMath::maxOfWidened(logits, 0, k);
    // Both sides below are these two less the same total, each rounded, and rounding keeps their
    // order: timestamps that do not add up to more than the best text logit never win. That is most
    // steps, and they are spared the sum over the whole text vocabulary.
    if (!(timestampTotal > bestTextLogit)) return false;
    const auto values = LogitsMath::widened(logits);
    // The whole row's log-sum-exp from its two parts, so the row is summed once.
    const float textTotal = LogitsMath::logSumExp(values.first(k), 1.0f, bestTextLogit);
    const float high = std::max(textTotal, timestampTotal), low = std::min(textTotal, timestampTotal);
    if (high == -std::numeric_limits<float>::infinity()) return false;  // nothing left to choose from
    const float all = high + std::log1p(std::exp(low - high));
    // Log-probabilities compared in half precision, as the decoder's own arrays hold them.
    const float timestamps = Float16(timestampTotal - all);
    const float bestText = Float16(bestTextLogit - all);
    return timestamps > bestText;
}

MLMultiArray TimestampRulesFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) {
    const auto begin = sampleBeginFor(tokens);
    if (!begin) return logits;
    const std::size_t s = static_cast<std::size_t>(std::max(*begin, 0));
    const std::size_t n = tokens.size();
    if (n < s) return logits;
    const std::int64_t t = specialTokens.timeTokenBegin;
    const std::int64_t v = vocabularyOf(logits);

    suppressId(logits, specialTokens.noTimestampsToken);

    if (n > s) {
        const std::size_t sampled = n - s;
        const bool lastWasTimestamp = tokens[n - 1] >= t;
        const bool penultimateWasTimestamp = sampled < 2 || tokens[n - 2] >= t;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp) suppressRange(logits, t, v);  // a text token must follow
            else suppressRange(logits, 0, specialTokens.endToken);     // a timestamp or the end
        }
        std::optional<std::int64_t> lastTimestamp;
        for (std::size_t i = s; i < n; ++i)
            if (tokens[i] >= t) lastTimestamp = tokens[i];
        if (lastTimestamp) {
            // Never decreasing; after a closing timestamp the next one must be strictly later.
            const std::int64_t bound =
                lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
            suppressRange(logits, t, bound);
        }
    }

    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, t)) suppressRange(logits, 0, t);
    return logits;
}

// ---- LanguageLogitsFilter ------------------------------------------------------------------------

namespace {
std::vector<std::vector<int>> nonLanguageIndexes(const std::set<std::int64_t>& languages, int logitsDim) {
    std::vector<std::vector<int>> indexes;
    indexes.reserve(static_cast<std::size_t>(std::max(logitsDim, 0)));
    for (int id = 0; id < logitsDim; ++id)
        if (!languages.contains(id)) indexes.push_back({0, 0, id});
    return indexes;
}
}  // namespace

LanguageLogitsFilter::LanguageLogitsFilter(std::set<std::int64_t> languages, int dim, int begin)
    : allLanguageTokens(std::move(languages)), logitsDim(dim), sampleBegin(begin),
      nonLanguageTokenIndexes(nonLanguageIndexes(allLanguageTokens, dim)) {}

MLMultiArray LanguageLogitsFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t>& tokens) {
    if (static_cast<std::int64_t>(tokens.size()) < sampleBegin) return logits;
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1) {
        fill(logits, nonLanguageTokenIndexes, suppressedLogit);
        return logits;
    }
    // The same as writing every non-language index, in one sweep: keep the language logits, suppress
    // the whole range, put them back.
    const int end = std::min(logitsDim, shape[2]);
    auto* data = logits.data<Float16>();
    std::vector<std::pair<int, Float16>> kept;
    for (const auto id : allLanguageTokens)
        if (id >= 0 && id < end) kept.emplace_back(static_cast<int>(id), data[id]);
    if (end > 0) std::fill(data, data + end, suppressedLogit);
    for (const auto& [id, value] : kept) data[id] = value;
    return logits;
}
