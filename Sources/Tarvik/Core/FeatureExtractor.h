#pragma once
// The log-mel stage: one padded window of 16 kHz samples in, the mel model's features out.

#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/StageOutput.h"
#include "Tarvik/Core/WhisperMLModel.h"

#include <optional>
#include <stop_token>
#include <string_view>

class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;
    // Mel bins of the loaded model; none without one.
    virtual std::optional<int> melCount() const = 0;
    // Samples of one window the loaded model takes; none without one (callers then use 480,000).
    virtual std::optional<int> windowSamples() const = 0;
    // Throws WhisperError, CancellationError once `stop` is requested, or the model's own error.
    virtual std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                        const std::stop_token& stop = {}) = 0;
};

// Runs the "MelSpectrogram" model. Only the model reference is locked; concurrent windows predict at once.
class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
public:
    FeatureExtractor() = default;

    // Read from the model's description on every call: dimension 1 of the "melspectrogram_features"
    // output and dimension 0 of the "audio" input.
    std::optional<int> melCount() const override;
    std::optional<int> windowSamples() const override;

    // Checks, in this order: the input is a multi-array ("FeatureExtractor input must be MLMultiArray"),
    // a model is loaded ("Models are unavailable"), the caller has not stopped. The features are
    // returned as the model made them.
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                const std::stop_token& stop = {}) override;
};

// Dimension `dimension` of the named feature's multi-array shape in the model's inputs or outputs; none
// when there is no model, no such feature, it is not a multi-array, or its shape is shorter.
enum class ModelFeatureSide { input, output };
std::optional<int> featureDimension(const std::shared_ptr<MLModel>& model, ModelFeatureSide side,
                                    const std::string& feature, std::size_t dimension);

// The model's prediction inside a signpost interval of that name, ended whether it returns or throws.
std::shared_ptr<MLFeatureProvider> timedPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                   std::string_view interval, const Logging::Signposter& signposter);
