#pragma once
// Everything the engine is created with. The engine reads each field once, while it is built; later
// changes to the object do not reach it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/Audio/AudioInputOptions.h"
#include "Tarvik/Core/ModelVariant.h"

// The pipeline stages a configuration may replace, defined with the stages themselves.
class AudioProcessing;
class FeatureExtracting;
class AudioEncoding;
class TextDecoding;
class LogitsFiltering;
class SegmentSeeking;
class VoiceActivityDetector;

class TarvikConfig {
public:
    // Each value is stored as given; nothing is checked or derived.
    explicit TarvikConfig(std::optional<std::string> model = std::nullopt,
                          std::optional<std::filesystem::path> downloadBase = std::nullopt,
                          std::optional<std::string> modelRepo = std::nullopt,
                          std::optional<std::string> modelToken = std::nullopt,
                          std::optional<std::string> modelEndpoint = std::nullopt,
                          std::optional<std::string> modelFolder = std::nullopt,
                          std::optional<std::filesystem::path> tokenizerFolder = std::nullopt,
                          std::optional<ModelComputeOptions> computeOptions = std::nullopt,
                          std::optional<AudioInputOptions> audioInputConfig = std::nullopt,
                          std::shared_ptr<AudioProcessing> audioProcessor = nullptr,
                          std::shared_ptr<FeatureExtracting> featureExtractor = nullptr,
                          std::shared_ptr<AudioEncoding> audioEncoder = nullptr,
                          std::shared_ptr<TextDecoding> textDecoder = nullptr,
                          std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters = std::nullopt,
                          std::shared_ptr<SegmentSeeking> segmentSeeker = nullptr,
                          std::shared_ptr<VoiceActivityDetector> voiceActivityDetector = nullptr,
                          bool verbose = false, Logging::LogLevel logLevel = Logging::LogLevel::info,
                          std::optional<bool> prewarm = std::nullopt, std::optional<bool> load = std::nullopt,
                          bool download = true, bool useBackgroundDownloadSession = false);

    // A model folder name on the hub (such as "large-v3-v20240930_626MB"); absent: the device's default.
    std::optional<std::string> model;
    // Base of the hub client's downloads, and of the tokenizer's when tokenizerFolder is absent.
    std::optional<std::filesystem::path> downloadBase;
    std::optional<std::string> modelRepo;
    std::optional<std::string> modelToken;
    std::optional<std::string> modelEndpoint;
    // A folder that already holds the model files: loaded from without downloading.
    std::optional<std::string> modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    std::optional<ModelComputeOptions> computeOptions;
    std::optional<AudioInputOptions> audioInputConfigStorage;
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    // Run before the decoder's built-in filters.
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    // When false nothing is logged; when true the engine logs at logLevel.
    bool verbose;
    Logging::LogLevel logLevel;
    std::optional<bool> prewarm;
    // Absent: load only when modelFolder is set.
    std::optional<bool> load;
    bool download;
    bool useBackgroundDownloadSession;

    // The audio input options; absent means the engine's default ones.
    const std::optional<AudioInputOptions>& audioInputConfig() const { return audioInputConfigStorage; }
    void setAudioInputConfig(std::optional<AudioInputOptions> options) { audioInputConfigStorage = std::move(options); }
};
