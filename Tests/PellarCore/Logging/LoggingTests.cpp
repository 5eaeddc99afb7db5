/*
 * Drives the engine's logging through a callback that stores each line in a vector, then compares
 * the vector with what the level, the message type and the items should have produced. The level
 * and the callback are shared by the whole process, so a test that changes them has to put back a
 * null callback and level none. LoggingTest does this in SetUp and TearDown, while the plain TESTs
 * do it by hand around their own local vectors. Formatting helpers, the stderr fallback and
 * signpost timing are checked the same way, by exact text or by a fixed prefix and suffix.
 */
#include "Base/FormatC.h"
#include "PellarCore/Logging/Logging.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
class LoggingTest : public ::testing::Test {
protected:
    // Sets no level, so a test in this fixture has to choose one before it logs.
    void SetUp() override {
        Logging::updateCallback([this](const std::string& text) { messages.push_back(text); });
    }
    void TearDown() override {
        // The callback holds this fixture's address; leaving it set would let a later log line
        // write into a destroyed object.
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> messages;
};

TEST_F(LoggingTest, LevelsDecideWhatIsEmitted) {
    using L = Logging::LogLevel;
    struct Case {
        L level;
        LogType type;
        bool emitted;
    };
    // The rows pin two things that are easy to break: none silences even errors and faults, and
    // default_ ranks with info, so it passes at info but is dropped at error.
    const Case cases[] = {
        {L::none, LogType::error, false},   {L::none, LogType::fault, false},
        {L::info, LogType::debug, false},   {L::info, LogType::info, true},
        {L::info, LogType::error, true},    {L::info, LogType::fault, true},
        {L::info, LogType::default_, true}, {L::error, LogType::info, false},
        {L::error, LogType::default_, false}, {L::error, LogType::fault, true},
        {L::debug, LogType::debug, true},
    };
    for (const auto& c : cases) {
        // Each row must start empty, since the size check below counts this row's line alone.
        messages.clear();
        Logging::updateLogLevel(c.level);
        Logging::shared().log(c.type, " ", std::nullopt, "m");
        EXPECT_EQ(messages.size(), c.emitted ? 1u : 0u)
            << static_cast<int>(c.level) << " " << static_cast<int>(c.type);
    }
    Logging::updateLogLevel(L::none);
    EXPECT_FALSE(Logging::loggingEnabled());
    Logging::updateLogLevel(L::info);
    // The argument is measured against the current level: at info, debug is not reached but none
    // is.
    EXPECT_FALSE(Logging::loggingEnabled(L::debug));
    EXPECT_TRUE(Logging::loggingEnabled(L::none));
    // A number without a level gives nullopt instead of falling back to some level.
    EXPECT_EQ(Logging::logLevel(0), std::nullopt);
    EXPECT_EQ(Logging::logLevel(3), L::error);
}

// Has no stream operator, so its text can reach the log through description() alone.
struct Described {
    std::string description() const { return "described"; }
};

TEST_F(LoggingTest, ItemsJoinIntoOneMessage) {
    Logging::updateLogLevel(Logging::LogLevel::debug);
    Logging::info("a", 1, 2.5);
    // 0.1f must print in its short float form; widened to double it could show digits such as
    // 0.10000000149.
    Logging::debug(0.1f, true, Described{});
    // The second argument goes between items and the third after the last one, giving "x, y\n".
    Logging::shared().log(LogType::info, ", ", "\n", "x", std::string("y"));
    // A call without items still emits one message, the empty string at the end of the expected
    // list.
    Logging::info();
    EXPECT_EQ(messages, (std::vector<std::string>{"a 1 2.5", "0.1 true described", "x, y\n", ""}));
}

TEST_F(LoggingTest, ClearingTheCallbackSendsMessagesToStandardError) {
    Logging::updateLogLevel(Logging::LogLevel::info);
    Logging::updateCallback(nullptr);
    ::testing::internal::CaptureStderr();
    Logging::error("to stderr");
    const auto written = ::testing::internal::GetCapturedStderr();
    // The subsystem, category, type and newline belong to the stderr form; a callback receives the
    // bare text.
    EXPECT_EQ(written, "com.pellar.pellarcore[Pellar] error: to stderr\n");
    EXPECT_TRUE(messages.empty());
}

TEST_F(LoggingTest, CallbackMayLogAgain) {
    Logging::updateLogLevel(Logging::LogLevel::info);
    int depth = 0;
    Logging::updateCallback([&](const std::string& text) {
        messages.push_back(text);
        // The depth check lets just the first call log again, otherwise the callback would recurse
        // without end. A logger that held a plain mutex while calling out would hang here.
        if (depth++ == 0) Logging::info("inner");
    });
    Logging::info("outer");
    EXPECT_EQ(messages, (std::vector<std::string>{"outer", "inner"}));
}

TEST(LoggingFormats, TimeWithPercentageAndMemory) {
    // The duration is in seconds and the total in milliseconds: 1.5 s is 1500 ms, over 3 runs 500
    // ms each, and 1500 of 3000 is 50%.
    EXPECT_EQ(Logging::formatTimeWithPercentage(1.5, 3, 3000), " 1500.00 ms /      3 runs (  500.00 ms/run) 50.00%");
    // With zero runs the per-run figure is 0.00, not the result of a division by zero.
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.25, 0, 1000), "  250.00 ms /      0 runs (    0.00 ms/run) 25.00%");
    EXPECT_GT(Logging::getMemoryUsage(), 0u);
    EXPECT_EQ(formatC("%.2f|%s", 1.5, "x"), "1.50|x");
}

TEST(LoggingFormats, MemoryLineAtDebugLevel) {
    std::vector<std::string> lines;
    Logging::updateCallback([&](const std::string& text) { lines.push_back(text); });
    Logging::updateLogLevel(Logging::LogLevel::debug);
    Logging::logCurrentMemoryUsage("Before encoding");
    // Logging is reset before the ASSERT, because a failed ASSERT returns at once and would leave
    // the callback pointing at a dead vector.
    Logging::updateLogLevel(Logging::LogLevel::none);
    Logging::updateCallback(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // The amount varies from run to run, so just the fixed start and the unit are compared.
    EXPECT_EQ(lines[0].rfind("Before encoding - Memory usage: ", 0), 0u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " MB");
}
TEST(LoggingSignposts, TimedOnlyAtDebugLevelAndEndedOnce) {
    std::vector<std::string> lines;
    Logging::updateCallback([&](const std::string& text) { lines.push_back(text); });
    const auto& encoder = Logging::AudioEncoding::signposter();
    EXPECT_EQ(&encoder, &Logging::AudioEncoding::signposter());  // one per category, kept
    EXPECT_EQ(Logging::FeatureExtractor::signposter().category, "FeatureExtractor");
    EXPECT_EQ(Logging::TranscribeTask::signposter().subsystem, "com.pellar.tarvik");

    Logging::updateLogLevel(Logging::LogLevel::info);
    auto quiet = Logging::beginSignpost("EncodeAudio", encoder);
    Logging::endSignpost("EncodeAudio", quiet, encoder);
    EXPECT_TRUE(lines.empty());

    Logging::updateLogLevel(Logging::LogLevel::debug);
    auto first = Logging::beginSignpost("EncodeAudio", encoder);
    auto second = Logging::beginSignpost("EncodeAudio", encoder);
    // Two open intervals may share a name, so the id is what tells them apart when one is ended.
    EXPECT_NE(first.id, second.id);
    Logging::endSignpost("EncodeAudio", first, encoder);
    Logging::endSignpost("EncodeAudio", first, encoder);  // already ended: nothing more
    Logging::updateLogLevel(Logging::LogLevel::none);
    Logging::updateCallback(nullptr);
    // One line in all: the first interval's single end. The second is never ended and so reports
    // nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("AudioEncoding EncodeAudio: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms");
}
}  // namespace
