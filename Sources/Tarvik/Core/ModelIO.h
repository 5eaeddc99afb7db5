/*
 * Gives each model's inputs and outputs a typed face over string-named features. The names link
 * the stages: the mel output and the encoder input both use melspectrogram_features, and the
 * encoder output and the decoder input both use encoder_output_embeds. Input classes own their
 * arrays as public fields and serve them on request, whereas output classes store no arrays of
 * their own and fetch from a shared provider at each call. Renaming a feature on one side alone
 * would make its lookup fail at run time, not at compile time.
 */
#pragma once
// The feature providers the model classes hand to their models (inputs), and typed access to a
// prediction's features (outputs). Feature names are exact and case-sensitive.

#include "Platform/CoreML/MLFeature.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

// Offers a single feature, "audio". The field is public and read at lookup time, so an array
// assigned after construction is the one a later prediction sees.
class MelSpectrogramInput : public MLFeatureProvider {
public:
    MLMultiArray audio;

    // Inside the parentheses the name means the parameter, outside them the member, so this moves
    // the argument into the field.
    explicit MelSpectrogramInput(MLMultiArray audio) : audio(std::move(audio)) {}
    explicit MelSpectrogramInput(const MLShapedArray<float>& audio) : audio(audio) {}
    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
};

// Offers the one feature named like its field; either constructor ends with a multi-array in that
// field, whatever form the caller had.
class AudioEncoderInput : public MLFeatureProvider {
public:
    MLMultiArray melspectrogram_features;

    explicit AudioEncoderInput(MLMultiArray melspectrogram_features)
        : melspectrogram_features(std::move(melspectrogram_features)) {}
    explicit AudioEncoderInput(const MLShapedArray<float>& melspectrogram_features)
        : melspectrogram_features(melspectrogram_features) {}
    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
};

// Bundles the seven arrays of one decoder call. Both constructors take them in field order, and
// since several neighbours share a type, swapping two arguments would compile unnoticed.
class TextDecoderInput : public MLFeatureProvider {
public:
    // Built from a 32-bit integer array by the shaped-array constructor, as is cache_length; the
    // fields after these two are built from floats.
    MLMultiArray input_ids;
    MLMultiArray cache_length;
    MLMultiArray key_cache;
    MLMultiArray value_cache;
    MLMultiArray kv_cache_update_mask;
    MLMultiArray encoder_output_embeds;
    MLMultiArray decoder_key_padding_mask;

    TextDecoderInput(MLMultiArray input_ids, MLMultiArray cache_length, MLMultiArray key_cache,
                     MLMultiArray value_cache, MLMultiArray kv_cache_update_mask, MLMultiArray encoder_output_embeds,
                     MLMultiArray decoder_key_padding_mask);
    TextDecoderInput(const MLShapedArray<std::int32_t>& input_ids, const MLShapedArray<std::int32_t>& cache_length,
                     const MLShapedArray<float>& key_cache, const MLShapedArray<float>& value_cache,
                     const MLShapedArray<float>& kv_cache_update_mask,
                     const MLShapedArray<float>& encoder_output_embeds,
                     const MLShapedArray<float>& decoder_key_padding_mask);
    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
};

// Outputs forward to the provider a prediction gave. A typed member whose feature is missing (or is not
// a multi-array) throws MLModelError; only alignment_heads_weights is optional.
class ModelOutput : public MLFeatureProvider {
public:
    // Shared ownership keeps the features alive as long as an output refers to them. It must not
    // be null, because every lookup dereferences it without a check. Being const, it also makes
    // outputs copyable but not assignable.
    const std::shared_ptr<const MLFeatureProvider> provider;

    explicit ModelOutput(std::shared_ptr<const MLFeatureProvider> features) : provider(std::move(features)) {}
    // Reports whatever the provider has, including features for which a subclass declares no typed
    // member.
    std::set<std::string> featureNames() const override { return provider->featureNames(); }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        return provider->featureValue(name);
    }

protected:
    // For features the model must give: throws where optional() would return none.
    MLMultiArray required(const std::string& name) const;
    std::optional<MLMultiArray> optional(const std::string& name) const;
};

// The inherited constructor wraps a prediction's result, while the array constructor below builds
// the same kind of object without running a model.
class MelSpectrogramOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    explicit MelSpectrogramOutput(const MLMultiArray& melspectrogram_features);
    MLMultiArray melspectrogramFeatures() const { return required("melspectrogram_features"); }
    // Looks the feature up and builds a Float16 array again on each call, so a caller that needs
    // it repeatedly should keep the result.
    MLShapedArray<Float16> melspectrogram_featuresShapedArray() const {
        return MLShapedArray<Float16>(melspectrogramFeatures());
    }
};

class AudioEncoderOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    explicit AudioEncoderOutput(const MLMultiArray& encoder_output_embeds);
    // A missing feature shows up here, at first access, and not when the output is constructed.
    MLMultiArray encoder_output_embeds() const { return required("encoder_output_embeds"); }
    MLShapedArray<Float16> encoder_output_embedsShapedArray() const {
        return MLShapedArray<Float16>(encoder_output_embeds());
    }
};

// Wraps one decoder step's result. Logits and both cache updates are required when asked for,
// while the alignment weights may be absent, so callers must test that result before using it.
class TextDecoderOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    TextDecoderOutput(const MLMultiArray& logits, const MLMultiArray& key_cache_updates,
                      const MLMultiArray& value_cache_updates);
    MLMultiArray logits() const { return required("logits"); }
    MLShapedArray<Float16> logitsShapedArray() const { return MLShapedArray<Float16>(logits()); }
    MLMultiArray key_cache_updates() const { return required("key_cache_updates"); }
    MLShapedArray<Float16> key_cache_updatesShapedArray() const { return MLShapedArray<Float16>(key_cache_updates()); }
    MLMultiArray value_cache_updates() const { return required("value_cache_updates"); }
    MLShapedArray<Float16> value_cache_updatesShapedArray() const {
        return MLShapedArray<Float16>(value_cache_updates());
    }
    std::optional<MLMultiArray> alignment_heads_weights() const { return optional("alignment_heads_weights"); }
    std::optional<MLShapedArray<Float16>> alignment_heads_weightsShapedArray() const;
};
