#include "Quillet/OnDevice/OnDevice.h"

#include <condition_variable>
#include <mutex>

#include "Base/WorkerPool.h"
#include "Base/Cancellation.h"
#include "Base/UnicodeText.h"
#include "Tarvik/Tarvik.h"

namespace OnDevice {

namespace {

// How long a probe may take. The clean-up step waits for it, so it stays short; a server on this
// computer answers its listing in a few milliseconds.
constexpr auto probeTimeout = std::chrono::milliseconds(300);

}  // namespace

std::string Recognizer::transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                                   const std::vector<std::string>&, std::stop_token stop) const {
    (void)locale(language);
    // Said before the recording is read: a missing package is the problem to fix, not the file.
    if (!model_.installed()) throw speech::SpeechError(speech::notInstalledMessage);
    // The engine's own loader: any file FFmpeg reads, channels summed, 16 kHz mono.
    const std::vector<float> samples =
        AudioLoader::loadAudioAsFloatArray(file.string(), AudioInputOptions::ChannelMode::sumChannels());
    throwIfCancelled(stop);
    return text::trim(speech::recognize(samples, model_, stop), text::TrimSet::whitespaceAndNewlines);
}

// Shared with the background probe, which may outlive a read by a moment.
struct CleanupProbe::State {
    std::mutex mutex;
    std::condition_variable idle;  // signalled when a background probe ends
    std::optional<std::string> answer = cleanupSentence(lm::Availability::unavailable);
    std::optional<Clock::time_point> answeredAt;  // none before the first probe answered
    bool probing = false;
    std::function<void()> listener;
    std::function<Clock::time_point()> now;

    std::optional<std::string> probeAndKeep(const std::stop_token& stop) {
        const std::optional<std::string> fresh =
            cleanupSentence(lm::availability(lm::Endpoint::fromEnvironment(), probeTimeout, stop));
        std::function<void()> tell;
        {
            std::lock_guard lock(mutex);
            if (answer != fresh) tell = listener;
            answer = fresh;
            answeredAt = now();
        }
        if (tell) tell();
        return fresh;
    }
};

CleanupProbe::CleanupProbe() : CleanupProbe(Parts{}) {}

CleanupProbe::CleanupProbe(Parts parts) : state_(std::make_shared<State>()) {
    state_->listener = std::move(parts.listener);
    state_->now = parts.now ? std::move(parts.now) : [] { return Clock::now(); };
}

CleanupProbe::~CleanupProbe() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return !state_->probing; });
}

std::optional<std::string> CleanupProbe::problem() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    const bool fresh = state.answeredAt && state.now() - *state.answeredAt < answerLifetime;
    if (!fresh && !state.probing) {
        state.probing = true;
        WorkerPool::shared().post([shared = state_](std::stop_token stop) {
            try {
                shared->probeAndKeep(stop);
            } catch (const CancellationError&) {
                // the process is ending
            }
            std::lock_guard lock(shared->mutex);
            shared->probing = false;
            shared->idle.notify_all();
        });
    }
    return state.answer;
}

std::optional<std::string> CleanupProbe::probe(std::stop_token stop) { return state_->probeAndKeep(stop); }

namespace {

// Never destroyed: a probe may still run on a worker thread while the process exits.
CleanupProbe& sharedProbe() {
    static auto* probe = new CleanupProbe();
    return *probe;
}

}  // namespace

bool transcriberInstalled() { return Recognizer().installed(); }

std::string transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                       const std::vector<std::string>& hints, std::stop_token stop) {
    return Recognizer().transcribe(file, language, hints, stop);
}

std::string locale(const std::optional<std::string>&) { return "en-US"; }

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

std::optional<std::string> cleanupProblem() { return sharedProbe().problem(); }

std::optional<std::string> probeCleanupProblem(std::stop_token stop) { return sharedProbe().probe(stop); }

}  // namespace OnDevice
