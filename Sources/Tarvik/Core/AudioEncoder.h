#pragma once
// The encoder stage: log-mel features in, the embeddings the text decoder attends to out.

#include "Tarvik/Core/StageOutput.h"
#include "Tarvik/Core/WhisperMLModel.h"

#include <optional>
#include <stop_token>

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
    // Width of one embedding of the loaded model; none without one.
    virtual std::optional<int> embedSize() const = 0;
    // Throws WhisperError, CancellationError once `stop` is requested, or the model's own error.
    virtual std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                                 const std::stop_token& stop = {}) = 0;
};

// Runs the "AudioEncoder" model. Only the model reference is locked; concurrent windows predict at once.
class AudioEncoder : public AudioEncoding, public WhisperMLModel {
public:
    AudioEncoder() = default;

    // Read from the model's description on every call: dimensions 1 and 3 of "encoder_output_embeds".
    std::optional<int> embedSize() const override;
    std::optional<int> sequenceLength() const;

    // Refuses a value that is not a multi-array ("AudioEncoder input must be MLMultiArray") before
    // anything else, then as the multi-array form.
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                         const std::stop_token& stop = {}) override;
    // Checks that a model is loaded ("Models are unavailable"), then that the caller has not stopped;
    // the embeddings are returned as the model made them.
    std::optional<MLMultiArray> encodeFeatures(const MLMultiArray& features, const std::stop_token& stop = {});
};
