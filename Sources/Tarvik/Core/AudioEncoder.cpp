/*
 * Runs the encoder model on audio features and reads the size of its output from the model's
 * description. The overload that takes a wrapped value unwraps the array and passes it to the
 * array overload, which makes the prediction.
 */
#include "Tarvik/Core/AudioEncoder.h"

#include "Base/Cancellation.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Core/ModelIO.h"
#include "Tarvik/Utilities/WhisperError.h"

std::optional<int> AudioEncoder::embedSize() const {
    return featureDimension(model(), ModelFeatureSide::output, "encoder_output_embeds", 1);
}

std::optional<int> AudioEncoder::sequenceLength() const {
    return featureDimension(model(), ModelFeatureSide::output, "encoder_output_embeds", 3);
}

std::optional<AudioEncoderOutputType> AudioEncoder::encodeFeatures(const FeatureExtractorOutputType& features,
                                                                   const std::stop_token& stop) {
    const MLMultiArray* array = features.multiArray();
    if (!array) throw WhisperError::audioProcessingFailed("AudioEncoder input must be MLMultiArray");
    if (auto embeddings = encodeFeatures(*array, stop)) return AudioEncoderOutputType(std::move(*embeddings));
    return std::nullopt;
}

std::optional<MLMultiArray> AudioEncoder::encodeFeatures(const MLMultiArray& features, const std::stop_token& stop) {
    // The model is fetched once, so the check for null and the prediction use the same one.
    const auto encoder = model();
    if (!encoder) throw WhisperError::modelsUnavailable("Models are unavailable");
    // The prediction is not given the stop token, so a request made after this check does not
    // interrupt it here.
    throwIfCancelled(stop);

    auto output =
        timedPrediction(*encoder, AudioEncoderInput(features), "EncodeAudio", Logging::AudioEncoding::signposter());
    return AudioEncoderOutput(std::move(output)).encoder_output_embeds();
}
