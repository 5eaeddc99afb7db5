/*
 * Checks how SegmentSeeker turns a token-by-frame weight matrix into timed words: warping path,
 * word alignment, punctuation merging, duration limits and the hand-over of words to segments. The
 * first tests call these steps one by one on small hand-made inputs; the last two go through
 * addWordTimestamps, which runs them together on a window. Word times are in seconds, seeks and
 * window sizes in samples at 16000 a second, and one frame lasts 0.02 s. The warping test also
 * runs an external reference through temporary files and compares the two paths step by step.
 */
#include "DecoderTestSupport.h"

#include "Tooling/Npy.h"
#include "Tarvik/Core/Text/SegmentSeeker.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::int64_t>;

const WhisperTokenizer& vocabulary() { return *testTokenizer(); }
// Dereferences the lookup unchecked, so the symbol must exist in the test vocabulary. Ġ is the
// vocabulary's spelling of a leading blank: Ġhello comes back as " hello".
std::int64_t id(const std::string& symbol) { return *vocabulary().convertTokenToId(symbol); }

// One token per word by default, so a word lost in a merge also shows up as a lower tokenCount.
WordTiming word(std::string text, float start, float end, Tokens tokens = {1}, float probability = 0.9f) {
    return {std::move(text), std::move(tokens), start, end, probability};
}

// Equal weights everywhere leave the path to the tie rules alone, which makes the expected result
// easy to work out by hand.
MLMultiArray matrix(int rows, int columns, float value) {
    MLMultiArray m({rows, columns}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < m.count(); ++i) m.setValue(i, value);
    return m;
}

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.word);
    return out;
}

std::size_t tokenCount(const std::vector<WordTiming>& words) {
    std::size_t n = 0;
    for (const auto& w : words) n += w.tokens.size();
    return n;
}

// The seeker's word timings of one segment in the window of segmentSize samples from seek; the marks
// merged into words are the engine's default ones, or none.
std::optional<std::vector<TranscriptionSegment>> timedWords(const TranscriptionSegment& segment,
                                                            const MLMultiArray& weights, std::int64_t seek,
                                                            std::int64_t segmentSize, float lastSpeechTimestamp,
                                                            bool defaultPunctuations) {
    return SegmentSeeker().addWordTimestamps(
        {.segments = {segment},
         .alignmentWeights = weights,
         .tokenizer = vocabulary(),
         .seek = seek,
         .segmentSize = segmentSize,
         .prependPunctuations = defaultPunctuations ? Constants::defaultPrependPunctuations : "",
         .appendPunctuations = defaultPunctuations ? Constants::defaultAppendPunctuations : "",
         .lastSpeechTimestamp = lastSpeechTimestamp,
         .options = DecodingOptions(),
         .timings = TranscriptionTimings()});
}

}  // namespace

TEST(WordTimestamps, DurationConstraintsAndSentenceEnds) {
    const auto constraints = [](std::vector<float> durations) {
        std::vector<WordTiming> words;
        // Words start at 1.0 rather than 0, so a length taken from the end time alone would give
        // the wrong constraints.
        for (float d : durations) words.push_back(word("w", 1.0f, 1.0f + d));
        return SegmentSeeker::calculateWordDurationConstraints(words);
    };
    // With an even count the upper of the two middle lengths is the median: 0.6, not the mean 0.5.
    // The second value is twice the first, 1.2.
    EXPECT_EQ(constraints({0.2f, 0.4f, 0.6f, 0.8f}).first, std::pair(0.6f, 1.2f).first);
    EXPECT_FLOAT_EQ(constraints({0.2f, 0.4f, 0.6f, 0.8f}).second, 1.2f);
    // The median of 2 s is capped at 0.7 before it is doubled, so the maximum is 1.4 and not 4.
    EXPECT_FLOAT_EQ(constraints({1, 2, 3}).first, 0.7f);
    EXPECT_FLOAT_EQ(constraints({1, 2, 3}).second, 1.4f);
    // Zero-length words and an empty list both give zeros instead of failing on a missing median.
    EXPECT_EQ(constraints({0, 0}), (std::pair(0.0f, 0.0f)));
    EXPECT_EQ(constraints({}), (std::pair(0.0f, 0.0f)));

    // The limit is 1 s. A sentence mark that is too long keeps its start and loses its tail, 10-13
    // becoming 10-11. A long word right after a mark keeps its end and loses its head, 17-20
    // becoming 19-20. The full-width stop counts as a mark too, so 20-23 becomes 20-21.
    const auto cut = SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
        {word(".", 0, 5), word(" a", 5, 6), word(".", 10, 13), word(" b", 17, 20), word("。", 20, 23)}, 1.0f);
    EXPECT_EQ(cut[0].end, 5);  // the first word is never changed
    EXPECT_EQ(cut[2].start, 10);
    EXPECT_EQ(cut[2].end, 11);
    EXPECT_EQ(cut[3].start, 19);
    EXPECT_EQ(cut[3].end, 20);
    EXPECT_EQ(cut[4].end, 21);
}

TEST(WordTimestamps, DynamicTimeWarpingMatchesNumpy) {
    const auto path = SegmentSeeker::dynamicTimeWarping(matrix(2, 3, 1.0f));
    // Read backwards from the last cell (1, 2), ties go left along row 1 to frame 0 and then up to
    // row 0. In forward order token 0 has frame 0 and token 1 has frames 0, 1 and 2.
    EXPECT_EQ(path.textIndices, (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(path.timeIndices, (std::vector<int>{0, 0, 1, 2}));
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(-1, -1, 0, 1), (std::pair(-1.0, 2)));  // a tie below left goes left
    // The fourth argument is subtracted from the chosen cost: -2 - 1 = -3 here with trace 0, and 0
    // - 1 = -1 with trace 2 above.
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(-2, -1, 0, 1), (std::pair(-3.0, 0)));

    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's files.
    const auto out = std::filesystem::temp_directory_path() / ("dtw-reference-" + std::to_string(::getpid()));
    runTextReference({"dtw", "5", out.string()});
    const auto weights = readNpy(out.string() + ".matrix.npy");
    const auto expected = readNpy(out.string() + ".path.npy");
    // Both files are already read into memory, so they can go before the assertions; a failing
    // ASSERT returns early and would otherwise leave them behind.
    std::filesystem::remove(out.string() + ".matrix.npy");
    std::filesystem::remove(out.string() + ".path.npy");
    const int rows = static_cast<int>(weights.shape[0]), columns = static_cast<int>(weights.shape[1]);
    MLMultiArray m({rows, columns}, MLMultiArrayDataType::float16);
    const auto values = weights.toFloats();
    // The reference matrix is narrowed to float16, the type the other matrices here use, and the
    // path must still match the reference step for step.
    for (std::size_t i = 0; i < values.size(); ++i) m.setValue(i, values[i]);
    const auto found = SegmentSeeker::dynamicTimeWarping(m);
    const auto wanted = expected.toInt32();
    // The expected path has two rows of this length: text indices first, then time indices, which
    // is why the latter are read at steps + p.
    const std::size_t steps = static_cast<std::size_t>(expected.shape[1]);
    // Must stop the test on a mismatch, because the loop below indexes the found path up to the
    // reference's length.
    ASSERT_EQ(found.textIndices.size(), steps);
    for (std::size_t p = 0; p < steps; ++p) {
        EXPECT_EQ(found.textIndices[p], wanted[p]) << p;
        EXPECT_EQ(found.timeIndices[p], wanted[steps + p]) << p;
    }

    // No text rows means an empty path, not an error; a wrong number of dimensions, below, is an
    // error.
    EXPECT_TRUE(SegmentSeeker::dynamicTimeWarping(MLMultiArray({0, 5}, MLMultiArrayDataType::float16)).textIndices.empty());
    try {
        SegmentSeeker::dynamicTimeWarping(MLMultiArray({1, 2, 3}, MLMultiArrayDataType::float16));
        FAIL() << "a three-dimensional matrix was accepted";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "Invalid alignment matrix shape");
    }
}

TEST(WordTimestamps, AlignmentGivesEachWordItsFrames) {
    const Tokens words{id("Ġhello"), id("Ġworld")};
    // The path from equal weights enters both tokens at frame 0, so the first word has no length.
    // The second runs to frame 2, and 2 * 0.02 s gives its end of 0.04.
    const auto alignment = SegmentSeeker::findAlignment(words, matrix(2, 3, 1.0f), {-0.1f, -0.3f}, vocabulary());
    ASSERT_EQ(alignment.size(), 2u);
    EXPECT_EQ(alignment[0].word, " hello");
    EXPECT_EQ(alignment[0].start, 0);
    EXPECT_EQ(alignment[0].end, 0);
    EXPECT_EQ(alignment[1].start, 0);
    EXPECT_FLOAT_EQ(alignment[1].end, 0.04f);
    // Log-probabilities go in and plain probabilities come out, exp(-0.3) or about 0.74 for this
    // one-token word.
    EXPECT_FLOAT_EQ(alignment[1].probability, std::exp(-0.3f));
    // A single word gives no alignment at all, even though its matrix and log-probability are well
    // formed.
    EXPECT_TRUE(SegmentSeeker::findAlignment({id("Ġhello")}, matrix(1, 3, 1.0f), {0}, vocabulary()).empty());
}

TEST(WordTimestamps, PunctuationJoinsItsNeighbourWithoutLosingWords) {
    const std::string pre = Constants::defaultPrependPunctuations, post = Constants::defaultAppendPunctuations;
    struct Case {
        std::vector<WordTiming> words;
        std::vector<std::string> merged;
    };
    // Opening marks move onto the word after them and closing marks onto the word before. In the
    // first case " (" goes forward to "world" and ")" then joins the result. The last case has an
    // empty word without tokens, which may vanish since the token count stays the same.
    const std::vector<Case> cases{
        {{word(" Hello", 0, 1), word(" (", 1, 2), word("world", 2, 3), word(")", 3, 4)}, {" Hello", " (world)"}},
        // A run of closing marks stays with the word it closes.
        {{word("Hello", 0, 1), word(",", 1, 2), word("!", 2, 3)}, {"Hello,!"}},
        {{word(" \"", 0, 1), word(" (", 1, 2), word("word", 2, 3)}, {" \" (word"}},
        // An opening mark without a blank before it stays a word of its own.
        {{word("\u00BF", 0, 1), word("Qu\u00E9", 1, 2)}, {"\u00BF", "Qu\u00E9"}},
        {{word(" \u00BF", 0, 1), word("Qu\u00E9", 1, 2)}, {" \u00BFQu\u00E9"}},
        // After a word that ends in a blank a mark does not join it, and is kept.
        {{word("Hi ", 0, 1), word(",", 1, 2)}, {"Hi ", ","}},
        {{word("Hi ", 0, 1), word(" ,", 1, 2)}, {"Hi ", " ,"}},
        {{word("Hi", 0, 1), word(" ,", 1, 2)}, {"Hi ,"}},
        {{word("", 0, 1, {}), word(" a", 1, 2)}, {" a"}},
    };
    for (const auto& c : cases) {
        const auto merged = SegmentSeeker::mergePunctuations(c.words, pre, post);
        EXPECT_EQ(texts(merged), c.merged) << c.merged.front();
        // The merged text alone would not reveal tokens dropped along with a mark, so their total
        // is compared as well.
        EXPECT_EQ(tokenCount(merged), tokenCount(c.words)) << c.merged.front();
    }
    const auto opened = SegmentSeeker::mergePunctuations(
        {word(" Hello", 0, 1, {1}), word(" (", 1, 2, {2}), word("world", 2, 3, {3}), word(")", 3, 4, {4})}, pre, post);
    // Tokens follow the reading order of the text: opening mark, word, closing mark.
    EXPECT_EQ(opened[1].tokens, (Tokens{2, 3, 4}));
    EXPECT_EQ(opened[1].start, 2);  // the word's own times
    EXPECT_EQ(opened[1].end, 3);
    const auto closed = SegmentSeeker::mergePunctuations({word("Hello", 0, 1), word(",", 1, 2), word("!", 2, 3)}, pre, post);
    EXPECT_EQ(closed[0].end, 1);
    EXPECT_TRUE(SegmentSeeker::mergePunctuations({}, pre, post).empty());
}

TEST(WordTimestamps, SegmentsTakeTheirWordsInOrder) {
    const auto& s = vocabulary().specialTokens();
    const std::int64_t hello = id("Ġhello"), world = id("Ġworld"), test = id("Ġtest");
    TranscriptionSegment first, second;
    first.tokens = {s.startOfTranscriptToken, hello, world};
    // The segments start at 30 s because the seek passed below is 480000 samples, and 480000 /
    // 16000 = 30. The merged words count from the start of that window.
    first.start = 30.0f;
    first.end = 31.0f;
    second.tokens = {test, s.endToken};
    second.start = 31.0f;
    second.end = 32.0f;
    // The words of both segments come in one flat list, to be shared out by matching tokens in
    // order. The entries made of a special token alone must not appear as words, and the timestamp
    // token inside " world" must be dropped.
    const std::vector<WordTiming> merged{word("<|startoftranscript|>", 0, 0, {s.startOfTranscriptToken}),
                                         word(" hello", 0.1f, 0.4f, {hello}),
                                         word(" world", 0.4f, 0.8f, {s.timeTokenBegin, world}),
                                         word(" test", 1.0f, 1.6f, {test}),
                                         word("<|endoftext|>", 1.6f, 1.6f, {s.endToken})};
    const auto segments =
        SegmentSeeker::updateSegmentsWithWordTimings({first, second}, merged, 480000, 30.0f, 0.4f, 0.8f, vocabulary());
    ASSERT_EQ(segments.size(), 2u);
    // Both optionals are dereferenced below, so the test has to end here if either one is empty.
    ASSERT_TRUE(segments[0].words && segments[1].words);
    EXPECT_EQ(texts(*segments[0].words), (std::vector<std::string>{" hello", " world"}));
    EXPECT_EQ((*segments[0].words)[1].tokens, (Tokens{world}));  // re-decoded from its text token
    EXPECT_FLOAT_EQ((*segments[0].words)[0].start, 30.1f);
    EXPECT_FLOAT_EQ((*segments[0].words)[1].end, 30.8f);
    // A segment takes over the bounds of its words: 30.0-31.0 becomes 30.1-30.8, from the first
    // word's start to the last word's end.
    EXPECT_FLOAT_EQ(segments[0].start, 30.1f);
    EXPECT_FLOAT_EQ(segments[0].end, 30.8f);
    EXPECT_EQ(texts(*segments[1].words), (std::vector<std::string>{" test"}));
    EXPECT_FLOAT_EQ(segments[1].start, 31.0f);
    EXPECT_FLOAT_EQ(segments[1].end, 31.6f);
}

TEST(WordTimestamps, WholeWindowAndItsDegenerateCases) {
    const auto& s = vocabulary().specialTokens();
    TranscriptionSegment segment;
    segment.tokens = {s.startOfTranscriptToken, id("Ġhello"), id("Ġworld"), s.endToken};
    // One log-probability entry per token, in the same order as the tokens.
    for (auto t : segment.tokens) segment.tokenLogProbs.push_back({{t, -0.2f}});
    segment.start = 0;
    segment.end = 2;
    // Weights that walk down the diagonal: token k attends to frames 10k ... 10k + 9.
    MLMultiArray weights({224, 50}, MLMultiArrayDataType::float16);
    // Rows are stored one after another with 50 frames each, so token 1 at frame 10 is element 1 *
    // 50 + 10 = 60.
    for (int k = 0; k < 4; ++k)
        for (int f = 10 * k; f < 10 * k + 10; ++f) weights.setValue(static_cast<std::size_t>(k * 50 + f), 1.0);
    const auto timed = timedWords(segment, weights, 16000, 480000, 0, true);
    ASSERT_TRUE(timed && (*timed)[0].words);
    const auto& words = *(*timed)[0].words;
    ASSERT_EQ(texts(words), (std::vector<std::string>{" hello", " world"}));
    // The tolerance is one frame of 0.02 s plus a little room for float rounding.
    EXPECT_NEAR(words[0].start, 1.2f, 0.021f);  // 1 s of seek + frame 10, within a frame
    EXPECT_NEAR(words[1].start, 1.4f, 0.021f);
    EXPECT_NEAR(words[1].end, 1.6f, 0.021f);
    // exp(-0.2) is 0.8187, reported rounded to two decimals.
    EXPECT_FLOAT_EQ(words[0].probability, 0.82f);

    // One word only: no timings, the segment unchanged; weights with fewer rows than tokens are padded.
    TranscriptionSegment lone = segment;
    lone.tokens = {id("Ġhello")};
    lone.tokenLogProbs = {{{lone.tokens[0], 0.0f}}};
    const auto single = timedWords(lone, matrix(0 + 1, 50, 0.0f), 0, 480000, 0, false);
    ASSERT_TRUE(single);
    // The word list is present but empty, which differs from a segment that was given no list.
    EXPECT_TRUE((*single)[0].words && (*single)[0].words->empty());
    EXPECT_EQ((*single)[0].start, 0);
    EXPECT_EQ((*single)[0].end, 2);
    EXPECT_TRUE(timedWords(segment, matrix(1, 50, 1.0f), 0, 480000, 0, false));
}

// A short last window is padded with silence up to the model's window; weights that point into the
// padding must not time a word after the window's audio.
TEST(WordTimestamps, WordsStayInsideTheWindowsOwnAudio) {
    const auto& s = vocabulary().specialTokens();
    TranscriptionSegment segment;
    segment.seek = 480000;
    segment.tokens = {s.startOfTranscriptToken, id("Ġhello"), id("Ġworld"), s.endToken};
    for (auto t : segment.tokens) segment.tokenLogProbs.push_back({{t, -0.2f}});
    segment.start = 30;
    segment.end = 31;
    // 1500 frames of 0.02 s; the words' weights lie at 20 s and 25 s, in the padding of a 1-s window.
    MLMultiArray weights({224, 1500}, MLMultiArrayDataType::float16);
    for (int k = 0; k < 4; ++k)
        for (int f = 1000 + 250 * k; f < 1010 + 250 * k; ++f) weights.setValue(static_cast<std::size_t>(k * 1500 + f), 1.0);
    // The window covers 16000 samples from 480000, thus 30 s to 31 s.
    const auto timed = timedWords(segment, weights, 480000, 16000, 30, false);
    ASSERT_TRUE(timed && (*timed)[0].words);
    // Words timed in the padding are pulled back into the window, not thrown away, so both must
    // still be there.
    ASSERT_EQ((*timed)[0].words->size(), 2u);
    for (const auto& word : *(*timed)[0].words) {
        EXPECT_GE(word.start, 30.0f);
        // The small allowance covers float rounding at values around 31; a whole frame would be
        // 200 times larger.
        EXPECT_LE(word.end, 31.0f + 1e-4f);
    }
    EXPECT_LE((*timed)[0].end, 31.0f + 1e-4f);
}
