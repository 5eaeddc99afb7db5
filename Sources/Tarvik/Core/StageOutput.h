#pragma once
// What one stage of the pipeline hands to the next: the padded window of audio, the log-mel features,
// the encoder embeddings. The engine's own stages pass the runtime's multi-array; a caller's own stage
// may pass a value of its own type, which only a caller's own next stage understands. The engine's
// stages refuse such a value with their own error.

#include "Platform/CoreML/MLMultiArray.h"

#include <any>
#include <utility>

template <class Kind> class StageOutput {
public:
    // Implicit: a multi-array is every stage's output.
    StageOutput(MLMultiArray array) : value_(std::move(array)) {}
    // A caller's own value.
    static StageOutput custom(std::any value) { return StageOutput(std::move(value)); }

    // Null when the value is not a multi-array.
    const MLMultiArray* multiArray() const { return std::any_cast<MLMultiArray>(&value_); }
    const std::any& value() const { return value_; }

private:
    explicit StageOutput(std::any value) : value_(std::move(value)) {}
    std::any value_;
};

using AudioProcessorOutputType = StageOutput<struct AudioProcessorOutputKind>;
using FeatureExtractorOutputType = StageOutput<struct FeatureExtractorOutputKind>;
using AudioEncoderOutputType = StageOutput<struct AudioEncoderOutputKind>;
