#pragma once
// An audio file opened for reading: any format FFmpeg reads, decoded to 32-bit float with one array per
// channel at the file's own rate and channel count. It knows its exact length in frames and has a read
// position that can be moved; the engine reads forward, so moving on costs decoding only the frames
// passed over, and moving back starts decoding again from the beginning.

#include "Tarvik/Core/Audio/PcmBuffer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace audio {
class AudioFileReader;
}

class AudioFile {
public:
    // Throws audio::AudioError when the file cannot be opened or holds no audio stream.
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The file's rate and channel count, as 32-bit float non-interleaved: the format reads give.
    const AudioFormat& processingFormat() const { return format_; }
    // Frames in the file. Taken from the container where it states them exactly, else counted once by
    // decoding the file.
    std::int64_t length() const { return length_; }

    std::int64_t framePosition() const { return position_; }
    // Any position from 0 on; reads past the end give no frames.
    void setFramePosition(std::int64_t frame) { position_ = std::max<std::int64_t>(0, frame); }

    // Replaces the buffer's contents with up to `frames` frames (at most its capacity) from the read
    // position, which moves past them. Fewer frames only at the end of the file. The buffer must be in
    // the processing format. Throws audio::AudioError when decoding fails.
    void read(PcmBuffer& buffer, std::uint32_t frames);
    // True once a read found the end of the decoded audio: the file may hold fewer frames than its length.
    bool reachedEnd() const { return reachedEnd_; }

private:
    void moveReaderTo(std::int64_t frame);
    std::size_t readFromReader(std::size_t frames);

    std::filesystem::path path_;
    std::unique_ptr<audio::AudioFileReader> reader_;
    std::int64_t readerPosition_ = 0;  // frames the reader has handed out
    std::int64_t position_ = 0;
    std::int64_t length_ = 0;
    bool reachedEnd_ = false;
    AudioFormat format_;
    std::vector<std::vector<float>> scratch_;
};
