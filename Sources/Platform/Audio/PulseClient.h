#pragma once
// The connection to the sound server (PulseAudio, or PipeWire through pipewire-pulse): the list of
// microphones and capture streams from one of them. Nothing connects until the first call; a lost
// server is reconnected on the next call. Every wait on the server is bounded, so no call hangs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioError.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace audio {

// An input the user can record from (monitors of outputs are never listed).
struct Source {
    std::string id;        // the server's source name; stable across restarts
    std::string name;      // what the user sees (the source's description)
    bool builtIn = false;  // part of the computer itself rather than USB, Bluetooth or virtual
    // The server's number for the source while it runs (openCapture takes it as text too). Not part of
    // the source's identity: the same microphone gets another number after a restart.
    std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
    bool operator==(const Source& other) const {
        return id == other.id && name == other.name && builtIn == other.builtIn;
    }
};

struct SourceList {
    std::vector<Source> sources;  // in the server's order
    std::string defaultSource;    // the server's default source name; may name a monitor or be empty
};

// Built in means the form factor "internal" or the bus "pci" or "platform".
bool isBuiltIn(const char* bus, const char* formFactor);

class CaptureStream;

class PulseClient : public std::enable_shared_from_this<PulseClient> {
public:
    // `server` as in PULSE_SERVER; none means libpulse's own choice (PULSE_SERVER, then the user's socket).
    explicit PulseClient(std::optional<std::string> server = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::seconds(3));
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    // The process-wide client; lives until the process ends.
    static std::shared_ptr<PulseClient> shared();

    // Throws AudioError (noServer, accessDenied, failed).
    SourceList sources();

    // Receives interleaved 32-bit float frames on the server thread; must return quickly.
    using SampleSink = std::function<void(const float* frames, std::size_t count)>;

    // Opens a running capture stream from the source named `sourceId` (a name, a source's index as
    // text, or "@DEFAULT_SOURCE@"), converted by the server to `rate` Hz and `channels` channels.
    // Throws AudioError (noSuchSource when the source is gone).
    std::unique_ptr<CaptureStream> openCapture(const std::string& sourceId, int rate, int channels, SampleSink sink);

private:
    friend class CaptureStream;
    struct Waiter;
    void startLoopIfNeeded();
    void connectLocked();
    bool waitLocked(const std::function<bool()>& done);
    [[noreturn]] void throwContextErrorLocked(const std::string& what);

    std::optional<std::string> server_;
    std::chrono::milliseconds timeout_;
    std::mutex startMutex_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;  // guarded by the mainloop lock
};

// One capture stream. The level is the RMS of the latest block, in dB of full scale.
class CaptureStream {
public:
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // None until the first block of samples has arrived and once the stream has ended; -160 for digital
    // silence.
    std::optional<float> levelDB() const;
    // The source vanished or the server went away; no more samples will come.
    bool ended() const { return ended_.load(); }
    // Stops or restarts the flow of samples without closing the stream (the server keeps the source
    // open). Samples already on their way may still arrive right after a pause. Throws AudioError when
    // the server does not answer.
    void setPaused(bool paused);
    // Disconnects; no sample is delivered once this returns. Idempotent.
    void close();

private:
    friend class PulseClient;
    CaptureStream(std::shared_ptr<PulseClient> client, int channels, PulseClient::SampleSink sink);
    static void readCallback(pa_stream* s, std::size_t bytes, void* self);
    static void stateCallback(pa_stream* s, void* self);

    std::shared_ptr<PulseClient> client_;
    int channels_;
    PulseClient::SampleSink sink_;
    pa_stream* stream_ = nullptr;  // guarded by the mainloop lock
    std::atomic<float> level_{-160.0f};
    std::atomic<bool> hasLevel_{false};
    std::atomic<bool> ended_{false};
};

// RMS level of interleaved samples in dB of full scale; -160 for silence or no samples.
float rmsDB(const float* samples, std::size_t count);

}  // namespace audio
