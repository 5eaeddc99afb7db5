#pragma once
// The audio stage: audio files become the engine's samples (16 kHz, mono, 32-bit float), and one
// window of samples becomes the feature extractor's input. The file operations are static: a
// caller's own audio processor replaces only the instance operations.

#include "Tarvik/Core/Audio/AudioFile.h"
#include "Tarvik/Core/Audio/IncrementalLoadController.h"
#include "Tarvik/Core/Audio/AudioInputOptions.h"
#include "Tarvik/Core/Audio/PcmBuffer.h"
#include "Tarvik/Core/StageOutput.h"
#include "Tarvik/Utilities/Outcome.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
};

class AudioProcessor : public AudioProcessing {
public:
    using ChannelMode = AudioInputOptions::ChannelMode;

    AudioProcessor() = default;

    std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audioArray, std::int64_t startAt,
                                                      std::int64_t toLength) override;

    // --- Files. Times are seconds; no start is 0, no end is the file's end (an end past it counts as
    // the end). Failures are WhisperError (loadAudioFailed, audioProcessingFailed), or the audio
    // layer's audio::AudioError, unchanged, for a file that cannot be opened.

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
    // no samples without reading.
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

    // `frameCount` frames (the file's length when absent) from the read position, mixed down and
    // converted, `maxReadFrameSize` frames at a time; none when a step fails.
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
};
