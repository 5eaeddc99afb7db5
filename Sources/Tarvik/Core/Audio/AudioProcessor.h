#pragma once
// The audio stage: audio files become the engine's samples (16 kHz, mono, 32-bit float), and one
// window of samples becomes the feature extractor's input. The file operations are static: a
// caller's own audio processor replaces only the instance operations.

#include "Tarvik/Core/Audio/AudioFile.h"
#include "Tarvik/Core/Audio/AudioInputOptions.h"
#include "Tarvik/Core/Audio/PcmBuffer.h"
#include "Tarvik/Core/StageOutput.h"
#include "Tarvik/Utilities/Outcome.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio {
class SampleRateConverter;
}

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

    // Reads `frameCount` frames at the read position into one buffer; fewer at the end of the file.
    static PcmBuffer readFully(AudioFile& file, std::uint32_t frameCount);
};
