/*
 * Shifts, prints, compares and merges transcription records, working on copies and leaving the
 * caller's records unchanged. Both updateSegmentTimings overloads express one offset in samples
 * and in seconds for the same helper. The prefix and suffix functions cut the second list at the
 * same commonPrefixLength, so together they give back that list whole. Merging builds the text,
 * the segments and the timings in separate passes; null results count only in the text pass.
 */
#include "Tarvik/Utilities/TranscriptionUtilities.h"

#include "Base/FormatC.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Utilities/TextUtilities.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

namespace TranscriptionUtilities {
namespace {


// seek counts samples while the other fields are in seconds, so both offsets must describe the
// same shift.
TranscriptionSegment shifted(TranscriptionSegment segment, std::int64_t samples, float seconds) {
    segment.seek += samples;
    segment.start += seconds;
    segment.end += seconds;
    if (segment.words)
        for (auto& word : *segment.words) {
            word.start += seconds;
            word.end += seconds;
        }
    return segment;
}

// The normalised text in composed form, so canonically equivalent texts compare equal as bytes.
std::string comparable(const std::string& word) {
    // The normaliser is a shared instance owned by ICU and must not be deleted. If ICU fails, the
    // comparison falls back to the text before composition.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const std::string plain = normalized(word);
    if (U_FAILURE(status)) return plain;
    const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(plain), status);
    if (U_FAILURE(status)) return plain;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// Stops at the first mismatch or at the end of the shorter list. "Hello," and "hello" count as
// equal.
std::size_t commonPrefixLength(const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
    std::size_t k = 0;
    while (k < std::min(first.size(), second.size()) && comparable(first[k].word) == comparable(second[k].word)) ++k;
    return k;
}

}  // namespace

TranscriptionSegment updateSegmentTimings(TranscriptionSegment segment, float seekTime) {
    // At 16 kHz, 1.5 seconds move seek by 24000 samples; the cast drops a fraction of a sample.
    return shifted(std::move(segment), static_cast<std::int64_t>(seekTime * Constants::sampleRate), seekTime);
}

TranscriptionSegment updateSegmentTimings(TranscriptionSegment segment, std::int64_t seekOffsetIndex) {
    return shifted(std::move(segment), seekOffsetIndex, static_cast<float>(seekOffsetIndex) / Constants::sampleRate);
}

std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
    std::vector<std::string> lines;
    for (const auto& segment : segments)
        lines.push_back(withTimestamps ? formatC("[%.2f --> %.2f] ", segment.start, segment.end) + segment.text
                                       : segment.text);
    return lines;
}

// The words come from the second list, so its timings and spelling win. With a, b, c against a, b,
// d, e the prefix is a, b and the suffix d, e.
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
    return {second.begin(), second.begin() + static_cast<std::ptrdiff_t>(commonPrefixLength(first, second))};
}

std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
    return {second.begin() + static_cast<std::ptrdiff_t>(commonPrefixLength(first, second)), second.end()};
}

std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
    std::string text;
    if (confirmedWords) {
        // Joined as they stand, without a blank between them, unlike the texts of results.
        for (const auto& word : *confirmedWords) text += word.word;
    } else {
        for (std::size_t i = 0; i < results.size(); ++i) {
            // The blank goes in even for a null result, so "a", null, "b" gives two blanks between
            // the letters.
            if (i > 0) text += ' ';
            if (results[i]) text += results[i]->text();
        }
    }

    std::vector<std::shared_ptr<TranscriptionResult>> valid;
    for (const auto& result : results)
        if (result) valid.push_back(result);

    // Numbered through the merged list, so every id is unique.
    std::vector<TranscriptionSegment> segments;
    // Each segment is a copy, so renumbering does not touch the input results.
    for (const auto& result : valid)
        for (auto segment : result->segments()) {
            segment.id = static_cast<std::int64_t>(segments.size());
            segments.push_back(std::move(segment));
        }
    const std::string language = valid.empty() ? Constants::defaultLanguageCode : valid.front()->language();

    TranscriptionTimings merged;
    // Fields that no rule below covers stay 0 in the merged timings.
    for (const auto& [name, field] : TranscriptionTimings::fields()) merged.*field = 0;
    std::vector<TranscriptionTimings> all;
    for (const auto& result : valid) all.push_back(result->timings());
    using Field = TranscriptionTimings::Field;
    // Starts from the first result's value, not from 0, which would win every minimum over
    // positive times. Without results the field keeps its 0.
    const auto combine = [&](Field field, auto pick) {
        if (all.empty()) return;
        double value = all.front().*field;
        for (const auto& t : all) value = pick(value, t.*field);
        merged.*field = value;
    };
    const auto smaller = [](double a, double b) { return std::min(a, b); };
    const auto larger = [](double a, double b) { return std::max(a, b); };
    for (Field f : {&TranscriptionTimings::pipelineStart, &TranscriptionTimings::firstTokenTime}) combine(f, smaller);
    for (Field f : {&TranscriptionTimings::modelLoading, &TranscriptionTimings::prewarmLoadTime,
                    &TranscriptionTimings::encoderLoadTime, &TranscriptionTimings::decoderLoadTime,
                    &TranscriptionTimings::tokenizerLoadTime})
        combine(f, larger);
    // Selection goes by name, so a field whose name begins with "decoding" or "total" joins the
    // sums without a change here. "decoderLoadTime" does not match and keeps its maximum.
    for (const auto& [name, field] : TranscriptionTimings::fields()) {
        const std::string_view n = name;
        const bool summed = n == "inputAudioSeconds" || n == "audioLoading" || n == "audioProcessing" ||
                            n == "logmels" || n == "encoding" || n.starts_with("decoding") || n.starts_with("total");
        if (!summed) continue;
        merged.*field = 0;
        for (const auto& t : all) merged.*field += t.*field;
    }
    double latestEnd = 0, totalPipeline = 0;
    for (const auto& t : all) {
        latestEnd = std::max(latestEnd, t.pipelineStart + t.fullPipeline);
        totalPipeline += t.fullPipeline;
    }
    // Takes the shorter of the overall span and the summed run times, and needs pipelineStart
    // merged first. Runs starting at 10 and 12 that last 5 each span 7 and sum to 10, giving 7;
    // starts at 0 and 100 span 105, giving 10.
    merged.fullPipeline = std::min(latestEnd - merged.pipelineStart, totalPipeline);

    return std::make_shared<TranscriptionResult>(text, segments, language, merged, std::nullopt);
}

}  // namespace TranscriptionUtilities
