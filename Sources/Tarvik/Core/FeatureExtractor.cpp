/*
 * Runs the mel model on one window of samples and reads the model's expected sizes out of its own
 * description. The two size queries share one lookup helper that answers none at the first thing
 * it cannot find. A prediction goes through a timing wrapper, and its result is then unwrapped by
 * feature name, which throws if the model gave no such multi-array.
 */
#include "Tarvik/Core/FeatureExtractor.h"

#include "Base/Cancellation.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/ModelIO.h"
#include "Tarvik/Utilities/WhisperError.h"

std::optional<int> featureDimension(const std::shared_ptr<MLModel>& model, ModelFeatureSide side,
                                    const std::string& feature, std::size_t dimension) {
    if (!model) return std::nullopt;
    const auto& description = model->modelDescription();
    const auto& features = side == ModelFeatureSide::input ? description.inputDescriptionsByName
                                                           : description.outputDescriptionsByName;
    const auto found = features.find(feature);
    if (found == features.end() || found->second.type != MLFeatureType::multiArray) return std::nullopt;
    const auto& constraint = found->second.multiArrayConstraint;
    // A shape with 2 entries has dimensions 0 and 1, so asking for dimension 2 gives none instead
    // of reading past the end.
    if (!constraint || constraint->shape.size() <= dimension) return std::nullopt;
    return constraint->shape[dimension];
}

std::shared_ptr<MLFeatureProvider> timedPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                   std::string_view name, const Logging::Signposter& signposter) {
    auto interval = Logging::beginSignpost(name, signposter);
    try {
        auto output = model.prediction(input, MLPredictionOptions{});
        Logging::endSignpost(name, interval, signposter);
        return output;
    } catch (...) {
        Logging::endSignpost(name, interval, signposter);
        // Rethrows the original exception with its type intact; without this branch a failed
        // prediction would leave the interval open.
        throw;
    }
}

std::optional<int> FeatureExtractor::melCount() const {
    // A described output shape of [1, 80, 1, 3000], for example, gives 80.
    return featureDimension(model(), ModelFeatureSide::output, "melspectrogram_features", 1);
}

std::optional<int> FeatureExtractor::windowSamples() const {
    return featureDimension(model(), ModelFeatureSide::input, "audio", 0);
}

std::optional<FeatureExtractorOutputType> FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                              const std::stop_token& stop) {
    const MLMultiArray* samples = audio.multiArray();
    if (!samples) throw WhisperError::audioProcessingFailed("FeatureExtractor input must be MLMultiArray");
    // Holding this shared pointer keeps the model alive through the prediction, even if the loaded
    // model is replaced meanwhile.
    const auto mel = model();
    if (!mel) throw WhisperError::modelsUnavailable("Models are unavailable");
    // The token is looked at only here, so a stop requested during the prediction does not
    // interrupt it.
    throwIfCancelled(stop);

    auto output = timedPrediction(*mel, MelSpectrogramInput(*samples), "ExtractAudioFeatures",
                                  Logging::FeatureExtractor::signposter());
    return MelSpectrogramOutput(std::move(output)).melspectrogramFeatures();
}
