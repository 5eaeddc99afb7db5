#pragma once
// The system's own services of Private mode: the offline speech recognizer that transcribes while the
// private speech model is not downloaded yet, and whether the local language model can tidy text.
// transcribe and probeCleanupProblem block on the caller's worker thread, never the main thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/LanguageModel/LocalLanguageModel.h"
#include "Platform/Speech/SpeechRecognizer.h"

namespace OnDevice {

// True when the system's speech recognizer model is installed; callers check it before transcribe.
bool transcriberInstalled();

// The locale the recognizer transcribes with: "en-US" for every language, its only installed model.
std::string locale(const std::optional<std::string>& language);

// The words of the recording (any audio file FFmpeg reads), trimmed; a recording without speech gives
// "". The hints are accepted for the callers' sake and not used: the recognizer cannot be biased
// towards words. Throws speech::SpeechError (the model is missing, checked before the file is opened),
// audio::AudioError or WhisperError (the file is missing or cannot be decoded), as the engine's
// audio loader does, and CancellationError once `stop` is requested.
std::string transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                       const std::vector<std::string>& hints, std::stop_token stop = {});

// Why the local language model (Platform/LanguageModel) cannot tidy text now, in one sentence, or
// nothing when it can. Answers at once from the last probe, so a view may call it while painting, and
// starts a fresh probe in the background when that answer is more than a few seconds old. Before the
// first probe has answered it says the model isn't available.
std::optional<std::string> cleanupProblem();

// Probes the server now, with a short time-out, and answers as cleanupProblem does; the answer also
// becomes the one cleanupProblem gives. For the clean-up step, which must not act on an old answer.
std::optional<std::string> probeCleanupProblem(std::stop_token stop = {});

// Called on a worker thread whenever a probe changes the answer cleanupProblem gives; a view posts
// itself a repaint from there. One listener; nullptr removes it.
void setCleanupProblemListener(std::function<void()> listener);

// The sentence for each way the local language model can be unavailable.
std::optional<std::string> cleanupSentence(lm::Availability availability);

// Tests only: how old cleanupProblem's answer may get before a read probes again (nullopt restores the
// few seconds).
void setCleanupAnswerLifetime(std::optional<std::chrono::milliseconds> lifetime);

// Tests only: use these model files instead of the system's (nullopt restores them).
void setModelFiles(std::optional<speech::ModelFiles> files);

}  // namespace OnDevice
