#pragma once
// Records the microphone into an M4A file for one dictation at a time. When the chosen microphone is
// not built in, a second, backup take records from the first built-in microphone (in memory, so that it
// takes no room on the disk from the chosen one's file), and the stop keeps the take that heard sound and
// drops the other. While recording, `levels` scrolls the recent input levels for the meters.
//
// Threads: start, cancel and the level timer belong to the thread that made the recorder (the main
// thread, with a Qt event loop). Capture streams and files are started and stopped on the serial queue
// "recorder"; the wait of a stop for its files runs on a shared worker thread.

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/M4aWriter.h"
#include "Platform/Audio/PulseClient.h"
#include "Quillet/Recorder/IRecorder.h"
#include "Quillet/Recorder/RecorderError.h"

class QTimer;

class Recorder : public QObject, public IRecorder {
    Q_OBJECT
public:
    using Device = audio::Source;  // id (the setting's value), name (what the user sees), builtIn

    static constexpr int levelCount = 18;
    static constexpr double levelInterval = 0.06;  // seconds between meter readings
    static constexpr audio::AacSettings format{16000, 1, 24000};

    explicit Recorder(QObject* parent = nullptr);
    // With a sound-server connection of its own (tests, or a server other than the user's).
    explicit Recorder(std::shared_ptr<audio::PulseClient> client, QObject* parent = nullptr);
    ~Recorder() override;

    // The latest meter values, oldest first, each 0 to 1; always levelCount of them.
    const std::vector<double>& levels() const override { return levels_; }
    // The highest meter value since the last start.
    double peak() const { return peak_; }
    // When the current recording started (as its microphone opened); none while idle.
    std::optional<Clock::time_point> startedAt() const override { return startedAt_; }
    // The name of the microphone whose take the last stop kept.
    std::optional<std::string> lastDevice() const;

    // Starts recording to `url` from the microphone with the id `deviceID` (the default microphone when
    // no microphone has that id, "" included). Does nothing while a recording runs. Throws RecorderError.
    // Should that microphone go away mid-recording, `microphoneLost` hears of it within a meter reading.
    void start(const std::filesystem::path& url, const std::string& deviceID) override;
    // Ends the recording and resolves when its file is complete. The recorder is idle when this returns,
    // so a start may follow at once. Never fails; with no recording it resolves to no file and 0 s.
    std::future<Stopped> stop();
    // The same, with `then` run on the main thread (the application's) unless `context` is gone by then.
    void stop(QObject* context, std::function<void(Stopped)> then) override;
    // Stops in the background and deletes the recording. Returns at once.
    void cancel() override;

    // The microphones the user can choose, in the sound server's order; empty without a server.
    static std::vector<Device> devices();
    // Seconds of speech in an audio file, as the voice check measures them (of a take `cutShort` by its
    // microphone's loss, as of one); 0 for a file that cannot be read. Writes the voice-check line to the
    // debug log when the file held at least one 30 ms frame.
    static double speechSeconds(const std::filesystem::path& url, bool cutShort = false);
    // The meter value of a level in dB of full scale: -50 dB and below is 0, 0 dB and above is 1.
    static double meterValue(float dB);

signals:
    void levelsChanged();

private:
    struct Take;
    struct Shared;
    using Takes = std::vector<std::shared_ptr<Take>>;

    std::shared_ptr<Take> take(const Device& device, const std::filesystem::path& url, audio::M4aWriter::OnDisk onDisk);
    void tick(const Takes& takes);
    std::function<Stopped()> stopNow();
    static Stopped finish(const std::shared_ptr<Shared>& shared, const Takes& takes, double duration);

    std::shared_ptr<audio::PulseClient> client_;
    std::shared_ptr<Shared> shared_;  // the queue, the waiting stops and lastDevice
    std::vector<double> levels_;
    double peak_ = 0;
    std::optional<Clock::time_point> startedAt_;
    QTimer* timer_ = nullptr;
    Takes takes_;
};
