/*
 * Checks how DecodingOptions is built, written to JSON, read back and turned into seek ranges. One
 * default JSON text serves as both the expected output and the base that the reading tests alter
 * by one key at a time. Two sets of defaults are kept apart: the initializer fills in what the
 * caller omits, while the reader takes the stored values as they are and rejects missing required
 * keys. The last test turns clip times in seconds into pairs of sample positions.
 */
#include "Base/Json.h"
#include "Tarvik/Core/DecodingOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Optional fields that are absent by default, such as language, promptTokens and chunkingStrategy,
// have no key here at all instead of a null.
const char* kDefaultJson =
    R"({"verbose":false,"task":{"transcribe":{}},"temperature":0,"temperatureIncrementOnFallback":0.2,)"
    R"("temperatureFallbackCount":5,"sampleLength":224,"topK":5,"usePrefillPrompt":true,"detectLanguage":false,)"
    R"("skipSpecialTokens":false,"withoutTimestamps":false,"wordTimestamps":false,"clipTimestamps":[],)"
    R"("windowClipTime":1,"suppressBlank":false,"suppressTokens":[],"compressionRatioThreshold":2.4,)"
    R"("logProbThreshold":-1,"firstTokenLogProbThreshold":-1.5,"noSpeechThreshold":0.6,"concurrentWorkerCount":16})";

TEST(DecodingOptions, DefaultsWriteTheSampleFormExactly) {
    // The comparison is on text, so key order and number format count too: 0.2 must not come out
    // as 0.20000000298, which is what a float widened to double would print.
    EXPECT_EQ(JsonCoding::dump(DecodingOptions().toJson()), kDefaultJson);
    EXPECT_EQ(DecodingOptions(DecodingOptions::Parameters{}), DecodingOptions());
    EXPECT_EQ(DecodingOptions::fromJson(JsonCoding::parse(kDefaultJson)), DecodingOptions());
}

TEST(DecodingOptions, InitializerResolvesTheThreeOptionalParameters) {
    // When detectLanguage is not given it becomes the opposite of usePrefillPrompt; a value that
    // is given wins.
    EXPECT_TRUE(DecodingOptions({.usePrefillPrompt = false}).detectLanguage);
    EXPECT_FALSE(DecodingOptions({.usePrefillPrompt = false, .detectLanguage = false}).detectLanguage);
    EXPECT_TRUE(DecodingOptions({.detectLanguage = true}).detectLanguage);
    EXPECT_EQ(DecodingOptions({.suppressTokens = std::nullopt}).suppressTokens, std::vector<std::int64_t>{});
    // Only an absent count becomes 16. Zero is a real value and is kept.
    EXPECT_EQ(DecodingOptions({.concurrentWorkerCount = std::nullopt}).concurrentWorkerCount, 16);
    EXPECT_EQ(DecodingOptions({.concurrentWorkerCount = 0}).concurrentWorkerCount, 0);
    // An explicitly absent threshold switches its test off instead of restoring the default.
    EXPECT_FALSE(DecodingOptions({.compressionRatioThreshold = std::nullopt}).compressionRatioThreshold);
}

TEST(DecodingOptions, EveryFieldSurvivesARoundTrip) {
    // Each value differs from its default, so a field lost in writing or reading would make the
    // final comparison fail. detectLanguage is not set, yet it differs as well, because
    // usePrefillPrompt = false turns it on.
    DecodingOptions o({.verbose = true,
                       .task = DecodingTask::translate,
                       .language = "de",
                       .temperature = 0.4f,
                       .temperatureIncrementOnFallback = 0.1f,
                       .temperatureFallbackCount = 2,
                       .sampleLength = 100,
                       .topK = 3,
                       .usePrefillPrompt = false,
                       .skipSpecialTokens = true,
                       .withoutTimestamps = true,
                       .wordTimestamps = true,
                       .maxInitialTimestamp = 1.0f,
                       .maxWindowSeek = 320000,
                       .clipTimestamps = {0.5f, 2.25f},
                       .windowClipTime = 0.3f,
                       .promptTokens = std::vector<std::int64_t>{50361, 1000},
                       .prefixTokens = std::vector<std::int64_t>{},
                       .suppressBlank = true,
                       .suppressTokens = std::vector<std::int64_t>{-1, 220},
                       .compressionRatioThreshold = std::nullopt,
                       .logProbThreshold = -0.7f,
                       .firstTokenLogProbThreshold = std::nullopt,
                       .noSpeechThreshold = 0.3f,
                       .concurrentWorkerCount = 4,
                       .chunkingStrategy = ChunkingStrategy::vad});
    const std::string text = JsonCoding::dump(o.toJson());
    EXPECT_NE(text.find(R"("language":"de")"), std::string::npos);
    // An empty list has to be written as [], since a left-out key would read back as absent and
    // the two compare unequal.
    EXPECT_NE(text.find(R"("prefixTokens":[])"), std::string::npos);
    EXPECT_NE(text.find(R"("chunkingStrategy":"vad")"), std::string::npos);
    EXPECT_EQ(text.find("compressionRatioThreshold"), std::string::npos);
    EXPECT_EQ(DecodingOptions::fromJson(JsonCoding::parse(text)), o);
}

TEST(DecodingOptions, ReadingAppliesNoInitializerDefault) {
    // Parses afresh on each call, so only one key is missing at a time.
    auto without = [](const char* key) {
        Json j = JsonCoding::parse(kDefaultJson);
        j.erase(key);
        return j;
    };
    // A missing threshold reads as "test off"; detectLanguage is read as stored.
    EXPECT_FALSE(DecodingOptions::fromJson(without("compressionRatioThreshold")).compressionRatioThreshold);
    // The initializer would turn detectLanguage on for this prefill setting; the reader must keep
    // the stored false.
    Json j = JsonCoding::parse(kDefaultJson);
    j["usePrefillPrompt"] = false;
    EXPECT_FALSE(DecodingOptions::fromJson(j).detectLanguage);

    for (const char* key : {"topK", "verbose", "task", "clipTimestamps", "suppressTokens", "concurrentWorkerCount"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(DecodingOptions::fromJson(without(key)), JsonDecodingError);
    }
    struct Bad {
        const char* key;
        Json value;
    };
    // Each entry spoils one key with a value of the wrong kind: a fraction for an integer, a
    // number for a bool, a wrongly cased raw value, two task names at once, or one bad element
    // inside a list.
    for (const auto& [key, value] : {Bad{"temperatureFallbackCount", 5.5}, Bad{"verbose", 0},
                                     Bad{"chunkingStrategy", "VAD"}, Bad{"language", 7},
                                     Bad{"task", Json::parse(R"({"transcribe":{},"translate":{}})")},
                                     Bad{"promptTokens", Json::parse("[1, 2.5]")}}) {
        SCOPED_TRACE(key);
        Json k = JsonCoding::parse(kDefaultJson);
        k[key] = value;
        try {
            DecodingOptions::fromJson(k);
            ADD_FAILURE();
        } catch (const JsonDecodingError& e) {
            // rfind with position 0 tests for a prefix. The path only has to start with the key,
            // because the error may lie deeper, as with the second element of promptTokens.
            EXPECT_EQ(e.codingPath().rfind(key, 0), 0u) << e.codingPath();
        }
    }
}

TEST(DecodingOptions, SeekClipsPairClipTimesInSamples) {
    struct Case {
        std::vector<float> times;
        std::int64_t contentFrames;
        std::vector<SeekClip> clips;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // A time becomes a sample position by multiplying by 16000, so 1.5 gives 24000. Positions are
    // paired in order, and an odd last one runs to contentFrames: 0.5, 1.0, 2.0 give 8000 to 16000
    // and 32000 to 99999. No times at all give one clip from 0 to the end. Negative and reversed
    // times pass through without clamping or sorting.
    const Case cases[] = {
        {{}, 480000, {{0, 480000}}},
        {{1.5f}, 100000, {{24000, 100000}}},
        {{1.5f, 3.0f}, 10, {{24000, 48000}}},
        {{0.5f, 1.0f, 2.0f}, 99999, {{8000, 16000}, {32000, 99999}}},
        {{-1.0f}, 5, {{-16000, 5}}},
        {{3.0f, 1.0f}, 5, {{48000, 16000}}},
        // Half a sample rounds away from zero.
        {{0.00003125f, -0.00003125f}, 5, {{1, -1}}},
        // Times that are not finite count as 0; huge ones saturate.
        {{std::nanf(""), inf}, 5, {{0, 0}}},
        {{1e30f, -1e30f}, 5, {{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}}},
    };
    for (const auto& c : cases) {
        DecodingOptions o;
        o.clipTimestamps = c.times;
        EXPECT_EQ(o.prepareSeekClips(c.contentFrames), c.clips) << ::testing::PrintToString(c.times);
    }
}

}  // namespace
