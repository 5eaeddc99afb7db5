#pragma once
// Converts planar 32-bit float audio from one sample rate and channel count to another, with
// libswresample's default filter. One converter serves one stretch of audio: convert() may be called
// several times, and flush() gives the frames the filter still holds back at its end.

#include <cstddef>

struct SwrContext;

namespace audio {

class SampleRateConverter {
public:
    // Rates are rounded to whole hertz. Throws AudioError for a rate or channel count outside the audio
    // layer's limits (AudioLimits.h), or one the library refuses.
    SampleRateConverter(double inputRate, int inputChannels, double outputRate, int outputChannels);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }
    int inputChannels() const { return inputChannels_; }
    int outputChannels() const { return outputChannels_; }

    // Takes `frames` frames (one pointer per input channel) and writes at most `capacity` frames (one
    // pointer per output channel); returns the frames written. Input that does not fit stays buffered.
    // Throws AudioError when the library fails.
    std::size_t convert(const float* const* input, std::size_t frames, float* const* output, std::size_t capacity);
    // Writes what is still buffered, the filter's tail included, up to `capacity` frames.
    std::size_t flush(float* const* output, std::size_t capacity);

private:
    std::size_t run(const float* const* input, std::size_t frames, float* const* output, std::size_t capacity,
                    std::size_t outputOffset = 0);

    SwrContext* context_ = nullptr;
    double inputRate_;
    double outputRate_;
    int inputChannels_;
    int outputChannels_;
};

}  // namespace audio
