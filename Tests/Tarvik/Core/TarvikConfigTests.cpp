/*
 * Pins how the audio input options compare and what they default to: channel modes are equal when
 * both kind and contents match, and loading is not incremental unless asked for.
 */
#include <gtest/gtest.h>

#include "Tarvik/Core/TarvikConfig.h"

TEST(AudioInputOptions, ChannelModesAndLoadingModes) {
    using Mode = AudioInputOptions::ChannelMode;
    EXPECT_NE(Mode::sumChannels(std::vector<std::int64_t>{}), Mode::sumChannels()) << "an empty list is not no list";
    EXPECT_EQ(Mode::sumChannels(std::vector<std::int64_t>{0, 2}), Mode::sumChannels(std::vector<std::int64_t>{0, 2}));
    EXPECT_NE(Mode::specificChannel(1), Mode::specificChannel(0));
    EXPECT_EQ(Mode::specificChannel(1).channel(), 1);
    // Without a list the accessor is empty, which means no selection was made.
    EXPECT_FALSE(Mode::sumChannels().channels());

    const auto incremental = AudioInputOptions::AudioLoadingMode::incremental();
    EXPECT_TRUE(incremental.isIncremental());
    EXPECT_EQ(incremental.chunkDurationSeconds(), 120.0);
    EXPECT_EQ(incremental.maxBufferedChunks(), 2);

    const auto defaults = AudioInputOptions::engineDefault();
    // The default mode carries no channel list.
    EXPECT_EQ(defaults.channelMode, Mode::sumChannels());
    EXPECT_FALSE(defaults.audioLoadingMode.isIncremental());
}
