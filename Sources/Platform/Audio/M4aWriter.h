#pragma once
// Writes AAC-LC in an M4A (ipod) container with FFmpeg's native encoder.

#include <cstddef>
#include <filesystem>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace audio {

struct AacSettings {
    int sampleRate = 16000;
    int channels = 1;
    int bitRate = 24000;
};

class M4aWriter {
public:
    // Creates the file and writes its header. Throws AudioError.
    M4aWriter(const std::filesystem::path& path, AacSettings settings);
    // A writer never finished deletes its file: a file without its trailer cannot be played.
    ~M4aWriter();
    M4aWriter(const M4aWriter&) = delete;
    M4aWriter& operator=(const M4aWriter&) = delete;

    // Interleaved frames at the settings' rate and channel count. Throws AudioError.
    void write(const float* frames, std::size_t count);
    // Encodes what is left and writes the trailer; the file is complete when this returns. Throws AudioError.
    void finish();

    // Whether this build of FFmpeg can encode the given settings.
    static bool canEncode(AacSettings settings);

private:
    void encode(bool flush);
    void close();

    std::filesystem::path path_;
    AacSettings settings_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<std::vector<float>> pending_;  // per channel, less than one encoder frame
    long long samplesWritten_ = 0;
    bool finished_ = false;
};

}  // namespace audio
