// Model folders on disk: the loader's checks, and what a loaded decoder keeps.

#include "WhisperTestSupport.h"

#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/PreparedWeights.h"
#include "Platform/CoreML/Whisper/WeightMemory.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"
#include "Support/HangBound.h"
#include "Support/ProcessMemory.h"
#include "Support/ReadOnlyFolder.h"
#include "Tooling/WhisperTestModel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace fs = std::filesystem;
using nlohmann::json;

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

// A tensor copied out of the file into a model's 16-bit weights: each value as the rounding of its
// float value gives it (every half, bfloat16 and a spread of floats), after what the matrix held
// already; and the file's bytes told as done once each, in order, in a few large runs.
TEST(WhisperModelLoading, TensorsAreKeptInTheWantedTypeAndLetGoInLargeRuns) {
    using whisper::WeightType;
    const std::size_t count = 2 * whisper::releaseRun + 12345;
    struct Case {
        SafeTensorsDType file;
        WeightType kept;
    };
    const Case cases[] = {{SafeTensorsDType::F16, WeightType::float16},  {SafeTensorsDType::F16, WeightType::bfloat16},
                          {SafeTensorsDType::BF16, WeightType::bfloat16}, {SafeTensorsDType::BF16, WeightType::float16},
                          {SafeTensorsDType::F32, WeightType::float16},  {SafeTensorsDType::F32, WeightType::bfloat16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toText(c.file)) + " kept as " +
                     (c.kept == WeightType::float16 ? "float16" : "bfloat16"));
        // Every 16-bit pattern in turn, or floats that fall between halves and on their ties.
        const std::size_t size = dtypeSize(c.file);
        std::vector<std::byte> bytes(count * size + 1);
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto pattern = static_cast<std::uint16_t>(i);
            if (c.file == SafeTensorsDType::F32) {
                const float half = halfBitsToFloat(pattern);
                const float next = halfBitsToFloat(static_cast<std::uint16_t>(pattern + 1));
                const auto hash = static_cast<std::uint32_t>(i * 2654435761u);
                values[i] = i % 3 == 0   ? half
                            : i % 3 == 1 ? (std::isfinite(next) && (pattern & 0x7fff) != 0x7fff ? (half + next) / 2 : half)
                                         : std::bit_cast<float>((hash & 0x80000000u) | (0x30000000u + hash % 0x18000000u));
            } else {
                values[i] = c.file == SafeTensorsDType::F16 ? halfBitsToFloat(pattern) : bfloat16BitsToFloat(pattern);
            }
            // Unaligned, as a tensor in a file may lie.
            if (c.file == SafeTensorsDType::F32) std::memcpy(bytes.data() + 1 + i * 4, &values[i], 4);
            else std::memcpy(bytes.data() + 1 + i * 2, &pattern, 2);
        }
        SafeTensor tensor;
        tensor.dtype = c.file;
        tensor.shape = {static_cast<std::int64_t>(count)};
        tensor.count = count;
        tensor.data = bytes.data() + 1;
        tensor.byteCount = count * size;

        whisper::WeightBits kept = {0x1234, 0x5678};
        std::vector<std::pair<std::size_t, std::size_t>> released;  // first value, values
        whisper::appendHalves(tensor, c.kept, kept, [&](const SafeTensor& run) {
            released.emplace_back(static_cast<std::size_t>(run.data - tensor.data) / size, run.count);
            EXPECT_EQ(run.byteCount, run.count * size);
        });

        ASSERT_EQ(kept.size(), count + 2);
        EXPECT_EQ(kept[0], 0x1234);
        EXPECT_EQ(kept[1], 0x5678);
        const auto isNaN = [&](std::uint16_t b) {
            return c.kept == WeightType::float16 ? (b & 0x7c00) == 0x7c00 && (b & 0x3ff) : (b & 0x7f80) == 0x7f80 && (b & 0x7f);
        };
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint16_t expected =
                c.file == SafeTensorsDType::F16 && c.kept == WeightType::float16 ? static_cast<std::uint16_t>(i)
                : c.file == SafeTensorsDType::BF16 && c.kept == WeightType::bfloat16 ? static_cast<std::uint16_t>(i)
                : c.kept == WeightType::float16 ? floatToHalfBits(values[i])
                                                : floatToBfloat16Bits(values[i]);
            if (isNaN(expected)) {  // a converted NaN need only stay one
                ASSERT_TRUE(isNaN(kept[i + 2])) << "value " << i;
                continue;
            }
            ASSERT_EQ(kept[i + 2], expected) << "value " << i << " (" << values[i] << ")";
        }
        ASSERT_EQ(released.size(), (count + whisper::releaseRun - 1) / whisper::releaseRun);
        std::size_t next = 0;
        for (const auto& [first, values] : released) {
            EXPECT_EQ(first, next);
            next = first + values;
        }
        EXPECT_EQ(next, count);
    }
}

namespace {
// One decoder call for `encoded` at `position`, on caches of zeros.
std::shared_ptr<MLFeatureProvider> decoderStep(const MLModel& decoder, const WhisperDimensions& d,
                                               const MLMultiArray& encoded, int position) {
    const int e = d.cacheRows();
    MLMultiArray ids({1}, MLMultiArrayDataType::int32), length({1}, MLMultiArrayDataType::int32);
    MLMultiArray update({1, d.cacheLength}, MLMultiArrayDataType::int32);
    length.data<std::int32_t>()[0] = position;
    update.data<std::int32_t>()[position] = 1;
    MLDictionaryFeatureProvider features;
    features.set("input_ids", MLFeatureValue(ids));
    features.set("cache_length", MLFeatureValue(length));
    features.set("key_cache", MLFeatureValue(MLMultiArray({1, e, 1, d.cacheLength}, MLMultiArrayDataType::float16)));
    features.set("value_cache", MLFeatureValue(MLMultiArray({1, e, 1, d.cacheLength}, MLMultiArrayDataType::float16)));
    features.set("kv_cache_update_mask", MLFeatureValue(update));
    features.set("encoder_output_embeds", MLFeatureValue(encoded));
    features.set("decoder_key_padding_mask", MLFeatureValue(MLMultiArray({1, d.cacheLength}, MLMultiArrayDataType::float16)));
    return decoder.prediction(features);
}

std::vector<std::uint16_t> bitsOf(const MLMultiArray& array) {
    std::vector<std::uint16_t> bits(array.count());
    std::memcpy(bits.data(), array.data<Float16>(), bits.size() * 2);
    return bits;
}
}  // namespace

// A weights file that already holds the 16-bit matrices as the models keep them, each stack of them
// (an attention's query, key and value) one after the other and the decoder's transposed ones
// transposed, is used in place: loading it copies next to nothing. Where a file holds its stacks in
// the order files were written before (key, value, then query), or the transposed matrices in the
// checkpoint's order, those are copied, and where its tensors lie at odd addresses, all of them; every
// one computes the same encoder output and logits, bit for bit, on every path.
TEST(WhisperModelLoading, AFileHoldingTheKeptMatricesIsUsedInPlaceAndOthersAreCopied) {
    auto d = tinyTestDimensions(51865);
    d.width = 128;  // the token embedding alone 13 MB: copies show in the process's memory
    TempFolder folder;
    const fs::path inPlace = folder.path() / "in-place";
    writeRandomWhisperModel(inPlace, d, 9);
    const auto olderOrder = [](std::vector<SafeTensorsEntry>& entries) {
        // Each attention's tensors as files held them before: key weight, value weight and bias, then
        // query weight and bias.
        const char* older[] = {".k_proj.weight", ".v_proj.weight", ".v_proj.bias", ".q_proj.weight", ".q_proj.bias"};
        const auto named = [&](const std::string& name) {
            return *std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        };
        std::vector<SafeTensorsEntry> ordered;
        for (const auto& entry : entries) {
            const auto query = entry.name.find(".q_proj.weight");
            if (query != std::string::npos)
                for (const char* part : older) ordered.push_back(named(entry.name.substr(0, query) + part));
            else if (std::none_of(std::begin(older), std::end(older),
                                  [&](const char* part) { return entry.name.find(part) != std::string::npos; }))
                ordered.push_back(entry);
        }
        ASSERT_EQ(ordered.size(), entries.size());
        entries = std::move(ordered);
    };
    const auto checkpointOrder = [](std::vector<SafeTensorsEntry>& entries) {
        const std::string transposed = ".transposed_weight";
        for (auto& entry : entries) {
            if (!entry.name.ends_with(transposed)) continue;
            entry.name = entry.name.substr(0, entry.name.size() - transposed.size()) + ".weight";
            entry.bytes = transposedMatrixBytes(entry.bytes.data(), static_cast<std::size_t>(entry.shape[0]),
                                                static_cast<std::size_t>(entry.shape[1]), 2);
            std::swap(entry.shape[0], entry.shape[1]);
        }
    };
    const auto oddAddresses = [](std::vector<SafeTensorsEntry>& entries) {
        entries.insert(entries.begin(), SafeTensorsEntry{"odd", SafeTensorsDType::U8, {1}, {std::byte{7}}});
    };
    enum class Copies { none, stacks, all };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> write;
        Copies copies;
    };
    const auto rewritten = [&](std::function<void(std::vector<SafeTensorsEntry>&)> change) {
        return [&, change](const fs::path& to) {
            fs::copy(inPlace, to, fs::copy_options::recursive);
            for (const char* model : {"AudioEncoder", "TextDecoder"})
                rewriteWeights(to / (std::string(model) + ".mlmodelc") / "weights.safetensors", change);
        };
    };
    const Case cases[] = {
        {"the kept matrices in order", [&](const fs::path& to) { fs::copy(inPlace, to, fs::copy_options::recursive); },
         Copies::none},
        {"the older order", rewritten(olderOrder), Copies::stacks},
        {"the transposed matrices in the checkpoint's order", rewritten(checkpointOrder), Copies::stacks},
        {"odd addresses", rewritten(oddAddresses), Copies::all},
    };
    const double weightsMB =
        double(fs::file_size(inPlace / "AudioEncoder.mlmodelc" / "weights.safetensors") +
               fs::file_size(inPlace / "TextDecoder.mlmodelc" / "weights.safetensors")) / (1024.0 * 1024.0);
    MLMultiArray features({1, d.melBins, 1, d.melFrames}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < features.count(); i += 3) features.setValue(i, 0.01 * double(i % 97));
    MLDictionaryFeatureProvider input;
    input.set("melspectrogram_features", MLFeatureValue(features));

    for (const auto path : matmulPathsHere()) {
        whisper::overrideMatmulPath(path);
        std::vector<std::uint16_t> firstEncoded, firstLogits;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(std::string(c.what) + " on the " + std::string(whisper::matmulPathName(path)) + " path");
            const fs::path model = folder.path() / (std::string(whisper::matmulPathName(path)) + std::to_string(i));
            c.write(model);
            malloc_trim(0);  // what the last case's models freed: loading gives it back to the system
            const double before = double(statusKilobytes("RssAnon")) / 1024.0;
            const auto encoder = MLModel::load(model / "AudioEncoder.mlmodelc");
            const auto decoder = MLModel::load(model / "TextDecoder.mlmodelc");
            const double copiedMB = double(statusKilobytes("RssAnon")) / 1024.0 - before;
            const auto encoded = *encoder->prediction(input)->featureValue("encoder_output_embeds")->multiArrayValue();
            const auto logits = *decoderStep(*decoder, d, encoded, 0)->featureValue("logits")->multiArrayValue();
            if (i == 0) {
                firstEncoded = bitsOf(encoded);
                firstLogits = bitsOf(logits);
            } else {
                EXPECT_EQ(bitsOf(encoded), firstEncoded);
                EXPECT_EQ(bitsOf(logits), firstLogits);
            }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator keeps what it frees
            // (The stacks are too small here to tell apart in the process's memory.)
            if (path == whisper::MatmulPath::float32 && c.copies == Copies::all)
                EXPECT_GT(copiedMB, 0.8 * weightsMB) << "of " << weightsMB << " MiB of 16-bit weights";
            if (path == whisper::MatmulPath::float32 && c.copies == Copies::none)
                EXPECT_LT(copiedMB, 0.2 * weightsMB) << "of " << weightsMB << " MiB of 16-bit weights";
#endif
        }
    }
    whisper::overrideMatmulPath(std::nullopt);
}

namespace {

struct PreparedCase {
    const char* what;
    // Spoils the prepared files (or the weights under them) of the model folder; none: leaves them.
    std::function<void(const fs::path& model, const fs::path& other)> spoil;
    bool used;  // the file as it is then is used, not made again
};

std::string readFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint64_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

// Rewrites the values of the named tensors of a weights file in place (the same inode, the same
// size), then puts its modification time back, as a copy that preserves times or a restore from
// backup leaves a file whose contents changed. Where the file system's clock has not moved on since
// the file last changed, the times are put back again until its change time has.
void rewriteInPlace(const fs::path& weights, const std::vector<std::string>& names) {
    struct stat before {};
    ASSERT_EQ(::stat(weights.c_str(), &before), 0);
    std::string bytes = readFileBytes(weights);
    std::uint64_t headerBytes = 0;
    for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | static_cast<unsigned char>(bytes[i]);
    const auto header = json::parse(bytes.substr(8, headerBytes));
    for (const auto& name : names) {
        const auto& offsets = header.at(name).at("data_offsets");
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(8 + headerBytes + offsets[0].get<std::size_t>());
        std::reverse(begin, bytes.begin() + static_cast<std::ptrdiff_t>(8 + headerBytes + offsets[1].get<std::size_t>()));
    }
    {
        std::fstream out(weights, std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after {};
    const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
    do {
        ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(weights.c_str(), &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
             std::chrono::steady_clock::now() < until);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// The large products' matrix `prefix` ([n, k], the named weights stacked) as the bfloat16 path makes it
// from the weights file: converted, then laid out as this processor's products take it.
std::vector<std::uint16_t> madeFrom(const SafeTensorsFile& file, const std::vector<std::string>& names, std::size_t k) {
    whisper::HalfMatrix rows{whisper::WeightType::bfloat16, {}};
    std::size_t n = 0;
    for (const auto& name : names) {
        const auto& tensor = file.tensor(name);
        const std::size_t start = rows.bits.size();
        rows.bits.resize(start + tensor.count);
        whisper::convertHalves(tensor, 0, tensor.count, whisper::WeightType::bfloat16, rows.bits.data() + start);
        n += static_cast<std::size_t>(tensor.shape[0]);
    }
    const auto made = whisper::packedForLargeProducts(std::move(rows), n, k);
    const auto* values = made.values();
    return {values, values + whisper::largeProductValues(n, k, made.layout)};
}

}  // namespace

// On the bfloat16 path the first load writes the large products' matrices beside each weights file,
// and the loads after it take them from there; a prepared file that is not whole and current for the
// weights beside it is never used but made again. (Loads only: the products need AVX-512 BF16.)
TEST(WhisperPreparedWeights, AreMadeOnceAndUsedOnlyWhenWholeAndCurrent) {
    const auto d = tinyTestDimensions();
    TempFolder folder;
    const fs::path otherModel = folder / "other";
    writeRandomWhisperModel(otherModel, d, 5);
    const auto prepared = [](const fs::path& model, const char* kind) {
        return whisper::PreparedWeights::pathFor(model / (std::string(kind) + ".mlmodelc") / "weights.safetensors");
    };
    const char* kinds[] = {"AudioEncoder", "TextDecoder"};
    const auto eachFile = [&](const fs::path& model, const std::function<void(const fs::path&)>& change) {
        for (const char* kind : kinds) change(prepared(model, kind));
    };
    const auto rewriteHeader = [](const fs::path& file, const std::function<void(json&)>& change) {
        std::string bytes = readFileBytes(file);
        const std::size_t length = 16;
        std::uint64_t headerBytes = 0;
        for (int i = 15; i >= 8; --i) headerBytes = (headerBytes << 8) | static_cast<unsigned char>(bytes[i]);
        auto header = json::parse(bytes.substr(length, headerBytes));
        change(header);
        std::string text = header.dump();
        ASSERT_LE(text.size(), headerBytes);
        text.resize(headerBytes, ' ');
        bytes.replace(length, headerBytes, text);
        writeFileBytes(file, bytes);
    };
    const PreparedCase cases[] = {
        {"none yet", [&](const fs::path& model, const fs::path&) { eachFile(model, [](const fs::path& f) { fs::remove(f); }); }, false},
        {"current", {}, true},
        {"the weights rewritten since", [&](const fs::path& model, const fs::path&) {
             for (const char* kind : kinds)
                 rewriteWeights(model / (std::string(kind) + ".mlmodelc") / "weights.safetensors",
                                [](std::vector<SafeTensorsEntry>& entries) {
                                    for (auto& entry : entries)
                                        if (entry.name == "layers.0.fc1.weight" || entry.name == "layers.0.encoder_attn.k_proj.weight")
                                            std::reverse(entry.bytes.begin(), entry.bytes.end());
                                });
         }, false},
        {"the weights rewritten in place, their size and modification time put back", [&](const fs::path& model, const fs::path&) {
             for (const char* kind : kinds)
                 rewriteInPlace(model / (std::string(kind) + ".mlmodelc") / "weights.safetensors",
                                {std::string(kind) == "AudioEncoder" ? "layers.0.fc1.weight" : "layers.0.encoder_attn.k_proj.weight"});
         }, false},
        {"cut", [&](const fs::path& model, const fs::path&) {
             eachFile(model, [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 4096); });
         }, false},
        {"grown", [&](const fs::path& model, const fs::path&) {
             eachFile(model, [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) + 4096); });
         }, false},
        {"another model's", [&](const fs::path& model, const fs::path& other) {
             for (const char* kind : kinds) fs::copy_file(prepared(other, kind), prepared(model, kind), fs::copy_options::overwrite_existing);
         }, false},
        {"of another version", [&](const fs::path& model, const fs::path&) {
             eachFile(model, [&](const fs::path& f) { rewriteHeader(f, [](json& h) { h["version"] = whisper::PreparedWeights::version + 1; }); });
         }, false},
        {"a matrix outside it", [&](const fs::path& model, const fs::path&) {
             eachFile(model, [&](const fs::path& f) { rewriteHeader(f, [](json& h) { h["matrices"][0]["offset"] = std::uint64_t{1} << 40; }); });
         }, false},
        {"not one at all", [&](const fs::path& model, const fs::path&) {
             eachFile(model, [](const fs::path& f) { writeFileBytes(f, std::string(10000, 'x')); });
         }, false},
    };

    whisper::overrideMatmulPath(whisper::MatmulPath::bfloat16);
    const auto loadBoth = [&](const fs::path& model) {
        MLModel::load(model / "AudioEncoder.mlmodelc");
        MLModel::load(model / "TextDecoder.mlmodelc");
    };
    loadBoth(otherModel);
    const fs::path model = folder / "model";
    writeRandomWhisperModel(model, d, 9);
    loadBoth(model);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.spoil) c.spoil(model, otherModel);
        std::map<std::string, std::uint64_t> before;
        for (const char* kind : kinds) before[kind] = inodeOf(prepared(model, kind));
        loadBoth(model);
        for (const char* kind : kinds) {
            SCOPED_TRACE(kind);
            const fs::path file = prepared(model, kind);
            EXPECT_EQ(inodeOf(file) == before[kind], c.used) << (c.used ? "made again" : "used");
            // Whatever it was, the file is now whole, current and holds what the weights make.
            const auto weights = SafeTensorsFile::open(file.parent_path() / "weights.safetensors");
            ASSERT_TRUE(whisper::PreparedWeights::isCurrent(*weights));
            whisper::PreparedWeights held(*weights);
            const bool encoder = std::string(kind) == "AudioEncoder";
            const std::string stack = encoder ? "layers.0.self_attn" : "layers.0.encoder_attn";
            const std::vector<std::string> stacked =
                encoder ? std::vector<std::string>{stack + ".q_proj.weight", stack + ".k_proj.weight", stack + ".v_proj.weight"}
                        : std::vector<std::string>{stack + ".k_proj.weight", stack + ".v_proj.weight"};
            const auto w = static_cast<std::size_t>(d.width);
            struct Matrix {
                std::string name;
                std::vector<std::string> parts;
                std::size_t n, k;
            };
            std::vector<Matrix> matrices = {{stack, stacked, stacked.size() * w, w}};
            if (encoder) {
                matrices.push_back({"layers.0.fc1", {"layers.0.fc1.weight"}, static_cast<std::size_t>(d.encoderFfnWidth), w});
                matrices.push_back({"conv1", {"conv1.weight"}, w, 3 * static_cast<std::size_t>(d.melBins)});
            }
            for (const auto& m : matrices) {
                SCOPED_TRACE(m.name);
                const auto layout = whisper::largeProductLayout(m.n, m.k);
                const auto found = held.find(m.name, m.n, m.k, layout);
                ASSERT_TRUE(found);
                const auto expected = madeFrom(*weights, m.parts, m.k);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), found->values()));
            }
        }
    }

    // The float32 path keeps every matrix in place in the weights file: it prepares none.
    whisper::overrideMatmulPath(whisper::MatmulPath::float32);
    const fs::path plain = folder / "plain";
    writeRandomWhisperModel(plain, d, 3);
    loadBoth(plain);
    for (const char* kind : kinds) EXPECT_FALSE(fs::exists(prepared(plain, kind)));
    whisper::overrideMatmulPath(std::nullopt);
}

// A model loaded from its prepared matrices, which then reads only the rest of its weights file (each
// tensor it asks for by itself), computes exactly what the load that prepared them computed.
TEST(WhisperPreparedWeights, AModelFromThemComputesWhatThePreparingLoadDid) {
    whisper::overrideMatmulPath(whisper::MatmulPath::bfloat16);
    SKIP_UNLESS_PRODUCTS_RUN();
    const auto d = tinyTestDimensions();
    TempFolder folder;
    writeRandomWhisperModel(folder.path(), d, 7);
    MLMultiArray features({1, d.melBins, 1, d.melFrames}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < features.count(); i += 3) features.setValue(i, 0.01 * double(i % 89));
    MLDictionaryFeatureProvider input;
    input.set("melspectrogram_features", MLFeatureValue(features));
    std::vector<std::vector<std::uint16_t>> encoded, logits;
    for (int load = 0; load < 2; ++load) {
        const auto encoder = MLModel::load(folder.path() / "AudioEncoder.mlmodelc");
        const auto decoder = MLModel::load(folder.path() / "TextDecoder.mlmodelc");
        const auto output = *encoder->prediction(input)->featureValue("encoder_output_embeds")->multiArrayValue();
        encoded.push_back(bitsOf(output));
        logits.push_back(bitsOf(*decoderStep(*decoder, d, output, 0)->featureValue("logits")->multiArrayValue()));
    }
    EXPECT_TRUE(fs::exists(whisper::PreparedWeights::pathFor(folder.path() / "AudioEncoder.mlmodelc" / "weights.safetensors")));
    EXPECT_EQ(encoded[1], encoded[0]);
    EXPECT_EQ(logits[1], logits[0]);
    whisper::overrideMatmulPath(std::nullopt);
}

// Where the model's folder takes no file (read-only, even for root; or too full for them), the
// prepared matrices go to the user's cache folder, named by the weights' identity, and the loads after
// take them from there; a file written there removes those of weights that are gone. Where the cache
// takes none either, they are kept nowhere and the model loads all the same.
TEST(WhisperPreparedWeights, GoToTheUsersCacheWhereTheModelsFolderTakesNone) {
    const auto d = tinyTestDimensions();
    TempFolder folder;
    const fs::path cache = folder / "cache";
    fs::create_directories(cache);
    const char* held = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> xdgBefore = held ? std::optional<std::string>(held) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const fs::path prepared = cache / "Quillet" / "prepared";
    ASSERT_EQ(whisper::PreparedWeights::cacheFolder(), prepared);
    whisper::overrideMatmulPath(whisper::MatmulPath::bfloat16);
    const char* kinds[] = {"AudioEncoder", "TextDecoder"};
    const auto weightsOf = [](const fs::path& model, const char* kind) {
        return model / (std::string(kind) + ".mlmodelc") / "weights.safetensors";
    };
    const auto loadBoth = [&](const fs::path& model) {
        for (const char* kind : kinds) MLModel::load(model / (std::string(kind) + ".mlmodelc"));
    };
    const auto placeOf = [&](const fs::path& model, const char* kind) {
        const auto weights = SafeTensorsFile::open(weightsOf(model, kind));
        return whisper::PreparedWeights::placeFor(
            *weights, whisper::PreparedWeights::expectedBytes(d, std::string(kind) == "AudioEncoder"));
    };
    const auto cached = [&] {
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator(prepared)) files.insert(entry.path());
        return files;
    };
    using Kind = whisper::PreparedWeights::Place::Kind;

    // A model whose cache files outlive it.
    writeRandomWhisperModel(folder / "gone", d, 5);
    {
        ReadOnlyFolder sealed(folder / "gone");
        if (!sealed.ready()) GTEST_SKIP() << sealed.whyNot();
        loadBoth(folder / "gone");
    }
    ASSERT_EQ(cached().size(), 2u);
    fs::remove_all(folder / "gone");

    writeRandomWhisperModel(folder / "sealed", d, 9);
    ReadOnlyFolder sealed(folder / "sealed");
    ASSERT_TRUE(sealed.ready()) << sealed.whyNot();
    for (const char* kind : kinds) {
        const auto place = placeOf(folder / "sealed", kind);
        EXPECT_EQ(place.kind, Kind::cache) << kind;
        EXPECT_EQ(place.besideRefusal, std::strerror(EROFS)) << kind;
    }
    loadBoth(folder / "sealed");
    std::set<fs::path> expected;
    for (const char* kind : kinds) {
        const auto weights = SafeTensorsFile::open(weightsOf(folder / "sealed", kind));
        EXPECT_FALSE(fs::exists(whisper::PreparedWeights::pathFor(weights->path())));
        EXPECT_EQ(whisper::PreparedWeights::currentFile(*weights), whisper::PreparedWeights::cachePathFor(*weights));
        expected.insert(whisper::PreparedWeights::cachePathFor(*weights));
    }
    EXPECT_EQ(cached(), expected) << "the files of the model that is gone stay";
    std::map<fs::path, std::uint64_t> inodes;
    for (const auto& file : expected) inodes[file] = inodeOf(file);
    loadBoth(folder / "sealed");
    for (const auto& file : expected) EXPECT_EQ(inodeOf(file), inodes[file]) << file << " made again";

    // A model folder with room for the model but not for its prepared matrices beside it.
    {
        const fs::path small = folder / "small";
        fs::create_directories(small);
        ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m"), 0) << std::strerror(errno);
        writeRandomWhisperModel(small / "model", d, 13);
        const auto place = placeOf(small / "model", "AudioEncoder");
        EXPECT_EQ(place.kind, Kind::cache);
        EXPECT_NE(place.besideRefusal.find("MB free"), std::string::npos) << place.besideRefusal;
        loadBoth(small / "model");
        for (const char* kind : kinds) {
            const auto weights = SafeTensorsFile::open(weightsOf(small / "model", kind));
            EXPECT_EQ(whisper::PreparedWeights::currentFile(*weights), whisper::PreparedWeights::cachePathFor(*weights));
        }
        ::umount2(small.c_str(), MNT_DETACH);
    }

    // The cache refusing too: kept nowhere, the model whole all the same.
    writeRandomWhisperModel(folder / "other", d, 3);
    ReadOnlyFolder sealedOther(folder / "other");
    ReadOnlyFolder sealedCache(cache);
    ASSERT_TRUE(sealedOther.ready() && sealedCache.ready()) << sealedOther.whyNot() << sealedCache.whyNot();
    const auto place = placeOf(folder / "other", "AudioEncoder");
    EXPECT_EQ(place.kind, Kind::nowhere);
    EXPECT_EQ(place.cacheRefusal, std::strerror(EROFS));
    EXPECT_NO_THROW(loadBoth(folder / "other"));
    for (const char* kind : kinds)
        EXPECT_FALSE(whisper::PreparedWeights::currentFile(*SafeTensorsFile::open(weightsOf(folder / "other", kind))));

    whisper::overrideMatmulPath(std::nullopt);
    if (xdgBefore) ::setenv("XDG_CACHE_HOME", xdgBefore->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
}

// A long transcription brings a new encoder output every window and lets the last one go: the
// decoder then keeps that window's cross-attention keys and values, not those of every recent one.
TEST(WhisperModelRunning, ADecoderKeepsTheCrossAttentionOfTheOutputsStillAlive) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident memory under the sanitizer's allocator says nothing of the decoder's";
#endif
    auto d = tinyTestDimensions(1000);
    d.width = 256;
    d.decoderLayers = 4;
    d.decoderHeads = 4;
    d.decoderFfnWidth = 1024;
    d.alignmentHeads = {{3, 0}};
    TempFolder folder;
    writeRandomWhisperModel(folder.path(), d, 5);
    const auto decoder = MLModel::load(folder.path() / "TextDecoder.mlmodelc");
    SKIP_UNLESS_PRODUCTS_RUN();
    const double oneWindow = 2.0 * 2.0 * d.decoderLayers * d.width * d.audioFrames / (1024.0 * 1024.0);
    const auto step = [&](const MLMultiArray& encoded) { decoderStep(*decoder, d, encoded, 0); };
    std::vector<double> resident;
    for (int window = 0; window < 4; ++window) {
        MLMultiArray encoded({1, d.width, 1, d.audioFrames}, MLMultiArrayDataType::float16);
        for (std::size_t i = 0; i < encoded.count(); i += 7) encoded.setValue(i, 0.25 * window);
        step(encoded);
        step(encoded);  // the same output again: its keys and values are found, not made anew
        resident.push_back(residentMegabytes());
    }
    EXPECT_LT(resident[3] - resident[0], oneWindow / 2)
        << "one window's keys and values are " << oneWindow << " MiB; resident after each window: " << resident[0]
        << ", " << resident[1] << ", " << resident[2] << ", " << resident[3];
}

// A long transcription: each window's features through the encoder, its output through the decoder,
// all of it let go before the next window. The encoder of a later window runs in the pages that the
// window before gave back with its cross-attention keys and values, so a later window's peak is the
// first one's rather than the first one's plus those keys and values; and with the models gone,
// nothing of their windows stays.
TEST(WhisperModelRunning, LaterWindowsRunInTheMemoryTheWindowBeforeGaveBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident memory under the sanitizer's allocator says nothing of the models'";
#endif
    auto d = tinyTestDimensions(1000);
    d.width = 384;  // tiny's: about 7 MB of encoder scratch
    d.encoderLayers = 1;
    d.encoderHeads = d.decoderHeads = 6;
    d.decoderLayers = 8;  // keys and values of 17.6 MB, well above what the pool threads' own scratch adds
    d.encoderFfnWidth = d.decoderFfnWidth = 1536;
    d.alignmentHeads = {{3, 0}};
    TempFolder folder;
    writeRandomWhisperModel(folder.path(), d, 5);
    const double crossAttention = 2.0 * 2.0 * d.decoderLayers * d.width * d.audioFrames / (1024.0 * 1024.0);
    struct Models {
        std::shared_ptr<MLModel> encoder, decoder;
    };
    const auto load = [&] {
        return Models{MLModel::load(folder.path() / "AudioEncoder.mlmodelc"),
                      MLModel::load(folder.path() / "TextDecoder.mlmodelc")};
    };
    const auto window = [&](const Models& models, int number) {
        MLMultiArray features({1, d.melBins, 1, d.melFrames}, MLMultiArrayDataType::float16);
        for (std::size_t i = 0; i < features.count(); i += 5) features.setValue(i, 0.1 * (number % 7));
        MLDictionaryFeatureProvider input;
        input.set("melspectrogram_features", MLFeatureValue(features));
        const auto encoded = *models.encoder->prediction(input)->featureValue("encoder_output_embeds")->multiArrayValue();
        for (int position = 0; position < 3; ++position) decoderStep(*models.decoder, d, encoded, position);
    };
    SKIP_UNLESS_PRODUCTS_RUN();
    {
        // First use in the process (the pool's threads and their scratch): not the models'. Each pool
        // thread builds oneDNN's primitives for the block shapes it is handed, which differ from one
        // window to the next, so what the threads keep settles only after several windows (on the
        // AVX-512 float32 path, up to 10 MB more over the first three).
        const auto models = load();
        for (int number = 0; number < 10; ++number) window(models, number);
    }
    auto models = std::make_optional(load());
    resetPeakMemory();
    window(*models, 1);
    const double first = peakMegabytes();
    for (int number = 2; number < 5; ++number) window(*models, number);
    const double later = peakMegabytes();
    EXPECT_LT(later - first, crossAttention / 2)
        << "peak after the first window " << first << " MiB, after three more " << later
        << " MiB; a window's cross-attention keys and values are " << crossAttention << " MiB";
    models.reset();
    EXPECT_EQ(whisper::ScratchReserve::shared()->keptBytes(), 0u) << "a buffer outlived every model";
}
