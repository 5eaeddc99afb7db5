/*
 * Writes a manifest and its tensors as a bundle folder, and makes the mel bundle from the sizes
 * alone by passing computed filters to the same writer.
 */
#include "Platform/CoreML/Whisper/WhisperModelWriter.h"

#include "Base/AtomicFile.h"

#include "Platform/CoreML/Whisper/LogMelFeatures.h"

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

void writeModelBundle(const fs::path& folder, const std::string& name, const json& manifest,
                      const std::vector<SafeTensorsEntry>& tensors) {
    const fs::path bundle = folder / (name + ".mlmodelc");
    fs::create_directories(bundle);
    // The weights go before model.json, so an exception here leaves the manifest unwritten; a
    // missing or non-string "weights" also throws, with the folder already made.
    writeSafeTensors(bundle / manifest.at("weights").get<std::string>(), tensors);
    const std::string text = manifest.dump(2) + "\n";
    writeFileAtomically(bundle / "model.json", [&](std::FILE* file) {
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
            throw std::runtime_error("cannot write " + (bundle / "model.json").string());
    });
}

void writeWhisperMelModel(const fs::path& folder, const WhisperDimensions& d) {
    // Only the layout's first tensor is written, so its shape must match the filters computed for
    // melBins.
    const auto shape = whisperMelTensors(d).front();
    writeModelBundle(folder, "MelSpectrogram", whisperMelManifest(d),
                     {safeTensorF32(shape.name, shape.shape,
                                    LogMelFeatures::slaneyFilters(static_cast<std::size_t>(d.melBins)))});
}
