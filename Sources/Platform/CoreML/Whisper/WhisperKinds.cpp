#include "Platform/CoreML/Whisper/WhisperKinds.h"

#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/LogMelFeatures.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <stdexcept>

namespace {

std::string describe(const MLFeatureDescription& feature) {
    if (!feature.multiArrayConstraint) return std::string(featureTypeName(feature.type));
    return std::string(toText(feature.multiArrayConstraint->dataType)) + " " +
           shapeText(feature.multiArrayConstraint->shape);
}

// The manifest's features must be exactly the ones this kind reads and writes, so that the engine's
// size lookups and the kernel agree.
void checkFeatures(const std::string& where, const char* side, const std::vector<MLFeatureDescription>& actual,
                   const MLModelManifest& expected, bool inputs) {
    const auto& wanted = inputs ? expected.inputs : expected.outputs;
    for (const auto& feature : wanted) {
        const auto it = std::find_if(actual.begin(), actual.end(), [&](const auto& f) { return f.name == feature.name; });
        if (it == actual.end())
            throw MLModelError(where + side + " \"" + feature.name + "\" is missing (expected " + describe(feature) + ")");
        if (!it->multiArrayConstraint || it->multiArrayConstraint->shape != feature.multiArrayConstraint->shape ||
            it->multiArrayConstraint->dataType != feature.multiArrayConstraint->dataType)
            throw MLModelError(where + side + " \"" + feature.name + "\" is " + describe(*it) + ", expected " +
                               describe(feature));
    }
    for (const auto& feature : actual)
        if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& f) { return f.name == feature.name; }))
            throw MLModelError(where + side + " \"" + feature.name + "\" is not one of this kind's features");
}

struct Prepared {
    std::string where;
    WhisperDimensions dimensions;
};

Prepared prepareKind(const MLModelKindContext& context, const std::string& kind,
                     nlohmann::ordered_json (*manifestOf)(const WhisperDimensions&),
                     std::vector<WhisperTensorShape> (*tensorsOf)(const WhisperDimensions&)) {
    const auto& manifest = context.manifest;
    Prepared p;
    p.where = "Model " + manifest.manifestPath.string() + " (" + kind + "): ";
    try {
        p.dimensions = whisperDimensionsFromConfig(manifest.config, kind);
    } catch (const std::invalid_argument& error) {
        throw MLModelError(p.where + error.what());
    }
    const auto expected = MLModelManifest::parse(manifestOf(p.dimensions).dump(), manifest.manifestPath);
    checkFeatures(p.where, "input", manifest.inputs, expected, true);
    checkFeatures(p.where, "output", manifest.outputs, expected, false);
    if (!context.weights) throw MLModelError(p.where + "the manifest names no weights file");
    for (const auto& shape : tensorsOf(p.dimensions)) {
        const auto& tensor = context.weights->tensor(shape.name, shape.shape);
        if (tensor.dtype != SafeTensorsDType::F32 && tensor.dtype != SafeTensorsDType::F16 &&
            tensor.dtype != SafeTensorsDType::BF16)
            throw MLModelError("Weights file " + context.weights->path().string() + ": tensor \"" + shape.name +
                               "\" is " + std::string(toText(tensor.dtype)) + ", expected F32, F16 or BF16");
    }
    return p;
}

// Tensors straight from the mapping; once the model has its copy, the pages may go.
WhisperTensorSource sourceOf(const SafeTensorsFile& weights) {
    return {[&weights](const WhisperTensorShape& shape) { return weights.tensor(shape.name); },
            [&weights](const SafeTensor& tensor) { weights.release(tensor); }};
}

MLMultiArray inputArray(const MLFeatureProvider& input, const std::string& name) {
    const auto value = input.featureValue(name);
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw MLModelError("Input \"" + name + "\" must be a multi-array");
    return *array;
}

const std::uint16_t* halves(const MLMultiArray& array) {
    return reinterpret_cast<const std::uint16_t*>(array.data<Float16>());
}
std::uint16_t* halves(MLMultiArray& array) { return reinterpret_cast<std::uint16_t*>(array.data<Float16>()); }

std::shared_ptr<MLFeatureProvider> outputs(std::map<std::string, MLFeatureValue> values) {
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(values));
}

// ---- mel -----------------------------------------------------------------------------------------

class MelKernel : public MLModelKernel {
public:
    MelKernel(const WhisperDimensions& d, std::vector<float> filters)
        : d_(d), mel_(std::move(filters), static_cast<std::size_t>(d.melBins)) {}

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input) const override {
        const auto audio = inputArray(input, "audio");
        const auto frames = static_cast<std::size_t>(d_.melFrames);
        std::vector<float> features(static_cast<std::size_t>(d_.melBins) * frames);
        mel_.compute(ComputePool::shared(), audio.data<float>(), audio.count(), features.data());
        MLMultiArray out({1, d_.melBins, 1, d_.melFrames}, MLMultiArrayDataType::float16);
        convertFloatToHalf(features.data(), halves(out), features.size());
        return outputs({{"melspectrogram_features", MLFeatureValue(out)}});
    }

private:
    WhisperDimensions d_;
    LogMelFeatures mel_;
};

std::shared_ptr<MLModelKernel> makeMelKernel(const MLModelKindContext& context) {
    const auto p = prepareKind(context, whisperMelKind, whisperMelManifest, whisperMelTensors);
    if (context.checkOnly) return nullptr;
    return std::make_shared<MelKernel>(p.dimensions, context.weights->tensor("mel_filters").toFloatVector());
}

// ---- encoder -------------------------------------------------------------------------------------

class EncoderKernel : public MLModelKernel {
public:
    EncoderKernel(const WhisperDimensions& d, const SafeTensorsFile& weights) : encoder_(d, sourceOf(weights)) {}

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input) const override {
        const auto& d = encoder_.dimensions();
        const auto features = inputArray(input, "melspectrogram_features");
        MLMultiArray out({1, d.width, 1, d.audioFrames}, MLMultiArrayDataType::float16);
        encoder_.encode(ComputePool::shared(), halves(features), halves(out));
        return outputs({{"encoder_output_embeds", MLFeatureValue(out)}});
    }

private:
    WhisperAudioEncoder encoder_;
};

std::shared_ptr<MLModelKernel> makeEncoderKernel(const MLModelKindContext& context) {
    const auto p = prepareKind(context, whisperEncoderKind, whisperEncoderManifest, whisperEncoderTensors);
    if (context.checkOnly) return nullptr;
    return std::make_shared<EncoderKernel>(p.dimensions, *context.weights);
}

// ---- decoder -------------------------------------------------------------------------------------

class DecoderKernel : public MLModelKernel {
public:
    DecoderKernel(const WhisperDimensions& d, const SafeTensorsFile& weights) : decoder_(d, sourceOf(weights)) {}

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input) const override {
        const auto& d = decoder_.dimensions();
        const auto ids = inputArray(input, "input_ids");
        const auto length = inputArray(input, "cache_length");
        const auto keys = inputArray(input, "key_cache");
        const auto values = inputArray(input, "value_cache");
        const auto updateMask = inputArray(input, "kv_cache_update_mask");
        const auto encoderOutput = inputArray(input, "encoder_output_embeds");
        const auto padding = inputArray(input, "decoder_key_padding_mask");

        WhisperTextDecoder::Step step;
        step.token = ids.data<std::int32_t>()[0];
        step.position = length.data<std::int32_t>()[0];
        if (step.token < 0 || step.token >= d.vocabularySize)
            throw MLModelError("Input \"input_ids\" holds " + std::to_string(step.token) +
                               ", outside the vocabulary of " + std::to_string(d.vocabularySize));
        if (step.position < 0 || step.position >= d.cacheLength)
            throw MLModelError("Input \"cache_length\" holds " + std::to_string(step.position) + ", outside 0..." +
                               std::to_string(d.cacheLength - 1));
        step.keyCache = halves(keys);
        step.valueCache = halves(values);
        step.updateMask = updateMask.data<std::int32_t>();
        step.paddingMask = halves(padding);

        const auto cross = crossAttention(encoderOutput);
        const int e = d.cacheRows();
        MLMultiArray logits({1, 1, d.vocabularySize}, MLMultiArrayDataType::float16);
        MLMultiArray keyUpdate({1, e, 1, 1}, MLMultiArrayDataType::float16);
        MLMultiArray valueUpdate({1, e, 1, 1}, MLMultiArrayDataType::float16);
        // The step's float results, in buffers this thread keeps from one call to the next (the
        // logits alone are 200 KB): the step writes them all before they are narrowed.
        thread_local std::vector<float> logitValues, keyValues, valueValues, alignment;
        logitValues.resize(static_cast<std::size_t>(d.vocabularySize));
        keyValues.resize(static_cast<std::size_t>(e));
        valueValues.resize(static_cast<std::size_t>(e));
        alignment.resize(d.alignmentHeads.empty() ? 0 : static_cast<std::size_t>(d.audioFrames));
        decoder_.step(ComputePool::shared(), step, *cross,
                      {logitValues.data(), keyValues.data(), valueValues.data(),
                       alignment.empty() ? nullptr : alignment.data()});
        convertFloatToHalf(logitValues.data(), halves(logits), logitValues.size());
        convertFloatToHalf(keyValues.data(), halves(keyUpdate), keyValues.size());
        convertFloatToHalf(valueValues.data(), halves(valueUpdate), valueValues.size());
        std::map<std::string, MLFeatureValue> result{{"logits", MLFeatureValue(logits)},
                                                     {"key_cache_updates", MLFeatureValue(keyUpdate)},
                                                     {"value_cache_updates", MLFeatureValue(valueUpdate)}};
        if (!alignment.empty()) {
            MLMultiArray weights({1, d.audioFrames}, MLMultiArrayDataType::float16);
            convertFloatToHalf(alignment.data(), halves(weights), alignment.size());
            result.emplace("alignment_heads_weights", MLFeatureValue(weights));
        }
        return outputs(std::move(result));
    }

private:
    // Cross-attention keys and values depend only on the encoder output, so they are computed once
    // per output array (keyed by its storage id, never reused for another array) and kept for the
    // few most recent ones. Those of an output array that is gone are never asked for again: their
    // buffers go to the next window (when nobody holds them any more), so a window allocates nothing
    // and a long transcription keeps one window's, not one per entry.
    std::shared_ptr<const WhisperTextDecoder::CrossAttention> crossAttention(const MLMultiArray& encoderOutput) const {
        const auto id = encoderOutput.storageId();
        std::shared_ptr<WhisperTextDecoder::CrossAttention> reused;
        {
            std::lock_guard lock(mutex_);
            for (auto it = recent_.begin(); it != recent_.end(); ++it)
                if (it->id == id) {
                    recent_.splice(recent_.begin(), recent_, it);
                    return recent_.front().cross;
                }
            for (auto it = recent_.begin(); it != recent_.end();) {
                if (!it->output.expired()) {
                    ++it;
                    continue;
                }
                if (!reused && it->cross.use_count() == 1) reused = std::move(it->cross);
                it = recent_.erase(it);
            }
            if (!reused && recent_.size() >= capacity && recent_.back().cross.use_count() == 1) {
                reused = std::move(recent_.back().cross);
                recent_.pop_back();
            }
        }
        if (!reused) reused = std::make_shared<WhisperTextDecoder::CrossAttention>();
        decoder_.crossAttention(ComputePool::shared(), halves(encoderOutput), *reused);
        std::lock_guard lock(mutex_);
        for (const auto& other : recent_)
            if (other.id == id) return other.cross;  // another call got there first
        recent_.push_front({id, encoderOutput.storageWatch(), reused});
        if (recent_.size() > capacity) recent_.pop_back();
        return reused;
    }

    struct Recent {
        std::uint64_t id;
        std::weak_ptr<const void> output;  // the encoder output's storage
        std::shared_ptr<WhisperTextDecoder::CrossAttention> cross;
    };
    static constexpr std::size_t capacity = 4;
    WhisperTextDecoder decoder_;
    mutable std::mutex mutex_;
    mutable std::list<Recent> recent_;
};

std::shared_ptr<MLModelKernel> makeDecoderKernel(const MLModelKindContext& context) {
    const auto p = prepareKind(context, whisperDecoderKind, whisperDecoderManifest, whisperDecoderTensors);
    if (context.checkOnly) return nullptr;
    return std::make_shared<DecoderKernel>(p.dimensions, *context.weights);
}

}  // namespace

void registerWhisperKinds(MLModelKindRegistry& registry) {
    registry.registerKind(whisperMelKind, makeMelKernel);
    registry.registerKind(whisperEncoderKind, makeEncoderKernel);
    registry.registerKind(whisperDecoderKind, makeDecoderKernel);
}
