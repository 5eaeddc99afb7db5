/*
 * Stores float audio in one array when interleaved and in one array per channel otherwise, keeping
 * apart the frames allowed, the frames in use and the floats really allocated. A buffer is either
 * filled with zeros to its full capacity at construction or made by growing, whose arrays start
 * empty. Setting the length and appending both go through reserveFrames first, so the arrays cover
 * the frames in use, and both hold the length within the capacity.
 */
#include "Tarvik/Core/Audio/PcmBuffer.h"

#include "PellarCore/Logging/Logging.h"

#include <algorithm>
#include <cstring>

PcmBuffer::PcmBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const std::size_t arrays = format.interleaved ? 1 : format.channelCount;
    const std::size_t floatsPerFrame = format.bytesPerFrame() / 4;
    channels_.resize(arrays);
    for (auto& channel : channels_) channel.resize(static_cast<std::size_t>(frameCapacity) * floatsPerFrame, 0.0f);
}

PcmBuffer PcmBuffer::growing(AudioFormat format, std::uint32_t frameCapacity) {
    // Room reserved up front for what ordinary files fill (ten minutes at 16 kHz is 9.6 million
    // frames), so that filling it copies nothing; reserved memory is only address space until frames
    // are written, so a header that overstates the length costs nothing.
    constexpr std::uint32_t upFront = 1u << 24;
    PcmBuffer buffer(format, 0);
    // Set only after construction, because the constructor would fill the whole capacity with
    // zeros.
    buffer.frameCapacity_ = frameCapacity;
    const std::size_t floats = static_cast<std::size_t>(std::min(frameCapacity, upFront)) * (format.bytesPerFrame() / 4);
    for (auto& channel : buffer.channels_) channel.reserve(floats);
    return buffer;
}

// Takes the total number of frames, not the extra ones, and never shrinks. A mono array of 1000
// floats asked for 1100 under a capacity of 1500 reserves min(2000, 1500) = 1500 and resizes to
// 1100.
void PcmBuffer::reserveFrames(std::uint32_t frames) {
    const std::size_t floats = static_cast<std::size_t>(frames) * (format_.bytesPerFrame() / 4);
    for (auto& channel : channels_)
        if (channel.size() < floats) {
            // Doubling keeps a buffer filled piece by piece from copying itself once per piece.
            channel.reserve(std::max(floats, std::min(2 * channel.size(), static_cast<std::size_t>(frameCapacity_) *
                                                                              (format_.bytesPerFrame() / 4))));
            channel.resize(floats, 0.0f);
        }
}

// A length above the capacity is cut to it silently. Shortening keeps the samples, so lengthening
// again brings them back instead of zeros.
void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
    reserveFrames(frameLength_);
}

// True does not mean that everything fitted: with capacity 1000, length 900 and 300 frames asked,
// 100 are copied.
bool PcmBuffer::appendContents(const PcmBuffer& other, std::int64_t startingFrame, std::uint32_t frameCount) {
    if (!(format_ == other.format_)) {
        Logging::debug("Format mismatch");
        return false;
    }
    if (startingFrame < 0 || startingFrame + static_cast<std::int64_t>(frameCount) > other.frameLength_) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    if (channels_.empty() || other.channels_.empty()) {
        Logging::error("Failed to access float channel data");
        return false;
    }
    // The sum is taken in 64 bits, as two 32-bit counts could wrap and pass as fitting.
    if (frameCapacity_ < static_cast<std::uint64_t>(frameLength_) + frameCount) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        frameCount = frameCapacity_ - frameLength_;
    }
    if (frameCount == 0) return true;
    // Must come before data() is taken below, since resizing can move the array.
    reserveFrames(frameLength_ + frameCount);
    const std::size_t stride = format_.bytesPerFrame() / 4;
    std::memcpy(channels_[0].data() + static_cast<std::size_t>(frameLength_) * stride,
                other.channels_[0].data() + static_cast<std::size_t>(startingFrame) * stride,
                static_cast<std::size_t>(frameCount) * stride * sizeof(float));
    frameLength_ += frameCount;
    return true;
}
