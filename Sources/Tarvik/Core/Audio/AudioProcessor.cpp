/*
 * Loads audio files as 16 kHz mono samples, converts buffers already in memory and cuts windows
 * out of sample arrays. File loads pass through loadRange(), which turns seconds into frames and
 * then either copies a file already in the target format or hands it to Resampler::feed(). feed()
 * reads in pieces, mixes each to mono and runs it through a converter that can live on from one
 * range to the next. Ranges of one load must therefore follow each other without a gap, with the
 * final one marked as last, or samples held in the converter are lost.
 */
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Audio/AudioLoader.h"

#include "PellarCore/Logging/Logging.h"
#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/SampleRateConverter.h"
#include "Tarvik/Core/Constants.h"
#include "Base/FormatC.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>

namespace {

constexpr double pieceSeconds = 600;
// Buffers count frames in 32 bits, so counts are compared with this before they are cast.
constexpr std::int64_t maxFrameCount = std::numeric_limits<std::uint32_t>::max();
// Bytes one read of a file to convert takes, over all its channels: a piece of 1,323,000 frames of up
// to three channels, fewer frames of more.
constexpr std::int64_t readBudgetBytes = 16 << 20;
// Frames of its output the converter is offered beyond a piece's share, for what it held back.
constexpr std::int64_t convertedSlack = 4096;

float peakMagnitude(const float* x, std::uint32_t n) {
    float peak = 0;
    // std::max keeps its first argument when the comparison fails, so a NaN sample is passed over.
    // No samples give 0.
    for (std::uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// Files of 2^32 frames or more, and ranges that run backwards or start before the file, are refused
// before anything is read.
void checkLength(const AudioFile& file) {
    if (file.length() > maxFrameCount)
        throw WhisperError::loadAudioFailed("Audio file is too long: " + std::to_string(file.length()) +
                                            " frames, at most " + std::to_string(maxFrameCount) + " can be read");
}

void checkStart(std::optional<double> startTime) {
    // The negated >= refuses NaN along with negative times.
    if (startTime && !(*startTime >= 0))
        throw WhisperError::loadAudioFailed("Start time must be zero or more seconds");
}

void checkPathExists(const std::string& path) {
    std::error_code ignored;
    // With an error code the check does not throw: a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::exists(path, ignored))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
}

// Frames a converted piece may take: fractional counts are rounded (ties to even), never below 1.
double convertedCapacity(double inputRate, double outputRate, std::uint32_t frames) {
    const double capacity = outputRate * double(frames) / inputRate;
    // From 44,100 to 16,000 Hz, 441 frames make exactly 160 and return here. 1,000 frames make
    // 362.81, rounded to 363; a single one makes 0.36, which rounds to 0 and is raised to 1. No
    // frames stay 0.
    if (capacity == std::trunc(capacity)) return capacity;
    const double rounded = std::max(1.0, std::nearbyint(capacity));
    Logging::debug("Rounding buffer frame capacity from " + shortestDoubleText(capacity) + " to " +
                   shortestDoubleText(rounded) + " to better fit new sample rate");
    return rounded;
}

// Every frame of the buffer through the converter, its tail flushed, into `room` frames at `output`
// (one pointer per output channel). Throws audio::AudioError.
std::size_t convertFrames(const PcmBuffer& buffer, audio::SampleRateConverter& converter, std::vector<float*> output,
                          std::size_t room) {
    if (buffer.frameLength() == 0 || room == 0) return 0;
    // One array is read per input channel, so fewer arrays than that cannot be converted. Extra
    // ones are ignored.
    if (buffer.channelArrayCount() < std::size_t(converter.inputChannels()))
        throw audio::AudioError(audio::AudioError::Kind::failed, "the buffer's channels do not match");
    std::vector<const float*> input;
    for (std::size_t c = 0; c < std::size_t(converter.inputChannels()); ++c) input.push_back(buffer.channelData(c));
    std::size_t made = converter.convert(input.data(), buffer.frameLength(), output.data(), room);
    // The flushed tail goes right behind the frames already written, into the room they left.
    for (auto& channel : output) channel += made;
    return made + converter.flush(output.data(), room - made);
}

std::string formatText(const PcmBuffer& buffer, double length) {
    const auto& format = buffer.format();
    return "Sample Rate: " + shortestDoubleText(format.sampleRate) + " Hz, Channel Count: " +
           std::to_string(format.channelCount) + ", Frame Length: " + std::to_string(buffer.frameLength()) +
           ", Duration: " + shortestDoubleText(length / format.sampleRate) + "s";
}

}  // namespace

// The window has toLength samples however little audio follows startAt. A start outside the array,
// which for an empty array is any start, gives no value.
std::optional<MLMultiArray> AudioProcessing::padOrTrimAudio(const std::vector<float>& audioArray,
                                                            std::int64_t startAt, std::int64_t toLength, bool) {
    const auto count = static_cast<std::int64_t>(audioArray.size());
    if (startAt < 0 || startAt >= count) {
        Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (toLength <= 0 || toLength > std::numeric_limits<int>::max()) {
        Logging::error("toLength is outside the supported window sizes");
        return std::nullopt;
    }
    // With 100 samples, startAt 80 and toLength 50 this is min(130, 100) - 80 = 20: twenty samples
    // are copied and the other thirty stay as the new array was created.
    const std::int64_t n = std::min(startAt + toLength, count) - startAt;
    MLMultiArray window({static_cast<int>(toLength)}, MLMultiArrayDataType::float32);
    std::memcpy(window.data<float>(), audioArray.data() + startAt, static_cast<std::size_t>(n) * sizeof(float));
    return window;
}

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrim(const std::vector<float>& audioArray,
                                                                  std::int64_t startAt, std::int64_t toLength) {
    if (auto window = padOrTrimAudio(audioArray, startAt, toLength)) return AudioProcessorOutputType(std::move(*window));
    return std::nullopt;
}

PcmBuffer AudioProcessor::loadAudio(const std::string& path, const ChannelMode& channelMode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<std::uint32_t> maxReadFrameSize) {
    checkPathExists(path);
    AudioFile file(path);
    return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

// A resampler of its own and `last` set to true make this a complete load: nothing carries over
// from an earlier call, and the converter's tail is flushed.
PcmBuffer AudioProcessor::loadAudio(AudioFile& file, const ChannelMode& channelMode, std::optional<double> startTime,
                                    std::optional<double> endTime, std::optional<std::uint32_t> maxReadFrameSize) {
    Resampler resampler(Constants::sampleRate, 1);
    return loadRange(file, channelMode, startTime, endTime, maxReadFrameSize, resampler, true);
}

// Refers to the caller's file, which must outlive the reader, and keeps one resampler for all its
// reads, so that consecutive ranges join without a break in the converted signal.
AudioProcessor::FileReader::FileReader(AudioFile& file, ChannelMode channelMode)
    : file_(file), channelMode_(std::move(channelMode)), resampler_(Constants::sampleRate, 1) {}

// `last` must be true for the final range; before that, the samples the converter holds back come
// out with the next range.
PcmBuffer AudioProcessor::FileReader::read(std::optional<double> startTime, std::optional<double> endTime, bool last) {
    return loadRange(file_, channelMode_, startTime, endTime, std::nullopt, resampler_, last);
}

// Both times are truncated to whole frames at the file's own rate, so a range ending at some time
// and the next one starting there meet at the same frame. At 44,100 Hz, 1.5 to 2.0 seconds is
// frames 66,150 to 88,200, or 22,050 frames. An end past the file is pulled back to its length.
PcmBuffer AudioProcessor::loadRange(AudioFile& file, const ChannelMode& channelMode, std::optional<double> startTime,
                                    std::optional<double> endTime, std::optional<std::uint32_t> maxReadFrameSize,
                                    Resampler& resampler, bool last) {
    checkLength(file);
    checkStart(startTime);
    // std::min(length, NaN) returns the length, so without this check a NaN end would read on to
    // the end of the file.
    if (endTime && std::isnan(*endTime)) throw WhisperError::loadAudioFailed("End time must be a number of seconds");
    const double rate = file.processingFormat().sampleRate;
    const std::uint32_t channels = file.processingFormat().channelCount;
    const std::int64_t length = file.length();

    const double startFrame = std::trunc(startTime.value_or(0) * rate);
    const double endFrame = endTime ? std::min(double(length), std::trunc(rate * *endTime)) : double(length);
    const double frames = endFrame - startFrame;
    // A negative end or an infinite start also lands here. A start exactly at the end gives 0
    // frames and passes.
    if (frames < 0) throw WhisperError::loadAudioFailed("Start time lies past the end of the audio to read");
    if (frames > double(maxFrameCount)) throw WhisperError::loadAudioFailed("Time range is too long to read at once");
    const auto frameCount = static_cast<std::uint32_t>(frames);
    // Both branches below read from the file's position, and feed() compares it with where its
    // last range stopped, so it has to be set first.
    file.setFramePosition(static_cast<std::int64_t>(startFrame));

    std::optional<PcmBuffer> buffer;
    // A mono file at the target rate needs no converter, and neither the channel mode nor the
    // resampler is used.
    if (rate == Constants::sampleRate && channels == 1) {
        try {
            buffer = readFully(file, frameCount);
        } catch (const WhisperError& error) {
            throw WhisperError::loadAudioFailed("Failed to read audio file: " + error.message());
        } catch (const audio::AudioError& error) {
            throw WhisperError::loadAudioFailed("Failed to read audio file: " + std::string(error.what()));
        }
    } else {
        buffer = resampler.feed(file, channelMode, frameCount,
                                maxReadFrameSize.value_or(Constants::defaultAudioReadFrameSize), last);
        // feed() has already logged the precise cause; here its empty result becomes an exception.
        if (!buffer) throw WhisperError::loadAudioFailed("Failed to process audio buffer");
    }

    if (Logging::loggingEnabled(Logging::LogLevel::debug)) {
        Logging::debug("Audio source details - Sample Rate: " + shortestDoubleText(rate) +
                       " Hz, Channel Count: " + std::to_string(channels) + ", Frame Length: " +
                       std::to_string(length) + ", Duration: " + shortestDoubleText(double(length) / rate) + "s");
        Logging::debug("Audio buffer details - " + formatText(*buffer, buffer->frameLength()));
        Logging::logCurrentMemoryUsage("After loadAudio function");
    }
    // `buffer` is an optional, so returning *buffer without the move would copy the samples.
    return std::move(*buffer);
}

PcmBuffer AudioProcessor::readFully(AudioFile& file, std::uint32_t frameCount) {
    // Grown as frames arrive, so a header that states more frames than the file holds costs no memory.
    constexpr std::uint32_t step = 1 << 20;
    auto buffer = PcmBuffer::growing(file.processingFormat(), frameCount);
    PcmBuffer piece(file.processingFormat(), std::min(frameCount, step));
    while (buffer.frameLength() < frameCount) {
        file.read(piece, std::min(frameCount - buffer.frameLength(), step));
        // The file ended before frameCount: the shorter buffer is returned, not treated as an
        // error.
        if (piece.frameLength() == 0) break;
        buffer.appendContents(piece, 0, piece.frameLength());
    }
    return buffer;
}

// Starts at the file's current position with a resampler used for this call only, so the tail is
// always flushed. Without a frameCount the count is the file's length, and feed() cuts the range
// near the end of the file.
std::optional<PcmBuffer> AudioProcessor::resampleAudio(AudioFile& file, double sampleRate, std::uint32_t channelCount,
                                                       const ChannelMode& channelMode,
                                                       std::optional<std::uint32_t> frameCount,
                                                       std::uint32_t maxReadFrameSize) {
    return Resampler(sampleRate, channelCount).feed(file, channelMode, frameCount, maxReadFrameSize, true);
}

// The converter is not made yet: its input rate comes from the file given to feed().
AudioProcessor::Resampler::Resampler(double sampleRate, std::uint32_t channelCount)
    : sampleRate_(sampleRate), channelCount_(channelCount) {}
AudioProcessor::Resampler::~Resampler() = default;
AudioProcessor::Resampler::Resampler(Resampler&&) noexcept = default;
AudioProcessor::Resampler& AudioProcessor::Resampler::operator=(Resampler&&) noexcept = default;

// The counters run from the converter's first frame, so they go together with it; kept alone, they
// would give the next range a wrong capacity.
void AudioProcessor::Resampler::reset() {
    converter_.reset();
    nextFrame_ = 0;
    inputFrames_ = 0;
    outputFrames_ = 0;
}

// Converts one range from the file's position on: it sizes the output, then reads a piece, mixes
// it down if it has several channels and pushes it through the converter, until the range is done.
// Unless the range is the last or the file has run out, samples still in the converter wait for
// the next call. When the formats, the reading or the conversion fail, it logs the cause and
// returns no value.
std::optional<PcmBuffer> AudioProcessor::Resampler::feed(AudioFile& file, const ChannelMode& channelMode,
                                                         std::optional<std::uint32_t> frameCount,
                                                         std::uint32_t maxReadFrameSize, bool last) {
    const double sampleRate = sampleRate_;
    const std::uint32_t channelCount = channelCount_;
    const double inRate = file.processingFormat().sampleRate;
    const std::uint32_t inChannels = file.processingFormat().channelCount;
    const std::int64_t start = file.framePosition();
    const std::int64_t count = frameCount ? std::int64_t(*frameCount) : file.length();
    const std::int64_t endPosition = std::min(start + count, file.length() + 1);
    if (!(sampleRate > 0) || channelCount == 0) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    const AudioFormat outputFormat{sampleRate, channelCount, false};
    Logging::debug("Resampling " + formatC("%.2f", double(count) / inRate) + " seconds of audio");

    // A range that does not go on from the last one has nothing to do with what the converter holds.
    if (converter_ && nextFrame_ != start) reset();
    try {
        // The input is one channel whatever the file has, because pieces are mixed to mono first.
        // An existing converter is kept, along with the samples it holds.
        if (!converter_) converter_ = std::make_unique<audio::SampleRateConverter>(inRate, 1, sampleRate, int(channelCount));
    } catch (const audio::AudioError& error) {
        Logging::error("Failed to create audio converter: " + std::string(error.what()));
        Logging::error("Failed to resample audio chunk");
        return std::nullopt;
    }
    audio::SampleRateConverter& converter = *converter_;

    // Counted from the converter's first frame: it gives each piece's samples a little late, and the
    // range that ends the reading gives what it held back.
    const double capacity =
        std::trunc(double(inputFrames_ + count) / inRate * sampleRate) - double(outputFrames_);
    // From 44,100 to 16,000 Hz, a first range of 26,460,000 frames has room for 9,600,000. If the
    // converter gives only 9,599,990, an equal second range gets 19,200,000 - 9,599,990 =
    // 9,600,010, so the 10 late ones fit. A negative, NaN or oversized capacity is refused before
    // the cast.
    if (!(capacity >= 0 && capacity <= double(maxFrameCount))) {
        Logging::error("Failed to create output buffer");
        return std::nullopt;
    }
    // Filled piece by piece up to its capacity, holding memory only for what arrives: the capacity
    // comes from the file's stated length.
    auto output = PcmBuffer::growing(outputFormat, static_cast<std::uint32_t>(capacity));
    // A piece size of 0 would never move on: it takes the default.
    const std::int64_t pieceSize =
        std::min<std::int64_t>(maxReadFrameSize > 0 ? maxReadFrameSize : Constants::defaultAudioReadFrameSize,
                               std::max<std::int64_t>(1, readBudgetBytes / (4 * std::int64_t(inChannels))));
    // Many channels make the piece smaller: six take 24 bytes a frame, so it has at most
    // 16,777,216 / 24 = 699,050 frames. A range shorter than a piece gets a buffer of its own
    // length, an empty one a single frame.
    PcmBuffer readBuffer(file.processingFormat(),
                         static_cast<std::uint32_t>(std::min(pieceSize, std::max<std::int64_t>(count, 1))));
    // One mono buffer serves every piece, as the read buffer does.
    PcmBuffer monoBuffer(AudioFormat{inRate, 1, false}, inChannels >= 2 ? readBuffer.frameCapacity() : 0);

    // Offers the converter room for `most` more frames of the output (no more than it has left) and
    // keeps what it writes; convert(channels, room) writes them and says how many. It is called even
    // with no room: a piece handed over then stays in the converter, where skipping it would drop it.
    const auto fill = [&](std::int64_t most, const auto& convert) {
        const std::uint32_t before = output.frameLength();
        const auto room = static_cast<std::uint32_t>(std::min<std::int64_t>(most, output.frameCapacity() - before));
        // The length is raised before the pointers are taken, so that they cover the new room;
        // afterwards it drops back to what was written.
        output.setFrameLength(before + room);
        std::vector<float*> out;
        for (std::size_t c = 0; c < output.channelArrayCount(); ++c) out.push_back(output.channelData(c) + before);
        const std::size_t made = convert(out.data(), std::size_t(room));
        output.setFrameLength(before + std::uint32_t(made));
        return made;
    };
    try {
        // An empty range reads nothing but, when it is the last, still goes on to the flush.
        if (start < endPosition) {
            std::int64_t next = 0;
            do {
                const std::int64_t pos = file.framePosition();
                // With pieces of 1,323,000 frames, a range of 3,000,000 is read as 1,323,000,
                // 1,323,000 and 354,000.
                const std::int64_t n = std::min<std::int64_t>(pieceSize, endPosition - pos);
                next = pos + n;
                Logging::debug("Resampling " + formatC("%.2f", double(pos) / inRate) + "s - " +
                               formatC("%.2f", double(next) / inRate) + "s");
                try {
                    file.read(readBuffer, static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0)));
                } catch (const std::exception& error) {
                    Logging::error("Error reading audio file: " + std::string(error.what()));
                    return std::nullopt;
                }
                const PcmBuffer* piece = &readBuffer;
                // A mono file skips the mix, and its read buffer feeds the converter directly.
                if (inChannels >= 2) {
                    if (!mixToMono(readBuffer, channelMode, monoBuffer)) {
                        Logging::error("Failed to process audio channels");
                        return std::nullopt;
                    }
                    piece = &monoBuffer;
                }
                // What does not fit stays in the converter for the next piece.
                const float* input = piece->channelData(0);
                const std::size_t frames = piece->frameLength();
                // A piece of 1,323,000 frames from 44,100 to 16,000 Hz is offered 480,000 + 4,096
                // = 484,096 frames, or what the output has left if that is less.
                fill(std::int64_t(std::ceil(double(frames) * sampleRate / inRate)) + convertedSlack,
                     [&](float* const* out, std::size_t room) { return converter.convert(&input, frames, out, room); });
                // Counts what went in even if nothing came out yet, which is how the next range's
                // capacity makes room for late samples.
                inputFrames_ += std::int64_t(frames);
                // A file that ends before its stated length has nothing more to give.
                if (file.reachedEnd()) break;
            } while (next < endPosition);
        }
        // The next call keeps the converter only if its range starts at exactly this frame.
        nextFrame_ = file.framePosition();
        if (last || file.reachedEnd()) {
            // With no room left the converter is not asked, and the 0 ends the loop. Otherwise up
            // to 4,096 frames are taken at a time until it has none.
            const auto flush = [&](float* const* out, std::size_t room) { return room > 0 ? converter.flush(out, room) : 0; };
            while (fill(convertedSlack, flush) > 0) {
            }
            // Whatever is still held finds no room: the output keeps to the count the frames make.
            std::vector<float> spare(std::size_t(channelCount) * 64);
            std::vector<float*> spares;
            for (std::uint32_t c = 0; c < channelCount; ++c) spares.push_back(spare.data() + c * 64);
            // What lands in these 64 frames per channel is thrown away; the call only tells
            // whether something was left over.
            if (converter.flush(spares.data(), 64) > 0)
                Logging::debug("Insufficient space in buffer, reducing frame count to fit");
            // The flush ended the converter's stream, so a later range starts with a new one.
            reset();
        } else {
            outputFrames_ += output.frameLength();
        }
    } catch (const audio::AudioError& error) {
        Logging::error("Failed to resample buffer: " + std::string(error.what()));
        Logging::error("Failed to resample audio chunk");
        // After a failure the converter's contents may no longer match the counters, so both are
        // dropped.
        reset();
        return std::nullopt;
    }
    return output;
}

// Converts the buffer in one go with a converter made for this call. Unlike the file version, it
// gives the converter all the channels, so no channel mode applies.
std::optional<PcmBuffer> AudioProcessor::resampleAudio(const PcmBuffer& buffer, double sampleRate,
                                                       std::uint32_t channelCount) {
    if (!(sampleRate > 0) || channelCount == 0) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    std::optional<audio::SampleRateConverter> converter;
    try {
        converter.emplace(buffer.format().sampleRate, int(buffer.format().channelCount), sampleRate, int(channelCount));
    } catch (const audio::AudioError&) {
        Logging::error("Failed to create audio converter");
        return std::nullopt;
    }
    try {
        return resampleBuffer(buffer, *converter);
    } catch (const WhisperError& error) {
        Logging::error("Failed to resample buffer: " + error.message());
        return std::nullopt;
    }
}

// The converter is flushed at the end, so the buffer counts as a whole signal, not as part of a
// longer one. Failures are thrown as WhisperError, which resampleAudio() turns into an empty
// result.
PcmBuffer AudioProcessor::resampleBuffer(const PcmBuffer& buffer, audio::SampleRateConverter& converter) {
    const double capacity = convertedCapacity(converter.inputRate(), converter.outputRate(), buffer.frameLength());
    if (!(capacity <= double(maxFrameCount)))
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    const AudioFormat format{converter.outputRate(), std::uint32_t(converter.outputChannels()), false};
    PcmBuffer output(format, static_cast<std::uint32_t>(capacity));
    std::vector<float*> channels;
    for (std::size_t c = 0; c < output.channelArrayCount(); ++c) channels.push_back(output.channelData(c));
    try {
        output.setFrameLength(std::uint32_t(convertFrames(buffer, converter, channels, output.frameCapacity())));
    } catch (const audio::AudioError& error) {
        throw WhisperError::audioProcessingFailed("Error converting audio: " + std::string(error.what()));
    }
    return output;
}

std::optional<PcmBuffer> AudioProcessor::convertToMono(const PcmBuffer& buffer, const ChannelMode& mode) {
    // A buffer with fewer than two channels comes back as a copy, whatever the mode.
    if (buffer.format().channelCount < 2) return buffer;
    PcmBuffer mono(AudioFormat{buffer.format().sampleRate, 1, false}, buffer.frameCapacity());
    if (!mixToMono(buffer, mode, mono)) return std::nullopt;
    return mono;
}

// Adds up the selected channels, then scales the sum so that its peak matches that of the loudest
// one. The scale is worked out for each buffer, so in a file read in pieces every piece has its
// own. `mono` must have room for the source's frames; both callers size it by the source's
// capacity.
bool AudioProcessor::mixToMono(const PcmBuffer& buffer, const ChannelMode& mode, PcmBuffer& mono) {
    const std::uint32_t channels = buffer.format().channelCount;
    // The mix reads one array per channel, which interleaved samples do not have.
    if (buffer.format().interleaved || buffer.channelArrayCount() < channels) {
        Logging::error("Buffer did not contain floatChannelData.");
        return false;
    }
    const std::uint32_t n = buffer.frameLength();
    mono.setFrameLength(n);
    float* out = mono.channelData(0);
    std::fill_n(out, n, 0.0f);
    auto copyChannel = [&](std::size_t c) { std::memcpy(out, buffer.channelData(c), std::size_t(n) * sizeof(float)); };

    if (const auto channel = mode.channel()) {
        // An index the buffer does not have falls back to the first channel: in stereo, both 5 and
        // -1 give channel 0.
        copyChannel(*channel >= 0 && *channel < std::int64_t(channels) ? std::size_t(*channel) : 0);
        return true;
    }
    std::vector<std::size_t> selected;
    if (const auto& list = mode.channels(); list && !list->empty()) {
        // Indexes out of range are skipped, so [0, 7] in stereo leaves channel 0. An index listed
        // twice is added twice.
        for (const auto index : *list)
            if (index >= 0 && index < std::int64_t(channels)) selected.push_back(std::size_t(index));
        if (selected.empty()) {
            copyChannel(0);
            Logging::debug("No valid channel indices provided, defaulting to first channel");
            return true;
        }
    } else {
        for (std::size_t c = 0; c < channels; ++c) selected.push_back(c);
    }
    float peak = 0;
    for (const auto c : selected) peak = std::max(peak, peakMagnitude(buffer.channelData(c), n));
    for (const auto c : selected) {
        const float* x = buffer.channelData(c);
        for (std::uint32_t i = 0; i < n; ++i) out[i] += x[i];
    }
    // Peaks of 0.8 and 0.4 at the same frame sum to 1.2; the scale 0.8 / 1.2 brings that back to
    // 0.8. The floor of 0.0001 keeps silence from dividing by zero.
    const float scale = peak / std::max(peakMagnitude(out, n), 0.0001f);
    for (std::uint32_t i = 0; i < n; ++i) out[i] *= scale;
    return true;
}

// The samples are moved out rather than copied: the buffer's first channel holds zeros afterwards.
std::vector<float> AudioProcessor::convertBufferToArray(PcmBuffer& buffer, std::int64_t chunkSize) {
    std::vector<float> samples;
    samples.reserve(buffer.frameLength());
    appendBufferTo(samples, buffer, chunkSize);
    return samples;
}

// Takes the first channel only and zeroes it step by step as it is appended, so a buffer can be
// used as a source just once. Its frame length does not change.
void AudioProcessor::appendBufferTo(std::vector<float>& samples, PcmBuffer& buffer, std::int64_t chunkSize) {
    if (buffer.channelArrayCount() == 0) return;
    const std::size_t n = buffer.frameLength();
    // A chunk size below 1 copies the whole buffer in one step.
    const std::size_t step = chunkSize >= 1 ? std::size_t(chunkSize) : std::max<std::size_t>(n, 1);
    float* source = buffer.channelData(0);
    // 2,500 frames with a chunk size of 1,024 go over in steps of 1,024, 1,024 and 452.
    for (std::size_t at = 0; at < n; at += step) {
        const std::size_t m = std::min(step, n - at);
        samples.insert(samples.end(), source + at, source + at + m);
        std::memset(source + at, 0, m * sizeof(float));
    }
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path, const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
    checkPathExists(path);
    AudioFile file(path);
    checkLength(file);
    checkStart(startTime);
    // In seconds, which need not give back the length exactly: a piece that reaches the duration reads to
    // the file's last frame instead.
    const double duration = double(file.length()) / file.processingFormat().sampleRate;
    double position = startTime.value_or(0);
    const double end = std::min(endTime.value_or(duration), duration);
    std::vector<float> samples;
    // A range that is empty or runs backwards gives no samples here, where loadRange() would throw
    // for a backward one. A NaN end also fails the comparison.
    if (!(position < end)) return samples;
    // Room for all of it at once, so that long files are not copied piece after piece. Reserved memory
    // is only address space until written, so a header that overstates the length costs nothing; past
    // about 4.6 hours the samples grow as they come.
    const double expected = (end - position) * Constants::sampleRate + 1;
    // Ten seconds reserve 160,001 samples; the limit of 268,435,456 floats is 1 GiB.
    if (expected < double(1u << 28)) samples.reserve(std::size_t(expected));
    // One reader serves all the pieces, so the converter's state carries over from each to the
    // next.
    FileReader reader(file, channelMode);
    do {
        const double pieceEnd = std::min(position + pieceSeconds, end);
        // A file of 1,500 seconds is read as 0 to 600, 600 to 1,200 and 1,200 on; the third piece
        // has no end time and is marked last. Each piece starts at the very value the one before
        // ended at, which keeps feed() from resetting its converter.
        auto piece = reader.read(position, pieceEnd < duration ? std::optional(pieceEnd) : std::nullopt, !(pieceEnd < end));
        appendBufferTo(samples, piece, 1024);
        position = pieceEnd;
        // The file held less than its stated length. feed() has flushed the converter by then, so
        // no samples are left behind.
        if (file.reachedEnd()) break;
    } while (position < end);
    return samples;
}

std::vector<float> AudioLoader::loadAudioAsFloatArray(const std::string& path, const AudioInputOptions::ChannelMode& channelMode,
                                                      std::optional<double> startTime, std::optional<double> endTime) {
    return AudioProcessor::loadAudioAsFloatArray(path, channelMode, startTime, endTime);
}

// Starts one task per path, all at once, and collects them in the order of the paths. A file that
// fails fills its own place with the exception and leaves the others alone.
std::vector<Outcome<std::vector<float>>> AudioProcessor::loadAudio(const std::vector<std::string>& paths,
                                                                   const ChannelMode& channelMode) {
    std::vector<std::future<std::vector<float>>> loads;
    loads.reserve(paths.size());
    for (const auto& path : paths)
        loads.push_back(std::async(std::launch::async, [path, channelMode] {
            return loadAudioAsFloatArray(path, channelMode, 0.0, std::nullopt);
        }));
    std::vector<Outcome<std::vector<float>>> outcomes;
    outcomes.reserve(paths.size());
    for (auto& load : loads) {
        try {
            // get() waits for the task and rethrows what it threw, which the handler below stores.
            outcomes.push_back(Outcome<std::vector<float>>::success(load.get()));
        } catch (...) {
            outcomes.push_back(Outcome<std::vector<float>>::failure(std::current_exception()));
        }
    }
    return outcomes;
}

// Does its work on the calling thread and returns when the whole file is converted, with all
// channels summed.
PcmBuffer AudioProcessor::loadAudioAsync(const std::string& path) {
    checkPathExists(path);
    AudioFile file(path);
    return loadAudio(file, ChannelMode::sumChannels(), 0.0, std::nullopt, std::nullopt);
}
