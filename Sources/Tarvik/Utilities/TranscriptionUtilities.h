#pragma once
// Operations on finished transcription records: shifting a segment in time, printing segments,
// comparing word sequences, and merging the results of several transcriptions into one.

#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Core/TranscriptionSegment.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TranscriptionUtilities {

// The segment moved later by seekTime seconds (seek by its samples at 16 kHz), words included.
TranscriptionSegment updateSegmentTimings(TranscriptionSegment segment, float seekTime);
// The segment moved later by seekOffsetIndex samples at 16 kHz.
TranscriptionSegment updateSegmentTimings(TranscriptionSegment segment, std::int64_t seekOffsetIndex);

// One line per segment: "[1.00 --> 2.50] Hello" with timestamps, the text alone without.
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps);

// The second list's words up to the first position where the two lists' words differ once lower-cased,
// with "-" as a blank, punctuation removed and blanks collapsed and trimmed.
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second);
// The second list without that common prefix.
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second);

// One result from several: the texts joined by a blank (an absent result adding an empty text), or the
// confirmed words joined when given; the present results' segments in order, numbered 0, 1, 2, ...; the
// first present result's language ("en" without one); timings combined field by field.
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

}  // namespace TranscriptionUtilities
