/*
 * Turns the decoded tokens of one audio window into timed segments and works out where the next
 * window starts; separately, it gives the words of those segments their own times.
 * findSeekPointAndSegments cuts the token list where two timestamp tokens stand side by side and
 * anchors the next seek on a closing timestamp. addWordTimestamps drives the word part: it joins
 * the segments' tokens into one row per token, finds a cheapest path through the alignment
 * weights, reads token times off that path, tidies the words and deals them back to the segments.
 * Word times count from the window's start until updateSegmentsWithWordTimings adds the seek
 * offset. Data passes between the steps as arguments and return values, so their order in
 * addWordTimestamps matters.
 */
#include "Tarvik/Core/Text/SegmentSeeker.h"

#include "PellarCore/Numbers/Rounding.h"
#include "PellarCore/Logging/Logging.h"
#include "Base/UnicodeText.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using Constants::secondsPerTimeToken;
// The encoder's frame step, which the word alignment counts in (the same 20 ms as a time token, but frames).
constexpr float secondsPerFrame = 0.02f;

// Keeps the order of the tokens. Called with the first special token id as the limit, it leaves
// just the text tokens, which is also how words and segments are counted against each other later.
std::vector<std::int64_t> below(const std::vector<std::int64_t>& tokens, std::int64_t limit) {
    std::vector<std::int64_t> kept;
    for (auto t : tokens)
        if (t < limit) kept.push_back(t);
    return kept;
}

// A part of a set's text, as a substring; the empty text is part of no set.
bool containedIn(const std::string& set, const std::string& text) {
    return !text.empty() && set.find(text) != std::string::npos;
}

std::string trimmed(const std::string& text) { return text::trim(text, text::TrimSet::whitespace); }

bool beginsWithWhitespace(const std::string& text) {
    if (text.empty()) return false;
    std::int32_t at = 0;
    UChar32 c = 0;
    // Decodes the whole first code point rather than one byte. U8_NEXT makes c negative for
    // ill-formed UTF-8, which the test below then counts as no whitespace.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()), c);
    return c >= 0 && text::inTrimSet(c, text::TrimSet::whitespace);
}

float round2(float x) { return rounded(x, 2); }

}  // namespace

// ---- segments and the next seek ------------------------------------------------------------------

std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> SegmentSeeker::findSeekPointAndSegments(
    const SeekInput& input) {
    const DecodingResult& result = input.decodingResult;
    const DecodingOptions& options = input.options;
    const WhisperTokenizer& tokenizer = input.tokenizer;
    const std::int64_t currentSeek = input.currentSeek, segmentSize = input.segmentSize;
    const std::int64_t sampleRate = input.sampleRate, timeToken = input.timeToken;
    // A window counts as silent when the no-speech probability is over its threshold, unless the
    // average log-probability is good enough to overrule it. With thresholds 0.6 and -1.0, a
    // probability of 0.8 skips the window at an average of -1.3 but keeps it at -0.5. A skipped
    // window still moves the seek on by its full size, and the missing list tells it from a window
    // with segments.
    if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold &&
        !(options.logProbThreshold && result.avgLogProb > *options.logProbThreshold))
        return {currentSeek + segmentSize, std::nullopt};

    const auto& tokens = result.tokens;
    const std::size_t count = tokens.size();
    const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };
    // Both flags look at the last three tokens. The first means text, one timestamp, then a
    // non-timestamp token; the second means no timestamp among the three. With fewer than three
    // tokens both stay false.
    bool singleTimestampEnding = false, noTimestampEnding = false;
    if (count >= 3) {
        const bool a = isTimestamp(count - 3), b = isTimestamp(count - 2), c = isTimestamp(count - 1);
        singleTimestampEnding = !a && b && !c;
        noTimestampEnding = !a && !b && !c;
    }
    // Each cut is the index of the second timestamp of a neighbouring pair, so the first closes
    // one slice and the second opens the next. For T0 a T1 T1 b the cut is 3: the slices are T0 a
    // T1 and whatever follows from the second T1.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < count; ++i)
        if (isTimestamp(i) && isTimestamp(i - 1)) cuts.push_back(i);

    const float timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
    const std::int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
    std::vector<TranscriptionSegment> segments;
    // Builds a segment from tokens [from, to) and appends it. Ids carry on from allSegmentsCount,
    // so they depend on segments being added in order.
    const auto makeSegment = [&](std::size_t from, std::size_t to, float start, float end) {
        TranscriptionSegment segment;
        segment.id = input.allSegmentsCount + static_cast<std::int64_t>(segments.size());
        segment.seek = currentSeek;
        segment.start = start;
        segment.end = end;
        segment.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                              tokens.begin() + static_cast<std::ptrdiff_t>(to));
        // The log-probability list may be shorter than the token list; the copy is clipped, and a
        // segment wholly past its end gets none.
        const std::size_t probsTo = std::min(to, result.tokenLogProbs.size());
        if (from < probsTo)
            segment.tokenLogProbs.assign(result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(from),
                                         result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(probsTo));
        segment.text = tokenizer.decode(options.skipSpecialTokens ? below(segment.tokens, specialBegin) : segment.tokens);
        segment.temperature = result.temperature;
        segment.avgLogprob = result.avgLogProb;
        segment.compressionRatio = result.compressionRatio;
        segment.noSpeechProb = result.noSpeechProb;
        segments.push_back(std::move(segment));
    };
    const auto timeOf = [&](std::int64_t token) {
        return timeOffset + static_cast<float>(token - timeToken) * secondsPerTimeToken;
    };

    if (cuts.empty()) {
        // No pair means one segment for the whole window. The comparison is strict so that the
        // zero timestamp, often the opening one, does not count as an end and give a segment of no
        // length; without a later timestamp the window's own length is used.
        std::optional<std::int64_t> lastTimestamp;
        for (auto t : tokens)
            if (t > timeToken) lastTimestamp = t;
        const float duration = lastTimestamp
                                   ? static_cast<float>(*lastTimestamp - timeToken) * secondsPerTimeToken
                                   : static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
        makeSegment(0, count, timeOffset, timeOffset + duration);
        return {currentSeek + segmentSize, segments};
    }

    // Where the next window starts when the window ends on timestamps: the last timestamp that closes
    // a passage. The last pair's opening position is the final slice start.
    std::size_t lastSliceStart = cuts.back();
    std::optional<std::int64_t> anchoredSeek;
    // The anchor is turned from time tokens into samples. At 0.02 s per token and 16000 samples
    // per second, an anchor 100 above timeToken moves the seek by 2 s, or 32000 samples.
    if (!noTimestampEnding) {
        const std::int64_t anchor = singleTimestampEnding ? tokens[count - 2] : tokens[lastSliceStart];
        const std::int64_t seek =
            currentSeek + static_cast<std::int64_t>(static_cast<float>(anchor - timeToken) * secondsPerTimeToken *
                                                    static_cast<float>(sampleRate));
        // A seek that does not move forward is dropped, and the full window size is used at the
        // end instead; otherwise the same window could be decoded again without end.
        if (seek > currentSeek) anchoredSeek = seek;
    }
    // Closes the list of cuts. When neither branch runs, as after a final timestamp pair, the
    // tokens from the last cut on get no segment here, because the next window starts at that
    // cut's time and covers them again.
    if (singleTimestampEnding && anchoredSeek) {
        std::size_t lastTimestampPosition = count;
        for (std::size_t i = count; i-- > 0;)
            if (isTimestamp(i)) {
                lastTimestampPosition = i;
                break;
            }
        // The slice ends just after the last timestamp, so the token behind it goes into no
        // segment.
        cuts.push_back(lastTimestampPosition + 1);
    } else if (noTimestampEnding || !anchoredSeek) {
        // Without a usable anchor the rest of the window is its last segment.
        if (cuts.back() < count) cuts.push_back(count);
    }

    std::size_t sliceStart = 0;
    for (const std::size_t cut : cuts) {
        std::vector<std::int64_t> stamps;
        for (std::size_t i = sliceStart; i < cut; ++i)
            if (isTimestamp(i)) stamps.push_back(tokens[i]);
        // The first and last timestamps inside the slice give its times; a slice with none falls
        // back to the window's start for both.
        const float start = stamps.empty() ? timeOffset : timeOf(stamps.front());
        const float end = stamps.empty() ? timeOffset : timeOf(stamps.back());
        makeSegment(sliceStart, cut, start, end);
        sliceStart = cut;
    }
    return {anchoredSeek ? *anchoredSeek : currentSeek + segmentSize, segments};
}

// ---- word timings --------------------------------------------------------------------------------

std::pair<double, int> SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                      double matrixValue) {
    // Subtracting the weight makes strongly weighted cells cheap, so the path is drawn to them.
    // Move 0 is diagonal, 1 is up a row (the token) and 2 is left a column (the frame). Moves 0
    // and 1 must be strictly below both others; every other case gives 2. Costs 5, 7 and 6 with
    // weight 1 become 4, 6 and 5, so the result is {4, 0}.
    const double d = costDiagonal - matrixValue, u = costUp - matrixValue, l = costLeft - matrixValue;
    if (d < u && d < l) return {d, 0};
    if (u < d && u < l) return {u, 1};
    return {l, 2};
}

SegmentSeeker::Path SegmentSeeker::backtrace(const std::vector<std::vector<int>>& trace) {
    // Walks from the bottom right corner to the origin. The trace has one border row and column
    // more than the matrix, hence the minus one when a position is stored. Steps are collected
    // last to first and reversed at the end, so both lists run forward and stay of equal length.
    Path path;
    if (trace.empty() || trace[0].empty()) return path;
    int i = static_cast<int>(trace.size()) - 1;
    int j = static_cast<int>(trace[0].size()) - 1;
    while ((i >= 1 || j > 0) && i >= 0 && j >= 0) {
        path.textIndices.push_back(i - 1);
        path.timeIndices.push_back(j - 1);
        switch (trace[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]) {
            case 0: --i, --j; break;
            case 1: --i; break;
            case 2: --j; break;
            default: i = -1; break;  // an unset cell ends the path
        }
    }
    std::reverse(path.textIndices.begin(), path.textIndices.end());
    std::reverse(path.timeIndices.begin(), path.timeIndices.end());
    return path;
}

SegmentSeeker::Path SegmentSeeker::dynamicTimeWarping(const MLMultiArray& matrix) {
    if (matrix.shape().size() != 2) throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
    const std::size_t n = static_cast<std::size_t>(matrix.shape()[0]);
    const std::size_t m = static_cast<std::size_t>(matrix.shape()[1]);
    if (n == 0 || m == 0) return {};
    const auto values = matrix.toFloatVector();
    const double infinity = std::numeric_limits<double>::infinity();
    // Row 0 and column 0 are a border, infinite except at the origin. With finite weights the path
    // must therefore start at the first token and first frame: cell (1, 1) can be reached only
    // diagonally from cost 0.
    std::vector<double> cost((n + 1) * (m + 1), infinity);
    std::vector<std::vector<int>> trace(n + 1, std::vector<int>(m + 1, -1));
    const auto at = [&](std::size_t i, std::size_t j) -> double& { return cost[i * (m + 1) + j]; };
    at(0, 0) = 0;
    // Border cells point along the border to the origin, so a walk that lands there still ends
    // instead of meeting an unset cell.
    for (std::size_t j = 1; j <= m; ++j) trace[0][j] = 2;
    for (std::size_t i = 1; i <= n; ++i) trace[i][0] = 1;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const auto [c, t] = minCostAndTrace(at(i - 1, j - 1), at(i - 1, j), at(i, j - 1),
                                                values[(i - 1) * m + (j - 1)]);
            at(i, j) = c;
            trace[i][j] = t;
        }
    return backtrace(trace);
}

std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<std::int64_t>& wordTokenIds,
                                                     const MLMultiArray& alignmentWeights,
                                                     const std::vector<float>& tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer) {
    const Path path = dynamicTimeWarping(alignmentWeights);
    const WordTokenSplit split = tokenizer.splitToWordTokens(wordTokenIds);
    // With fewer than two words no timing is given, and the later steps then work on an empty
    // list.
    if (split.words.size() < 2) return {};

    // Both lists get one entry per row of the path. Where the text index changes, that frame's
    // time ends the old token and starts the new one. Text indices 0 0 1 1 2 over frames 0 to 4
    // give starts 0, 0.04, 0.08 and ends 0.04, 0.08, 0.08. The first start is fixed at 0 and the
    // last end is the path's final frame, or 30 s (1500 frames) for an empty path.
    std::vector<float> starts{0.0f};
    std::vector<float> ends;
    for (std::size_t p = 1; p < path.textIndices.size(); ++p)
        if (path.textIndices[p] != path.textIndices[p - 1]) {
            const float time = static_cast<float>(path.timeIndices[p]) * secondsPerFrame;
            starts.push_back(time);
            ends.push_back(time);
        }
    ends.push_back(path.timeIndices.empty() ? 1500 * secondsPerFrame
                                            : static_cast<float>(path.timeIndices.back()) * secondsPerFrame);

    // Token positions past the path's rows (weights with too few rows) take the last row's times.
    const auto clampTo = [](const std::vector<float>& list, std::size_t k) { return list[std::min(k, list.size() - 1)]; };
    std::vector<WordTiming> words;
    // The position of the current word's first token. It advances by each word's token count, so
    // the split must keep the order and number of the tokens passed in for the times to match.
    std::size_t h = 0;
    for (std::size_t w = 0; w < split.words.size(); ++w) {
        const std::size_t n = split.wordTokens[w].size();
        float sum = 0;
        std::size_t counted = 0;
        for (std::size_t k = h; k < h + n && k < tokenLogProbs.size(); ++k, ++counted) sum += tokenLogProbs[k];
        WordTiming word;
        word.word = split.words[w];
        word.tokens = split.wordTokens[w];
        word.start = clampTo(starts, h);
        word.end = clampTo(ends, n == 0 ? h : h + n - 1);
        // The exponential of the mean log-probability: -0.1 and -0.3 give e^-0.2, about 0.82. A
        // word without any log-probabilities gets 1.
        word.probability = std::exp(counted ? sum / static_cast<float>(counted) : 0.0f);
        words.push_back(std::move(word));
        h += n;
    }
    return words;
}

std::pair<float, float> SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) {
    // Words of zero length are left out so that they do not pull the median down.
    std::vector<float> durations;
    for (const auto& word : alignment)
        if (word.end - word.start > 0) durations.push_back(word.end - word.start);
    std::sort(durations.begin(), durations.end());
    // For an even count this is the upper of the two middle values: 0.2 and 0.4 give 0.4. The cap
    // of 0.7 s keeps the maximum, twice the median, at 1.4 s or less; with no usable durations
    // both are 0.
    float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
    median = std::min(median, 0.7f);
    return {median, 2 * median};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                             float maxDuration) {
    // Compared with the whole word text, so a mark is recognised only while it is still an entry
    // of its own, before mergePunctuations joins it to a word.
    static const std::vector<std::string> sentenceEnds{".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};
    const auto isSentenceEnd = [&](const std::string& text) {
        return std::find(sentenceEnds.begin(), sentenceEnds.end(), text) != sentenceEnds.end();
    };
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        auto& word = alignment[i];
        if (word.end - word.start <= maxDuration) continue;
        // A long mark keeps its start, and a long word after a mark keeps its end, so the excess
        // becomes a pause between sentences. With a maximum of 1 s, a mark at 2 to 5 s becomes 2
        // to 3, and a following word at 5 to 8 s becomes 7 to 8. The first entry is never changed.
        if (isSentenceEnd(word.word)) word.end = word.start + maxDuration;
        else if (isSentenceEnd(alignment[i - 1].word)) word.start = word.end - maxDuration;
    }
    return alignment;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         const std::string& prepended, const std::string& appended) {
    if (alignment.empty()) return {};
    // Prepended marks, from the end, so a run of them ends up in the word they open.
    std::vector<WordTiming> reversed{alignment.back()};
    for (std::size_t i = alignment.size() - 1; i-- > 0;) {
        const WordTiming& previous = alignment[i];
        WordTiming& following = reversed.back();
        if (beginsWithWhitespace(previous.word) && containedIn(prepended, trimmed(previous.word))) {
            // The mark's text and tokens go in front to keep their order, while the times and
            // probability remain those of the word that takes it in. The same holds for appended
            // marks below.
            following.word = previous.word + following.word;
            following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
        } else {
            reversed.push_back(previous);
        }
    }
    // Appended marks, from the start, so a run of them ends up in the word they close.
    std::vector<WordTiming> merged;
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
        if (!merged.empty()) {
            WordTiming& previous = merged.back();
            // A word ending in a space is already closed off, so the mark stays separate.
            const bool endsInSpace = !previous.word.empty() && previous.word.back() == ' ';
            if (!endsInSpace && containedIn(appended, trimmed(it->word))) {
                previous.word += it->word;
                previous.tokens.insert(previous.tokens.end(), it->tokens.begin(), it->tokens.end());
                continue;
            }
        }
        merged.push_back(*it);
    }
    // Only entries without text and tokens are dropped. One that still has tokens must stay,
    // because updateSegmentsWithWordTimings places words by counting tokens.
    std::erase_if(merged, [](const WordTiming& word) { return word.word.empty() && word.tokens.empty(); });
    return merged;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& alignment, std::int64_t seek,
    float lastSpeechTimestamp, float median, float maxDuration, const WhisperTokenizer& tokenizer) {
    const float offset = static_cast<float>(seek) / Constants::sampleRate;
    const std::int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
    // Runs over the alignment once for all segments together and is not reset, so the segments
    // must be in the same order as the tokens that were aligned.
    std::size_t q = 0;
    float last = lastSpeechTimestamp;
    std::optional<float> previousSegmentEnd;
    for (auto& segment : segments) {
        const std::size_t textTokens = below(segment.tokens, specialBegin).size();
        std::vector<WordTiming> words;
        std::size_t placed = 0;
        // Takes words until their text tokens cover the segment's. Words made only of special
        // tokens are used up without being placed, and a word is always taken whole.
        while (placed < textTokens && q < alignment.size()) {
            const WordTiming& w = alignment[q++];
            const auto text = below(w.tokens, specialBegin);
            if (text.empty()) continue;
            WordTiming word;
            // When special tokens were removed, the text is decoded again so that it matches the
            // tokens kept.
            word.word = text.size() < w.tokens.size() ? tokenizer.decode(text) : w.word;
            word.tokens = text;
            word.start = round2(offset + w.start);
            word.end = round2(offset + w.end);
            // A word shorter than a quarter of the median is stretched backwards into the gap
            // before it, by at most half the median and never past the previous end. With a median
            // of 0.4, a word at 2.00 to 2.05 after an end at 1.90 starts at 1.90. The first word
            // of the first segment has nothing to measure from and is left alone.
            if (word.end - word.start < 0.25f * median) {
                const std::optional<float> reference = words.empty() ? previousSegmentEnd : words.back().end;
                if (reference && *reference < word.start)
                    word.start = round2(word.start - std::min(0.5f * median, word.start - *reference));
            }
            word.probability = round2(w.probability);
            placed += text.size();
            words.push_back(std::move(word));
        }
        if (!words.empty()) {
            WordTiming& first = words.front();
            WordTiming* second = words.size() > 1 ? &words[1] : nullptr;
            // After a long gap the first word may have swallowed the pause. It is shortened from
            // the front when it, or it and the second word together, last too long. With a median
            // of 0.5, a maximum of 1 and the last speech at 10, a lone word at 12 to 15 becomes 14
            // to 15.
            if (first.end - last > 4 * median &&
                (first.end - first.start > maxDuration || (second && second->end - first.start > 2 * maxDuration))) {
                if (second && second->end - second->start > maxDuration) {
                    // The shared boundary moves later, so the second word gets shorter and the
                    // first one's end stays joined to its start. This must come before the first
                    // word's start is computed from that end.
                    const float boundary = std::max(second->end * 0.5f, second->end - maxDuration);
                    first.end = second->start = boundary;
                }
                first.start = std::max(last, first.end - maxDuration);
            }
            // Where the word starts over half a second before the segment, the segment's start
            // wins, but the word keeps at least the median length. With a segment start of 5.0, a
            // word at 4.0 to 5.2 and a median of 0.4, the word starts at 4.8. Otherwise the
            // segment takes the word's start.
            if (segment.start < first.end && first.start < segment.start - 0.5f)
                first.start = std::max(0.0f, std::min(first.end - median, segment.start));
            else
                segment.start = first.start;
            // The same rule mirrored for the end. This may be the same entry as the first word, so
            // it has to read the times already adjusted above.
            WordTiming& lastWord = words.back();
            if (lastWord.start < segment.end && segment.end + 0.5f < lastWord.end)
                lastWord.end = std::max(lastWord.start + median, segment.end);
            else
                segment.end = lastWord.end;
            // Carries the adjusted end to the next segment's pause check; a segment without words
            // leaves it as it was.
            last = segment.end;
        }
        segment.words = std::move(words);
        previousSegmentEnd = segment.end;
    }
    return segments;
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(const WordTimestampsInput& input) {
    const MLMultiArray& alignmentWeights = input.alignmentWeights;
    std::vector<std::int64_t> tokens;
    std::vector<float> logProbs;
    for (const auto& segment : input.segments)
        for (std::size_t k = 0; k < segment.tokens.size(); ++k) {
            tokens.push_back(segment.tokens[k]);
            if (k < segment.tokenLogProbs.size())
                if (const auto it = segment.tokenLogProbs[k].find(segment.tokens[k]); it != segment.tokenLogProbs[k].end())
                    logProbs.push_back(it->second);
        }

    const auto& shape = alignmentWeights.shape();
    if (shape.empty()) throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
    const int allFrames = shape.back();
    // Only the frames of the window's own audio: a shorter last window is padded with silence, and a
    // word placed in that padding would be timed after the audio has ended.
    const auto segmentFrames = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(input.segmentSize) / Constants::sampleRate / secondsPerFrame));
    // At least one column is kept even for an empty window, and never more than the weights have,
    // unless they have none.
    const int frames = static_cast<int>(std::clamp<std::int64_t>(segmentFrames, 1, std::max(allFrames, 1)));
    const int rows = static_cast<int>(tokens.size());
    // The window's rows, one per token; rows the weights lack stay zero.
    MLMultiArray weights({rows, frames}, MLMultiArrayDataType::float16);
    // Weights that are not two-dimensional supply no rows at all, which leaves the whole matrix
    // zero.
    const int available = std::min(rows, static_cast<int>(shape.size() == 2 ? shape[0] : 0));
    // False only when the weights have no columns, since the lower limit of 1 is then larger than
    // allFrames; there is nothing to copy in that case.
    if (frames <= allFrames)
        for (int r = 0; r < std::max(available, 0); ++r) {
            // Source and target rows differ in width, so each needs its own offset. With 1500
            // source frames and 250 kept, row 2 is read from 3000 and written at 500.
            const std::size_t from = static_cast<std::size_t>(r) * allFrames, to = static_cast<std::size_t>(r) * frames;
            if (alignmentWeights.dataType() == MLMultiArrayDataType::float16)
                std::memcpy(weights.data<Float16>() + to, alignmentWeights.data<Float16>() + from,
                            static_cast<std::size_t>(frames) * sizeof(Float16));
            else
                for (int f = 0; f < frames; ++f) weights.setValue(to + f, alignmentWeights.value(from + f));
        }
    Logging::debug("Alignment weights shape: " + shapeText(weights.shape()));

    const auto alignment = findAlignment(tokens, weights, logProbs, input.tokenizer);
    // The limits come from the untouched alignment. Truncation then has to run before merging,
    // while sentence marks are still separate entries, and the merged words go to the segments
    // last.
    const auto [median, maxDuration] = calculateWordDurationConstraints(alignment);
    const auto truncated = truncateLongWordsAtSentenceBoundaries(alignment, maxDuration);
    const auto merged = truncated.empty()
                            ? std::vector<WordTiming>{}
                            : mergePunctuations(truncated, input.prependPunctuations, input.appendPunctuations);
    return updateSegmentsWithWordTimings(input.segments, merged, input.seek, input.lastSpeechTimestamp, median,
                                         maxDuration, input.tokenizer);
}
