#pragma once
// The Whisper audio encoder and text decoder. Their matrices stay 16-bit in memory (the file's
// float16 or bfloat16; bfloat16 for the large products where the processor multiplies it), never
// widened as a whole; norms and biases are float32. The model kinds wrap these; the benchmarks build
// them directly from random weights. Both are immutable once built, so any number of threads may run
// them at once; scratch memory is per call, taken from the models' ScratchReserve for the call and
// given back after it.

#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/HalfKernels.h"
#include "Platform/CoreML/Whisper/WeightMemory.h"
#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ComputePool;
namespace whisper {
class PreparedWeights;
}

// Gives one tensor of the layout (already checked for its shape) as F16, BF16 or F32 values; `read`'s
// result stays valid until the next read, and `done` (may be empty) is told when its bytes are no
// longer needed, so that a memory-mapped file can let go of their pages while the model loads.
//
// A source over a mapped weights file also gives the mapping: what `read` gives then stays valid while
// it lives, so the model keeps it and uses the tensors that already hold the values it would keep
// (their type, their order) in place, copying and converting only the others; `inPlace` (may be
// empty) is told of each tensor so used, to bring its pages in while the model loads rather than on
// its first call.
//
// On the bfloat16 path a source over a weights file may also give that file's prepared matrices
// (PreparedWeights.h): the model then takes its large products' weights from them where they hold
// them, keeps them while it lives, and has them written once it is built when any was missing.
struct WhisperTensorSource {
    std::function<SafeTensor(const WhisperTensorShape&)> read;
    std::function<void(const SafeTensor&)> done;
    std::shared_ptr<const void> mapping;
    std::function<void(const SafeTensor&)> inPlace;
    std::shared_ptr<whisper::PreparedWeights> prepared;
};

namespace whisper {
// Appends a tensor's values (F16, BF16 or F32) to `out` as 16-bit values of `type`: a copy where the
// file holds that type, rounded to nearest, ties to even, otherwise. Each run of `releaseRun` values
// is told to `done` (may be empty) once copied: a large tensor (the token embedding: 133 MB in
// large-v3-turbo) then never lies in memory twice, in the mapping's pages and in its copy, while the
// model loads, and its pages go in a few large releases, not thousands of small ones (each one costs
// every core the process ran on a flush of its address translations).
inline constexpr std::size_t releaseRun = std::size_t{1} << 21;
void appendHalves(const SafeTensor& tensor, WeightType type, WeightBits& out,
                  const std::function<void(const SafeTensor&)>& done);
// Values [begin, begin + count) of a tensor (F16, BF16 or F32) as 16-bit values of `type` into out.
void convertHalves(const SafeTensor& tensor, std::size_t begin, std::size_t count, WeightType type,
                   std::uint16_t* out);
}  // namespace whisper

// Weights of one normalisation or one (possibly stacked) projection.
struct WhisperNorm {
    std::vector<float> weight, bias;
};
struct WhisperProjection {
    whisper::HalfMatrix weight;  // [outputs, inputs]
    std::vector<float> bias;     // [outputs]
};

class WhisperAudioEncoder {
public:
    WhisperAudioEncoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source);

    const WhisperDimensions& dimensions() const { return d_; }

    // mel: [melBins, melFrames]; out: [width, audioFrames] (both channel-major, as the features are).
    void encode(ComputePool& pool, const float* mel, float* out) const;
    // The same on float16 bit patterns, as the model's features and output hold them.
    void encode(ComputePool& pool, const std::uint16_t* mel, std::uint16_t* out) const;

    // Multiply-adds × 2 of one encode call.
    double flops() const;

private:
    struct Layer {
        WhisperNorm attentionNorm, mlpNorm;
        WhisperProjection qkv, out, fc1, fc2;
    };
    WhisperDimensions d_;
    std::shared_ptr<const void> mapping_;  // the weights file, where matrices lie in place in it
    std::shared_ptr<const void> prepared_;  // its prepared matrices, where they lie in place in theirs
    std::shared_ptr<whisper::ScratchReserve> reserve_ = whisper::ScratchReserve::shared();
    WhisperProjection conv1_, conv2_;  // weights [out, in · 3] (each input's three taps side by side)
    whisper::HalfMatrix positions_;
    std::vector<Layer> layers_;
    WhisperNorm finalNorm_;
    // From float32 or float16 features into float32 or float16 output, whichever is not null.
    void encodeOf(ComputePool& pool, const float* melFloats, const std::uint16_t* melHalves, float* outFloats,
                  std::uint16_t* outHalves) const;
};

class WhisperTextDecoder {
public:
    WhisperTextDecoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source);

    const WhisperDimensions& dimensions() const { return d_; }

    // Cross-attention keys and values of every layer for one encoder output: float16 bit patterns,
    // head after head, [heads, audioFrames, width / heads] each, so that a step reads each head's
    // in one run. All of them in one buffer of the reserve, which it goes back to with this.
    struct CrossAttention {
        whisper::ScratchReserve::Block block;
        std::size_t layerValues = 0;  // audioFrames · width
        std::size_t layers = 0;
        // Every layer's keys, then every layer's values.
        std::uint16_t* keys(std::size_t layer) {
            return reinterpret_cast<std::uint16_t*>(block.data()) + layer * layerValues;
        }
        std::uint16_t* values(std::size_t layer) { return keys(layers + layer); }
        const std::uint16_t* keys(std::size_t layer) const { return const_cast<CrossAttention*>(this)->keys(layer); }
        const std::uint16_t* values(std::size_t layer) const { return keys(layers + layer); }
    };
    // encoderOutput: [width, audioFrames] (channel-major). Writes into `into`, whose buffer is
    // reused when it is large enough.
    void crossAttention(ComputePool& pool, const float* encoderOutput, CrossAttention& into) const;
    // The same from float16 bit patterns, widened a pass of rows at a time.
    void crossAttention(ComputePool& pool, const std::uint16_t* encoderOutput, CrossAttention& into) const;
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

    // Bytes of weights one step reads (the cross-attention keys and values not counted).
    double stepWeightBytes() const;
    // Bytes of the cross-attention keys and values one step reads.
    double stepCrossAttentionBytes() const;

private:
    // selfOut, crossOut and fc2 keep their weights transposed, [inputs, outputs]: a step multiplies
    // one head's inputs (one block of hidden features') by each, a run of whole rows that way.
    struct Layer {
        WhisperNorm selfNorm, crossNorm, mlpNorm;
        WhisperProjection qkv, selfOut, crossQuery, crossKv, crossOut, fc1, fc2;
    };
    WhisperDimensions d_;
    std::shared_ptr<const void> mapping_;  // the weights file, where matrices lie in place in it
    std::shared_ptr<const void> prepared_;  // its prepared matrices, where they lie in place in theirs
    std::shared_ptr<whisper::ScratchReserve> reserve_ = whisper::ScratchReserve::shared();
    whisper::HalfMatrix tokenEmbedding_, positions_;
    std::vector<Layer> layers_;
    WhisperNorm finalNorm_;
    // From float32 or float16 output, whichever is not null.
    void crossAttentionOf(ComputePool& pool, const float* floats, const std::uint16_t* halves,
                          CrossAttention& into) const;
};
