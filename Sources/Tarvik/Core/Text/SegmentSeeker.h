#pragma once
// The segment seeker: cuts a decoded window into timed segments at its timestamp tokens, decides
// where the next window starts, and times the words of a window's segments from the decoder's
// cross-attention weights. It keeps no state: one seeker serves every transcription at once.

#include "Platform/CoreML/MLMultiArray.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/DecodingResult.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"
#include "Tarvik/Core/WhisperTokenizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SegmentSeeking {
public:
    virtual ~SegmentSeeking() = default;

    // One decoded window, as findSeekPointAndSegments takes it; built with designated initialisers for
    // the call, so the references only need to outlive it. Positions and sizes are in samples.
    struct SeekInput {
        const DecodingResult& decodingResult;
        const DecodingOptions& options;
        // The segments the audio has so far.
        std::int64_t allSegmentsCount = 0;
        std::int64_t currentSeek;
        std::int64_t segmentSize;
        std::int64_t sampleRate = Constants::sampleRate;
        // The first timestamp token's id, and the first special token's.
        std::int64_t timeToken;
        std::int64_t specialToken;
        const WhisperTokenizer& tokenizer;
    };
    // The next seek position in samples and the window's segments; none when the window was skipped as
    // silence. Timestamp tokens (ids from timeToken on) are 0.02 s apart; segment ids continue from
    // allSegmentsCount.
    virtual std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const SeekInput& input) = 0;

    // One window's segments and the decoder's weights, as addWordTimestamps takes them (references as
    // in SeekInput). seek and segmentSize in samples; lastSpeechTimestamp in seconds.
    struct WordTimestampsInput {
        const std::vector<TranscriptionSegment>& segments;
        const MLMultiArray& alignmentWeights;
        const WhisperTokenizer& tokenizer;
        std::int64_t seek;
        std::int64_t segmentSize;
        std::string prependPunctuations = Constants::defaultPrependPunctuations;
        std::string appendPunctuations = Constants::defaultAppendPunctuations;
        float lastSpeechTimestamp;
        const DecodingOptions& options;
        const TranscriptionTimings& timings;
    };
    // The segments with their words timed and their start and end fitted to the words. alignmentWeights
    // is [rows, frames]: row r holds the weights of the window's token r; only the frames of the
    // window's segmentSize samples (0.02 s each) are used, so no word lies past the window's audio. Throws
    // WhisperError::segmentingFailed("Invalid shape in alignmentWeights") for weights without a shape.
    virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(const WordTimestampsInput& input) = 0;
};

class SegmentSeeker : public SegmentSeeking {
public:
    // A window whose last timestamp gives no progress (an anchor of <|0.00|>) is taken as consumed to
    // its end, as a window without a closing timestamp is, so the caller never decodes it again.
    std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const SeekInput& input) override;

    std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(const WordTimestampsInput& input) override;

    struct Path {
        std::vector<int> textIndices;
        std::vector<int> timeIndices;
    };
    // The monotone path through an [N, M] matrix that collects the most weight (ties go left, then
    // up). Empty for a matrix without rows or columns. Throws
    // WhisperError::segmentingFailed("Invalid alignment matrix shape") unless the matrix has two dimensions.
    static Path dynamicTimeWarping(const MLMultiArray& matrix);
    static std::pair<double, int> minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                  double matrixValue);
    static Path backtrace(const std::vector<std::vector<int>>& traceMatrix);

    // One timing per word of the tokens (seconds from the window start); empty for fewer than two words.
    static std::vector<WordTiming> findAlignment(const std::vector<std::int64_t>& wordTokenIds,
                                                 const MLMultiArray& alignmentWeights,
                                                 const std::vector<float>& tokenLogProbs,
                                                 const WhisperTokenizer& tokenizer);

    // The median positive word duration (at most 0.7 s) and twice it.
    static std::pair<float, float> calculateWordDurationConstraints(const std::vector<WordTiming>& alignment);
    // Words after the first that last longer than maxDuration are cut at a sentence end: a sentence mark
    // ends maxDuration after its start, a word after one starts maxDuration before its end.
    static std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                         float maxDuration);
    // Marks join their neighbour: a mark of `prepended` with a blank before it joins the word after it
    // (which keeps its times), a mark of `appended` joins the word before it unless that ends in a
    // blank (the word keeps its times). Runs of marks join in one go. Only empty words are dropped,
    // so no word's text or tokens are lost.
    static std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                     const std::string& prepended, const std::string& appended);
    // Hands the merged words to the segments in order, by their text tokens, in seconds from the start
    // of the audio, and fits word and segment bounds to each other.
    static std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
        std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& mergedAlignment,
        std::int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
        const WhisperTokenizer& tokenizer);
};
