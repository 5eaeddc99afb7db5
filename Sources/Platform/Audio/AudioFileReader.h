#pragma once
// Reads any audio file FFmpeg knows as planar 32-bit float at the file's own rate and channel count,
// forward only. AAC encoder priming is dropped, so a file written by M4aWriter reads back from its
// first written sample. A stream whose channels or rate change part-way (concatenated MP2 or MP3, a
// broadcast that drops to mono) keeps coming out in the format announced when it was opened.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace audio {

class AudioFileReader {
public:
    // Throws AudioError when the file is missing, unreadable or holds no audio, or when its header states a
    // rate or channel count outside the audio layer's limits (AudioLimits.h).
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    double sampleRate() const { return sampleRate_; }
    int channelCount() const { return channels_; }
    // The frames the container says the stream holds, where that is exact for the format (PCM, FLAC,
    // Vorbis in Ogg, anything in MP4/M4A/MOV); none where it is an estimate or counts frames the decoder
    // drops (MP3, ADTS AAC, Opus, Matroska...). A damaged file may still hold fewer.
    std::optional<std::uint64_t> statedFrameCount() const { return statedFrames_; }

    // Appends up to `frames` frames to `out` (one vector per channel) and returns how many: fewer only at
    // the end of the file. Throws AudioError when decoding fails before any frame of this call was read;
    // a failure after that ends the file at the frames read.
    std::size_t read(std::vector<std::vector<float>>& out, std::size_t frames);

private:
    bool decodeMore();
    void keep(AVFrame* frame);
    void convert(const uint8_t* const* samples, int count);
    void flushConverter();
    void close();

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    struct Converter;  // a sample converter and the frame format it was made for
    std::unique_ptr<Converter> converter_;
    // The layout handed out: the stream's as it was opened (the decoder's own changes with the frames).
    std::unique_ptr<Converter> output_;
    int stream_ = -1;
    double sampleRate_ = 0;
    int channels_ = 0;
    std::optional<std::uint64_t> statedFrames_;
    bool draining_ = false;
    bool ended_ = false;
    std::vector<std::vector<float>> pending_;  // decoded, not yet handed out, from pendingStart_ on
    std::size_t pendingStart_ = 0;
};

}  // namespace audio
