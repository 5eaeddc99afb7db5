// whisper-convert: turns a public Whisper checkpoint (config.json + model.safetensors) into a model
// folder of our runtime, and places its tokenizer where the engine looks.

#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: whisper-convert CHECKPOINT_FOLDER MODEL_FOLDER [--tokenizer-base FOLDER] "
                 "[--weights keep|float16|float32]\n"
                 "  CHECKPOINT_FOLDER  a downloaded checkpoint: config.json, model.safetensors (or its\n"
                 "                     shards), generation_config.json, tokenizer.json, tokenizer_config.json\n"
                 "  MODEL_FOLDER       receives MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc\n"
                 "  --tokenizer-base   the tokenizer goes to FOLDER/models/openai/whisper-<size>\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    WhisperConversionOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tokenizer-base" && i + 1 < argc) {
            options.tokenizerBase = fs::path(argv[++i]);
        } else if (arg == "--weights" && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value == "keep") options.storage = WhisperConversionOptions::Storage::keep;
            else if (value == "float16") options.storage = WhisperConversionOptions::Storage::float16;
            else if (value == "float32") options.storage = WhisperConversionOptions::Storage::float32;
            else {
                usage();
                return 2;
            }
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            usage();
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        usage();
        return 2;
    }
    const fs::path checkpoint = positional[0];
    if (!fs::exists(checkpoint)) {
        // A hub id such as "openai/whisper-base" will be fetched through the model-hub client once it
        // exists; until then the checkpoint must be downloaded first.
        std::fprintf(stderr, "whisper-convert: %s is not a folder; download the checkpoint and pass its folder\n",
                     checkpoint.c_str());
        return 1;
    }
    try {
        const auto result = convertWhisperCheckpoint(checkpoint, positional[1], options);
        std::printf("model folder: %s\n", result.modelFolder.c_str());
        if (result.tokenizerFolder)
            std::printf("tokenizer (%s): %s\n", result.tokenizerName.c_str(), result.tokenizerFolder->c_str());
        else
            std::printf("tokenizer not copied (its name would be %s; pass --tokenizer-base)\n",
                        result.tokenizerName.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "whisper-convert: %s\n", error.what());
        return 1;
    }
}
