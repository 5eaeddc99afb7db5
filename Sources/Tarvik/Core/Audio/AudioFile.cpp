/*
 * Offers a movable read position over a reader that only goes forward. Setting the position just
 * stores a number; the next read() brings the reader there, by decoding and discarding frames or
 * by opening the file anew, then copies into the caller's buffer. readerPosition_ has to count
 * each frame taken from reader_, since read() copies only when both positions agree.
 */
#include "Tarvik/Core/Audio/AudioFile.h"

#include "Platform/Audio/AudioFileReader.h"

#include <algorithm>
#include <cstring>

namespace {
// Frames decoded at a time when counting or skipping: bounded memory whatever the file's length.
constexpr std::size_t stepFrames = 1 << 16;
}  // namespace

AudioFile::AudioFile(const std::filesystem::path& path)
    : path_(path), reader_(std::make_unique<audio::AudioFileReader>(path)) {
    format_ = AudioFormat{reader_->sampleRate(), static_cast<std::uint32_t>(reader_->channelCount()), false};
    if (const auto stated = reader_->statedFrameCount()) {
        length_ = static_cast<std::int64_t>(*stated);
    } else {
        // A second reader does the counting, so reader_ stays at frame 0.
        audio::AudioFileReader counter(path);
        std::vector<std::vector<float>> step;
        for (;;) {
            for (auto& channel : step) channel.clear();
            const std::size_t n = counter.read(step, stepFrames);
            if (n == 0) break;
            length_ += static_cast<std::int64_t>(n);
        }
    }
}

// Defined here because unique_ptr needs the complete AudioFileReader to delete it, and the header
// only declares it.
AudioFile::~AudioFile() = default;

std::size_t AudioFile::readFromReader(std::size_t frames) {
    for (auto& channel : scratch_) channel.clear();
    const std::size_t n = reader_->read(scratch_, frames);
    readerPosition_ += static_cast<std::int64_t>(n);
    return n;
}

void AudioFile::moveReaderTo(std::int64_t frame) {
    if (frame < readerPosition_) {
        reader_ = std::make_unique<audio::AudioFileReader>(path_);
        readerPosition_ = 0;
    }
    while (readerPosition_ < frame) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(frame - readerPosition_, stepFrames));
        // A short read means the audio is over. readerPosition_ then stays below `frame`, and
        // read() copies nothing.
        if (readFromReader(want) < want) break;
    }
}

void AudioFile::read(PcmBuffer& buffer, std::uint32_t frames) {
    buffer.setFrameLength(0);
    frames = std::min(frames, buffer.frameCapacity());
    moveReaderTo(position_);
    const std::size_t channels = std::min<std::size_t>(buffer.channelArrayCount(), format_.channelCount);
    std::uint32_t done = 0;
    if (readerPosition_ == position_) {
        while (done < frames) {
            const std::size_t n = readFromReader(frames - done);
            if (n == 0) break;
            for (std::size_t c = 0; c < channels; ++c)
                std::memcpy(buffer.channelData(c) + done, scratch_[c].data(), n * sizeof(float));
            done += static_cast<std::uint32_t>(n);
        }
    }
    // Also set when position_ lies past the end, but not by a request for 0 frames.
    if (done < frames) reachedEnd_ = true;
    buffer.setFrameLength(done);
    position_ += done;
}
