#pragma once
// The audio stage: audio files become the engine's samples (16 kHz, mono, 32-bit float), and one
// window of samples becomes the feature extractor's input. The file operations are static: a
// caller's own audio processor replaces only the instance operations. The processor also captures
// live from a microphone of the sound server (see the live-capture section).

#include "Tarvik/Core/Audio/AsyncStream.h"
#include "Tarvik/Core/Audio/AudioDevice.h"
#include "Tarvik/Core/Audio/AudioFile.h"
#include "Tarvik/Core/Audio/IncrementalLoadController.h"
#include "Tarvik/Core/Audio/AudioInputOptions.h"
#include "Tarvik/Core/Audio/PcmBuffer.h"
#include "Tarvik/Core/StageOutput.h"
#include "Tarvik/Utilities/Outcome.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace audio {
class SampleRateConverter;
}
struct IndexRange;
class VoiceActivityDetector;

// A bitmap of 32-bit pixels, 8 bits per component, alpha first and premultiplied, stored little-endian
// (bytes in blue, green, red, alpha order), rows of 4 × width bytes.
struct BitmapImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

class AudioProcessing {
public:
    // A microphone: the sound server's source index (AudioDevice::id).
    using DeviceID = std::uint32_t;
    // Receives the samples of each captured buffer, on the capture thread.
    using BufferCallback = std::function<void(const std::vector<float>&)>;
    using SampleStream = AsyncThrowingStream<std::vector<float>>;

    virtual ~AudioProcessing() = default;

    // `toLength` samples from `startAt` on, zeros after the samples' end, as the feature extractor's
    // input. None, with an error line, when `startAt` is not an index of the samples.
    virtual std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audioArray,
                                                              std::int64_t startAt, std::int64_t toLength) = 0;

    // The same window as a 32-bit float multi-array of shape [toLength]; `saveSegment` has no effect.
    static std::optional<MLMultiArray> padOrTrimAudio(const std::vector<float>& audioArray, std::int64_t startAt,
                                                      std::int64_t toLength, bool saveSegment = false);

    // A width × height bitmap (each truncated to a whole number) whose pixels are the raw bytes of the
    // samples, one sample a pixel; pixels beyond the samples are zero.
    static BitmapImage createWaveformImage(std::span<const float> audio, double width, double height);

    // --- Live capture. A processor without a microphone of its own keeps these defaults: a start
    // fails with WhisperError::audioProcessingFailed, the histories stay empty, and pause, stop and
    // the trims do nothing.

    // Empties the histories and captures from the device (none: the system's default input), each
    // buffer stored and handed to the callback.
    virtual void startRecordingLive(std::optional<DeviceID> inputDeviceID = std::nullopt,
                                    BufferCallback callback = nullptr);
    // The same start with the buffers going to a stream; a start that fails ends the stream with its
    // error. When the stream ends (the consumer stops, or it is finished), the capture stops.
    virtual std::pair<SampleStream, SampleStream::Continuation> startStreamingRecordingLive(
        std::optional<DeviceID> inputDeviceID = std::nullopt);
    virtual void pauseRecording() {}
    virtual void stopRecording() {}
    // Goes on after a pause, appending to the histories; onto a new capture when the device differs
    // from the last one. A callback given replaces the stored one.
    virtual void resumeRecordingLive(std::optional<DeviceID> inputDeviceID = std::nullopt,
                                     BufferCallback callback = nullptr);
    // Keeps only the newest `keepingLast` samples (0 or more).
    virtual void purgeAudioSamples(std::int64_t keepingLast) { (void)keepingLast; }
    // Removes the oldest `count` samples (all when fewer are stored) and returns how many it removed.
    // Unlike a purge by the count to keep, this cannot remove samples that arrive while it runs.
    virtual std::int64_t dropOldestAudioSamples(std::int64_t count) {
        (void)count;
        return 0;
    }
    // While on, buffers are stored and handed on as silence.
    virtual void setInputSuppressed(bool suppressed) { (void)suppressed; }
    // Copies of the histories: every sample since the start (less what was trimmed), and one relative
    // energy (0...1) per captured buffer.
    virtual std::vector<float> audioSamples() const { return {}; }
    virtual std::vector<float> relativeEnergy() const { return {}; }
    // In buffers: the capture's progress line comes every minBufferLength × relativeEnergyWindow
    // samples. At least 1.
    virtual std::int64_t relativeEnergyWindow() const { return 20; }
    virtual void setRelativeEnergyWindow(std::int64_t buffers) { (void)buffers; }
};

class AudioProcessor : public AudioProcessing {
public:
    using ChannelMode = AudioInputOptions::ChannelMode;

    AudioProcessor();
    // Stops a running capture first.
    ~AudioProcessor() override;
    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;

    std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audioArray, std::int64_t startAt,
                                                      std::int64_t toLength) override;

    // --- Live capture on the sound server (PulseAudio, or PipeWire through pipewire-pulse). The
    // server converts the microphone to 16 kHz mono 32-bit float; what arrives is cut into buffers of
    // exactly minBufferLength samples, so each energy entry stands for 0.1 s with the defaults.
    //
    // Buffers are stored and handed to the callback on the sound server's thread. The histories are
    // guarded: reads from other threads get consistent copies. Start, resume, pause and stop run one
    // at a time; the callback must not call them (it runs where the capture is driven from).
    // The histories grow by 64,000 bytes a second of capture (the samples) and 16 bytes a buffer (the
    // energies); a long capture trims its samples with purgeAudioSamples or dropOldestAudioSamples.

    // The sound server's inputs (monitors of outputs left out), in its order; empty, with an error
    // line, when the server cannot be reached.
    static std::vector<AudioDevice> getAudioDevices();
    // Linux asks nobody: recording is allowed when a sound server answers.
    static bool requestRecordPermission();

    // A start replaces a capture that runs or is paused, stopping it first. Throws audio::AudioError
    // when no capture can be opened; a device that cannot be opened is logged ("Error setting Audio
    // Unit property: ...") and the default input is used instead.
    void startRecordingLive(std::optional<DeviceID> inputDeviceID = std::nullopt,
                            BufferCallback callback = nullptr) override;
    std::pair<SampleStream, SampleStream::Continuation> startStreamingRecordingLive(
        std::optional<DeviceID> inputDeviceID = std::nullopt) override;
    void pauseRecording() override;
    // Ends the capture; no buffer arrives once it returns. The histories, the callback and the last
    // device stay.
    void stopRecording() override;
    // With the last start's device: restarts a paused capture (nothing after a stop). With another
    // device: a new capture on it. Throws as a start does, and then nothing changes.
    void resumeRecordingLive(std::optional<DeviceID> inputDeviceID = std::nullopt,
                             BufferCallback callback = nullptr) override;
    void purgeAudioSamples(std::int64_t keepingLast) override;
    std::int64_t dropOldestAudioSamples(std::int64_t count) override;
    void setInputSuppressed(bool suppressed) override;
    bool isInputSuppressed() const;
    std::vector<float> audioSamples() const override;
    std::vector<float> relativeEnergy() const override;
    std::int64_t relativeEnergyWindow() const override;
    // Throws std::invalid_argument below 1.
    void setRelativeEnergyWindow(std::int64_t buffers) override;
    // Samples per captured buffer, 1 to 2^32 - 1 (1,600 by default); a new value serves the next
    // capture. Throws std::invalid_argument outside that range.
    std::int64_t minBufferLength() const;
    void setMinBufferLength(std::int64_t samples);
    std::optional<DeviceID> lastInputDevice() const;

    struct EnergyEntry {
        float rel;  // relative to the quietest of the 20 buffers before, 0...1
        float avg;  // root mean square
        float max;  // largest magnitude
        float min;  // smallest magnitude
        bool operator==(const EnergyEntry&) const = default;
    };
    std::vector<EnergyEntry> audioEnergy() const;

    // Stores one buffer as the capture does: appends the samples and their energy entry, hands the
    // samples to the callback, and every minBufferLength × relativeEnergyWindow samples writes the
    // progress line "Current audio size: ..." at debug level.
    void processBuffer(const std::vector<float>& buffer);
    // Silences the samples while input is suppressed.
    void suppressInputIfNeeded(std::vector<float>& buffer) const;

    // --- Files. Times are seconds; no start is 0, no end is the file's end (an end past it counts as
    // the end). Failures are WhisperError (loadAudioFailed, audioProcessingFailed), or the audio
    // layer's audio::AudioError, unchanged, for a file that cannot be opened (a rate or channel count
    // no audio has included). Memory follows what a file really holds, not what its header states:
    // reads take at most a fixed budget of bytes at a time, whatever the channel count.

    // A file read forward, range after range, through one sample-rate converter: what the converter
    // holds back at the end of one range comes out with the next, so the ranges join without a seam and
    // the samples are the same however the reading is cut (but for a mix of several channels, which
    // mixToMono levels read piece by read piece). A range that does not start where the last one ended
    // starts the converter afresh, and so does the range that ends the reading.
    class Resampler {
    public:
        // Into `sampleRate` Hz and `channelCount` channels, from the file mixed down to one channel.
        Resampler(double sampleRate, std::uint32_t channelCount);
        ~Resampler();
        Resampler(Resampler&&) noexcept;
        Resampler& operator=(Resampler&&) noexcept;

        // `frameCount` frames (the file's length when absent) from the file's read position, mixed down
        // and converted `maxReadFrameSize` frames at a time (fewer when that many frames of all the
        // file's channels would pass the read budget). `last`: no range follows, so what the converter
        // still holds comes out with this one (as it does once the file has ended). Over all the ranges
        // of one reading the output numbers the frames' count times the rate over the file's, truncated.
        // None, with an error line, when a step fails.
        std::optional<PcmBuffer> feed(AudioFile& file, const ChannelMode& channelMode,
                                      std::optional<std::uint32_t> frameCount, std::uint32_t maxReadFrameSize,
                                      bool last);

    private:
        void reset();

        double sampleRate_;
        std::uint32_t channelCount_;
        std::unique_ptr<audio::SampleRateConverter> converter_;
        std::int64_t nextFrame_ = 0;     // the file's frame after the last one the converter took
        std::int64_t inputFrames_ = 0;   // frames it has taken
        std::int64_t outputFrames_ = 0;  // frames it has given
    };

    // The file read forward as 16 kHz mono by time range, through one Resampler.
    class FileReader {
    public:
        FileReader(AudioFile& file, ChannelMode channelMode);
        // As loadAudio(file, channelMode, startTime, endTime). `last`: no range follows, so what the
        // converter still holds comes out with this one (as it does once the file has ended).
        PcmBuffer read(std::optional<double> startTime, std::optional<double> endTime, bool last);

    private:
        AudioFile& file_;
        ChannelMode channelMode_;
        Resampler resampler_;
    };

    // The frames of the time range as one 16 kHz mono buffer. A file that is not 16 kHz mono is mixed
    // to mono and converted piece by piece, `maxReadFrameSize` frames (1,323,000 when absent) at a time.
    static PcmBuffer loadAudio(const std::string& path, const ChannelMode& channelMode,
                               std::optional<double> startTime = std::nullopt,
                               std::optional<double> endTime = std::nullopt,
                               std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
    // The same on an open file, whose read position moves to the start and past what was read.
    static PcmBuffer loadAudio(AudioFile& file, const ChannelMode& channelMode,
                               std::optional<double> startTime = std::nullopt,
                               std::optional<double> endTime = std::nullopt,
                               std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
    // The samples of the time range, read in pieces of 600 seconds. A start at or past the end gives
    // no samples without reading. AudioLoader.h offers it alone.
    static std::vector<float> loadAudioAsFloatArray(const std::string& path, const ChannelMode& channelMode,
                                                    std::optional<double> startTime = std::nullopt,
                                                    std::optional<double> endTime = std::nullopt);
    // Every file at once, one thread each; one outcome per path, in the paths' order.
    static std::vector<Outcome<std::vector<float>>> loadAudio(const std::vector<std::string>& paths,
                                                              const ChannelMode& channelMode);
    // The whole file, every channel summed.
    static PcmBuffer loadAudioAsync(const std::string& path);
    // The file read `chunkDurationSeconds` at a time by a thread of its own, converted, cut at silences
    // into chunks of about maxChunkLength samples at most (which must be more than 16,000; see
    // VADAudioChunker) and handed out in
    // file order, at most maxBufferedChunks at a time: the reader waits until a chunk's completion
    // signal frees its slot. Memory stays at about one window of pending samples plus the chunks out.
    // Throws WhisperError at once for a duration that is not a positive number, a buffer size below 1
    // or a missing file; a file that cannot be opened or read ends the stream with its error, after the
    // chunks already handed out. Destroying or cancelling the stream stops the reader. Without a
    // detector, the engine's default energy detector.
    static IncrementalFileStream loadFileIncrementally(const std::string& path, const ChannelMode& channelMode,
                                                       double chunkDurationSeconds, std::int64_t maxBufferedChunks,
                                                       std::int64_t maxChunkLength,
                                                       std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    // --- The steps of conversion, each logging what fails (see the loaders for the errors raised).

    // `frameCount` frames (the file's length when absent) from the read position through a fresh
    // Resampler, as one range that ends the reading; none when a step fails.
    static std::optional<PcmBuffer> resampleAudio(AudioFile& file, double sampleRate, std::uint32_t channelCount,
                                                  const ChannelMode& channelMode,
                                                  std::optional<std::uint32_t> frameCount,
                                                  std::uint32_t maxReadFrameSize);
    // One buffer through a fresh converter, so nothing carries from one piece to the next.
    static std::optional<PcmBuffer> resampleAudio(const PcmBuffer& buffer, double sampleRate,
                                                  std::uint32_t channelCount);
    // Throws WhisperError::audioProcessingFailed when the conversion fails.
    static PcmBuffer resampleBuffer(const PcmBuffer& buffer, audio::SampleRateConverter& converter);
    // One channel by the channel mode; a summed mix keeps the level of its loudest channel. A buffer of
    // fewer than two channels comes back as it is.
    static std::optional<PcmBuffer> convertToMono(const PcmBuffer& buffer, const ChannelMode& mode);
    // The same mix into a mono buffer of enough capacity; false (with an error line) when it cannot.
    static bool mixToMono(const PcmBuffer& buffer, const ChannelMode& mode, PcmBuffer& mono);
    // The first channel's frames, copied `chunkSize` frames at a time; the copied frames of the buffer
    // are zeroed as they go.
    static std::vector<float> convertBufferToArray(PcmBuffer& buffer, std::int64_t chunkSize = 1024);
    // The same, appended to `samples`.
    static void appendBufferTo(std::vector<float>& samples, PcmBuffer& buffer, std::int64_t chunkSize = 1024);

    // Reads `frameCount` frames at the read position into one buffer; fewer at the end of the file.
    static PcmBuffer readFully(AudioFile& file, std::uint32_t frameCount);

private:
    static PcmBuffer loadRange(AudioFile& file, const ChannelMode& channelMode, std::optional<double> startTime,
                               std::optional<double> endTime, std::optional<std::uint32_t> maxReadFrameSize,
                               Resampler& resampler, bool last);

public:

    // --- Level and voice measures over 16 kHz mono samples.

    struct EnergyLevels {
        float avg;  // root mean square
        float max;  // largest magnitude
        float min;  // smallest magnitude
    };
    // Root mean square; 0 for no samples.
    static float calculateAverageEnergy(std::span<const float> signal);
    // All three are 0 for no samples.
    static EnergyLevels calculateEnergy(std::span<const float> signal);
    // The level in decibels between the reference level (-60 dB without a reference) and 0 dB, as 0...1.
    static float calculateRelativeEnergy(std::span<const float> signal, std::optional<float> reference);
    // The active sample ranges the default energy detector finds.
    static std::vector<IndexRange> calculateNonSilentChunks(std::span<const float> signal);
    // `chunkCount` frames of `frameLengthSamples` (each reaching `frameOverlapSamples` further); a frame
    // is active when the threshold is below its root mean square.
    static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> signal, std::int64_t chunkCount,
                                                            std::int64_t frameLengthSamples,
                                                            std::int64_t frameOverlapSamples, float energyThreshold);
    // Over relative energies of 0.1-second buffers: whether any of the last `nextBufferInSeconds`
    // holds more than the threshold. Once more than two seconds are asked, the newest second is left
    // out.
    static bool isVoiceDetected(std::span<const float> energy, float nextBufferInSeconds, float silenceThreshold);

private:
    class LiveCapture;
    // Shared with the handler of a capture stream, which may outlive the processor.
    std::shared_ptr<LiveCapture> live_;
};
