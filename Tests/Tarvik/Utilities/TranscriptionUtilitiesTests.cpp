/*
 * Covers the helpers that shift segments in time, format them as lines, compare two word lists and
 * merge several results into one. The small builders at the top make segments, words and results
 * with known numbers, so each expected value can be worked out by hand. Merging is the widest
 * case: it touches text, language, segment ids and timings together.
 */
#include "Tarvik/Utilities/TranscriptionUtilities.h"

#include <gtest/gtest.h>

namespace {

// The word's times are fixed at 0.2 to 0.5 whatever the segment's own times are, so a test can see
// that words are shifted separately.
TranscriptionSegment segmentAt(float start, float end, std::string text = "Hello") {
    TranscriptionSegment s;
    s.seek = 1000;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.words = std::vector<WordTiming>{{"Hello", {1}, 0.2f, 0.5f, 0.9f}};
    return s;
}

std::vector<WordTiming> words(std::initializer_list<const char*> texts) {
    std::vector<WordTiming> out;
    for (const char* t : texts) out.push_back({t, {}, 0, 0, 1});
    return out;
}

// Segments run one second each from 0, and modelLoading is a tenth of `full`, so two results with
// different `full` values also differ there.
std::shared_ptr<TranscriptionResult> result(std::string text, int segments, std::string language, double start,
                                            double full) {
    std::vector<TranscriptionSegment> list;
    for (int i = 0; i < segments; ++i) list.push_back(segmentAt(static_cast<float>(i), static_cast<float>(i) + 1));
    TranscriptionTimings timings;
    timings.pipelineStart = start;
    timings.fullPipeline = full;
    timings.modelLoading = full / 10;
    timings.totalDecodingLoops = 10;
    timings.inputAudioSeconds = 5;
    return std::make_shared<TranscriptionResult>(text, list, language, timings);
}

}  // namespace

TEST(TranscriptionUtilities, ShiftingAndFormattingSegments) {
    auto s = TranscriptionUtilities::updateSegmentTimings(segmentAt(0.2f, 0.9f), 1.5f);
    // Seconds become samples at 16000 per second: 1000 + 1.5 × 16000 = 25000.
    EXPECT_EQ(s.seek, 25000);
    EXPECT_FLOAT_EQ(s.start, 1.7f);
    EXPECT_FLOAT_EQ(s.end, 2.4f);
    EXPECT_FLOAT_EQ((*s.words)[0].start, 1.7f);
    EXPECT_FLOAT_EQ((*s.words)[0].end, 2.0f);
    // The 64-bit integer overload takes the shift in samples: 8000 is half a second, so 0.2
    // becomes 0.7 and seek grows by 8000. The explicit type selects that overload.
    s = TranscriptionUtilities::updateSegmentTimings(segmentAt(0.2f, 0.9f), std::int64_t{8000});
    EXPECT_EQ(s.seek, 9000);
    EXPECT_FLOAT_EQ(s.start, 0.7f);
    EXPECT_FLOAT_EQ((*s.words)[0].end, 1.0f);

    const std::vector<TranscriptionSegment> list{segmentAt(1.0f, 2.5f)};
    EXPECT_EQ(TranscriptionUtilities::formatSegments(list, true), (std::vector<std::string>{"[1.00 --> 2.50] Hello"}));
    EXPECT_EQ(TranscriptionUtilities::formatSegments(list, false), (std::vector<std::string>{"Hello"}));
    EXPECT_TRUE(TranscriptionUtilities::formatSegments({}, true).empty());
}

TEST(TranscriptionUtilities, CommonPrefixComparesNormalisedWords) {
    const auto first = words({"Hello", "World-wide"});
    const auto second = words({"hello", "world wide", "again"});
    const auto prefix = TranscriptionUtilities::findLongestCommonPrefix(first, second);
    ASSERT_EQ(prefix.size(), 2u);
    EXPECT_EQ(prefix[1].word, "world wide");  // taken from the second list
    // The suffix is what remains of the second list after the common prefix, here one word of
    // three.
    const auto suffix = TranscriptionUtilities::findLongestDifferentSuffix(first, second);
    ASSERT_EQ(suffix.size(), 1u);
    EXPECT_EQ(suffix[0].word, "again");

    EXPECT_TRUE(TranscriptionUtilities::findLongestCommonPrefix(words({"a"}), words({"b", "c"})).empty());
    // With no common prefix the whole second list is the suffix.
    EXPECT_EQ(TranscriptionUtilities::findLongestDifferentSuffix(words({"a"}), words({"b", "c"})).size(), 2u);
    // Canonically equivalent spellings (composed and decomposed é) are the same word.
    EXPECT_EQ(TranscriptionUtilities::findLongestCommonPrefix(words({"caf\u00E9!"}), words({"Cafe\u0301"})).size(), 1u);
}

TEST(TranscriptionUtilities, MergingResults) {
    const auto a = result("one", 2, "de", 100, 10);
    const auto b = result("two", 3, "en", 105, 12);
    const auto merged = TranscriptionUtilities::mergeTranscriptionResults({a, nullptr, b});
    // The null result adds an empty text between two separators, hence two spaces.
    EXPECT_EQ(merged->text(), "one  two");
    EXPECT_EQ(merged->language(), "de");
    const auto segments = merged->segments();
    ASSERT_EQ(segments.size(), 5u);
    // Ids are renumbered across the joined list, as both inputs were built separately.
    for (std::size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(segments[i].id, static_cast<std::int64_t>(i));
    EXPECT_FLOAT_EQ(segments[2].start, 0.0f);  // times are not shifted
    const auto t = merged->timings();
    EXPECT_EQ(t.pipelineStart, 100);
    // The runs overlap: a spans 100 to 110 and b spans 105 to 117.
    EXPECT_EQ(t.fullPipeline, 17);  // the smaller of 117 − 100 and 10 + 12
    // Model loading takes the larger of 1.0 and 1.2, while loops and audio seconds below are added
    // up.
    EXPECT_EQ(t.modelLoading, 1.2);
    EXPECT_EQ(t.totalDecodingLoops, 20);
    EXPECT_EQ(t.inputAudioSeconds, 10);
    EXPECT_FALSE(merged->seekTime());

    // Given words replace the results' own texts and are joined without a separator, so their own
    // spaces count.
    EXPECT_EQ(TranscriptionUtilities::mergeTranscriptionResults({a, b}, words({"x", " y"}))->text(), "x y");

    const auto empty = TranscriptionUtilities::mergeTranscriptionResults({});
    EXPECT_EQ(empty->text(), "");
    EXPECT_TRUE(empty->segments().empty());
    EXPECT_EQ(empty->language(), "en");
    // Each entry pairs a name with a member pointer, so a timing field added to that table is
    // checked here too.
    for (const auto& [name, field] : TranscriptionTimings::fields()) EXPECT_EQ(empty->timings().*field, 0) << name;
}
