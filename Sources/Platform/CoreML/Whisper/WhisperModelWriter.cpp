#include "Platform/CoreML/Whisper/WhisperModelWriter.h"

#include "Base/AtomicFile.h"

#include "Platform/CoreML/Whisper/LogMelSpectrogram.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

void writeModelBundle(const fs::path& folder, const std::string& name, const json& manifest,
                      const std::vector<SafeTensorsEntry>& tensors) {
    const fs::path bundle = folder / (name + ".mlmodelc");
    fs::create_directories(bundle);
    writeSafeTensors(bundle / manifest.at("weights").get<std::string>(), tensors);
    const std::string text = manifest.dump(2) + "\n";
    writeFileAtomically(bundle / "model.json", [&](std::FILE* file) {
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
            throw std::runtime_error("cannot write " + (bundle / "model.json").string());
    });
}

void writeWhisperMelModel(const fs::path& folder, const WhisperDimensions& d) {
    const auto shape = whisperMelTensors(d).front();
    writeModelBundle(folder, "MelSpectrogram", whisperMelManifest(d),
                     {safeTensorF32(shape.name, shape.shape,
                                    LogMelSpectrogram::slaneyFilters(static_cast<std::size_t>(d.melBins)))});
}

std::string whisperTokenizerName(int vocabularySize, int width) {
    static const std::map<int, std::string> sizes = {
        {384, "tiny"}, {512, "base"}, {768, "small"}, {1024, "medium"}};
    if (vocabularySize == 51866) return "openai/whisper-large-v3";
    const auto size = sizes.find(width);
    if (vocabularySize == 51864) return "openai/whisper-" + (size == sizes.end() ? std::string("base") : size->second) + ".en";
    if (vocabularySize == 51865 && width == 1280) return "openai/whisper-large-v2";
    return "openai/whisper-" + (size == sizes.end() ? std::string("base") : size->second);
}
