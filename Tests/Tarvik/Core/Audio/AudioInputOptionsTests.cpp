/*
 * Pins down how the audio input options behave as values: the JSON a channel mode is written to
 * and read from, the errors for malformed JSON, equality and hashing, and the engine's defaults. A
 * thread through the channel tests is that summing with no list and summing with an empty list are
 * different values, in JSON as in memory.
 */
#include "Tarvik/Core/Audio/AudioDevice.h"
#include "Tarvik/Core/Audio/AudioInputOptions.h"
#include "Base/Json.h"

#include <gtest/gtest.h>

#include <unordered_set>

using ChannelMode = AudioInputOptions::ChannelMode;
using LoadingMode = AudioInputOptions::AudioLoadingMode;

namespace {

TEST(ChannelMode, CodedFormRoundTrips) {
    struct Case {
        ChannelMode mode;
        const char* json;
    };
    // The texts are compared character by character, so the writer has to give compact JSON. No
    // list leaves "_0" out, while an empty list writes it as [].
    const Case cases[] = {
        {ChannelMode::specificChannel(1), R"({"specificChannel":{"_0":1}})"},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{0, 2}), R"({"sumChannels":{"_0":[0,2]}})"},
        {ChannelMode::sumChannels(), R"({"sumChannels":{}})"},
        {ChannelMode::sumChannels(std::vector<std::int64_t>{}), R"({"sumChannels":{"_0":[]}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonCoding::dump(c.mode.toJson()), c.json);
        EXPECT_EQ(ChannelMode::fromJson(JsonCoding::parse(c.json)), c.mode) << c.json;
    }
    // A null list reads as no list. This holds for reading alone: the same value is written back
    // as {"sumChannels":{}}, so it cannot stand in the table above.
    EXPECT_EQ(ChannelMode::fromJson(JsonCoding::parse(R"({"sumChannels":{"_0":null}})")), ChannelMode::sumChannels());
    // Keys it does not know are passed over.
    EXPECT_EQ(ChannelMode::fromJson(JsonCoding::parse(R"({"mono":{},"specificChannel":{"_0":3}})")),
              ChannelMode::specificChannel(3));
}

TEST(ChannelMode, ReadsNeedExactlyOneKnownKey) {
    struct Case {
        const char* json;
        JsonDecodingError::Kind kind;
        const char* path;
    };
    // The first three hold zero, two and zero known keys, and fail at the root with an empty path.
    // The others have one known key and fail inside it; the path's index counts from 0, so [1] is
    // the string "2".
    const Case cases[] = {
        {"{}", JsonDecodingError::Kind::typeMismatch, ""},
        {R"({"specificChannel":{"_0":0},"sumChannels":{}})", JsonDecodingError::Kind::typeMismatch, ""},
        {R"({"mono":{}})", JsonDecodingError::Kind::typeMismatch, ""},
        {R"({"specificChannel":{}})", JsonDecodingError::Kind::keyNotFound, "specificChannel._0"},
        {R"({"specificChannel":{"_0":1.5}})", JsonDecodingError::Kind::typeMismatch, "specificChannel._0"},
        {R"({"sumChannels":{"_0":[1,"2"]}})", JsonDecodingError::Kind::typeMismatch, "sumChannels._0[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            ChannelMode::fromJson(JsonCoding::parse(c.json));
            // Reached when the read did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << "read";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.codingPath(), c.path);
            // An empty path with typeMismatch picks out the cases with a wrong number of known
            // keys, which share one message.
            if (c.kind == JsonDecodingError::Kind::typeMismatch && !*c.path) {
                EXPECT_EQ(error.description(), "Expected ChannelMode: Invalid number of keys found, expected one.");
            }
        }
    }
}

TEST(ChannelMode, EqualityAndHashing) {
    const std::hash<ChannelMode> hash;
    EXPECT_NE(ChannelMode::sumChannels(std::vector<std::int64_t>{}), ChannelMode::sumChannels());
    EXPECT_NE(ChannelMode::specificChannel(0), ChannelMode::sumChannels(std::vector<std::int64_t>{0}));
    EXPECT_EQ(ChannelMode::specificChannel(1).channel(), 1);
    EXPECT_FALSE(ChannelMode::sumChannels().channels());
    EXPECT_EQ(hash(ChannelMode::sumChannels(std::vector<std::int64_t>{1, 2})),
              hash(ChannelMode::sumChannels(std::vector<std::int64_t>{1, 2})));
    // Six entries leave five: the repeated specificChannel(1) collapses, while {1,2} and {2,1}
    // both stay because the order of channels counts.
    const std::unordered_set<ChannelMode> modes = {
        ChannelMode::sumChannels(), ChannelMode::sumChannels(std::vector<std::int64_t>{}),
        ChannelMode::sumChannels(std::vector<std::int64_t>{1, 2}), ChannelMode::sumChannels(std::vector<std::int64_t>{2, 1}),
        ChannelMode::specificChannel(1), ChannelMode::specificChannel(1)};
    EXPECT_EQ(modes.size(), 5u);
}

TEST(AudioInputOptions, LoadingModesAndDevices) {
    const auto incremental = LoadingMode::incremental();
    EXPECT_TRUE(incremental.isIncremental());
    EXPECT_EQ(incremental.chunkDurationSeconds(), 120.0);
    EXPECT_EQ(incremental.maxBufferedChunks(), 2);
    const auto options = AudioInputOptions::engineDefault();
    EXPECT_FALSE(options.audioLoadingMode.isIncremental());
    EXPECT_EQ(options.channelMode, ChannelMode::sumChannels());

    // The name takes part in equality along with the number: b shares 7 with a but differs, so the
    // set below keeps two of the three.
    const AudioDevice a(7, "USB microphone"), b(7, "Renamed"), c(7, "USB microphone");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(std::hash<AudioDevice>{}(a), std::hash<AudioDevice>{}(c));
    EXPECT_EQ(std::unordered_set<AudioDevice>({a, b, c}).size(), 2u);
}

}  // namespace
