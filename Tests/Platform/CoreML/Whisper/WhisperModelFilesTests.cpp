// Model folders on disk: the generated tokenizer, the loader's checks, and the checkpoint converter.

#include "WhisperTestSupport.h"

#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/SafeTensors.h"
#include "Tarvik/Utilities/WhisperCheckpointConverter.h"
#include "Tooling/WhisperTestModel.h"
#include "Tooling/WhisperRandomWeights.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json readJsonFile(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

void writeJsonFile(const fs::path& path, const json& value) { std::ofstream(path) << value.dump(2); }

// Rewrites a weights file through `change`, which may drop or replace entries.
void rewriteWeights(const fs::path& path, const std::function<void(std::vector<SafeTensorsEntry>&)>& change) {
    std::vector<SafeTensorsEntry> entries;
    {
        const auto file = SafeTensorsFile::open(path);
        for (const auto& t : file->tensors()) {
            SafeTensorsEntry e{t.name, t.dtype, t.shape, std::vector<std::byte>(t.byteCount)};
            std::memcpy(e.bytes.data(), t.data, t.byteCount);
            entries.push_back(std::move(e));
        }
    }
    change(entries);
    writeSafeTensors(path, entries);
}

void dropTensor(std::vector<SafeTensorsEntry>& entries, const std::string& name) {
    std::erase_if(entries, [&](const auto& e) { return e.name == name; });
}

void reshapeTensor(std::vector<SafeTensorsEntry>& entries, const std::string& name) {
    for (auto& e : entries)
        if (e.name == name) {
            // Same byte count, other shape: only the shape check can catch it.
            e.shape = {e.shape[0] * e.shape[1], e.shape.size() > 2 ? e.shape[2] : 1};
            if (e.shape.size() == 2 && e.shape[1] == 1) e.shape = {e.shape[0]};
        }
}

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(WhisperTestTokenizer, PutsSpecialLanguageAndTimestampTokensAtTheirRealIds) {
    struct Case {
        int vocabulary;
        std::vector<std::pair<const char*, int>> ids;
    };
    const Case cases[] = {
        {51864,
         {{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|en|>", 50258}, {"<|transcribe|>", 50358},
          {"<|nocaptions|>", 50361}, {"<|notimestamps|>", 50362}, {"<|0.00|>", 50363}, {"<|30.00|>", 51863}}},
        {51865,
         {{"<|endoftext|>", 50257}, {"<|startoftranscript|>", 50258}, {"<|en|>", 50259}, {"<|su|>", 50357},
          {"<|translate|>", 50358}, {"<|transcribe|>", 50359}, {"<|startofprev|>", 50361},
          {"<|nocaptions|>", 50362}, {"<|notimestamps|>", 50363}, {"<|0.00|>", 50364}, {"<|0.02|>", 50365},
          {"<|30.00|>", 51864}}},
        {51866,
         {{"<|startoftranscript|>", 50258}, {"<|yue|>", 50358}, {"<|transcribe|>", 50360}, {"<|nospeech|>", 50363},
          {"<|notimestamps|>", 50364}, {"<|0.00|>", 50365}, {"<|30.00|>", 51865}}},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        writeWhisperTestTokenizer(folder.path(), c.vocabulary);
        const auto tokenizer = readJsonFile(folder.path() / "tokenizer.json");
        std::map<std::string, int> added;
        for (const auto& token : tokenizer["added_tokens"]) added[token["content"]] = token["id"];
        for (const auto& [content, id] : c.ids) EXPECT_EQ(added[content], id) << c.vocabulary << " " << content;
        int highest = 0;
        for (const auto& [content, id] : added) highest = std::max(highest, id);
        EXPECT_EQ(highest, c.vocabulary - 1);
        // Every merge joins two entries of the vocabulary into a third, below the special tokens.
        const auto& vocab = tokenizer["model"]["vocab"];
        EXPECT_GE(vocab.size(), 256u);
        for (const auto& merge : tokenizer["model"]["merges"]) {
            const std::string text = merge;
            const auto space = text.find(' ');
            ASSERT_NE(space, std::string::npos);
            EXPECT_TRUE(vocab.contains(text.substr(0, space)) && vocab.contains(text.substr(space + 1)) &&
                        vocab.contains(text.substr(0, space) + text.substr(space + 1)))
                << text;
        }
        EXPECT_TRUE(vocab.contains("\xC4\xA0the"));  // "Ġthe"
        EXPECT_TRUE(fs::exists(folder.path() / "tokenizer_config.json"));
    }
    TempFolder folder;
    EXPECT_THROW(writeWhisperTestTokenizer(folder.path(), 50000), std::invalid_argument);
}

TEST(WhisperModelLoading, RefusesFoldersWithMissingOrMisshapenTensorsOrTheWrongKind) {
    struct Case {
        const char* what;
        const char* model;
        std::function<void(const fs::path& bundle)> spoil;
        const char* mentions;
    };
    const auto manifestEdit = [](std::function<void(json&)> edit) {
        return [edit](const fs::path& bundle) {
            auto manifest = readJsonFile(bundle / "model.json");
            edit(manifest);
            writeJsonFile(bundle / "model.json", manifest);
        };
    };
    const auto weightsEdit = [](std::function<void(std::vector<SafeTensorsEntry>&)> edit) {
        return [edit](const fs::path& bundle) { rewriteWeights(bundle / "weights.safetensors", edit); };
    };
    const Case cases[] = {
        {"missing decoder tensor", "TextDecoder",
         weightsEdit([](auto& e) { dropTensor(e, "layers.1.fc2.bias"); }), "layers.1.fc2.bias"},
        {"misshapen encoder tensor", "AudioEncoder",
         weightsEdit([](auto& e) { reshapeTensor(e, "conv1.weight"); }), "conv1.weight"},
        {"integer weights", "MelSpectrogram",
         weightsEdit([](auto& e) {
             e[0].dtype = SafeTensorsDType::I32;
         }),
         "mel_filters"},
        {"encoder folder labelled as a decoder", "AudioEncoder",
         manifestEdit([](json& m) { m["kind"] = "whisper.text_decoder"; }), "vocabularySize"},
        {"decoder folder labelled as an encoder", "TextDecoder",
         manifestEdit([](json& m) { m["kind"] = "whisper.audio_encoder"; }), "melBins"},
        {"cache feature of another size", "TextDecoder",
         manifestEdit([](json& m) { m["inputs"][2]["shape"] = {1, 128, 1, 100}; }), "key_cache"},
        {"missing output", "AudioEncoder",
         manifestEdit([](json& m) { m["outputs"] = json::array(); }), "encoder_output_embeds"},
        {"alignment head outside the decoder", "TextDecoder",
         manifestEdit([](json& m) { m["config"]["alignmentHeads"] = {{5, 0}}; }), "alignment head"},
        {"alignment head beyond an int", "TextDecoder",
         manifestEdit([](json& m) { m["config"]["alignmentHeads"] = {{4294967296LL, 0}}; }), "alignment heads must"},
        // Sizes that would make the loader (or the engine, which sizes its buffers from the features)
        // allocate without bound, or whose products overflow; the features match them, as a crafted
        // manifest's would.
        {"encoder of 2^30 layers", "AudioEncoder", manifestEdit([](json& m) { m["config"]["layers"] = 1 << 30; }),
         "encoderLayers 1073741824 is larger than a model can be"},
        {"decoder of 2^24 layers", "TextDecoder",
         manifestEdit([](json& m) {
             m["config"]["layers"] = 1 << 24;
             for (auto* side : {&m["inputs"][2], &m["inputs"][3]}) (*side)["shape"] = {1, 1 << 30, 1, 224};
             for (auto* side : {&m["outputs"][1], &m["outputs"][2]}) (*side)["shape"] = {1, 1 << 30, 1, 1};
         }),
         "decoderLayers 16777216 is larger"},
        {"mel model of 8 minutes a window", "MelSpectrogram",
         manifestEdit([](json& m) {
             m["config"]["audioSamples"] = 16000 * 480;
             m["config"]["melFrames"] = 100 * 480;
             m["inputs"][0]["shape"] = {16000 * 480};
             m["outputs"][0]["shape"] = {1, 80, 1, 100 * 480};
         }),
         ""},
        {"mel model of 2^29 samples a window", "MelSpectrogram",
         manifestEdit([](json& m) {
             m["config"]["audioSamples"] = 160 * 3'355'443;
             m["config"]["melFrames"] = 3'355'443;
             m["inputs"][0]["shape"] = {160 * 3'355'443};
             m["outputs"][0]["shape"] = {1, 80, 1, 3'355'443};
         }),
         "audioSamples 536870880 is larger"},
        {"encoder whose frames overflow into samples", "AudioEncoder",
         manifestEdit([](json& m) { m["config"]["melFrames"] = 1 << 30; }), "melFrames is too large"},
        {"decoder whose frames overflow into samples", "TextDecoder",
         manifestEdit([](json& m) { m["config"]["audioFrames"] = 1 << 30; }), "audioFrames is too large"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        writeRandomWhisperModel(folder.path(), tinyTestDimensions(), 3);
        const fs::path bundle = folder.path() / (std::string(c.model) + ".mlmodelc");
        c.spoil(bundle);
        if (!*c.mentions) {  // a size at the bounds still loads
            EXPECT_NO_THROW(MLModel::check(bundle)) << c.what;
            continue;
        }
        for (const bool prewarm : {false, true}) {
            const auto message = errorOf([&] {
                try {
                    if (prewarm) MLModel::check(bundle);
                    else MLModel::load(bundle);
                } catch (const MLModelError&) {
                    throw;
                } catch (const std::exception& other) {
                    FAIL() << c.what << ": not the runtime's error: " << other.what();
                }
            });
            EXPECT_NE(message.find(c.mentions), std::string::npos) << c.what << ": \"" << message << "\"";
        }
    }
}

namespace {

std::vector<float> firstLogits(const fs::path& modelFolder) {
    const auto decoder = MLModel::load(modelFolder / "TextDecoder.mlmodelc");
    MLDictionaryFeatureProvider features;
    const auto& inputs = decoder->modelDescription().inputDescriptionsByName;
    for (const auto& [name, description] : inputs)
        features.set(name, MLFeatureValue(MLMultiArray(description.multiArrayConstraint->shape,
                                                       description.multiArrayConstraint->dataType)));
    auto ids = *features.featureValue("input_ids")->multiArrayValue();
    ids.data<std::int32_t>()[0] = 50258;
    auto mask = *features.featureValue("kv_cache_update_mask")->multiArrayValue();
    mask.data<std::int32_t>()[0] = 1;
    return decoder->prediction(features)->featureValue("logits")->multiArrayValue()->toFloatVector();
}

}  // namespace

TEST(WhisperCheckpointConverter, ConvertsAPublicLayoutCheckpointAndItsTokenizer) {
    TempFolder folder;
    const auto d = tinyTestDimensions();
    writeWhisperCheckpoint(folder.path() / "checkpoint", d, 21);
    WhisperConversionOptions options;
    options.tokenizerBase = folder.path() / "tokenizers";
    const auto result = convertWhisperCheckpoint(folder.path() / "checkpoint", folder.path() / "converted", options);
    EXPECT_EQ(result.tokenizerName, "openai/whisper-base");
    ASSERT_TRUE(result.tokenizerFolder);
    EXPECT_EQ(*result.tokenizerFolder, folder.path() / "tokenizers" / "models" / "openai" / "whisper-base");
    EXPECT_TRUE(fs::exists(*result.tokenizerFolder / "tokenizer.json"));
    EXPECT_TRUE(fs::exists(*result.tokenizerFolder / "tokenizer_config.json"));
    for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
        EXPECT_NO_THROW(MLModel::load(folder.path() / "converted" / (std::string(model) + ".mlmodelc"))) << model;

    // The converted model computes exactly what the generator's model of the same weights does.
    writeRandomWhisperModel(folder.path() / "generated", d, 21);
    EXPECT_EQ(firstLogits(folder.path() / "converted"), firstLogits(folder.path() / "generated"));
}

TEST(WhisperCheckpointConverter, RefusesBadCheckpointsBeforeWritingAnything) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& checkpoint)> spoil;
        const char* mentions;
    };
    const auto weightsEdit = [](std::function<void(std::vector<SafeTensorsEntry>&)> edit) {
        return [edit](const fs::path& checkpoint) { rewriteWeights(checkpoint / "model.safetensors", edit); };
    };
    const auto configSet = [](const char* key, int value) {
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
             writeJsonFile(c / "model.safetensors.index.json", {{"weight_map", {{"model.encoder.conv1.weight", "../x"}}}});
         },
         "bad shard"},
        {"no tokenizer", [](const fs::path& c) { fs::remove(c / "tokenizer.json"); }, "tokenizer.json"},
        {"2^30 layers", configSet("encoder_layers", 1 << 30), "encoderLayers 1073741824 is larger than a model can be"},
        {"positions that overflow into samples", configSet("max_source_positions", 1 << 30),
         "max_source_positions is too large"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        writeWhisperCheckpoint(folder.path() / "checkpoint", tinyTestDimensions(), 4);
        c.spoil(folder.path() / "checkpoint");
        WhisperConversionOptions options;
        options.tokenizerBase = folder.path() / "tokenizers";
        const auto message = errorOf([&] {
            try {
                convertWhisperCheckpoint(folder.path() / "checkpoint", folder.path() / "converted", options);
            } catch (const WhisperConversionError&) {
                throw;
            } catch (const std::exception& other) {
                FAIL() << c.what << ": not a conversion error: " << other.what();
            }
        });
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.what << ": \"" << message << "\"";
        EXPECT_FALSE(fs::exists(folder.path() / "converted")) << c.what;
    }
}
