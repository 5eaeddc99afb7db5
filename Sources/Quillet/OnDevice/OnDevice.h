#pragma once
// The system's own services of Private mode: the offline speech recognizer that transcribes while the
// private speech model is not downloaded yet, and whether the local language model can tidy text.
// Transcribing and probing block on the caller's worker thread, never the main thread. The free
// functions use the system's model files and one probe shared by the process; tests make their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/LanguageModel/LocalLanguageModel.h"
#include "Platform/Speech/SpeechRecognizer.h"

namespace OnDevice {

// The system's speech recognizer on one set of model files.
class Recognizer {
public:
    explicit Recognizer(speech::ModelFiles model = speech::ModelFiles::system()) : model_(std::move(model)) {}

    // True when the model is installed; callers check it before transcribe.
    bool installed() const { return model_.installed(); }

    // The words of the recording (any audio file FFmpeg reads), trimmed; a recording without speech
    // gives "". The hints are accepted for the callers' sake and not used: the recognizer cannot be
    // biased towards words. Throws speech::SpeechError (the model is missing, checked before the file
    // is opened), audio::AudioError or WhisperError (the file is missing or cannot be decoded), as the
    // engine's audio loader does, and CancellationError once `stop` is requested.
    std::string transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                           const std::vector<std::string>& hints, std::stop_token stop = {}) const;

private:
    speech::ModelFiles model_;
};

// Whether the local language model (Platform/LanguageModel) can tidy text, kept for views that ask
// while painting.
class CleanupProbe {
public:
    using Clock = std::chrono::steady_clock;
    struct Parts {
        // Called on a worker thread whenever a probe changes the answer problem() gives; a view posts
        // itself a repaint from there.
        std::function<void()> listener = {};
        std::function<Clock::time_point()> now = {};  // steady_clock::now
    };

    CleanupProbe();
    explicit CleanupProbe(Parts parts);
    // Waits for a probe still running in the background (a fraction of a second at most), so the
    // listener is never called once this is gone.
    ~CleanupProbe();
    CleanupProbe(const CleanupProbe&) = delete;
    CleanupProbe& operator=(const CleanupProbe&) = delete;

    // Why the local language model cannot tidy text now, in one sentence, or nothing when it can.
    // Answers at once from the last probe, and starts a fresh probe in the background when that answer
    // is more than a few seconds old. Before the first probe has answered it says the model isn't
    // available.
    std::optional<std::string> problem();

    // Probes the server now, with a short time-out, and answers as problem() does; the answer also
    // becomes the one problem() gives. For the clean-up step, which must not act on an old answer.
    std::optional<std::string> probe(std::stop_token stop = {});

    // How old problem()'s answer may get before a read probes again.
    static constexpr std::chrono::milliseconds answerLifetime{5000};

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Recognizer() on the system's model files.
bool transcriberInstalled();
std::string transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                       const std::vector<std::string>& hints, std::stop_token stop = {});

// The locale the recognizer transcribes with: "en-US" for every language, its only installed model.
std::string locale(const std::optional<std::string>& language);

// The process's probe (no listener): what the views and the clean-up step ask.
std::optional<std::string> cleanupProblem();
std::optional<std::string> probeCleanupProblem(std::stop_token stop = {});

// The sentence for each way the local language model can be unavailable.
std::optional<std::string> cleanupSentence(lm::Availability availability);

}  // namespace OnDevice
