/*
 * Estimates how much speech a recording holds and spots transcripts that only repeat their hints.
 * background() finds the quiet level, from which speechSeconds() sets a threshold and counts the
 * frames above it. isHintEcho() works on its own, comparing lower-cased words.
 */
#include "QuilletCore/TextRules/VoiceCheck.h"

#include <algorithm>
#include <unordered_set>

#include "Base/UnicodeText.h"

std::optional<float> VoiceCheck::background(const std::vector<float>& frameDB) {
    std::vector<float> kept;
    kept.reserve(frameDB.size());
    for (float level : frameDB) {
        if (level > -90.0f) kept.push_back(level);  // NaN fails the comparison and drops out
    }
    if (kept.size() < 4) return std::nullopt;
    // A full sort is not needed: this only puts the third-quietest level at index 2.
    std::nth_element(kept.begin(), kept.begin() + 2, kept.end());
    return kept[2];
}

double VoiceCheck::speechSeconds(const std::vector<float>& frameDB, double frameSeconds, bool cutShort) {
    const auto bg = background(frameDB);
    if (!bg) return 0;
    // A background of -50 gives min(-40, -30) = -40; one of -25 gives min(-15, -22) = -22.
    float threshold = std::min(std::max(*bg + 10.0f, -60.0f), std::max(*bg + loudMargin, speechLevel));
    if (cutShort) threshold = std::min(threshold, cutShortLevel);
    const auto frames = std::count_if(frameDB.begin(), frameDB.end(), [&](float level) { return level > threshold; });
    return frameSeconds * static_cast<double>(frames);
}

bool VoiceCheck::isHintEcho(std::string_view text, const std::vector<std::string>& hints) {
    std::unordered_set<std::string> hintWords;
    for (const auto& hint : hints) {
        for (auto& w : text::alphanumericRuns(text::lowerU16(text::toUtf16(hint)))) hintWords.insert(text::toUtf8(w));
    }
    const auto textWords = text::alphanumericRuns(text::lowerU16(text::toUtf16(text)));
    // all_of is true for an empty list, so text without words has to leave here.
    if (hintWords.empty() || textWords.empty()) return false;
    return std::all_of(textWords.begin(), textWords.end(),
                       [&](const icu::UnicodeString& w) { return hintWords.count(text::toUtf8(w)) > 0; });
}
