// model-run: runs one model folder on .npy inputs and writes its outputs as .npy files, for numeric
// checks against other implementations and quick timings.

#include "Platform/CoreML/MLModel.h"
#include "Tooling/Npy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: model-run MODEL_LOCATION NAME=INPUT.npy... [--output-dir FOLDER] [--repeat N]\n"
                 "  Each input is converted to the data type the model declares; its element count must match.\n"
                 "  Each output is written to FOLDER/NAME.npy (the current folder by default).\n");
}

// Only the number of values is compared, never the shape: a file of shape 80x3000 fills an input
// of shape 1x80x3000, as both hold 240000 values, and the model's shape wins. Throws when the
// feature is not a multi-array or the counts differ.
MLMultiArray arrayFor(const MLFeatureDescription& feature, const NpyArray& npy) {
    if (!feature.multiArrayConstraint)
        throw std::runtime_error("input \"" + feature.name + "\" is not a multi-array feature");
    MLMultiArray array(feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType);
    if (npy.count() != array.count())
        throw std::runtime_error("input \"" + feature.name + "\" needs " + std::to_string(array.count()) +
                                 " values, the file holds " + std::to_string(npy.count()));
    // Integers are copied as one block, four bytes each. The other types go through floats, and
    // setValue stores each one in the type the array was made with.
    if (array.dataType() == MLMultiArrayDataType::int32) {
        const auto values = npy.toInt32();
        std::memcpy(array.dataPointer(), values.data(), values.size() * 4);
    } else {
        const auto values = npy.toFloats();
        for (std::size_t i = 0; i < values.size(); ++i) array.setValue(i, values[i]);
    }
    return array;
}

// The array's bytes are taken over unconverted, so dtype has to name exactly the element format
// they already have; "<" is the .npy mark for little-endian. A type without a case here throws,
// which ends the run in main's handler.
NpyArray npyFor(const MLMultiArray& array) {
    NpyArray npy;
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16: npy.dtype = "<f2"; break;
        case MLMultiArrayDataType::float32: npy.dtype = "<f4"; break;
        case MLMultiArrayDataType::float64: npy.dtype = "<f8"; break;
        case MLMultiArrayDataType::int32: npy.dtype = "<i4"; break;
        default: throw std::runtime_error("cannot write this output type as .npy");
    }
    for (int d : array.shape()) npy.shape.push_back(d);
    const auto* bytes = static_cast<const std::uint8_t*>(array.dataPointer());
    npy.bytes.assign(bytes, bytes + array.byteCount());
    return npy;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> location;
    fs::path outputDir = ".";
    int repeat = 1;
    // Keyed by input name, so a name given twice keeps the last path.
    std::map<std::string, fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that takes a value but stands last fails this test, matches no later branch
        // because of its dash, and ends in the usage text with exit code 2.
        if (arg == "--output-dir" && i + 1 < argc) {
            outputDir = argv[++i];
        } else if (arg == "--repeat" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number; raising it to 1 makes the loop below run
            // at least once, without which result would still be null when its outputs are read.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (const auto eq = arg.find('='); eq != std::string::npos && eq > 0) {
            // Splits at the first "=", so mel=a=b.npy names the input mel and the path a=b.npy.
            inputs[arg.substr(0, eq)] = arg.substr(eq + 1);
        } else if (!location && arg[0] != '-') {
            location = arg;
        } else {
            usage();
            return 2;
        }
    }
    if (!location) {
        usage();
        return 2;
    }
    try {
        const auto model = MLModel::load(*location);
        const auto& described = model->modelDescription().inputDescriptionsByName;
        MLDictionaryFeatureProvider provider;
        for (const auto& [name, path] : inputs) {
            const auto feature = described.find(name);
            if (feature == described.end()) throw std::runtime_error("the model has no input \"" + name + "\"");
            provider.set(name, MLFeatureValue(arrayFor(feature->second, readNpy(path))));
        }
        // Each run replaces the result, so the files hold the outputs of the last run, while the
        // time printed is that of the fastest.
        std::shared_ptr<MLFeatureProvider> result;
        // Larger than any real duration in milliseconds, so the first run replaces it.
        double best = 1e300;
        for (int run = 0; run < repeat; ++run) {
            // Loading the model and converting the inputs are done by now and stay out of the
            // measured time.
            const auto start = std::chrono::steady_clock::now();
            result = model->prediction(provider);
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Made only after the prediction has succeeded, so a failed run leaves no new folder
        // behind.
        fs::create_directories(outputDir);
        for (const auto& name : result->featureNames()) {
            const auto array = result->featureValue(name)->multiArrayValue();
            // Outputs that hold no multi-array are skipped without a message.
            if (!array) continue;
            writeNpy(outputDir / (name + ".npy"), npyFor(*array));
            std::printf("%s %s -> %s\n", name.c_str(), shapeText(array->shape()).c_str(),
                        (outputDir / (name + ".npy")).c_str());
        }
        std::printf("prediction: %.3f ms (best of %d)\n", best, repeat);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "model-run: %s\n", error.what());
        return 1;
    }
}
