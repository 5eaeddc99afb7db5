#include "Quillet/OnDevice/OnDevice.h"

#include <chrono>
#include <mutex>

#include "Base/WorkerPool.h"
#include "Base/Cancellation.h"
#include "Base/UnicodeText.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"

namespace OnDevice {

namespace {

std::mutex modelMutex;
std::optional<speech::ModelFiles> modelOverride;

speech::ModelFiles modelFiles() {
    std::lock_guard lock(modelMutex);
    return modelOverride.value_or(speech::ModelFiles::system());
}

using Clock = std::chrono::steady_clock;

// How long a probe may take. The clean-up step waits for it, so it stays short; a server on this
// computer answers its listing in a few milliseconds.
constexpr auto probeTimeout = std::chrono::milliseconds(300);
// How old the views' answer may get before a read starts a fresh probe.
constexpr auto defaultAnswerLifetime = std::chrono::milliseconds(5000);

// The views' answer. Never destroyed: a probe may still run on a worker thread while the process exits.
struct CleanupState {
    std::mutex mutex;
    std::optional<std::string> answer = cleanupSentence(lm::Availability::unavailable);
    std::optional<Clock::time_point> answeredAt;  // none before the first probe answered
    bool probing = false;
    std::function<void()> listener;
    std::chrono::milliseconds lifetime = defaultAnswerLifetime;
};

CleanupState& cleanupState() {
    static auto* state = new CleanupState;
    return *state;
}

std::optional<std::string> probeAndKeep(const std::stop_token& stop) {
    const std::optional<std::string> answer =
        cleanupSentence(lm::availability(lm::Endpoint::fromEnvironment(), probeTimeout, stop));
    std::function<void()> listener;
    {
        CleanupState& state = cleanupState();
        std::lock_guard lock(state.mutex);
        if (state.answer != answer) listener = state.listener;
        state.answer = answer;
        state.answeredAt = Clock::now();
    }
    if (listener) listener();
    return answer;
}

}  // namespace

bool transcriberInstalled() { return modelFiles().installed(); }

std::string locale(const std::optional<std::string>&) { return "en-US"; }

std::string transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                       const std::vector<std::string>&, std::stop_token stop) {
    (void)locale(language);
    const speech::ModelFiles model = modelFiles();
    // Said before the recording is read: a missing package is the problem to fix, not the file.
    if (!model.installed()) throw speech::SpeechError(speech::notInstalledMessage);
    // The engine's own loader: any file FFmpeg reads, channels summed, 16 kHz mono.
    const std::vector<float> samples =
        AudioProcessor::loadAudioAsFloatArray(file.string(), AudioInputOptions::ChannelMode::sumChannels());
    throwIfCancelled(stop);
    return text::trim(speech::recognize(samples, model, stop), text::TrimSet::whitespaceAndNewlines);
}

std::optional<std::string> cleanupSentence(lm::Availability availability) {
    switch (availability) {
    case lm::Availability::available:
        return std::nullopt;
    case lm::Availability::notEligible:
        return "This computer can't run the local language model, so text is pasted as spoken.";
    case lm::Availability::notEnabled:
        return "Turn on the local language model to tidy text on this computer.";
    case lm::Availability::modelNotReady:
        return "The local language model is still downloading. Text is pasted as spoken until it's ready.";
    case lm::Availability::unavailable:
        break;
    }
    return "The local language model isn't available, so text is pasted as spoken.";
}

std::optional<std::string> cleanupProblem() {
    CleanupState& state = cleanupState();
    std::lock_guard lock(state.mutex);
    const bool fresh = state.answeredAt && Clock::now() - *state.answeredAt < state.lifetime;
    if (!fresh && !state.probing) {
        state.probing = true;
        WorkerPool::shared().post([](std::stop_token stop) {
            try {
                probeAndKeep(stop);
            } catch (const CancellationError&) {
                // the process is ending
            }
            CleanupState& state = cleanupState();
            std::lock_guard lock(state.mutex);
            state.probing = false;
        });
    }
    return state.answer;
}

std::optional<std::string> probeCleanupProblem(std::stop_token stop) { return probeAndKeep(stop); }

void setCleanupProblemListener(std::function<void()> listener) {
    CleanupState& state = cleanupState();
    std::lock_guard lock(state.mutex);
    state.listener = std::move(listener);
}

void setCleanupAnswerLifetime(std::optional<std::chrono::milliseconds> lifetime) {
    CleanupState& state = cleanupState();
    std::lock_guard lock(state.mutex);
    state.lifetime = lifetime.value_or(defaultAnswerLifetime);
}

void setModelFiles(std::optional<speech::ModelFiles> files) {
    std::lock_guard lock(modelMutex);
    modelOverride = std::move(files);
}

}  // namespace OnDevice
