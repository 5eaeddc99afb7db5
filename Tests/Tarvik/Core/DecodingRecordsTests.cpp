/*
 * Covers the small value types around decoding: the task and chunking names, the fallback verdict,
 * the error type and the success-or-failure holder. The name tests go through JSON and demand
 * exact spelling. The fallback test feeds a table of measurements to one decision function and
 * checks which threshold wins. The error tests separate reading the plain message from reading the
 * description, which also logs, and so they change the global logging settings and put them back.
 */
#include "Tarvik/Core/DecodingFallback.h"
#include "Tarvik/Core/DecodingTask.h"
#include "Tarvik/Utilities/Outcome.h"
#include "Tarvik/Utilities/WhisperError.h"

#include "PellarCore/Logging/Logging.h"
#include "Base/Json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DecodingTask, CodedFormHoldsExactlyOneOfTheTwoNames) {
    for (DecodingTask task : allDecodingTasks) {
        EXPECT_EQ(decodingTaskFromJson(JsonCoding::parse(JsonCoding::dump(toJson(task)))), task);
    }
    EXPECT_EQ(JsonCoding::dump(toJson(DecodingTask::translate)), R"({"translate":{}})");
    // Unknown keys are ignored and the content of the inner object is not examined; only the
    // number of known names counts.
    EXPECT_EQ(decodingTaskFromJson(JsonCoding::parse(R"({"transcribe":{"x":1},"other":1})")), DecodingTask::transcribe);

    // Two names, no name and a wrongly cased name all fail the same way, because none of them
    // leaves exactly one known key.
    for (const char* text : {R"({"transcribe":{},"translate":{}})", R"({})", R"({"Transcribe":{}})"}) {
        SCOPED_TRACE(text);
        try {
            decodingTaskFromJson(JsonCoding::parse(text), "task");
            ADD_FAILURE();
        } catch (const JsonDecodingError& e) {
            EXPECT_EQ(e.kind(), JsonDecodingError::Kind::typeMismatch);
            EXPECT_EQ(e.description(), "Invalid number of keys found, expected one.");
            EXPECT_EQ(e.codingPath(), "task");
        }
    }
    // The name alone is not enough: its value must be an object, and a bare string is not accepted
    // in place of the outer object.
    for (const char* text : {R"({"translate":true})", R"("transcribe")"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodingTaskFromJson(JsonCoding::parse(text)), JsonDecodingError);
    }
}

TEST(ChunkingStrategy, RawValuesMatchExactly) {
    EXPECT_EQ(chunkingStrategy("vad"), ChunkingStrategy::vad);
    EXPECT_EQ(chunkingStrategy("none"), ChunkingStrategy::none);
    EXPECT_FALSE(chunkingStrategy("VAD"));
    EXPECT_FALSE(chunkingStrategy(""));
    EXPECT_EQ(JsonCoding::read<ChunkingStrategy>(Json("none"), ""), ChunkingStrategy::none);
    EXPECT_THROW(JsonCoding::read<ChunkingStrategy>(Json("Vad"), ""), JsonDecodingError);
}

TEST(DecodingFallback, FirstTestThatHoldsDecidesWithStrictComparisons) {
    const float nan = std::nanf("");
    DecodingOptions defaults;  // no speech 0.6, compression 2.4, log prob -1
    // An absent threshold disables its test, so even extreme values give no verdict in the last
    // row of the table.
    DecodingOptions none({.compressionRatioThreshold = std::nullopt,
                          .logProbThreshold = std::nullopt,
                          .firstTokenLogProbThreshold = std::nullopt,
                          .noSpeechThreshold = std::nullopt});
    // Holds the options by reference, so both option objects must outlive the table.
    struct Case {
        const DecodingOptions& options;
        bool firstTokenTooLow;
        float noSpeech, ratio, avgLogProb;
        std::optional<DecodingFallback> verdict;
    };
    // The order is first token, silence, compression ratio, log probability. In the third row 0.9
    // exceeds 0.6, so silence wins although 9.0 and -5.0 would fail the later tests too; its
    // verdict carries false where the others carry true. NaN compares false with everything, so it
    // triggers nothing.
    const Case cases[] = {
        {defaults, false, 0.1f, 1.5f, -0.3f, std::nullopt},
        {defaults, true, 0.9f, 9.0f, -5.0f, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {defaults, false, 0.9f, 9.0f, -5.0f, DecodingFallback{false, "silence"}},
        {defaults, false, 0.1f, 2.5f, -5.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {defaults, false, 0.1f, 1.5f, -1.2f, DecodingFallback{true, "logProbThreshold"}},
        {defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt},  // equal to each threshold
        {defaults, false, nan, nan, nan, std::nullopt},
        {defaults, false, 0.1f, INFINITY, 0.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {none, false, 1.0f, INFINITY, -50.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.noSpeech << " " << c.ratio << " " << c.avgLogProb);
        EXPECT_EQ(DecodingFallback::decide(c.options, c.firstTokenTooLow, c.noSpeech, c.ratio, c.avgLogProb),
                  c.verdict);
    }
}

TEST(WhisperError, EqualityIsCaseAndMessage) {
    EXPECT_EQ(WhisperError::decodingFailed("a"), WhisperError::decodingFailed("a"));
    EXPECT_FALSE(WhisperError::decodingFailed("a") == WhisperError::decodingFailed("b"));
    EXPECT_FALSE(WhisperError::decodingFailed("a") == WhisperError::transcriptionFailed("a"));
    const WhisperError e = WhisperError::transcriptionFailed("Audio samples are nil");
    EXPECT_STREQ(e.what(), "Audio samples are nil");
    EXPECT_EQ(localizedDescription(e), "Audio samples are nil");
    EXPECT_EQ(localizedDescription(std::runtime_error("disk full")), "disk full");
}

TEST(WhisperError, EveryReadingOfTheDescriptionLogsItOnce) {
    std::vector<std::string> lines;
    Logging::updateLogLevel(Logging::LogLevel::error);
    // The callback holds a reference to the local list, so it must be removed before this test
    // returns.
    Logging::updateCallback([&](const std::string& line) { lines.push_back(line); });
    const WhisperError e = WhisperError::transcriptionFailed("Audio samples are nil");
    (void)e.what();
    // what() gives the message without logging. The two calls below log once each, which makes the
    // two equal lines expected at the end.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(e.errorDescription(), "Audio samples are nil");
    EXPECT_EQ(localizedDescription(e), "Audio samples are nil");
    Logging::updateCallback(nullptr);
    // The level is shared by the whole process, so it is set back to none for the tests that
    // follow.
    Logging::updateLogLevel(Logging::LogLevel::none);
    EXPECT_EQ(lines, (std::vector<std::string>{"Audio samples are nil", "Audio samples are nil"}));
}

TEST(Outcome, FailuresBecomeAbsentInOrder) {
    std::vector<Outcome<std::vector<int>>> outcomes{
        Outcome<std::vector<int>>::success({1, 2}),
        Outcome<std::vector<int>>::failure(std::make_exception_ptr(WhisperError::modelsUnavailable("x"))),
        Outcome<std::vector<int>>::success({}),
    };
    // Each outcome keeps its index. The failure at 1 becomes an absent entry, while the empty
    // success at 2 stays present, so the two remain distinguishable.
    auto arrays = toOptionalArrays(outcomes);
    ASSERT_EQ(arrays.size(), 3u);
    EXPECT_EQ(arrays[0], (std::vector<int>{1, 2}));
    EXPECT_FALSE(arrays[1]);
    EXPECT_EQ(arrays[2], std::vector<int>{});
    // The stored exception is rethrown with its own type when the value is asked for.
    EXPECT_THROW(outcomes[1].value(), WhisperError);
}

}  // namespace
