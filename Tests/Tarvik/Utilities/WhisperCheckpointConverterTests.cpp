// The checkpoint converter: a public-layout checkpoint and its tokenizer to model folders.

#include "WhisperTestSupport.h"

#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/SafeTensors.h"
#include "Tarvik/Utilities/WhisperCheckpointConverter.h"
#include "Tooling/WhisperTestModel.h"
#include "Tooling/WhisperRandomWeights.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Runs a converted or generated decoder for one step and returns its logits as floats. The inputs
// are built from the model's own description, so the helper needs no knowledge of the model's
// dimensions.
std::vector<float> firstLogits(const fs::path& modelFolder) {
    const auto decoder = MLModel::load(modelFolder / "TextDecoder.mlmodelc");
    MLDictionaryFeatureProvider features;
    const auto& inputs = decoder->modelDescription().inputDescriptionsByName;
    for (const auto& [name, description] : inputs)
        features.set(name, MLFeatureValue(MLMultiArray(description.multiArrayConstraint->shape,
                                                       description.multiArrayConstraint->dataType)));
    // The array object is copied but the write must reach the one held by `features`, so this
    // relies on copies sharing their storage. Both edited inputs have to be int32.
    auto ids = *features.featureValue("input_ids")->multiArrayValue();
    ids.data<std::int32_t>()[0] = 50258;
    auto mask = *features.featureValue("kv_cache_update_mask")->multiArrayValue();
    // Marks the first cache position as the one this step updates.
    mask.data<std::int32_t>()[0] = 1;
    return decoder->prediction(features)->featureValue("logits")->multiArrayValue()->toFloatVector();
}

}  // namespace

TEST(WhisperCheckpointConverter, ConvertsAPublicLayoutCheckpointAndItsTokenizer) {
    TempFolder folder;
    const auto d = tinyTestDimensions();
    // The seed fixes the random weights. The generated model further down uses the same dimensions
    // and seed, and the comparison means nothing if the two drift apart.
    writeWhisperCheckpoint(folder.path() / "checkpoint", d, 21);
    WhisperConversionOptions options;
    // Keeps the tokenizer inside the temporary folder, apart from the converted models.
    options.tokenizerBase = folder.path() / "tokenizers";
    const auto result = convertWhisperCheckpoint(folder.path() / "checkpoint", folder.path() / "converted", options);
    EXPECT_EQ(result.tokenizerName, "openai/whisper-base");
    ASSERT_TRUE(result.tokenizerFolder);
    // The tokenizer name becomes nested folders below the base, under "models".
    EXPECT_EQ(*result.tokenizerFolder, folder.path() / "tokenizers" / "models" / "openai" / "whisper-base");
    EXPECT_TRUE(fs::exists(*result.tokenizerFolder / "tokenizer.json"));
    EXPECT_TRUE(fs::exists(*result.tokenizerFolder / "tokenizer_config.json"));
    for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
        EXPECT_NO_THROW(MLModel::load(folder.path() / "converted" / (std::string(model) + ".mlmodelc"))) << model;

    // The converted model computes exactly what the generator's model of the same weights does.
    SKIP_UNLESS_PRODUCTS_RUN();
    // Reached just where the skip above lets the test go on; the checks of files and loading have
    // run by then in either case.
    writeRandomWhisperModel(folder.path() / "generated", d, 21);
    // Compared for exact equality, without a tolerance, so even a rounding difference in converted
    // weights would fail.
    EXPECT_EQ(firstLogits(folder.path() / "converted"), firstLogits(folder.path() / "generated"));
}

// Every case starts from a good checkpoint, damages one thing and expects an error that names it.
// The output folder must not exist afterwards, so a refusal has to come before that folder is
// made.
TEST(WhisperCheckpointConverter, RefusesBadCheckpointsBeforeWritingAnything) {
    struct Case {
        const char* what;
        // Changes the checkpoint on disk after it was written and before the conversion starts.
        std::function<void(const fs::path& checkpoint)> spoil;
        const char* mentions;
    };
    const auto weightsEdit = [](std::function<void(std::vector<SafeTensorsEntry>&)> edit) {
        // `edit` is captured by value because the returned function runs long after this call has
        // ended.
        return [edit](const fs::path& checkpoint) { rewriteWeights(checkpoint / "model.safetensors", edit); };
    };
    const auto configSet = [](const char* key, int value) {
        // Stores the key as a bare pointer, which is fine for the string literals passed below but
        // not for a temporary string.
        return [key, value](const fs::path& checkpoint) {
            auto config = readJsonFile(checkpoint / "config.json");
            config[key] = value;
            writeJsonFile(checkpoint / "config.json", config);
        };
    };
    const Case cases[] = {
        {"missing tensor", weightsEdit([](auto& e) { dropTensor(e, "model.decoder.layers.0.encoder_attn.v_proj.bias"); }),
         "model.decoder.layers.0.encoder_attn.v_proj.bias"},
        {"misshapen tensor", weightsEdit([](auto& e) { reshapeTensor(e, "model.encoder.conv2.weight"); }),
         "model.encoder.conv2.weight"},
        {"pickled weights only",
         [](const fs::path& c) {
             fs::remove(c / "model.safetensors");
             // The content is a stub: the file's presence alone must lead to an error that names
             // it.
             std::ofstream(c / "pytorch_model.bin") << "not read";
         },
         "pytorch_model.bin"},
        {"truncated weights",
         [](const fs::path& c) { fs::resize_file(c / "model.safetensors", fs::file_size(c / "model.safetensors") / 2); },
         "model.safetensors"},
        {"config without width",
         [](const fs::path& c) {
             auto config = readJsonFile(c / "config.json");
             config.erase("d_model");
             writeJsonFile(c / "config.json", config);
         },
         "d_model"},
        {"shard outside the folder",
         [](const fs::path& c) {
             fs::remove(c / "model.safetensors");
             // The index sends a tensor to a path above the checkpoint folder, and the converter
             // must reject the name as a shard.
             writeJsonFile(c / "model.safetensors.index.json", {{"weight_map", {{"model.encoder.conv1.weight", "../x"}}}});
         },
         "bad shard"},
        {"no tokenizer", [](const fs::path& c) { fs::remove(c / "tokenizer.json"); }, "tokenizer.json"},
        {"2^30 layers", configSet("encoder_layers", 1 << 30), "encoderLayers 1073741824 is larger than a model can be"},
        {"positions that overflow into samples", configSet("max_source_positions", 1 << 30),
         "max_source_positions is too large"},
    };
    // A fresh folder for each case keeps one case's damage and output from reaching the next.
    for (const auto& c : cases) {
        TempFolder folder;
        writeWhisperCheckpoint(folder.path() / "checkpoint", tinyTestDimensions(), 4);
        c.spoil(folder.path() / "checkpoint");
        WhisperConversionOptions options;
        options.tokenizerBase = folder.path() / "tokenizers";
        // The inner handlers sort the errors: a conversion error travels on to errorOf, which
        // supplies the message, while another standard exception fails the test at once with the
        // case's name. Without them a file system or JSON error with a fitting text could pass as
        // a proper refusal.
        const auto message = errorOf([&] {
            try {
                convertWhisperCheckpoint(folder.path() / "checkpoint", folder.path() / "converted", options);
            } catch (const WhisperConversionError&) {
                throw;
            } catch (const std::exception& other) {
                FAIL() << c.what << ": not a conversion error: " << other.what();
            }
        });
        // Looks for a part of the message, so the wording around the tensor, key or file name may
        // change freely.
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.what << ": \"" << message << "\"";
        EXPECT_FALSE(fs::exists(folder.path() / "converted")) << c.what;
    }
}
