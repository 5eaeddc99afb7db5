#pragma once
// Records samples handed in from any thread into an M4A file, encoding on a thread of its own.
// The file is written as it records (M4aWriter; or, when asked, kept in memory until the stop), under a
// temporary name beside the target, and renamed into place once it ends, so the target name only ever
// holds a whole, playable file (and a second recording to the same name cannot collide with one that is
// still finishing). The temporary name says which process writes it (TemporaryFiles.h): what a killed
// recording leaves is swept by the next writer into that folder, or by temporaryfiles::removeStale.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/M4aWriter.h"

namespace audio {

class AudioFileOutput {
public:
    // Called once per recording on the writer thread: when the file is complete after a stop, or at once
    // when the recording could not start or a write failed (a full disk, say). A failed write ends the
    // recording: no more samples are taken, and the file keeps what reached the disk before (the error
    // then comes with a whole file at `url`, all but its last half second or so), else no file is left.
    // After a discard, no file is left and no error comes.
    using Finished = std::function<void(const std::filesystem::path& url, std::optional<AudioError> error)>;

    explicit AudioFileOutput(AacSettings settings, M4aWriter::OnDisk onDisk = M4aWriter::OnDisk::asItRecords);
    // A recording still running is finished first (its callback runs before this returns).
    ~AudioFileOutput();
    AudioFileOutput(const AudioFileOutput&) = delete;
    AudioFileOutput& operator=(const AudioFileOutput&) = delete;

    // Starts the one recording of this output; later calls are ignored.
    void startRecording(const std::filesystem::path& url, Finished onFinished);
    // Interleaved frames in the output's format. Those handed in before the recording starts are its
    // first samples; once it has ended (stopped, or a write failed) they are dropped.
    void append(const float* frames, std::size_t count);
    // Asks the recording to end; returns at once. The callback tells when the file is complete.
    void stopRecording();
    // Asks the recording to end without a file (what was written is removed); returns at once.
    void discardRecording();
    bool isRecording() const;

    const AacSettings& settings() const { return settings_; }

    // A recording whose process ended before it did (killed, crashed, its desktop gone), as the next
    // process finds it.
    struct Recovered {
        std::filesystem::path url;  // the name it was being recorded to
        double seconds = 0;         // what it holds
    };
    // In `folder`: each temporary M4A file whose writer no longer runs and whose name it was recorded to
    // is free is cut to its whole fragments (M4aWriter::keepWhole) and renamed to that name once it
    // plays; one that holds nothing that plays is removed. What else is there is left alone.
    static std::vector<Recovered> recoverAbandoned(const std::filesystem::path& folder);

private:
    void run(std::filesystem::path url, Finished onFinished);
    // Takes no more samples.
    void end();

    AacSettings settings_;
    M4aWriter::OnDisk onDisk_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<float> buffer_;
    bool started_ = false;
    bool recording_ = false;
    bool stopRequested_ = false;
    bool discard_ = false;  // with the stop: no file
    std::thread writer_;
};

}  // namespace audio
