#include <gtest/gtest.h>

#include "Tarvik/Core/TarvikConfig.h"

TEST(AudioInputOptions, ChannelModesAndLoadingModes) {
    using Mode = AudioInputOptions::ChannelMode;
    EXPECT_NE(Mode::sumChannels(std::vector<std::int64_t>{}), Mode::sumChannels()) << "an empty list is not no list";
    EXPECT_EQ(Mode::sumChannels(std::vector<std::int64_t>{0, 2}), Mode::sumChannels(std::vector<std::int64_t>{0, 2}));
    EXPECT_NE(Mode::specificChannel(1), Mode::specificChannel(0));
    EXPECT_EQ(Mode::specificChannel(1).channel(), 1);
    EXPECT_FALSE(Mode::sumChannels().channels());

    const auto incremental = AudioInputOptions::AudioLoadingMode::incremental();
    EXPECT_TRUE(incremental.isIncremental());
    EXPECT_EQ(incremental.chunkDurationSeconds(), 120.0);
    EXPECT_EQ(incremental.maxBufferedChunks(), 2);

    const auto defaults = AudioInputOptions::engineDefault();
    EXPECT_EQ(defaults.channelMode, Mode::sumChannels());
    EXPECT_FALSE(defaults.audioLoadingMode.isIncremental());
}

TEST(TarvikConfig, StoresEveryValueAsGiven) {
    const TarvikConfig defaults;
    EXPECT_FALSE(defaults.model || defaults.modelFolder || defaults.computeOptions || defaults.audioInputConfig() ||
                 defaults.logitsFilters || defaults.prewarm || defaults.load);
    EXPECT_FALSE(defaults.audioProcessor || defaults.textDecoder || defaults.voiceActivityDetector);
    EXPECT_TRUE(defaults.download);

    const TarvikConfig config{.model = "large-v3-v20240930_626MB",
                              .downloadBase = std::filesystem::path("/base"),
                              .modelRepo = "org/models",
                              .modelToken = "secret",
                              .modelEndpoint = "http://127.0.0.1:9",
                              .modelFolder = "/models/base",
                              .tokenizerFolder = std::filesystem::path("/tok"),
                              .computeOptions = ModelComputeOptions{.melCompute = MLComputeUnits::cpuOnly},
                              .logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{},
                              .verbose = true,
                              .logLevel = Logging::LogLevel::debug,
                              .prewarm = true,
                              .load = false,
                              .download = false,
                              .useBackgroundDownloadSession = true};
    EXPECT_EQ(config.model, "large-v3-v20240930_626MB");
    EXPECT_EQ(config.modelFolder, "/models/base");
    EXPECT_EQ(config.tokenizerFolder, std::filesystem::path("/tok"));
    EXPECT_EQ(config.computeOptions->audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(config.logitsFilters && config.logitsFilters->empty());
    EXPECT_EQ(config.logLevel, Logging::LogLevel::debug);
    EXPECT_EQ(config.prewarm, true);
    EXPECT_EQ(config.load, false);
    EXPECT_FALSE(config.download);
    EXPECT_TRUE(config.useBackgroundDownloadSession);
}

TEST(TarvikConfig, AudioInputConfigReadsAndWritesItsStorage) {
    TarvikConfig config;
    config.setAudioInputConfig(AudioInputOptions{.channelMode = AudioInputOptions::ChannelMode::specificChannel(1),
                                                 .audioLoadingMode = AudioInputOptions::AudioLoadingMode::incremental(30, 4)});
    ASSERT_TRUE(config.audioInputConfig());
    EXPECT_EQ(config.audioInputConfig()->channelMode, AudioInputOptions::ChannelMode::specificChannel(1));
    EXPECT_EQ(config.audioInputConfig()->audioLoadingMode.chunkDurationSeconds(), 30);
    EXPECT_EQ(config.audioInputConfigStorage->audioLoadingMode.maxBufferedChunks(), 4);
    config.setAudioInputConfig(std::nullopt);
    EXPECT_FALSE(config.audioInputConfigStorage);
}
