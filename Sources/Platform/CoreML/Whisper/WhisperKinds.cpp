#include "Platform/CoreML/Whisper/WhisperKinds.h"

#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/LogMelFeatures.h"
#include "Platform/CoreML/Whisper/PreparedWeights.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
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

// The tensor a file holds for one of the layout's: itself, or for a transposed matrix that a file
// written before holds in the checkpoint's order, that one.
WhisperTensorShape heldAs(const SafeTensorsFile& file, const WhisperTensorShape& shape) {
    if (shape.transposeOf.empty() || file.find(shape.name) || !file.find(shape.transposeOf)) return shape;
    return whisperCheckpointTensor(shape);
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
        const auto wanted = heldAs(*context.weights, shape);
        const auto& tensor = context.weights->tensor(wanted.name, wanted.shape);
        if (tensor.dtype != SafeTensorsDType::F32 && tensor.dtype != SafeTensorsDType::F16 &&
            tensor.dtype != SafeTensorsDType::BF16)
            throw MLModelError("Weights file " + context.weights->path().string() + ": tensor \"" + wanted.name +
                               "\" is " + std::string(toText(tensor.dtype)) + ", expected F32, F16 or BF16");
    }
    return p;
}

// Tensors straight from the mapping, which the model keeps where it uses them in place (their pages
// brought in as it loads); once the model has its copy of one, its pages may go. A transposed matrix
// comes in the checkpoint's order from a file written before (the tensor's name says which).
// On the bfloat16 path, with the file's prepared matrices beside it; where they hold most of the
// weights (the encoder's), the model reads only the rest of the weights file, each tensor it asks for
// and not the file around it.
WhisperTensorSource sourceOf(const std::shared_ptr<const SafeTensorsFile>& weights) {
    const SafeTensorsFile& file = *weights;
    auto prepared = whisper::matmulPath() == whisper::MatmulPath::bfloat16
                        ? std::make_shared<whisper::PreparedWeights>(file)
                        : nullptr;
    const bool some = prepared && prepared->heldBytes() >= file.identity().size / 2;
    if (some) file.readOnlyWhatIsAsked();
    return {[&file, some](const WhisperTensorShape& shape) {
                const SafeTensor& tensor = file.tensor(heldAs(file, shape).name);
                if (some) file.readAhead(tensor);
                return tensor;
            },
            [&file](const SafeTensor& tensor) { file.release(tensor); }, weights,
            [&file](const SafeTensor& tensor) { file.bringIn(tensor); }, std::move(prepared)};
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
        const std::size_t count = static_cast<std::size_t>(d_.melBins) * static_cast<std::size_t>(d_.melFrames);
        // Float features in the reserve's pages (where the encoder's scratch goes next), not a heap
        // block of their own that would stay resident beside the window's arrays once freed.
        const auto features = reserve_->take(count * sizeof(float));
        float* const values = reinterpret_cast<float*>(features.data());
        mel_.compute(ComputePool::shared(), audio.data<float>(), audio.count(), values);
        MLMultiArray out({1, d_.melBins, 1, d_.melFrames}, MLMultiArrayDataType::float16);
        convertFloatToHalf(values, halves(out), count);
        return outputs({{"melspectrogram_features", MLFeatureValue(out)}});
    }

private:
    WhisperDimensions d_;
    LogMelFeatures mel_;
    std::shared_ptr<whisper::ScratchReserve> reserve_ = whisper::ScratchReserve::shared();
};

std::shared_ptr<MLModelKernel> makeMelKernel(const MLModelKindContext& context) {
    const auto p = prepareKind(context, whisperMelKind, whisperMelManifest, whisperMelTensors);
    if (context.checkOnly) return nullptr;
    return std::make_shared<MelKernel>(p.dimensions, context.weights->tensor("mel_filters").toFloatVector());
}

// ---- encoder -------------------------------------------------------------------------------------

class EncoderKernel : public MLModelKernel {
public:
    EncoderKernel(const WhisperDimensions& d, const std::shared_ptr<const SafeTensorsFile>& weights)
        : encoder_(d, sourceOf(weights)) {}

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
    return std::make_shared<EncoderKernel>(p.dimensions, context.weights);
}

// ---- decoder -------------------------------------------------------------------------------------

class DecoderKernel : public MLModelKernel {
public:
    DecoderKernel(const WhisperDimensions& d, const std::shared_ptr<const SafeTensorsFile>& weights)
        : decoder_(d, sourceOf(weights)) {}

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
    using CrossAttention = WhisperTextDecoder::CrossAttention;
    // Cross-attention keys and values depend only on the encoder output, so they are computed once
    // per output array (keyed by its storage id, never reused for another array) and kept for the
    // few most recent ones, each only while its array lives: once the array is gone its buffer goes
    // back to the models' reserve (at once, or when the last step reading it ends), and the next
    // window's encoder runs in those pages instead of beside them.
    std::shared_ptr<const CrossAttention> crossAttention(const MLMultiArray& encoderOutput) const {
        const auto id = encoderOutput.storageId();
        {
            const std::lock_guard lock(recent_->mutex);
            auto& list = recent_->list;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->id == id) {
                    list.splice(list.begin(), list, it);
                    return list.front().cross;
                }
        }
        auto made = std::make_shared<CrossAttention>();
        decoder_.crossAttention(ComputePool::shared(), halves(encoderOutput), *made);
        std::shared_ptr<const CrossAttention> evicted;  // let go of outside the lock
        {
            const std::lock_guard lock(recent_->mutex);
            auto& list = recent_->list;
            for (const auto& other : list)
                if (other.id == id) return other.cross;  // another call got there first
            list.push_front({id, made});
            if (list.size() > capacity) {
                evicted = std::move(list.back().cross);
                list.pop_back();
            }
        }
        encoderOutput.whenStorageReleased([recent = std::weak_ptr<Recent>(recent_), id] {
            if (const auto kept = recent.lock()) kept->forget(id);
        });
        return made;
    }

    struct Recent {
        struct Entry {
            std::uint64_t id;
            std::shared_ptr<const CrossAttention> cross;
        };
        std::mutex mutex;
        std::list<Entry> list;
        void forget(std::uint64_t id) {
            std::shared_ptr<const CrossAttention> gone;  // let go of outside the lock
            const std::lock_guard lock(mutex);
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->id == id) {
                    gone = std::move(it->cross);
                    list.erase(it);
                    return;
                }
        }
    };
    static constexpr std::size_t capacity = 4;
    WhisperTextDecoder decoder_;
    std::shared_ptr<Recent> recent_ = std::make_shared<Recent>();
};

std::shared_ptr<MLModelKernel> makeDecoderKernel(const MLModelKindContext& context) {
    const auto p = prepareKind(context, whisperDecoderKind, whisperDecoderManifest, whisperDecoderTensors);
    if (context.checkOnly) return nullptr;
    return std::make_shared<DecoderKernel>(p.dimensions, context.weights);
}

}  // namespace

void registerWhisperKinds(MLModelKindRegistry& registry) {
    registry.registerKind(whisperMelKind, makeMelKernel);
    registry.registerKind(whisperEncoderKind, makeEncoderKernel);
    registry.registerKind(whisperDecoderKind, makeDecoderKernel);
}
