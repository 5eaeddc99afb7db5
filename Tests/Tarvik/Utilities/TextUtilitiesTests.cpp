/*
 * Pins the text helpers behind transcription (compression ratio, normalising, trimming, segment
 * lookup) and the copying of audio frames between PCM buffers. The ratio cases divide known byte
 * counts, so a change of compression settings shows up as a different number. The buffer cases
 * fill a source with rising values through ramp(), append a range to a destination and compare
 * what the destination then holds.
 */
#include "Tarvik/Core/Audio/PcmBuffer.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Utilities/TextUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

// Compressed sizes pinned against zlib's raw DEFLATE at level 5 (window 15, memory level 8).
TEST(TextUtilities, CompressionRatioIsRawDeflateAtLevelFive) {
    const std::vector<std::int64_t> words{21222, 9886,  25875, 42659, 3164,  4747,  35119, 6168,  23965, 38193,
                                          3801,  33255, 14070, 2457,  5632,  28419, 27405, 4578,  15772, 5944,
                                          36113, 27821, 3873,  37057, 8113,  14630, 41328, 41119, 38207, 4054,
                                          37821, 38374, 25996, 3249,  14488, 3052,  36481, 8727,  18979, 27468};
    // Forty ids, then two overlapping stretches of twenty from the same list, give the compressor
    // repeats at different distances.
    std::vector<std::int64_t> mixed = words;  // 80 ids: every other level gives 154 compressed bytes, not 157
    mixed.insert(mixed.end(), words.begin(), words.begin() + 20);
    mixed.insert(mixed.end(), words.begin() + 5, words.begin() + 25);
    std::vector<std::int64_t> prompt{50258, 50259, 50359, 50364};
    for (std::int64_t t = 400; t < 460; t += 3) prompt.push_back(t);
    prompt.push_back(50257);

    struct Case {
        std::vector<std::int64_t> tokens;
        float uncompressed, compressed;
    };
    // Each id counts as four bytes although it is held in 64 bits: 80 ids are 320 bytes, and the
    // prompt's 4 + 20 + 1 ids are 100. An empty list still compresses to two bytes, so its ratio
    // is 0 / 2 = 0.
    const Case cases[] = {
        {mixed, 320, 157},
        {std::vector<std::int64_t>(200, 50364), 800, 14},
        {prompt, 100, 58},
        {{}, 0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(c.tokens), c.uncompressed / c.compressed)
            << c.tokens.size() << " ids";
    }
    EXPECT_GT(TextUtilities::compressionRatio(std::vector<std::int64_t>(200, 50364)), 2.4f);

    // Empty text differs from an empty id list: it gives infinity, not 0.
    EXPECT_EQ(TextUtilities::compressionRatio(std::string_view("")), INFINITY);
    // Short text without repeats grows from 44 to 45 bytes, so a ratio below 1 is normal.
    EXPECT_FLOAT_EQ(TextUtilities::compressionRatio("The quick brown fox jumps over the lazy dog."), 44.0f / 45.0f);
    std::string la;
    for (int i = 0; i < 30; ++i) la += "la ";
    EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(la), 90.0f / 8.0f);
}

TEST(TextUtilities, NormalizedAndTrimmedTexts) {
    // A hyphen becomes a space, other punctuation vanishes, and runs of white space shrink to one.
    EXPECT_EQ(normalized("  Hello-World, it's  GREAT! "), "hello world its great");
    EXPECT_EQ(normalized("\n\tÉCOLE — «Ça va?»\n"), "école ça va");  // the dash is punctuation, not "-"
    EXPECT_EQ(normalized(""), "");
    EXPECT_EQ(trimmingSpecialTokenCharacters("<|en|>"), "en");
    // Trimming works from both ends and stops at the first other character, so markers inside the
    // text stay.
    EXPECT_EQ(trimmingSpecialTokenCharacters("a<|b|>c"), "a<|b|>c");
    EXPECT_EQ(trimmingSpecialTokenCharacters("<||>"), "");

    std::vector<TranscriptionSegment> segments(2);
    segments[0].start = 1.5f;
    segments[1].start = 3.0f;
    TranscriptionSegment probe;
    probe.start = 3.0f;
    probe.text = "other";
    // Segments match by start time here: the text differs and the probe is still found. A start
    // just 0.0001 later is not.
    EXPECT_TRUE(contains(segments, probe));
    probe.start = 3.0001f;
    EXPECT_FALSE(contains(segments, probe));
}

// Fills `frames` frames with 1, 2, 3 and so on. The division by 4 gives floats per frame, so three
// interleaved stereo frames hold 1 to 6. `frames` must not exceed `capacity`.
PcmBuffer ramp(AudioFormat format, std::uint32_t capacity, std::uint32_t frames) {
    PcmBuffer b(format, capacity);
    float* data = b.channelData(0);
    std::iota(data, data + frames * (format.bytesPerFrame() / 4), 1.0f);
    b.setFrameLength(frames);
    return b;
}

TEST(PcmBuffer, AppendContentsCopiesWhatFitsOrChangesNothing) {
    const AudioFormat mono{16000, 1, false};
    struct Case {
        std::int64_t start;
        std::uint32_t count;
        std::uint32_t destinationCapacity;
        bool ok;
        std::vector<float> result;  // destination contents afterwards (it starts with [-1, -2])
    };
    // The source holds 1 to 5. A range outside it is refused and leaves the destination alone,
    // whereas a destination that is too small takes what fits and still reports success.
    const Case cases[] = {
        {1, 3, 10, true, {-1, -2, 2, 3, 4}},
        {0, 0, 10, true, {-1, -2}},
        {2, 4, 10, false, {-1, -2}},  // 2 + 4 frames is past the source's 5
        {-1, 2, 10, false, {-1, -2}},
        {0, 5, 4, true, {-1, -2, 1, 2}},  // only two frames fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "+" << c.count);
        PcmBuffer source = ramp(mono, 8, 5);
        PcmBuffer destination(mono, c.destinationCapacity);
        destination.channelData(0)[0] = -1;
        destination.channelData(0)[1] = -2;
        destination.setFrameLength(2);
        EXPECT_EQ(destination.appendContents(source, c.start, c.count), c.ok);
        std::vector<float> got(destination.channelData(0), destination.channelData(0) + destination.frameLength());
        EXPECT_EQ(got, c.result);
    }

    PcmBuffer other = ramp(AudioFormat{44100, 1, false}, 4, 4);
    PcmBuffer destination(mono, 4);
    // Only the sample rate differs, and that is enough to refuse the copy.
    EXPECT_FALSE(destination.appendContents(other, 0, 1));
    EXPECT_EQ(destination.frameLength(), 0u);

    // Interleaved frames move whole.
    const AudioFormat stereo{16000, 2, true};
    PcmBuffer source = ramp(stereo, 3, 3);
    PcmBuffer target(stereo, 3);
    ASSERT_TRUE(target.appendContents(source, 1, 2));
    // Start and count are in frames, not floats: frames 1 and 2 are the values 3 to 6.
    EXPECT_EQ(std::vector<float>(target.channelData(0), target.channelData(0) + 4), (std::vector<float>{3, 4, 5, 6}));
}

}  // namespace
