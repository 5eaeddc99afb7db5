#pragma once
// The system's own speech services of Private mode: the offline speech recognizer that transcribes while
// the private speech model is not downloaded yet. Calls block on the caller's worker thread, never the
// main thread, and keep no state between calls.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Speech/SpeechRecognizer.h"

namespace OnDevice {

// True when the system's speech recognizer model is installed; callers check it before transcribe.
bool transcriberInstalled();

// The locale the recognizer transcribes with: "en-US" for every language, its only installed model.
std::string locale(const std::optional<std::string>& language);

// The words of the recording (any audio file FFmpeg reads), trimmed; a recording without speech gives
// "". The hints are accepted for the callers' sake and not used: the recognizer cannot be biased
// towards words. Throws speech::SpeechError (the model is missing, checked before the file is opened),
// audio::AudioError (the file cannot be read), CancellationError once `stop` is requested.
std::string transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                       const std::vector<std::string>& hints, std::stop_token stop = {});

// Tests only: use these model files instead of the system's (nullopt restores them).
void setModelFiles(std::optional<speech::ModelFiles> files);

}  // namespace OnDevice
