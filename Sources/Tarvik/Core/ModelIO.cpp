/*
 * Implements name-based lookup between typed model fields and the generic feature provider
 * interface. Inputs answer a requested name with the matching array and give none for other names.
 * Outputs work the other way: they ask the wrapped provider for a name and unpack the multi-array,
 * either throwing or returning none when it is absent. Outputs can also be built straight from
 * arrays, in which case a dictionary provider stands where a prediction's result would be.
 */
#include "Tarvik/Core/ModelIO.h"

#include "Platform/CoreML/MLModelError.h"

namespace {
std::optional<MLFeatureValue> valueIf(const std::string& name, const char* wanted, const MLMultiArray& array) {
    // Compares the characters, not the pointers, because one side is a std::string.
    if (name == wanted) return MLFeatureValue(array);
    return std::nullopt;
}

// Returns the const base type that ModelOutput stores, so outputs made from arrays and outputs
// made from predictions share the same lookup path.
std::shared_ptr<const MLFeatureProvider> dictionary(std::map<std::string, MLMultiArray> arrays) {
    return std::make_shared<MLDictionaryFeatureProvider>(arrays);
}
}  // namespace

std::set<std::string> MelSpectrogramInput::featureNames() const { return {"audio"}; }
std::optional<MLFeatureValue> MelSpectrogramInput::featureValue(const std::string& name) const {
    return valueIf(name, "audio", audio);
}

std::set<std::string> AudioEncoderInput::featureNames() const { return {"melspectrogram_features"}; }
std::optional<MLFeatureValue> AudioEncoderInput::featureValue(const std::string& name) const {
    return valueIf(name, "melspectrogram_features", melspectrogram_features);
}

TextDecoderInput::TextDecoderInput(MLMultiArray input_ids, MLMultiArray cache_length, MLMultiArray key_cache,
                                   MLMultiArray value_cache, MLMultiArray kv_cache_update_mask,
                                   MLMultiArray encoder_output_embeds, MLMultiArray decoder_key_padding_mask)
    : input_ids(std::move(input_ids)),
      cache_length(std::move(cache_length)),
      key_cache(std::move(key_cache)),
      value_cache(std::move(value_cache)),
      kv_cache_update_mask(std::move(kv_cache_update_mask)),
      encoder_output_embeds(std::move(encoder_output_embeds)),
      decoder_key_padding_mask(std::move(decoder_key_padding_mask)) {}

// Converts each shaped array to a multi-array and delegates to the constructor above, so the
// fields are set in one place. The ids and the length are 32-bit integers; the other five are
// floats.
TextDecoderInput::TextDecoderInput(const MLShapedArray<std::int32_t>& input_ids,
                                   const MLShapedArray<std::int32_t>& cache_length,
                                   const MLShapedArray<float>& key_cache, const MLShapedArray<float>& value_cache,
                                   const MLShapedArray<float>& kv_cache_update_mask,
                                   const MLShapedArray<float>& encoder_output_embeds,
                                   const MLShapedArray<float>& decoder_key_padding_mask)
    : TextDecoderInput(MLMultiArray(input_ids), MLMultiArray(cache_length), MLMultiArray(key_cache),
                       MLMultiArray(value_cache), MLMultiArray(kv_cache_update_mask),
                       MLMultiArray(encoder_output_embeds), MLMultiArray(decoder_key_padding_mask)) {}

// These names must stay in step with the table in featureValue: a name listed only here would be
// announced but looked up as none.
std::set<std::string> TextDecoderInput::featureNames() const {
    return {"input_ids",   "cache_length",          "key_cache",
            "value_cache", "kv_cache_update_mask",  "encoder_output_embeds",
            "decoder_key_padding_mask"};
}

std::optional<MLFeatureValue> TextDecoderInput::featureValue(const std::string& name) const {
    // The table holds pointers to the fields, so a lookup wraps only the array that matches and
    // leaves the other six alone.
    const std::pair<const char*, const MLMultiArray*> fields[] = {
        {"input_ids", &input_ids},
        {"cache_length", &cache_length},
        {"key_cache", &key_cache},
        {"value_cache", &value_cache},
        {"kv_cache_update_mask", &kv_cache_update_mask},
        {"encoder_output_embeds", &encoder_output_embeds},
        {"decoder_key_padding_mask", &decoder_key_padding_mask},
    };
    for (const auto& [field, array] : fields)
        if (name == field) return MLFeatureValue(*array);
    return std::nullopt;
}

// Builds on optional(), so a missing feature and one of another type end in the same error, which
// names the feature.
MLMultiArray ModelOutput::required(const std::string& name) const {
    if (auto array = optional(name)) return *array;
    throw MLModelError("The model output has no multi-array \"" + name + "\"");
}

std::optional<MLMultiArray> ModelOutput::optional(const std::string& name) const {
    // Two steps can give none: the provider may not have the name, or its value may not hold a
    // multi-array.
    const auto value = provider->featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

MelSpectrogramOutput::MelSpectrogramOutput(const MLMultiArray& melspectrogram_features)
    : ModelOutput(dictionary({{"melspectrogram_features", melspectrogram_features}})) {}

AudioEncoderOutput::AudioEncoderOutput(const MLMultiArray& encoder_output_embeds)
    : ModelOutput(dictionary({{"encoder_output_embeds", encoder_output_embeds}})) {}

// No alignment weights are stored, so on an output built this way alignment_heads_weights() gives
// none while the three required members work.
TextDecoderOutput::TextDecoderOutput(const MLMultiArray& logits, const MLMultiArray& key_cache_updates,
                                     const MLMultiArray& value_cache_updates)
    : ModelOutput(dictionary({{"logits", logits},
                              {"key_cache_updates", key_cache_updates},
                              {"value_cache_updates", value_cache_updates}})) {}

std::optional<MLShapedArray<Float16>> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    // Converts only when the feature is present, so absence stays none and does not become an
    // error as it would through required().
    if (auto array = alignment_heads_weights()) return MLShapedArray<Float16>(*array);
    return std::nullopt;
}
