/*
 * Checks how a decoded token list is cut into transcript segments and where the next window
 * starts. Each test goes through seek, which fills a DecodingResult, hands it to a new
 * SegmentSeeker with the test tokenizer's special ids, and returns the next position with the
 * optional segments. Positions are in samples and segment times in seconds. Missing segments mean
 * that the window was skipped as silence.
 */
#include "DecoderTestSupport.h"

#include "Tarvik/Core/Text/SegmentSeeker.h"

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::int64_t>;
// The window is 480000 / 16000 = 30 seconds. One timestamp step is 0.02 seconds, so T + 50 stands
// for 1.0 second, or 16000 samples.
constexpr std::int64_t R = 16000, windowSize = 480000;

const WhisperTokenizer& testVocabulary() { return *testTokenizer(); }
const SpecialTokens& special() { return testVocabulary().specialTokens(); }

DecodingResult resultOf(const Tokens& tokens) {
    DecodingResult result;
    result.tokens = tokens;
    // One entry per token, so a segment can take the same index range from both lists.
    for (auto t : tokens) result.tokenLogProbs.push_back({{t, -0.1f}});
    result.avgLogProb = -0.2f;
    result.temperature = 0.2f;
    result.compressionRatio = 1.5f;
    return result;
}

struct Seek {
    std::int64_t next;
    std::optional<std::vector<TranscriptionSegment>> segments;
};
// The tokens count only when the result has none of its own; the silence test passes a filled
// result and an empty list. The count is the number of segments that exist already, and numbering
// goes on from it.
Seek seek(const Tokens& tokens, std::int64_t current = 0, const DecodingOptions& options = {}, std::int64_t count = 0,
          DecodingResult result = {}) {
    if (result.tokens.empty()) result = resultOf(tokens);
    SegmentSeeker seeker;
    auto [next, segments] = seeker.findSeekPointAndSegments({.decodingResult = result,
                                                             .options = options,
                                                             .allSegmentsCount = count,
                                                             .currentSeek = current,
                                                             .segmentSize = windowSize,
                                                             .sampleRate = R,
                                                             .timeToken = special().timeTokenBegin,
                                                             .specialToken = special().specialTokenBegin,
                                                             .tokenizer = testVocabulary()});
    return {next, segments};
}

}  // namespace

TEST(SegmentSeeker, SilenceSkipFollowsBothThresholds) {
    struct Case {
        std::optional<float> noSpeech, logProb;
        float noSpeechProb, avgLogProb;
        bool skipped;
    };
    // Skipping needs a no-speech probability strictly above its threshold, so 0.6 against 0.6 is
    // kept. An average log-probability above its own threshold saves the window: -0.5 against -1
    // is kept, -1.5 is skipped. Without a log-probability threshold the no-speech check decides
    // alone, and without a no-speech threshold nothing is skipped.
    for (const auto& c : std::vector<Case>{{0.6f, -1.0f, 0.7f, -0.5f, false},
                                           {0.6f, -1.0f, 0.7f, -1.5f, true},
                                           {0.6f, std::nullopt, 0.7f, -0.5f, true},
                                           {std::nullopt, -1.0f, 0.99f, -1.5f, false},
                                           {0.6f, -1.0f, 0.6f, -1.5f, false}}) {
        DecodingOptions options;
        options.noSpeechThreshold = c.noSpeech;
        options.logProbThreshold = c.logProb;
        auto result = resultOf({special().startOfTranscriptToken, 262, special().endToken});
        result.noSpeechProb = c.noSpeechProb;
        result.avgLogProb = c.avgLogProb;
        // A skipped window moves on by its full length: 32000 + 480000 = 512000.
        const auto s = seek({}, 32000, options, 0, result);
        EXPECT_EQ(!s.segments.has_value(), c.skipped) << c.noSpeechProb << " " << c.avgLogProb;
        if (c.skipped) {
            EXPECT_EQ(s.next, 32000 + windowSize);
        }
    }
}

TEST(SegmentSeeker, SegmentsAndSeekFromTheTimestampTokens) {
    const std::int64_t T = special().timeTokenBegin, SOT = special().startOfTranscriptToken, EOT = special().endToken;
    const std::int64_t lang = 50259, task = special().transcribeToken, a = 262, b = 290, c = 300, d = 310;
    // Token indexes with the end left out, and times in seconds from the start of the window.
    struct Slice {
        std::size_t from, to;
        float start, end;
    };
    struct Case {
        const char* name;
        Tokens tokens;
        std::vector<Slice> slices;
        std::int64_t advance;
    };
    // Cuts fall between the two equal timestamps of a pair. In the first case they are at 6 and 7,
    // giving tokens 0 to 6 and 7 to 10, and the seek moves to T + 100, which is 2 seconds or 2 *
    // R. Without a pair the whole list is one segment, ended by its last timestamp if that is
    // above zero (T + 150 gives 3.0) and otherwise by the 30-second window.
    const std::vector<Case> cases{
        {"single timestamp ending", {SOT, lang, task, T, a, b, T + 50, T + 50, c, d, T + 100, EOT},
         {{0, 7, 0.0f, 1.0f}, {7, 11, 1.0f, 2.0f}}, 2 * R},
        {"pair ending", {SOT, lang, task, T, a, T + 50, T + 50, b, T + 100, T + 100, EOT},
         {{0, 6, 0.0f, 1.0f}, {6, 9, 1.0f, 2.0f}}, 2 * R},
        {"no timestamp after the last pair", {SOT, T, a, T + 50, T + 50, b, c, d},
         {{0, 4, 0.0f, 1.0f}, {4, 8, 1.0f, 1.0f}}, windowSize},
        {"no pair, a closing timestamp", {SOT, T, a, b, T + 150, EOT}, {{0, 6, 0.0f, 3.0f}}, windowSize},
        {"no timestamps at all", {SOT, lang, task, special().noTimestampsToken, a, b, EOT}, {{0, 7, 0.0f, 30.0f}},
         windowSize},
        {"only <|0.00|>", {SOT, T, a, EOT}, {{0, 4, 0.0f, 30.0f}}, windowSize},
        // The last pair's closing timestamp is <|0.00|>: seeking there would decode the same window again,
        // so the window counts as consumed and its rest is a segment of its own.
        {"anchor at <|0.00|>", {SOT, lang, task, T, T, c, EOT}, {{0, 4, 0.0f, 0.0f}, {4, 7, 0.0f, 0.0f}}, windowSize},
    };
    // The second start lies 10 seconds in: the segment times shift by 10, while the advance and
    // the ids must stay the same.
    for (const std::int64_t current : {std::int64_t{0}, std::int64_t{160000}}) {
        const float offset = static_cast<float>(current) / R;
        for (const auto& c : cases) {
            const auto s = seek(c.tokens, current, {}, 7);
            EXPECT_EQ(s.next, current + c.advance) << c.name;
            // These two checks stop the test at once, because the loop below reads through the
            // optional and indexes the segments.
            ASSERT_TRUE(s.segments) << c.name;
            ASSERT_EQ(s.segments->size(), c.slices.size()) << c.name;
            for (std::size_t k = 0; k < c.slices.size(); ++k) {
                const auto& segment = (*s.segments)[k];
                const auto& slice = c.slices[k];
                EXPECT_EQ(segment.id, 7 + static_cast<std::int64_t>(k)) << c.name;
                EXPECT_EQ(segment.seek, current);
                EXPECT_FLOAT_EQ(segment.start, offset + slice.start) << c.name << " " << k;
                EXPECT_FLOAT_EQ(segment.end, offset + slice.end) << c.name << " " << k;
                EXPECT_EQ(segment.tokens, Tokens(c.tokens.begin() + slice.from, c.tokens.begin() + slice.to)) << c.name;
                EXPECT_EQ(segment.tokenLogProbs.size(), segment.tokens.size());
                EXPECT_EQ(segment.temperature, 0.2f);
                EXPECT_EQ(segment.avgLogprob, -0.2f);
                EXPECT_EQ(segment.compressionRatio, 1.5f);
                EXPECT_FALSE(segment.words);
            }
        }
    }
}

TEST(SegmentSeeker, TextsKeepOrDropSpecialTokens) {
    const Tokens tokens{special().startOfTranscriptToken, special().noTimestampsToken, 262, special().endToken};
    EXPECT_EQ((*seek(tokens).segments)[0].text, testVocabulary().decode(tokens));
    EXPECT_NE((*seek(tokens).segments)[0].text.find("<|startoftranscript|>"), std::string::npos);
    DecodingOptions skip;
    skip.skipSpecialTokens = true;
    // The three special tokens drop out, so the text is that of 262 alone.
    EXPECT_EQ((*seek(tokens, 0, skip).segments)[0].text, testVocabulary().decode({262}));
}
