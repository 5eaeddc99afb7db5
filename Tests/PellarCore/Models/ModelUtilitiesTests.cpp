/*
 * Checks the text and the busy flag of model states, the choice of a model's path inside a folder,
 * and the reading of feature shapes from a loaded model. The path cases build small trees in a
 * temporary folder and compare the path that comes back. The shape test registers a model kind of
 * its own, loads a folder whose model.json names that kind, and then asks for shapes both inside
 * and outside what the file declares.
 */
#include "PellarCore/ModelRuntime/ComputeUnits.h"
#include "PellarCore/ModelRuntime/Prediction.h"
#include "PellarCore/Models/ModelState.h"
#include "PellarCore/Models/ModelUtilities.h"
#include "Base/Cancellation.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

namespace {
TEST(ModelState, DescriptionsAndBusyStates) {
    struct Case {
        ModelState state;
        const char* text;
        bool busy;
    };
    const Case cases[] = {
        {ModelState::unloading, "Unloading", true},    {ModelState::unloaded, "Unloaded", false},
        {ModelState::loading, "Loading", true},        {ModelState::loaded, "Loaded", false},
        {ModelState::prewarming, "Specializing", true}, {ModelState::prewarmed, "Specialized", false},
        {ModelState::downloading, "Downloading", true}, {ModelState::downloaded, "Downloaded", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description(c.state), c.text);
        EXPECT_EQ(isBusy(c.state), c.busy) << c.text;
    }
}

TEST(ModelUtilities, DetectsCompiledModelsBeforePackages) {
    const std::string inner = "Data/com.apple.CoreML/model.mlmodel";
    struct Case {
        const char* label;
        std::vector<std::string> files;  // created below the folder; a trailing "/" makes a folder
        std::string expected;            // relative to the folder
    };
    // A package counts when its inner model file exists, as the fourth case shows. With neither
    // form present the answer is still the .mlmodelc path, so a path that comes back does not
    // prove that a model is there.
    const Case cases[] = {
        {"both", {"M.mlmodelc/", "M.mlpackage/" + inner}, "M.mlmodelc"},
        {"package only", {"M.mlpackage/" + inner}, "M.mlpackage/" + inner},
        {"neither", {}, "M.mlmodelc"},
        {"package without its model file", {"M.mlpackage/Data/"}, "M.mlmodelc"},
        {"compiled model as a plain file", {"M.mlmodelc", "M.mlpackage/" + inner}, "M.mlmodelc"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps one case's files from deciding the next.
        TempFolder folder;
        for (const auto& file : c.files) {
            if (file.back() == '/') std::filesystem::create_directories(folder.path() / file);
            else folder.write(file, "{}");
        }
        EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "M"), folder.path() / c.expected) << c.label;
    }

    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "a/b/M.mlmodelc");
    // With true the search goes down to a/b; with false it stays at the top and falls back to a
    // path that does not exist.
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "M", true), folder.path() / "a/b/M.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "M", false), folder.path() / "M.mlmodelc");
    // Without a name the folder's own content decides, and a folder that does not exist gives
    // nullopt instead of a fallback path.
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path() / "a/b"), folder.path() / "a/b/M.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path() / "missing"), std::nullopt);
    folder.write("p/X.mlpackage/" + inner, "{}");
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path() / "p"), folder.path() / "p/X.mlpackage" / inner);
}

// A kind that only describes itself, for reading shapes of features of every type.
class NoKernel : public MLModelKernel {
public:
    // An empty result is enough: the test reads the description, and the one prediction it asks
    // for is cancelled.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider&) const override {
        return std::make_shared<MLDictionaryFeatureProvider>();
    }
};

TEST(ModelUtilities, ShapeReadersGiveNoneOutsideTheShape) {
    MLModelKindRegistry::shared().registerKind("test.describe", [](const MLModelKindContext&) {
        return std::make_shared<NoKernel>();
    });
    TempFolder folder;
    const auto location = folder.write("D.mlmodelc/model.json", R"({"format":"quillet-model","formatVersion":1,
        "kind":"test.describe",
        "inputs":[{"name":"key_cache","dataType":"float16","shape":[1,256,1,224]},{"name":"image","dataType":"image"}],
        "outputs":[{"name":"logits","dataType":"float16","shape":[1,1,51865]},{"name":"score","dataType":"double"}]})")
                              .parent_path();
    const auto model = MLModel::load(location);
    EXPECT_EQ(ModelUtilities::getModelInputShape(model, "key_cache"), (std::vector<int>{1, 256, 1, 224}));
    EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "key_cache", 3), 224);
    EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "logits", 2), 51865);
    struct Case {
        const char* name;
        int position;
    };
    // logits has three dimensions, so 3 is the first position past its end; score is declared
    // without a shape.
    for (const Case& c : {Case{"logits", -1}, Case{"logits", 3}, Case{"score", 0}, Case{"missing", 0}})
        EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, c.name, c.position), std::nullopt) << c.name;
    EXPECT_EQ(ModelUtilities::getModelInputShape(model, "image"), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelInputShape(model, "logits"), std::nullopt);  // an output, not an input
    EXPECT_EQ(ModelUtilities::getModelInputShape(nullptr, "key_cache"), std::nullopt);

    std::stop_source stop;
    // Stopping before the call makes the cancellation independent of timing.
    stop.request_stop();
    EXPECT_THROW(asyncPrediction(*model, MLDictionaryFeatureProvider(), {}, stop.get_token()), CancellationError);
}
}  // namespace
