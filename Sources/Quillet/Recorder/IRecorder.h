#pragma once
// What the dictation controller needs of a recorder, so tests can put a fake in its place.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QObject;

class IRecorder {
public:
    using Clock = std::chrono::system_clock;

    struct Stopped {
        // The kept take's file; none when nothing was recorded or none could be saved.
        std::optional<std::filesystem::path> url;
        double duration = 0;  // seconds from start to stop
        // Why the kept take's file could not be saved, in the sentence the user reads: with `url`, the
        // file holds what came before writing it failed (a disk that filled) and not the rest; without,
        // nothing could be kept.
        std::optional<std::string> error;
        // The kept take's microphone went away before the stop: the take ends where the microphone did,
        // maybe mid-word, not where the user ended it.
        bool cutShort = false;
    };

    virtual ~IRecorder() = default;

    // Called on the main thread when the microphone being recorded goes away mid-recording (unplugged, or
    // the sound server stopped), with the name the user knows it by. The recording stays under way until
    // stopped, and its file keeps what came before the loss.
    std::function<void(const std::string& device)> microphoneLost;

    // Throws RecorderError.
    virtual void start(const std::filesystem::path& url, const std::string& deviceID) = 0;
    // Ends the recording; the recorder is idle when this returns. `then` runs on the main thread once the
    // file is complete, unless `context` is gone by then.
    virtual void stop(QObject* context, std::function<void(Stopped)> then) = 0;
    virtual void cancel() = 0;
    virtual std::optional<Clock::time_point> startedAt() const = 0;
    virtual const std::vector<double>& levels() const = 0;
};
