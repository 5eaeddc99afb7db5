#include "Platform/Audio/AudioFileOutput.h"

#include <cerrno>

#include <unistd.h>

#include "Base/TemporaryFiles.h"
#include "Base/WorkerPool.h"
#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/AudioFileReader.h"

namespace audio {

AudioFileOutput::AudioFileOutput(AacSettings settings, M4aWriter::OnDisk onDisk)
    : settings_(settings), onDisk_(onDisk) {}

AudioFileOutput::~AudioFileOutput() {
    {
        std::lock_guard lock(mutex_);
        if (recording_) {
            recording_ = false;
            stopRequested_ = true;
        }
    }
    wake_.notify_all();
    if (!writer_.joinable()) return;
    // Dropped from inside its own callback: the writer touches nothing of ours after the callback, and a
    // shared worker joins it.
    if (writer_.get_id() == std::this_thread::get_id())
        WorkerPool::shared().join(std::move(writer_));
    else
        writer_.join();
}

void AudioFileOutput::startRecording(const std::filesystem::path& url, Finished onFinished) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = recording_ = true;
    writer_ = std::thread(&AudioFileOutput::run, this, url, std::move(onFinished));
}

void AudioFileOutput::append(const float* frames, std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        // Kept from the start for the recording still to begin (its capture may well run first), and
        // dropped once the recording has ended.
        if (started_ && !recording_) return;
        buffer_.insert(buffer_.end(), frames, frames + count * std::size_t(settings_.channels));
    }
    wake_.notify_one();
}

void AudioFileOutput::stopRecording() {
    {
        std::lock_guard lock(mutex_);
        if (!recording_) return;
        recording_ = false;
        stopRequested_ = true;
    }
    wake_.notify_all();
}

void AudioFileOutput::discardRecording() {
    {
        std::lock_guard lock(mutex_);
        if (!recording_) return;
        recording_ = false;
        stopRequested_ = discard_ = true;
    }
    wake_.notify_all();
}

bool AudioFileOutput::isRecording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

void AudioFileOutput::end() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    buffer_.clear();
}

void AudioFileOutput::run(std::filesystem::path url, Finished onFinished) {
    std::optional<AudioError> error;
    std::filesystem::path part;
    try {
        // Named as its writer's (this process's) temporary file, so that what a killed recording leaves
        // is recognised and removed (TemporaryFiles.h).
        const int fd = temporaryfiles::create(url, part);
        if (fd < 0) {
            const int reason = errno;  // before anything else can change it
            throw AudioError::cantSave(url.string(), reason);
        }
        ::close(fd);
        M4aWriter writer(part, settings_, onDisk_);
        bool kept = true;
        try {
            std::vector<float> chunk;
            bool discard = false;
            for (;;) {
                bool last;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [&] { return !buffer_.empty() || stopRequested_; });
                    chunk.clear();
                    chunk.swap(buffer_);
                    last = stopRequested_;  // nothing is appended once a stop is asked for
                    discard = discard_;
                }
                if (discard) break;
                if (!chunk.empty()) writer.write(chunk.data(), chunk.size() / std::size_t(settings_.channels));
                if (last) break;
            }
            if (discard) kept = false;  // the writer, never finished, removes its file
            else writer.finish();
        } catch (const AudioError& e) {
            // The recording ends here, and keeps what reached the disk before (a disk that filled).
            error = e;
            end();
            kept = writer.keepWritten();
        }
        if (kept) {
            std::error_code code;
            std::filesystem::rename(part, url, code);
            if (code) throw AudioError(AudioError::Kind::failed, "Can't save " + url.string(), code.value());
        }
    } catch (const std::exception& e) {
        // The first failure is the cause.
        if (!error) {
            const auto* audio = dynamic_cast<const AudioError*>(&e);
            error = audio ? *audio : AudioError(AudioError::Kind::failed, e.what());
        }
        if (!part.empty()) {
            std::error_code ignored;
            std::filesystem::remove(part, ignored);
        }
        end();
    }
    if (onFinished) onFinished(url, std::move(error));
}

std::vector<AudioFileOutput::Recovered> AudioFileOutput::recoverAbandoned(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<Recovered> recovered;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::optional<std::string> target = temporaryfiles::targetOf(name);
        if (!target || !target->ends_with(".m4a") || !temporaryfiles::abandoned(name)) continue;
        std::error_code statusError;
        if (!fs::is_regular_file(it->symlink_status(statusError)) || statusError) continue;
        const fs::path to = folder / *target;
        if (fs::exists(fs::symlink_status(to, statusError))) continue;  // finished after all: a leftover
        double seconds = 0;
        if (M4aWriter::keepWhole(it->path())) {
            try {
                AudioFileReader reader(it->path());
                std::vector<std::vector<float>> block;
                std::size_t frames = 0;
                for (std::size_t n; (n = reader.read(block, 16000)) > 0;) {
                    frames += n;
                    for (auto& channel : block) channel.clear();
                }
                seconds = double(frames) / reader.sampleRate();
            } catch (const AudioError&) {
                seconds = 0;
            }
        }
        std::error_code ignored;
        if (seconds <= 0) {
            fs::remove(it->path(), ignored);
            continue;
        }
        fs::rename(it->path(), to, ignored);
        if (!ignored) recovered.push_back({to, seconds});
    }
    return recovered;
}

}  // namespace audio
