// whisper-test-model: writes a small random-weight Whisper model folder (real vocabulary size, small
// width and depth) and a matching tokenizer, reproducible from a seed.

#include "Tooling/WhisperTestModel.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: whisper-test-model MODEL_FOLDER [--seed N] [--width 64] [--layers 2] [--heads 2]\n"
                 "         [--mels 80] [--vocabulary 51864|51865|51866] [--alignment-heads L:H,L:H...]\n"
                 "         [--float32] [--tokenizer FOLDER]\n");
}

// Accepts decimal numbers from 0 to 16777216 (1 << 24). "12x" throws because the parse stops at
// the x, and a number too large for a long comes back as the largest or smallest long, which the
// range check refuses.
int number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || value < 0 || value > (1 << 24)) throw std::invalid_argument(std::string("bad number ") + text);
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Sizes not set here, such as the mel bins and the vocabulary, keep the defaults of
        // WhisperDimensions unless an option changes them.
        WhisperDimensions d;
        d.width = 64;
        d.encoderLayers = d.decoderLayers = 2;
        d.encoderHeads = d.decoderHeads = 2;
        d.encoderFfnWidth = d.decoderFfnWidth = 256;
        std::uint64_t seed = 1;
        WeightStorage storage = WeightStorage::float16;
        std::optional<fs::path> tokenizer;
        std::optional<fs::path> folder;
        bool headsGiven = false;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const bool hasValue = i + 1 < argc;
            // Read separately because a seed may use all 64 bits, whereas number() stops at 1 <<
            // 24.
            if (arg == "--seed" && hasValue) seed = std::strtoull(argv[++i], nullptr, 10);
            else if (arg == "--width" && hasValue) d.width = number(argv[++i]);
            else if (arg == "--layers" && hasValue) d.encoderLayers = d.decoderLayers = number(argv[++i]);
            else if (arg == "--heads" && hasValue) d.encoderHeads = d.decoderHeads = number(argv[++i]);
            else if (arg == "--mels" && hasValue) d.melBins = number(argv[++i]);
            else if (arg == "--vocabulary" && hasValue) d.vocabularySize = number(argv[++i]);
            else if (arg == "--float32") storage = WeightStorage::float32;
            else if (arg == "--tokenizer" && hasValue) tokenizer = fs::path(argv[++i]);
            else if (arg == "--alignment-heads" && hasValue) {
                // A flag of its own, so that the default below depends on whether the option was
                // given and not on what the list holds.
                headsGiven = true;
                std::string list = argv[++i];
                std::size_t at = 0;
                while (at < list.size()) {
                    const auto comma = list.find(',', at);
                    // For "1:0,1:1" the first pass cuts out "1:0" and moves at to 4; the second
                    // finds no comma, takes the rest, "1:1", and leaves the loop. A trailing comma
                    // moves at to the end of the list, which ends the loop too.
                    const std::string pair = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                    const auto colon = pair.find(':');
                    if (colon == std::string::npos) throw std::invalid_argument("alignment heads are LAYER:HEAD");
                    // Both halves go through number(), so a bad one throws. Giving the option
                    // again adds to the pairs already read.
                    d.alignmentHeads.push_back({number(pair.substr(0, colon).c_str()), number(pair.substr(colon + 1).c_str())});
                    if (comma == std::string::npos) break;
                    at = comma + 1;
                }
            } else if (!arg.empty() && arg[0] != '-' && !folder) folder = fs::path(arg);
            else {
                usage();
                return 2;
            }
        }
        if (!folder) {
            usage();
            return 2;
        }
        // Worked out after all options are read, since --width may stand anywhere: 64 gives 256
        // and 128 gives 512.
        d.encoderFfnWidth = d.decoderFfnWidth = 4 * d.width;
        // Layers count from 0, so with two decoder layers the default is head 0 of layer 1, the
        // last one. This also has to wait for --layers.
        if (!headsGiven) d.alignmentHeads = {{d.decoderLayers - 1, 0}};
        writeRandomWhisperModel(*folder, d, seed, storage);
        // Uses the model's vocabulary size so that the token ids match. A size the tokenizer does
        // not support throws here, when the model folder has already been written.
        if (tokenizer) writeWhisperTestTokenizer(*tokenizer, d.vocabularySize);
        std::printf("model folder: %s\n", folder->c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "whisper-test-model: %s\n", error.what());
        return 1;
    }
}
