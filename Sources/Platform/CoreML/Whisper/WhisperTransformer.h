#pragma once
// The Whisper audio encoder and text decoder on float32 weights. The model kinds wrap these; the
// benchmarks build them directly from random weights. Both are immutable once built, so any number of
// threads may run them at once; scratch memory is per call.

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ComputePool;

// Gives the float32 values of one tensor of the layout (already checked for its shape).
using WhisperTensorSource = std::function<std::vector<float>(const WhisperTensorShape&)>;

// Weights of one normalisation or one (possibly stacked) projection.
struct WhisperNorm {
    std::vector<float> weight, bias;
};
struct WhisperProjection {
    std::vector<float> weight, bias;  // [outputs, inputs] and [outputs]
};

class WhisperAudioEncoder {
public:
    WhisperAudioEncoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source);
    ~WhisperAudioEncoder();

    const WhisperDimensions& dimensions() const { return d_; }

    // mel: [melBins, melFrames]; out: [width, audioFrames] (both channel-major, as the features are).
    void encode(ComputePool& pool, const float* mel, float* out) const;

    // Multiply-adds × 2 of one encode call.
    double flops() const;

private:
    struct Layer {
        WhisperNorm attentionNorm, mlpNorm;
        WhisperProjection qkv, out, fc1, fc2;
    };
    WhisperDimensions d_;
    std::vector<float> conv1Weight_, conv1Bias_, conv2Weight_, conv2Bias_, positions_;
    std::vector<Layer> layers_;
    WhisperNorm finalNorm_;
    // The scratch of finished calls, lent to the next ones: a window then reuses memory that is
    // already mapped instead of faulting in and zeroing tens of megabytes of fresh pages.
    struct Scratch;
    class ScratchShelf;
    std::unique_ptr<ScratchShelf> scratch_;
};

class WhisperTextDecoder {
public:
    WhisperTextDecoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source);

    const WhisperDimensions& dimensions() const { return d_; }

    // Cross-attention keys and values of every layer for one encoder output: [audioFrames, width] each.
    struct CrossAttention {
        std::vector<std::vector<float>> keys, values;
    };
    // encoderOutput: [width, audioFrames] (channel-major).
    std::shared_ptr<const CrossAttention> crossAttention(ComputePool& pool, const float* encoderOutput) const;

    // One token. The caches are [layers·width, cacheLength] half-float bit patterns; at positions
    // where updateMask is 1 this step's own key and value stand in for the cache entries.
    // paddingMask (half floats, [cacheLength]) is added to the self-attention scores.
    struct Step {
        int token = 0;
        int position = 0;
        const std::uint16_t* keyCache = nullptr;
        const std::uint16_t* valueCache = nullptr;
        const std::int32_t* updateMask = nullptr;
        const std::uint16_t* paddingMask = nullptr;
    };
    // logits: [vocabularySize]; keyUpdate, valueUpdate: [layers·width]; alignment: [audioFrames] or
    // null (the mean cross-attention weights of the alignment heads).
    struct StepOutput {
        float* logits = nullptr;
        float* keyUpdate = nullptr;
        float* valueUpdate = nullptr;
        float* alignment = nullptr;
    };
    void step(ComputePool& pool, const Step& input, const CrossAttention& cross, const StepOutput& output) const;

    // Bytes of float32 weights one step reads.
    double stepWeightBytes() const;

private:
    struct Layer {
        WhisperNorm selfNorm, crossNorm, mlpNorm;
        WhisperProjection qkv, selfOut, crossQuery, crossKv, crossOut, fc1, fc2;
    };
    WhisperDimensions d_;
    std::vector<float> tokenEmbedding_, positions_;
    std::vector<Layer> layers_;
    WhisperNorm finalNorm_;
};
