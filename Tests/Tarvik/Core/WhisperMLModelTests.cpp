/*
 * Runs the model wrapper and the typed input and output records against a small model written to a
 * temporary folder. The model kind is registered during static initialisation, before any test
 * loads it. Data goes from a shaped array into an input record, through prediction, and out
 * through an output record's typed accessors. The remaining tests build those records directly and
 * check names, element types, shared storage and errors without running a model.
 */
#include "Tarvik/Core/ModelIO.h"
#include "Tarvik/Core/WhisperMLModel.h"

#include "PellarCore/Models/ModelUtilities.h"
#include "Platform/CoreML/MLModelError.h"

#include "ScaleKind.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

namespace {
// The runtime does not ship the scale kind: these tests bring their own.
[[maybe_unused]] const bool scaleKindRegistered = (registerScaleKind(MLModelKindRegistry::shared()), true);

// A mel-shaped stand-in model of the scale kind: "audio" in, "melspectrogram_features" out, doubled.
std::filesystem::path makeMelStandIn(const TempFolder& folder, float scale = 2.0f) {
    // Both shapes hold 8 elements, [8] in and 1*2*1*4 out, so values map one to one. The output is
    // float16 although the input is float32, which makes readers convert.
    const std::string manifest = R"({"format":"quillet-model","formatVersion":1,"kind":"test.scale",
      "inputs":[{"name":"audio","dataType":"float32","shape":[8]}],
      "outputs":[{"name":"melspectrogram_features","dataType":"float16","shape":[1,2,1,4]}],
      "config":{"scale":)" + std::to_string(scale) + "}}";
    folder.write("MelSpectrogram.mlmodelc/model.json", manifest);
    // Looks the model up by bare name, without the .mlmodelc extension. The returned path lies
    // inside the caller's folder, so that folder must stay in scope while the path is used.
    return ModelUtilities::detectModelURL(folder.path(), "MelSpectrogram");
}

// Adds nothing of its own, so the tests exercise the load, prewarm and unload behaviour inherited
// from the base.
class FeatureExtractorStandIn : public WhisperMLModel {};

TEST(WhisperMLModel, LoadsAndPredictsThroughTheWrappers) {
    TempFolder folder;
    FeatureExtractorStandIn extractor;
    EXPECT_EQ(extractor.modelState(), ModelState::unloaded);
    // The last argument selects prewarming; false keeps the model loaded.
    extractor.loadModel(makeMelStandIn(folder), MLComputeUnits::cpuAndNeuralEngine, false);
    // ASSERT, because the handle fetched next is dereferenced at once.
    ASSERT_EQ(extractor.modelState(), ModelState::loaded);
    const auto model = extractor.model();
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);

    const MelSpectrogramInput input(MLShapedArray<float>({8}, {1, 2, 3, 4, 5, 6, 7, 0.5f}));
    const MelSpectrogramOutput output(model->prediction(input));
    EXPECT_EQ(output.featureNames(), (std::set<std::string>{"melspectrogram_features"}));
    EXPECT_EQ(output.melspectrogramFeatures().shape(), (std::vector<int>{1, 2, 1, 4}));
    const auto shaped = output.melspectrogram_featuresShapedArray();
    // The scalars are half precision, hence the casts. The last input 0.5 doubles to 1.0 and the
    // first, 1, to 2.0; both are exact in float16, so plain equality is enough.
    EXPECT_EQ(static_cast<float>(shaped.scalars()[7]), 1.0f);
    EXPECT_EQ(static_cast<float>(shaped.scalars()[0]), 2.0f);

    extractor.unloadModel();
    EXPECT_EQ(extractor.modelState(), ModelState::unloaded);
    EXPECT_EQ(model->prediction(input)->featureNames().size(), 1u);  // a reader's model outlives the unload
}

TEST(WhisperMLModel, PrewarmLeavesNoModelAndAFailedLoadKeepsTheOldOne) {
    TempFolder folder;
    const auto location = makeMelStandIn(folder);
    FeatureExtractorStandIn extractor;
    extractor.loadModel(location, MLComputeUnits::all, false);
    const auto first = extractor.model();

    // A missing path must throw with prewarming off and on, and neither failure may disturb the
    // model already held.
    EXPECT_THROW(extractor.loadModel(folder.path() / "Missing.mlmodelc", MLComputeUnits::all, false), MLModelError);
    EXPECT_THROW(extractor.loadModel(folder.path() / "Missing.mlmodelc", MLComputeUnits::all, true), MLModelError);
    EXPECT_EQ(extractor.model(), first);

    // A successful prewarm, unlike a failed one, does drop the model held before and leaves the
    // handle null.
    extractor.loadModel(location, MLComputeUnits::all, true);
    EXPECT_EQ(extractor.model(), nullptr);
    extractor.loadModel(location, MLComputeUnits::all, false);
    // The old model is still held by first, so the new one cannot reuse its address and the
    // comparison is meaningful.
    EXPECT_NE(extractor.model(), first);  // a reload replaces the handle
}

MLMultiArray array(std::vector<int> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float16) {
    return MLMultiArray(std::move(shape), type);
}

TEST(ModelIO, InputsOfferExactlyTheirFeatureNames) {
    // Kept in a named variable so that its storage id can be compared with the one the record
    // hands back.
    const auto ids = array({1}, MLMultiArrayDataType::int32);
    const TextDecoderInput decoder(ids, array({1}, MLMultiArrayDataType::int32), array({1, 8, 1, 224}),
                                   array({1, 8, 1, 224}), array({1, 224}, MLMultiArrayDataType::int32),
                                   array({1, 4, 1, 1500}), array({1, 224}));
    EXPECT_EQ(decoder.featureNames().size(), 7u);
    // Names and lookup must agree: every name the record lists has to yield a value.
    for (const auto& name : decoder.featureNames()) EXPECT_TRUE(decoder.featureValue(name)) << name;
    // Equal storage ids show that the record shares the caller's buffer instead of copying it.
    EXPECT_EQ(decoder.featureValue("input_ids")->multiArrayValue()->storageId(), ids.storageId());
    // An output's name is not offered by the input, and lookup is case-sensitive.
    EXPECT_FALSE(decoder.featureValue("logits"));
    EXPECT_FALSE(decoder.featureValue("Input_ids"));

    const MelSpectrogramInput mel(array({480000}, MLMultiArrayDataType::float32));
    EXPECT_EQ(mel.featureNames(), (std::set<std::string>{"audio"}));
    const AudioEncoderInput encoder(array({1, 80, 1, 3000}));
    EXPECT_EQ(encoder.featureNames(), (std::set<std::string>{"melspectrogram_features"}));
    EXPECT_FALSE(encoder.featureValue("audio"));

    // Built from shaped arrays, the record takes its element types from them: int32 ids stay
    // int32, and the masks are float32 where the array helper would default to float16.
    const TextDecoderInput shaped(MLShapedArray<std::int32_t>({1}, {50258}), MLShapedArray<std::int32_t>({1}, {3}),
                                  MLShapedArray<float>({2}, {0, 1}), MLShapedArray<float>({2}, {0, 1}),
                                  MLShapedArray<float>({2}, {1, 0}), MLShapedArray<float>({2}, {0.5f, 1}),
                                  MLShapedArray<float>({2}, {0, -10000}));
    EXPECT_EQ(shaped.input_ids.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(shaped.input_ids.value(0), 50258);
    EXPECT_EQ(shaped.decoder_key_padding_mask.dataType(), MLMultiArrayDataType::float32);
}

TEST(ModelIO, OutputsGiveTypedFeatures) {
    auto logits = array({1, 1, 5});
    // The index is flat: in shape {1, 1, 5}, element 2 is the third value of the last axis. 3.5 is
    // exact in float16, so it reads back unchanged.
    logits.setValue(2, 3.5);
    // The alignment weights are left out here. They are optional, so they vanish from the feature
    // names and both accessors come back empty instead of throwing.
    const TextDecoderOutput output(logits, array({1, 8, 1, 1}), array({1, 8, 1, 1}));
    EXPECT_EQ(output.featureNames(), (std::set<std::string>{"key_cache_updates", "logits", "value_cache_updates"}));
    EXPECT_EQ(output.logits().storageId(), logits.storageId());
    EXPECT_EQ(static_cast<float>(output.logitsShapedArray().scalars()[2]), 3.5f);
    EXPECT_FALSE(output.alignment_heads_weights());
    EXPECT_FALSE(output.alignment_heads_weightsShapedArray());

    // One required feature has the wrong type, a double in place of an array, and another,
    // value_cache_updates, is missing altogether.
    auto features = std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"logits", MLFeatureValue(logits)}, {"alignment_heads_weights", MLFeatureValue(array({1, 1500}))},
        {"key_cache_updates", MLFeatureValue::fromDouble(1)}});
    // Wrapping such a provider succeeds; the errors appear only when the faulty feature is read,
    // so the good ones remain usable.
    const TextDecoderOutput fromProvider(features);
    EXPECT_EQ(fromProvider.alignment_heads_weights()->shape(), (std::vector<int>{1, 1500}));
    EXPECT_THROW(fromProvider.key_cache_updates(), MLModelError);
    EXPECT_THROW(fromProvider.value_cache_updates(), MLModelError);

    // The shaped view must keep all four dimensions of the array it was built from.
    const AudioEncoderOutput encoder(array({1, 4, 1, 1500}));
    EXPECT_EQ(encoder.encoder_output_embedsShapedArray().shape(), (std::vector<int>{1, 4, 1, 1500}));
}
}  // namespace
