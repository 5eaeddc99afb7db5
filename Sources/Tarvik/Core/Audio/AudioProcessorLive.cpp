// Live capture of the audio processor: a capture stream of the sound server, cut into buffers of
// minBufferLength samples, each stored with its energy entry and handed to the callback.
#include "Tarvik/Core/Audio/AudioProcessor.h"

#include "PellarCore/Logging/Logging.h"
#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/PulseClient.h"
#include "Base/FormatC.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace {

// The reference of a buffer's relative energy is the quietest of this many buffers before it.
constexpr std::size_t energyReferenceBuffers = 20;

WhisperError noLiveCapture() {
    return WhisperError::microphoneUnavailable("This audio processor does not capture live audio.");
}

void checkCount(std::int64_t count, const char* what) {
    if (count < 0) throw std::invalid_argument(std::string(what) + " must be 0 or more");
}

// Erasing from the front keeps the vector's room; give it back once most of it stands empty.
template <class T> void eraseOldest(std::vector<T>& values, std::size_t count) {
    values.erase(values.begin(), values.begin() + std::ptrdiff_t(std::min(count, values.size())));
    if (values.capacity() > 2 * values.size() + 65536) values.shrink_to_fit();
}

}  // namespace

// --- Defaults of the interface, for a processor with no microphone of its own

void AudioProcessing::startRecordingLive(std::optional<DeviceID>, BufferCallback) { throw noLiveCapture(); }

std::pair<AudioProcessing::SampleStream, AudioProcessing::SampleStream::Continuation>
AudioProcessing::startStreamingRecordingLive(std::optional<DeviceID>) {
    auto [stream, continuation] = SampleStream::makeStream();
    continuation.finish(std::make_exception_ptr(noLiveCapture()));
    return {std::move(stream), std::move(continuation)};
}

void AudioProcessing::resumeRecordingLive(std::optional<DeviceID>, BufferCallback) { throw noLiveCapture(); }

// --- The capture

class AudioProcessor::LiveCapture {
public:
    // One capture stream and what is cut from it. The stream's sink runs on the sound server's thread.
    struct Engine {
        std::unique_ptr<audio::CaptureStream> stream;
        std::size_t bufferLength = 0;
        std::vector<float> pending;             // the start of the next buffer; sound server thread only
        std::atomic<bool> delivering{false};    // off until the engine is in place, and while paused
    };

    // Histories, guarded for the readers on other threads.
    mutable std::mutex historyMutex;
    std::vector<float> samples;
    std::vector<EnergyEntry> energy;

    std::atomic<bool> suppressed{false};
    std::atomic<std::int64_t> bufferLength{1600};
    std::atomic<std::int64_t> energyWindow{20};

    mutable std::mutex callbackMutex;
    BufferCallback callback;

    // Start, resume, pause and stop run one at a time; they open and close streams while holding it,
    // which the sink never waits for.
    mutable std::mutex operationMutex;
    std::unique_ptr<Engine> engine;
    std::optional<DeviceID> lastDevice;

    ~LiveCapture() { closeEngine(std::move(engine)); }

    void setCallback(BufferCallback next) {
        std::lock_guard lock(callbackMutex);
        callback = std::move(next);
    }

    void clearHistories() {
        std::lock_guard lock(historyMutex);
        samples.clear();
        energy.clear();
    }

    // A running capture on the device, or on the default input when the device cannot be opened.
    std::unique_ptr<Engine> setupEngine(std::optional<DeviceID> device) {
        auto fresh = std::make_unique<Engine>();
        fresh->bufferLength = std::size_t(bufferLength.load());
        auto sink = [this, target = fresh.get()](const float* frames, std::size_t count) {
            deliver(*target, frames, count);
        };
        auto client = audio::PulseClient::shared();
        if (device) {
            try {
                fresh->stream = client->openCapture(std::to_string(*device), Constants::sampleRate, 1, sink);
                Logging::info("Successfully set input device.");
                return fresh;
            } catch (const audio::AudioError& error) {
                Logging::error(std::string("Error setting Audio Unit property: ") + error.what());
            }
        }
        fresh->stream = client->openCapture("@DEFAULT_SOURCE@", Constants::sampleRate, 1, sink);
        return fresh;
    }

    // Stops an engine before it is released, so two captures never feed one history.
    static void closeEngine(std::unique_ptr<Engine> old) {
        if (!old) return;
        old->delivering = false;
        old->stream->close();
    }

    void start(std::optional<DeviceID> device, BufferCallback next) {
        std::lock_guard operation(operationMutex);
        clearHistories();
        auto fresh = setupEngine(device);
        closeEngine(std::move(engine));
        clearHistories();  // what the capture before stored while this one was opened
        setCallback(std::move(next));
        lastDevice = device;
        engine = std::move(fresh);
        engine->delivering = true;
    }

    void resume(std::optional<DeviceID> device, BufferCallback next) {
        std::lock_guard operation(operationMutex);
        if (device == lastDevice) {
            if (!engine) return;
            engine->stream->setPaused(false);
            if (next) setCallback(std::move(next));
            engine->delivering = true;
            return;
        }
        auto fresh = setupEngine(device);
        closeEngine(std::move(engine));
        if (next) setCallback(std::move(next));
        lastDevice = device;
        engine = std::move(fresh);
        engine->delivering = true;
    }

    void pause() {
        std::lock_guard operation(operationMutex);
        if (!engine) return;
        engine->delivering = false;  // nothing is stored from here, even while the server catches up
        try {
            engine->stream->setPaused(true);
        } catch (const audio::AudioError& error) {
            Logging::error(std::string("Failed to pause the capture: ") + error.what());
        }
    }

    void stop() {
        std::lock_guard operation(operationMutex);
        closeEngine(std::move(engine));
    }

    // On the sound server's thread: cuts what arrives into whole buffers.
    void deliver(Engine& target, const float* frames, std::size_t count) {
        if (!target.delivering) return;
        auto& pending = target.pending;
        pending.insert(pending.end(), frames, frames + count);
        std::size_t used = 0;
        while (pending.size() - used >= target.bufferLength) {
            std::vector<float> buffer(pending.begin() + std::ptrdiff_t(used),
                                      pending.begin() + std::ptrdiff_t(used + target.bufferLength));
            used += target.bufferLength;
            if (suppressed) std::fill(buffer.begin(), buffer.end(), 0.0f);
            process(buffer);
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
    }

    void process(const std::vector<float>& buffer) {
        EnergyEntry entry{};
        std::size_t stored = 0;
        {
            std::lock_guard lock(historyMutex);
            samples.insert(samples.end(), buffer.begin(), buffer.end());
            const auto levels = AudioProcessor::calculateEnergy(buffer);
            entry = {0, levels.avg, levels.max, levels.min};
            if (!energy.empty()) {  // the first buffer has nothing to compare with, and stays at 0
                float reference = std::numeric_limits<float>::infinity();
                const std::size_t from = energy.size() - std::min(energy.size(), energyReferenceBuffers);
                for (std::size_t i = from; i < energy.size(); ++i) reference = std::min(reference, energy[i].avg);
                entry.rel = AudioProcessor::calculateRelativeEnergy(buffer, reference);
            }
            energy.push_back(entry);
            stored = samples.size();
        }
        BufferCallback current;
        {
            std::lock_guard lock(callbackMutex);
            current = callback;
        }
        if (current) current(buffer);
        const auto every = std::uint64_t(bufferLength.load()) * std::uint64_t(energyWindow.load());
        if (every != 0 && stored % every == 0)
            Logging::debug("Current audio size: " + std::to_string(stored) + " samples, most recent buffer: " +
                           std::to_string(buffer.size()) + " samples, most recent energy: (" +
                           shortestFloatText(entry.rel) + ", " + shortestFloatText(entry.avg) + ", " +
                           shortestFloatText(entry.max) + ", " + shortestFloatText(entry.min) + ")");
    }
};

AudioProcessor::AudioProcessor() : live_(std::make_shared<LiveCapture>()) {}

AudioProcessor::~AudioProcessor() { live_->stop(); }

std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
    std::vector<AudioDevice> devices;
    try {
        for (const auto& source : audio::PulseClient::shared()->sources().sources)
            devices.emplace_back(source.index, source.name);
    } catch (const audio::AudioError&) {
        Logging::error("Error: Unable to get the number of audio devices.");
    }
    return devices;
}

bool AudioProcessor::requestRecordPermission() {
    try {
        audio::PulseClient::shared()->sources();
        return true;
    } catch (const audio::AudioError&) {
        return false;
    }
}

void AudioProcessor::startRecordingLive(std::optional<DeviceID> inputDeviceID, BufferCallback callback) {
    live_->start(inputDeviceID, std::move(callback));
}

std::pair<AudioProcessing::SampleStream, AudioProcessing::SampleStream::Continuation>
AudioProcessor::startStreamingRecordingLive(std::optional<DeviceID> inputDeviceID) {
    auto [stream, continuation] = SampleStream::makeStream();
    // However the stream ends, the capture ends with it; the processor may be gone by then.
    continuation.setOnTermination([weak = std::weak_ptr<LiveCapture>(live_)] {
        if (auto live = weak.lock()) {
            live->setCallback(nullptr);
            live->stop();
        }
    });
    try {
        startRecordingLive(inputDeviceID, [continuation](const std::vector<float>& buffer) { continuation.yield(buffer); });
    } catch (...) {
        continuation.finish(std::current_exception());
    }
    return {std::move(stream), std::move(continuation)};
}

void AudioProcessor::pauseRecording() { live_->pause(); }

void AudioProcessor::stopRecording() { live_->stop(); }

void AudioProcessor::resumeRecordingLive(std::optional<DeviceID> inputDeviceID, BufferCallback callback) {
    live_->resume(inputDeviceID, std::move(callback));
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
    checkCount(keepingLast, "The number of samples to keep");
    std::lock_guard lock(live_->historyMutex);
    auto& samples = live_->samples;
    if (std::uint64_t(keepingLast) < samples.size()) eraseOldest(samples, samples.size() - std::size_t(keepingLast));
}

std::int64_t AudioProcessor::dropOldestAudioSamples(std::int64_t count) {
    checkCount(count, "The number of samples to drop");
    std::lock_guard lock(live_->historyMutex);
    const auto dropped = std::size_t(std::min<std::uint64_t>(std::uint64_t(count), live_->samples.size()));
    eraseOldest(live_->samples, dropped);
    return std::int64_t(dropped);
}

void AudioProcessor::setInputSuppressed(bool suppressed) { live_->suppressed = suppressed; }

bool AudioProcessor::isInputSuppressed() const { return live_->suppressed; }

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(live_->historyMutex);
    return live_->samples;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(live_->historyMutex);
    std::vector<float> values;
    values.reserve(live_->energy.size());
    for (const auto& entry : live_->energy) values.push_back(entry.rel);
    return values;
}

std::vector<AudioProcessor::EnergyEntry> AudioProcessor::audioEnergy() const {
    std::lock_guard lock(live_->historyMutex);
    return live_->energy;
}

std::int64_t AudioProcessor::relativeEnergyWindow() const { return live_->energyWindow; }

void AudioProcessor::setRelativeEnergyWindow(std::int64_t buffers) {
    if (buffers < 1) throw std::invalid_argument("The relative energy window must be at least 1 buffer");
    live_->energyWindow = buffers;
}

std::int64_t AudioProcessor::minBufferLength() const { return live_->bufferLength; }

void AudioProcessor::setMinBufferLength(std::int64_t samples) {
    if (samples < 1 || samples > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        throw std::invalid_argument("The capture buffer length must be 1 to 4294967295 samples");
    live_->bufferLength = samples;
}

std::optional<AudioProcessing::DeviceID> AudioProcessor::lastInputDevice() const {
    std::lock_guard operation(live_->operationMutex);
    return live_->lastDevice;
}

void AudioProcessor::processBuffer(const std::vector<float>& buffer) { live_->process(buffer); }

void AudioProcessor::suppressInputIfNeeded(std::vector<float>& buffer) const {
    if (live_->suppressed) std::fill(buffer.begin(), buffer.end(), 0.0f);
}
