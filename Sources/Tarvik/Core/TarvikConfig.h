#pragma once
// Everything the engine is created with. The engine reads each field once, while it is built; later
// changes to the object do not reach it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PellarCore/Logging/LogLevel.h"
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

// Each value is stored as given; nothing is checked or derived. Built with designated initialisers:
// TarvikConfig{.modelFolder = "/models/base", .load = true}.
struct TarvikConfig {
    // A model folder name on the hub (such as "large-v3-v20240930_626MB"); absent: the device's default.
    std::optional<std::string> model = std::nullopt;
    // Base of the hub client's downloads, and of the tokenizer's when tokenizerFolder is absent.
    std::optional<std::filesystem::path> downloadBase = std::nullopt;
    std::optional<std::string> modelRepo = std::nullopt;
    std::optional<std::string> modelToken = std::nullopt;
    std::optional<std::string> modelEndpoint = std::nullopt;
    // A folder that already holds the model files: loaded from without downloading.
    std::optional<std::string> modelFolder = std::nullopt;
    std::optional<std::filesystem::path> tokenizerFolder = std::nullopt;
    std::optional<ModelComputeOptions> computeOptions = std::nullopt;
    // The audio input options behind audioInputConfig(); absent means the engine's default ones.
    std::optional<AudioInputOptions> audioInputConfigStorage = std::nullopt;
    std::shared_ptr<AudioProcessing> audioProcessor = nullptr;
    std::shared_ptr<FeatureExtracting> featureExtractor = nullptr;
    std::shared_ptr<AudioEncoding> audioEncoder = nullptr;
    std::shared_ptr<TextDecoding> textDecoder = nullptr;
    // Run before the decoder's built-in filters.
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters = std::nullopt;
    std::shared_ptr<SegmentSeeking> segmentSeeker = nullptr;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector = nullptr;
    // When false nothing is logged; when true the engine logs at logLevel.
    bool verbose = false;
    LogLevel logLevel = LogLevel::info;
    std::optional<bool> prewarm = std::nullopt;
    // Absent: load only when modelFolder is set.
    std::optional<bool> load = std::nullopt;
    bool download = true;
    bool useBackgroundDownloadSession = false;

    const std::optional<AudioInputOptions>& audioInputConfig() const { return audioInputConfigStorage; }
    void setAudioInputConfig(std::optional<AudioInputOptions> options) { audioInputConfigStorage = std::move(options); }
};
