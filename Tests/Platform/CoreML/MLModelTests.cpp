/*
 * Exercises the path from a model folder on disk to a prediction: manifest, weights, the factory
 * registered for the manifest's kind, then input checking and output. A small test kind that
 * computes scale * x + bias stands in for a real network, so expected outputs can be worked out by
 * hand. Its registration has to come before a load, and it is done once for these tests during
 * static initialisation. Failures are expected as MLModelError, and the tests look for a telling
 * part of the message instead of its full text.
 */
#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/MLModelManifest.h"

#include "ScaleKind.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
// The runtime does not ship the scale kind: these tests bring their own.
[[maybe_unused]] const bool scaleKindRegistered = (registerScaleKind(MLModelKindRegistry::shared()), true);

// With scale 2 and the bias written by makeScaleModel, the input {1, 2, 3, 4} gives {2.5, 4, 5,
// 108}. The input is float32 and the output float16, so the element type changes on the way
// through.
const char* scaleManifest = R"({"format":"quillet-model","formatVersion":1,"kind":"test.scale",
  "inputs":[{"name":"x","dataType":"float32","shape":[1,4]}],
  "outputs":[{"name":"y","dataType":"float16","shape":[1,4]}],
  "config":{"scale":2.0},"weights":"weights.safetensors"})";

// The manifest is written first because that creates the folder the weights go into. Returns the
// folder, not the manifest; the name may contain subfolders.
std::filesystem::path makeScaleModel(const TempFolder& folder, const std::string& name = "Scale.mlmodelc") {
    const auto manifest = folder.write(name + "/model.json", scaleManifest);
    writeSafeTensors(manifest.parent_path() / "weights.safetensors",
                     {safeTensorF16("bias", {4}, {0.5f, 0.0f, -1.0f, 100.0f})});
    return manifest.parent_path();
}

// Fills the array by flat index, so the values may not outnumber the elements of the shape. A
// caller can pass another shape to build an input the model must refuse.
MLDictionaryFeatureProvider scaleInput(std::vector<float> values, std::vector<int> shape = {1, 4}) {
    MLMultiArray x(std::move(shape), MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < values.size(); ++i) x.setValue(i, values[i]);
    return MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"x", x}});
}

TEST(MLModel, LoadsAFolderAndPredictsThroughItsKind) {
    TempFolder folder;
    const auto location = makeScaleModel(folder);
    const auto model = MLModel::load(location, {MLComputeUnits::cpuOnly});
    EXPECT_EQ(model->kind(), "test.scale");
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuOnly);
    const auto& inputs = model->modelDescription().inputDescriptionsByName;
    // Asserted before at("x") below, which would throw if the input were absent.
    ASSERT_EQ(inputs.count("x"), 1u);
    EXPECT_EQ(inputs.at("x").multiArrayConstraint->shape, (std::vector<int>{1, 4}));

    const auto output = model->prediction(scaleInput({1, 2, 3, 4}));
    const auto y = output->featureValue("y")->multiArrayValue();
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(y);
    EXPECT_EQ(y->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(y->toFloatVector(), (std::vector<float>{2.5f, 4.0f, 5.0f, 108.0f}));
}

TEST(MLModel, ManifestFileLoadsWithWeightsBesideIt) {
    TempFolder folder;
    const auto location = makeScaleModel(folder, "Scale.mlpackage/Data/com.apple.CoreML");
    // After the rename the folder holds no model.json, so loading works only if the given file
    // itself is read as the manifest and its weights are found in the parent folder.
    std::filesystem::rename(location / "model.json", location / "model.mlmodel");
    const auto model = MLModel::load(location / "model.mlmodel");
    EXPECT_EQ(model->prediction(scaleInput({0, 0, 0, 0}))->featureValue("y")->multiArrayValue()->value(3), 100.0);
}

// The table covers an absent input, a wrong shape, a wrong element type and a value that is no
// array. Shape {4} holds as many values as {1, 4}, so this case shows that the shape itself is
// compared and not just the count.
TEST(MLModel, PredictionRefusesInputsThatDoNotMatch) {
    TempFolder folder;
    const auto model = MLModel::load(makeScaleModel(folder));
    struct Case {
        const char* label;
        MLDictionaryFeatureProvider input;
        const char* problem;
    };
    // The shape is right here, so the element type is the one thing left to refuse.
    MLMultiArray halves({1, 4}, MLMultiArrayDataType::float16);
    const Case cases[] = {
        {"missing", MLDictionaryFeatureProvider(), "Missing input \"x\""},
        {"wrong shape", scaleInput({1, 2, 3, 4}, {4}), "expected float32 [1, 4]"},
        {"wrong type", MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"x", halves}}), "is float16"},
        {"not an array",
         MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{{"x", MLFeatureValue::fromDouble(1)}}),
         "is a double value"},
    };
    for (const auto& c : cases) {
        try {
            model->prediction(c.input);
            ADD_FAILURE() << c.label;
        } catch (const MLModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << c.label << ": " << error.what();
        }
    }
}

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each case breaks one rule of the manifest. No weights file is written, so the manifest's own
// error must come before an attempt to read weights. The message has to name both the problem and
// the manifest's path.
TEST(MLModel, BadManifestsFailNamingTheFile) {
    struct Case {
        const char* label;
        std::string manifest;
        const char* problem;
    };
    // Valid inputs and outputs for cases whose mistake comes later. It has no comma at either end:
    // head ends with one, and the parts appended after it start with one.
    const std::string features = R"("inputs":[{"name":"x","dataType":"float32","shape":[4]}],
        "outputs":[{"name":"y","dataType":"float32","shape":[4]}])";
    const std::string head = R"({"format":"quillet-model","formatVersion":1,"kind":"test.scale",)";
    // The manifest object is nesting level 1 and config level 2, so nested(127) inside config
    // reaches level 129, one past the bound of 128. The 100,000-level case must end in the same
    // error and not in an exhausted stack.
    const Case cases[] = {
        {"not JSON", "{\"format\":", "not valid JSON"},
        {"empty", "", "not valid JSON"},
        {"a list", "[]", "not a JSON object"},
        {"wrong format", R"({"format":"other","formatVersion":1,"kind":"test.scale"})", "\"format\" must be"},
        {"newer version", R"({"format":"quillet-model","formatVersion":2,"kind":"test.scale"})", "formatVersion 2"},
        {"no kind", R"({"format":"quillet-model","formatVersion":1,"inputs":[],"outputs":[]})", "\"kind\""},
        {"no inputs", head + R"("outputs":[]})", "\"inputs\" must be a list"},
        {"feature without name", head + R"("inputs":[{"dataType":"float32","shape":[1]}],"outputs":[]})",
         "input 0 has no \"name\""},
        {"unknown data type", head + R"("inputs":[{"name":"x","dataType":"complex","shape":[1]}],"outputs":[]})",
         "unknown dataType \"complex\""},
        {"zero dimension", head + R"("inputs":[{"name":"x","dataType":"int32","shape":[0]}],"outputs":[]})",
         "not a positive integer"},
        {"array without shape", head + R"("inputs":[{"name":"x","dataType":"int32"}],"outputs":[]})",
         "non-empty \"shape\""},
        {"duplicate feature",
         head + R"("inputs":[{"name":"x","dataType":"int32","shape":[1]},{"name":"x","dataType":"int32","shape":[1]}],"outputs":[]})",
         "listed twice"},
        {"weights outside the folder", head + features + R"(,"weights":"../other.safetensors"})", "beside the manifest"},
        {"absolute weights", head + features + R"(,"weights":"/etc/passwd"})", "beside the manifest"},
        {"config not object", head + features + R"(,"config":3})", "\"config\" must be an object"},
        {"nested 100,000 levels", head + features + R"(,"config":{"a":)" + nested(100'000) + "}}", "nested more than"},
        {"nested one level too deep", head + features + R"(,"config":{"a":)" + nested(127) + "}}", "nested more than"},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        // The label becomes the folder name, so labels must differ from each other and be usable
        // in a path.
        const auto manifest = folder.write(std::string(c.label) + ".mlmodelc/model.json", c.manifest);
        try {
            MLModel::load(manifest.parent_path());
            ADD_FAILURE() << c.label << " was accepted";
        } catch (const MLModelError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.problem), std::string::npos) << c.label << ": " << message;
            EXPECT_NE(message.find(manifest.string()), std::string::npos) << c.label << ": " << message;
        }
    }
}

// Nesting up to the bound reads, and brackets inside strings (escaped quotes too) do not count.
TEST(MLModel, ManifestNestedUpToTheBoundReads) {
    const std::string features = R"("inputs":[{"name":"x","dataType":"float32","shape":[4]}],
        "outputs":[{"name":"y","dataType":"float32","shape":[4]}])";
    const std::string head = R"({"format":"quillet-model","formatVersion":1,"kind":"test.scale",)";
    // Here nested(126) plus the manifest and config objects makes exactly 128 levels. The text
    // value opens with an escaped quote and ends with an escaped backslash right before its
    // closing quote. A scan that mishandled either would misjudge where the string ends and count
    // its 1000 brackets as nesting.
    const std::string manifest = head + features + R"(,"config":{"deep":)" + nested(126) + R"(,"text":"\")" +
                                 std::string(1000, '[') + R"(\\"}})";
    const auto read = MLModelManifest::parse(manifest, "model.json");
    // Decoded, the string is one quote, 1000 brackets and one backslash: 1002 characters.
    EXPECT_EQ(read.config["text"].get<std::string>().size(), 1002u);
}

// These manifests are well formed or absent; what fails is finding the model, its kind or its
// weights. load() and check() must both refuse each case with the same telling text, so a check
// made ahead of time does not accept what a load would reject.
TEST(MLModel, LoadFailuresOfTheModelAsAWhole) {
    TempFolder folder;
    struct Case {
        const char* label;
        // A function and not a path, so the files of a case are made or damaged just before that
        // case runs.
        std::function<std::filesystem::path()> make;
        const char* problem;
    };
    const Case cases[] = {
        {"missing folder", [&] { return folder.path() / "None.mlmodelc"; }, "No model at"},
        {"unknown kind",
         [&] {
             auto m = folder.write("Unknown.mlmodelc/model.json",
                                   R"({"format":"quillet-model","formatVersion":1,"kind":"whisper.nope","inputs":[],"outputs":[]})");
             return m.parent_path();
         },
         "unknown kind \"whisper.nope\""},
        {"missing weights",
         [&] {
             auto location = makeScaleModel(folder, "NoWeights.mlmodelc");
             std::filesystem::remove(location / "weights.safetensors");
             return location;
         },
         "weights.safetensors"},
        {"corrupt weights",
         [&] {
             auto location = makeScaleModel(folder, "Corrupt.mlmodelc");
             // 20 bytes keep the 8-byte length prefix and only the first 12 bytes of the header,
             // which is then shorter than the prefix says.
             std::filesystem::resize_file(location / "weights.safetensors", 20);
             return location;
         },
         "Invalid weights file"},
        {"weights of the wrong size",
         [&] {
             auto location = makeScaleModel(folder, "WrongBias.mlmodelc");
             // Replaces the valid weights with a three-value bias, which cannot fit the model's
             // four-value shape.
             writeSafeTensors(location / "weights.safetensors", {safeTensorF32("bias", {3}, {1, 2, 3})});
             return location;
         },
         "tensor \"bias\" has 3 values, expected 4"},
    };
    for (const auto& c : cases) {
        // Built once for both rounds, so the check sees the same files that the load has just
        // refused.
        const auto location = c.make();
        for (bool prewarm : {false, true}) {
            try {
                if (prewarm) MLModel::check(location);
                else MLModel::load(location);
                ADD_FAILURE() << c.label << " was accepted";
            } catch (const MLModelError& error) {
                EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << c.label << ": " << error.what();
            }
        }
    }
}

// One model is shared by four threads, each with inputs no other thread uses. Thread 0 stays below
// 25 and thread 1 starts at 125, so a result mixed up between calls shows as a wrong number.
TEST(MLModel, ConcurrentPredictionsGiveTheirOwnResults) {
    TempFolder folder;
    const auto model = MLModel::load(makeScaleModel(folder));
    // Threads only count mismatches; the single expectation runs on the test thread after they are
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const float v = static_cast<float>(t * 1000 + i) / 8;
                const auto y = model->prediction(scaleInput({v, v, v, v}))->featureValue("y")->multiArrayValue();
                // Index 1 has a bias of 0, so the result is 2 * v rounded to half. The rounding
                // matters for large inputs: v = 399.875 doubles to 799.75, where halves are 0.5
                // apart, and the tie gives 800.
                if (y->value(1) != static_cast<float>(Float16(2 * v))) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The new kind counts check-only calls and hands real loads to the factory of test.scale. That
// shows a factory can be looked up in the registry and called from within another one.
TEST(MLModel, KindsRegisteredFromOutsideTheLibraryLoad) {
    TempFolder folder;
    std::atomic<int> checks{0};
    MLModelKindRegistry::shared().registerKind("test.outside", [&](const MLModelKindContext& context) {
        if (context.checkOnly) {
            ++checks;
            // A check needs no kernel, so null is returned. The pointer type is spelled out
            // because both returns of the lambda must have the same type.
            return std::shared_ptr<MLModelKernel>();
        }
        return MLModelKindRegistry::shared().factory("test.scale")(context);
    });
    std::string manifest = scaleManifest;
    // 10 is the length of "test.scale", so the closing quote and the rest of the manifest stay as
    // they are.
    manifest.replace(manifest.find("test.scale"), 10, "test.outside");
    const auto location = folder.write("Outside.mlmodelc/model.json", manifest).parent_path();
    // The bias is float32 here, where makeScaleModel stores float16. With zeros in it the output
    // is just twice the input.
    writeSafeTensors(location / "weights.safetensors", {safeTensorF32("bias", {4}, {0, 0, 0, 0})});
    MLModel::check(location);
    // check() must call the factory exactly once, with checkOnly set.
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(MLModel::load(location)->prediction(scaleInput({1, 1, 1, 1}))->featureValue("y")->multiArrayValue()->value(0), 2.0);
}
}  // namespace
