/*
 * Checks how audio is measured, split into voice and silence, cut into chunks and put back on one
 * time line. The energy tests fix the level formulas, and the detector tests build on them by
 * comparing frames of 1600 samples with a threshold. The chunker tests then expect cuts in
 * silences of that kind, within windows of 480,000 samples, which is 30 s at 16 kHz. The last test
 * goes the other way and shifts the results of single chunks by their chunks' offsets. Nearly all
 * signals are synthetic, so the expected numbers can be worked out by hand; one test uses
 * synthesized speech and an outside reference.
 */
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Audio/VADAudioChunker.h"
#include "Tarvik/Core/Audio/VoiceActivityDetector.h"

#include "Tarvik/Utilities/WhisperError.h"

#include "LogCapture.h"
#include "AudioTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <cstring>
#include <sstream>

using ChannelMode = AudioInputOptions::ChannelMode;

namespace {

// Frames of 1,600 samples: 'A' a 0.5 tone (active), 'S' silence.
std::vector<float> framesOf(const std::string& pattern, std::size_t extra = 0) {
    std::vector<float> out;
    for (char c : pattern) {
        // A tone of 0.1 s at 16 kHz is one whole frame. Its root mean square is about 0.5 / 1.414
        // = 0.35, far above the threshold of 0.02.
        const auto frame = c == 'A' ? tone(0.1, 440, 0.5, 16000) : std::vector<float>(1600);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    // Adds silent samples at the end. The type is unsigned, but a negative value passed in wraps
    // around in the sum and shortens the signal: 6400 samples with -400 become 6000.
    out.resize(out.size() + extra);
    return out;
}

// The same letters as in framesOf, turned straight into frame decisions, so the silence search can
// be tested without audio.
std::vector<bool> decisionsOf(const std::string& pattern) {
    std::vector<bool> out;
    for (char c : pattern) out.push_back(c == 'A');
    return out;
}

TEST(EnergyMeasures, LevelsAndRelativeEnergy) {
    const std::vector<float> mixed = {0.5f, -0.25f, 0.1f, -0.75f};
    const auto levels = AudioProcessor::calculateEnergy(mixed);
    // The squares add up to 0.885; a quarter of that is 0.22125, whose root is about 0.47.
    EXPECT_FLOAT_EQ(levels.avg, std::sqrt((0.25f + 0.0625f + 0.01f + 0.5625f) / 4));
    // Maximum and minimum are magnitudes: the maximum comes from -0.75, and the minimum is 0.1,
    // not the lowest signed value.
    EXPECT_FLOAT_EQ(levels.max, 0.75f);
    EXPECT_FLOAT_EQ(levels.min, 0.1f);
    // An empty signal gives 0 instead of a division by zero.
    EXPECT_EQ(AudioProcessor::calculateAverageEnergy({}), 0.0f);

    struct Case {
        float level;  // a constant signal of this level has this root mean square
        // Without a reference the results are those of a reference of 0.001, or -60 dB: 0.001
        // itself gives 0 and 0.01 gives 20 / 60 = 1/3.
        std::optional<float> reference;
        float expected;
    };
    const Case cases[] = {
        {0.001f, std::nullopt, 0.0f},     {0.01f, std::nullopt, 1.0f / 3},   {1.0f, std::nullopt, 1.0f},
        {0.0f, std::nullopt, 0.0f},       {0.5f, 1.0f, 0.0f},                {0.01f, 0.001f, 1.0f / 3},
        {2.0f, std::nullopt, 1.0f},       {0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level));
        const std::vector<float> signal(1600, c.level);
        EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(signal, c.reference), c.expected, 1e-5f);
    }
    // A full-scale square wave is at 0 dB.
    std::vector<float> square(1600);
    // The average of this signal is 0 but its root mean square is 1, so the level must come from
    // the squares.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
    EXPECT_FLOAT_EQ(AudioProcessor::calculateRelativeEnergy(square, std::nullopt), 1.0f);
}

// Relative energies of 0.1-second buffers: which of them count.
TEST(EnergyMeasures, VoiceIsLookedForInTheRightBuffers) {
    // The last seconds * 10 values are picked, and only the first ten of those can trigger. For 50
    // values and 2 s the pick is 30 to 49, so 30 and 39 count while 29 and 40 do not. A longer
    // time than there are values takes them all, fewer than ten are all looked at, and zero or
    // negative seconds find nothing.
    struct Case {
        std::size_t values;
        float seconds;
        std::vector<std::size_t> loud;  // positions above the threshold
        bool detected;
    };
    const Case cases[] = {
        {50, 2.0f, {30}, true},        {50, 2.0f, {39}, true},   {50, 2.0f, {29}, false},
        {50, 2.0f, {40, 49}, false},   {50, 0.0f, {49}, false},  {50, -1.0f, {49}, false},
        {15, 1.5f, {9}, true},         {15, 1.5f, {10}, false},  {15, 9.0f, {10, 14}, false},
        {15, 9.0f, {0}, true},         {5, 0.3f, {2}, true},     {5, 0.3f, {1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.values) + " values, " + std::to_string(c.seconds) + " s");
        std::vector<float> energy(c.values, 0.1f);
        // Loud values are 0.5 and the rest 0.1, on either side of the threshold of 0.3 passed
        // below.
        for (auto at : c.loud) energy[at] = 0.5f;
        EXPECT_EQ(AudioProcessor::isVoiceDetected(energy, c.seconds, 0.3f), c.detected);
    }
}

// The image takes one pixel per sample and never reads past the samples.
TEST(EnergyMeasures, WaveformImageHoldsTheSampleBytes) {
    const std::vector<float> samples = {0.5f, -1.0f, 0.25f};
    // The sizes are cut to whole pixels, so 2.9 by 2.0 becomes 2 by 2: four pixels of four bytes
    // each, 16 bytes in all.
    const auto image = AudioProcessing::createWaveformImage(samples, 2.9, 2.0);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 2);
    ASSERT_EQ(image.bytes.size(), 16u);
    float pixels[4];
    // Copies the bytes out instead of casting the pointer, since a byte buffer need not be aligned
    // for floats.
    std::memcpy(pixels, image.bytes.data(), 16);
    EXPECT_EQ(pixels[0], 0.5f);
    EXPECT_EQ(pixels[2], 0.25f);
    // The fourth pixel has no sample behind it and is filled with zero.
    EXPECT_EQ(pixels[3], 0.0f);
    // A negative width gives an empty image, not an error.
    EXPECT_TRUE(AudioProcessing::createWaveformImage(samples, -3, 4).bytes.empty());
}

TEST(VoiceActivity, FramesAndDecisions) {
    const EnergyVAD vad;
    // Empty input is valid throughout: no decisions, no chunks and no silence.
    EXPECT_TRUE(vad.voiceActivity({}).empty());
    EXPECT_TRUE(vad.calculateActiveChunks({}).empty());
    EXPECT_FALSE(vad.findLongestSilence({}));

    // The one sample left over forms a frame of its own, measured over the samples it has.
    // Averaged over a full frame it would come to 0.5 / 40 = 0.0125 and count as silence.
    EXPECT_EQ(vad.voiceActivity(std::vector<float>(1601, 0.5f)), (std::vector<bool>{true, true}));
    // A level exactly at the threshold is silence; just above it is voice.
    EXPECT_EQ(vad.voiceActivity(std::vector<float>(1600, 0.02f)), std::vector<bool>{false});
    // The next float above the threshold, the smallest step that can turn silence into voice.
    EXPECT_EQ(vad.voiceActivity(std::vector<float>(1600, std::nextafter(0.02f, 1.0f))), std::vector<bool>{true});

    // The signal is 6000 samples long, so the last frame is short and its range ends at 6000, not
    // at the frame boundary of 6400.
    EXPECT_EQ(vad.calculateActiveChunks(framesOf("AASA", 1200 - 1600)),
              (std::vector<IndexRange>{{0, 3200}, {4800, 6000}}));
    // Neighbouring active frames join into one range, and the end is exclusive: frames 1 and 2
    // give 1600 to 4800.
    EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(framesOf("SAASSA")),
              (std::vector<IndexRange>{{1600, 4800}, {8000, 9600}}));
    EXPECT_FLOAT_EQ(vad.voiceActivityIndexToSeconds(3), 0.3f);
    EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(3), 4800);

    struct Case {
        const char* frames;
        // Counted in frames, with the end exclusive. Of two equally long silences the first is
        // taken, as SSASSA shows, and a silence that runs to the last frame counts as well.
        std::optional<IndexRange> silence;
    };
    const Case cases[] = {
        {"SSASSA", IndexRange{0, 2}}, {"ASSS", IndexRange{1, 4}}, {"AAAA", std::nullopt},
        {"ASASSSAS", IndexRange{3, 6}}, {"S", IndexRange{0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(vad.findLongestSilence(decisionsOf(c.frames)), c.silence) << c.frames;

    const auto fromSeconds = EnergyVAD::fromSeconds(16000, 0.1f, 0.0f, 0.02f);
    // 0.1 s at 16,000 samples per second.
    EXPECT_EQ(fromSeconds.frameLengthSamples(), 1600);
    EXPECT_EQ(fromSeconds.frameOverlapSamples(), 0);
    // A frame length of zero is refused on construction, as no signal could be divided into such
    // frames.
    EXPECT_THROW(EnergyVAD(16000, 0, 0, 0.02f), std::invalid_argument);

    // With an overlap a frame also measures the start of the next one.
    const EnergyVAD overlapping(16000, 1600, 800, 0.02f);
    // The first frame is silent itself but is measured over 2400 samples, the last 800 of them
    // tone. That gives about 0.35 * sqrt(1/3) = 0.2, well above the threshold, so it turns active.
    EXPECT_EQ(overlapping.voiceActivity(framesOf("SASS")), (std::vector<bool>{true, true, false, false}));
}

// Spoken words against a numpy reference of the same frames, with and without overlap.
TEST(VoiceActivity, SpeechDecisionsMatchTheReference) {
    TempFolder folder;
    const auto wav = folder.path() / "speech.wav";
    runTool("espeak-ng -v en-us -s 160 -w " + quoted(wav.string()) +
            " 'Turn the lights off. ... ... Then open the window, please.'");
    const auto samples = AudioProcessor::loadAudioAsFloatArray(wav.string(), ChannelMode::sumChannels());
    // More than two seconds of sound, so a speech tool that wrote next to nothing fails here and
    // not in the comparison.
    ASSERT_GT(samples.size(), 32000u);
    const auto raw = folder.path() / "speech.f32";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the reference script reads it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                               std::streamsize(samples.size() * 4));
    for (const auto overlap : {0, 400}) {
        SCOPED_TRACE(overlap);
        const auto out = folder.path() / "frames.txt";
        runAudioReference({"frames", raw.string(), "1600", std::to_string(overlap), "0.02", out.string()});
        std::ifstream in(out);
        std::string expected, margins;
        // The first line holds one character per frame, with 1 for voice; the second holds one
        // margin per frame.
        std::getline(in, expected);
        std::getline(in, margins);
        const auto decisions = EnergyVAD(16000, 1600, overlap, 0.02f).voiceActivity(samples);
        ASSERT_EQ(decisions.size(), expected.size());
        std::istringstream levels(margins);
        std::size_t active = 0;
        for (std::size_t i = 0; i < decisions.size(); ++i) {
            double margin = 0;
            levels >> margin;
            active += decisions[i];
            // Where the margin is next to zero, rounding alone may tip the decision either way, so
            // such a frame is not compared.
            if (std::fabs(margin) > 1e-6) {
                EXPECT_EQ(decisions[i], expected[i] == '1') << "frame " << i;
            }
        }
        // Guards against a detector and a reference that agree only because both call every frame
        // the same.
        EXPECT_GT(active, 5u);
        EXPECT_LT(active, decisions.size());  // the pause is silence
    }
}

TEST(VADAudioChunker, ShortAudioIsOneChunk) {
    VADAudioChunker chunker;
    // The first length is exactly one window, the longest audio that is still left whole.
    for (const std::size_t count : {std::size_t(480000), std::size_t(1000)}) {
        const std::vector<float> audio(count, 0.3f);
        // The clip has no effect here: the chunk starts at 0 and has the full length, even for the
        // 1000 samples that end long before five seconds.
        DecodingOptions options({.clipTimestamps = {5.0f, 10.0f}});
        const auto chunks = chunker.chunkAll(audio, 480000, options);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].seekOffsetIndex, 0);
        EXPECT_EQ(chunks[0].audioSamples.size(), count);
    }
}

// Cuts fall in the middle of the longest silence of a window's second half, else at its end.
TEST(VADAudioChunker, CutsAtTheMiddleOfTheLongestSilence) {
    // The argument is the padding in samples, here one second at 16 kHz.
    VADAudioChunker chunker(16000);
    struct Case {
        const char* name;
        std::size_t samples;
        // The audio is a steady tone, so these ranges are its only silences. The middle of 448,000
        // to 457,600 is 452,800, which the log line gives as 28.30 s.
        std::vector<std::pair<std::size_t, std::size_t>> silences;  // sample ranges made silent
        // Seconds, read as pairs of start and end. A start without an end runs to the end of the
        // audio, so a lone 5.0 covers samples 80,000 to 600,000.
        std::vector<float> clipTimestamps;
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;  // start, end
        // Null where the log is not checked.
        const char* firstLine;
    };
    const Case cases[] = {
        // Frames 100-110 of the second half (from sample 240,000) are silent: cut at frame 105.
        {"forty seconds", 640000, {{400000, 416000}}, {}, {{0, 408000}, {408000, 640000}},
         "Found chunk from 0.00 to 25.50"},
        // Of two silences the longer one wins, wherever it lies in the second half.
        {"longer silence", 640000, {{259200, 264000}, {448000, 457600}}, {}, {{0, 452800}, {452800, 640000}},
         "Found chunk from 0.00 to 28.30"},
        {"no silence", 1000000, {}, {}, {{0, 480000}, {480000, 960000}, {960000, 1000000}},
         "Found chunk from 0.00 to 30.00"},
        // A silence in the first half does not count.
        {"first half", 640000, {{100000, 140000}}, {}, {{0, 480000}, {480000, 640000}}, nullptr},
        {"clip from five seconds", 600000, {}, {5.0f}, {{80000, 560000}, {560000, 600000}},
         "Found chunk from 5.00 to 35.00"},
        {"two clips", 1200000, {}, {0.0f, 10.0f, 40.0f, 75.0f}, {{0, 160000}, {640000, 1120000}, {1120000, 1200000}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio = tone(double(c.samples) / 16000, 300, 0.4, 16000);
        for (const auto& [from, to] : c.silences) std::fill(audio.begin() + long(from), audio.begin() + long(to), 0.0f);
        // Created anew for each case, so the first line in it belongs to this case's first chunk.
        LogCapture log;
        const auto chunks = chunker.chunkAll(audio, 480000, DecodingOptions({.clipTimestamps = c.clipTimestamps}));
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (const auto& chunk : chunks) {
            got.emplace_back(chunk.seekOffsetIndex, chunk.seekOffsetIndex + std::int64_t(chunk.audioSamples.size()));
            // Ties the offset to the content: the chunk's first sample must be the one found at
            // that offset in the whole audio.
            EXPECT_EQ(chunk.audioSamples[0], audio[std::size_t(chunk.seekOffsetIndex)]);
        }
        EXPECT_EQ(got, c.chunks);
        if (c.firstLine) {
            ASSERT_FALSE(log.lines.empty());
            EXPECT_EQ(log.lines[0], c.firstLine);
        }
    }
}

// Around one and two windows: no chunk is longer than a window, the chunks cover the audio to its last
// sample, and no cut leaves one second or less after it (such a tail would not be transcribed); where
// that would happen, the last cut moves back. A clip no longer than the padding gets nothing.
TEST(VADAudioChunker, EveryChunkFitsAWindowAndTheTailIsNeverLost) {
    VADAudioChunker chunker(16000);
    using Cuts = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        std::int64_t samples;
        std::vector<std::pair<std::int64_t, std::int64_t>> silences;
        // Left empty where only the general rules in the loop below are checked.
        Cuts chunks;  // when given, exactly these
    };
    // Without a silence the cut falls at the window's end or 16,001 samples before the end of the
    // audio, whichever comes first. For 490,000 samples that is 473,999; from 496,001 samples on,
    // the full window fits and the cut is back at 480,000. With 970,000 samples only the second
    // cut moves, from 960,000 to 953,999.
    const Case cases[] = {
        {480001, {}, {{0, 464000}, {464000, 480001}}},
        {490000, {}, {{0, 473999}, {473999, 490000}}},
        {495999, {}, {{0, 479998}, {479998, 495999}}},
        {496000, {}, {{0, 479999}, {479999, 496000}}},
        {496001, {}, {{0, 480000}, {480000, 496001}}},
        {970000, {}, {{0, 480000}, {480000, 953999}, {953999, 970000}}},
        {1455000, {}, {{0, 480000}, {480000, 960000}, {960000, 1438999}, {1438999, 1455000}}},
        // A silence in the last second is no place for a cut; one before it is.
        {490000, {{478000, 486000}}, {}},
        {490000, {{400000, 416000}}, {}},
        {970000, {{955000, 965000}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.silences.size()) + " silences");
        std::vector<float> audio = tone(double(c.samples) / 16000, 300, 0.4, 16000);
        for (const auto& [from, to] : c.silences) std::fill(audio.begin() + from, audio.begin() + to, 0.0f);
        const auto chunks = chunker.chunkAll(audio, 480000, std::nullopt);
        Cuts got;
        // Where the next chunk has to start. Comparing each offset with it rules out both gaps and
        // overlaps.
        std::int64_t next = 0;
        for (const auto& chunk : chunks) {
            EXPECT_EQ(chunk.seekOffsetIndex, next);
            EXPECT_LE(chunk.audioSamples.size(), 480000u);
            EXPECT_TRUE(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(), audio.begin() + next));
            next += std::int64_t(chunk.audioSamples.size());
            got.emplace_back(chunk.seekOffsetIndex, next);
        }
        EXPECT_EQ(next, c.samples);
        ASSERT_GE(chunks.size(), 2u);
        // The tail has to be longer than one second, so 16,000 samples exactly would be too few.
        EXPECT_GT(chunks.back().audioSamples.size(), 16000u);
        if (!c.chunks.empty()) {
            EXPECT_EQ(got, c.chunks);
        }
    }

    // The clip from 10 to 11 s is 16,000 samples, just the padding, so it yields no chunk and no
    // error.
    const std::vector<float> audio(970000, 0.4f);
    EXPECT_TRUE(chunker.chunkAll(audio, 480000, DecodingOptions({.clipTimestamps = {10.0f, 11.0f}})).empty());
}

TEST(VADAudioChunker, ClipsOutsideTheAudioFail) {
    VADAudioChunker chunker;
    // Forty seconds of audio, so a clip that starts at 50 s lies wholly behind it.
    const std::vector<float> audio(640000, 0.1f);
    // Caught by hand, because the kind and the message are both checked, which a bare check for a
    // throw would not do.
    try {
        chunker.chunkAll(audio, 480000, DecodingOptions({.clipTimestamps = {50.0f, 60.0f}}));
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Case::audioProcessingFailed);
        EXPECT_EQ(error.message(), "startIndex is outside the buffer size");
    }
    // A clip that runs past the end is cut short at the end.
    const auto chunks = chunker.chunkAll(audio, 480000, DecodingOptions({.clipTimestamps = {30.0f, 90.0f}}));
    ASSERT_EQ(chunks.size(), 1u);
    // 30 s is sample 480,000, and the 160,000 samples left up to 640,000 make up the whole chunk.
    EXPECT_EQ(chunks[0].seekOffsetIndex, 480000);
    EXPECT_EQ(chunks[0].audioSamples.size(), 160000u);
}

// A chunk's results move onto the whole audio's time line; a failed chunk is left out and logged.
TEST(VADAudioChunker, ResultsMoveToTheirChunksOffsets) {
    // Builds a result with one segment and one word on the same times, so a shift that misses the
    // words shows up.
    auto resultWith = [](float start, float end) {
        TranscriptionSegment segment;
        segment.seek = 1000;
        segment.start = start;
        segment.end = end;
        segment.words = std::vector<WordTiming>{WordTiming{"hi", {1}, start, end, 0.9f}};
        return std::make_shared<TranscriptionResult>("hi", std::vector<TranscriptionSegment>{segment}, "en");
    };
    using Results = std::vector<std::shared_ptr<TranscriptionResult>>;
    const auto first = resultWith(0.5f, 1.0f);
    const auto third = resultWith(1.0f, 2.5f);
    // Only the offsets matter for the move, so the chunks carry no samples.
    const std::vector<AudioChunk> chunks = {{0, {}}, {240000, {}}, {408000, {}}};
    // Outcomes and chunks belong together by position. The failed one in the middle shows that the
    // third result still gets the third offset after a result is left out.
    const std::vector<Outcome<Results>> outcomes = {
        Outcome<Results>::success({first}),
        Outcome<Results>::failure(std::make_exception_ptr(WhisperError::transcriptionFailed("Mel output is nil"))),
        Outcome<Results>::success({third}),
    };
    LogCapture log;
    const auto moved = AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);
    ASSERT_EQ(moved.size(), 2u);
    // The same objects come back: the results are shifted in place, so the checks below read the
    // new times through the original pointers.
    EXPECT_EQ(moved[0], first);
    EXPECT_EQ(moved[1], third);
    EXPECT_EQ(first->seekTime(), 0.0f);
    const auto segment = third->segments()[0];
    // The offset of 408,000 samples is 25.5 s, so a start of 1.0 becomes 26.5 and an end of 2.5
    // becomes 28.0.
    EXPECT_FLOAT_EQ(segment.start, 26.5f);
    EXPECT_FLOAT_EQ(segment.end, 28.0f);
    // The seek position is counted in samples, so the offset is added as it is: 1000 + 408,000.
    EXPECT_EQ(segment.seek, 409000);
    EXPECT_FLOAT_EQ((*segment.words)[0].start, 26.5f);
    EXPECT_EQ(third->seekTime(), 25.5f);
    // The number in the message is the chunk's position counted from zero, and the failure is
    // logged exactly once.
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Error transcribing chunk 1: Mel output is nil"), 1);
}

}  // namespace
