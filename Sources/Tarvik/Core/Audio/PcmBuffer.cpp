#include "Tarvik/Core/Audio/PcmBuffer.h"

#include "PellarCore/Logging/Logging.h"

#include <algorithm>
#include <cstring>

PcmBuffer::PcmBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const std::size_t arrays = format.interleaved ? 1 : format.channelCount;
    const std::size_t floatsPerFrame = format.bytesPerFrame() / 4;
    channels_.assign(arrays, std::vector<float>(static_cast<std::size_t>(frameCapacity) * floatsPerFrame, 0.0f));
}

void PcmBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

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
    if (frameCapacity_ < static_cast<std::uint64_t>(frameLength_) + frameCount) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        frameCount = frameCapacity_ - frameLength_;
    }
    const std::size_t stride = format_.bytesPerFrame() / 4;
    std::memcpy(channels_[0].data() + static_cast<std::size_t>(frameLength_) * stride,
                other.channels_[0].data() + static_cast<std::size_t>(startingFrame) * stride,
                static_cast<std::size_t>(frameCount) * stride * sizeof(float));
    frameLength_ += frameCount;
    return true;
}
