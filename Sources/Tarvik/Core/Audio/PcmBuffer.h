#pragma once
// A buffer of 32-bit float audio frames: the audio layer's unit of exchange.

#include <cstdint>
#include <vector>

struct AudioFormat {
    double sampleRate = 16000;
    std::uint32_t channelCount = 1;
    // Interleaved frames share one array; otherwise each channel has its own.
    bool interleaved = false;

    // Bytes of one frame in one channel array: 4, or 4 × channels when interleaved.
    std::uint32_t bytesPerFrame() const { return interleaved ? 4 * channelCount : 4; }
    bool operator==(const AudioFormat&) const = default;
};

class PcmBuffer {
public:
    // Zero-filled room for frameCapacity frames; the buffer starts with none.
    PcmBuffer(AudioFormat format, std::uint32_t frameCapacity);
    // The same limit, with memory only for the frames it holds: it grows as frames are appended or the
    // frame length is raised. For a buffer sized from a file's header, which may overstate what is there.
    static PcmBuffer growing(AudioFormat format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // The arrays: one per channel, or a single interleaved one, each with room for frameCapacity frames
    // (for a growing buffer, for frameLength frames).
    std::size_t channelArrayCount() const { return channels_.size(); }
    float* channelData(std::size_t array) { return channels_[array].data(); }
    const float* channelData(std::size_t array) const { return channels_[array].data(); }

    // Appends frameCount frames of `other` from startingFrame. Fails (false, both unchanged) when the
    // formats differ or `other` holds too few frames; takes only what fits when this buffer is too
    // small. Copies the first array only, which holds everything of mono or interleaved audio.
    bool appendContents(const PcmBuffer& other, std::int64_t startingFrame, std::uint32_t frameCount);

private:
    void reserveFrames(std::uint32_t frames);

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::vector<float>> channels_;
};
