#pragma once
// The system's offline speech recognizer (pocketsphinx). Each call builds a decoder of its own, since a
// pocketsphinx decoder must not be shared between threads; building one reads the model from disk and
// takes about a second.

#include <filesystem>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Base/UserError.h"

namespace speech {

// The samples the recognizer takes: 16 kHz mono.
inline constexpr int sampleRate = 16000;

// The files of an installed recognizer model.
struct ModelFiles {
    std::filesystem::path acousticModel;  // a folder
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;

    // Debian's pocketsphinx-en-us.
    static ModelFiles system();
    // True when all three are present.
    bool installed() const;
};

// The recognizer's failure, in one sentence for the user.
class SpeechError : public UserError {
public:
    using UserError::UserError;
};

// What the system model's absence says to the user.
inline constexpr const char* notInstalledMessage =
    "The system speech recognizer (pocketsphinx-en-us) isn't installed.";

// The words heard in `samples` (16 kHz mono, full scale ±1), fed to the decoder in blocks of 16-bit
// samples. An utterance ends where the decoder hears speech turn into silence; the utterances' texts are
// joined with single spaces. Silence or noise gives "". Throws SpeechError when the model is missing or
// cannot be read, CancellationError when `stop` is requested (checked between blocks).
std::string recognize(std::span<const float> samples, const ModelFiles& model, std::stop_token stop = {});

}  // namespace speech
