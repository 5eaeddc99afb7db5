#pragma once
// A tiny random-weight model folder with its tokenizer, the facade loaded from it, and espeak-ng
// speech to transcribe.

#include "Support/TempFolder.h"
#include "Tarvik/Tarvik.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class TinyModelRig {
public:
    TinyModelRig();

    const std::filesystem::path& modelFolder() const { return modelFolder_; }
    // A facade loaded from the model folder.
    std::shared_ptr<Tarvik> engine() const;
    // A WAV of spoken sentences with pauses, about `seconds` long (padded with silence to exactly it).
    std::filesystem::path speechFile(double seconds, const std::string& name = "speech.wav") const;
    std::vector<float> speech(double seconds) const;
    // Short windows and one fallback at most, so random weights decode quickly.
    static DecodingOptions quickOptions(bool wordTimestamps = false);

    TempFolder folder;

private:
    std::filesystem::path modelFolder_;
};
