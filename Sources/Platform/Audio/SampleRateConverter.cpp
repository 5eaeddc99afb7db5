#include "Platform/Audio/SampleRateConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/AudioLimits.h"
#include "Platform/Audio/FFmpeg.h"

namespace audio {

namespace {

[[noreturn]] void fail(int code) {
    throw AudioError(AudioError::Kind::failed, "Can't convert the audio: " + ffmpegError(code));
}

int wholeRate(double rate) { return int(std::lround(rate)); }

}  // namespace

SampleRateConverter::SampleRateConverter(double inputRate, int inputChannels, double outputRate, int outputChannels)
    : inputRate_(inputRate), outputRate_(outputRate), inputChannels_(inputChannels), outputChannels_(outputChannels) {
    // The filter's set-up grows with the ratio of the rates: a rate no audio has could take many
    // seconds and gigabytes.
    checkAudioFormat(inputRate, inputChannels, "The audio to convert");
    checkAudioFormat(outputRate, outputChannels, "The converted audio");
    AVChannelLayout in{}, out{};
    av_channel_layout_default(&in, inputChannels);
    av_channel_layout_default(&out, outputChannels);
    int code = swr_alloc_set_opts2(&context_, &out, AV_SAMPLE_FMT_FLTP, wholeRate(outputRate), &in, AV_SAMPLE_FMT_FLTP,
                                   wholeRate(inputRate), 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (code >= 0) code = swr_init(context_);
    if (code < 0) {
        swr_free(&context_);
        fail(code);
    }
}

SampleRateConverter::~SampleRateConverter() { swr_free(&context_); }

std::size_t SampleRateConverter::convert(const float* const* input, std::size_t frames, float* const* output,
                                         std::size_t capacity) {
    return run(input, frames, output, capacity);
}

std::size_t SampleRateConverter::flush(float* const* output, std::size_t capacity) {
    std::size_t written = 0;
    for (;;) {  // the library may hand out its tail in several parts
        const std::size_t n = run(nullptr, 0, output, capacity, written);
        if (n == 0) return written;
        written += n;
    }
}

// Long stretches go in parts: the library counts in int and sizes its own buffers by the call. A null
// input flushes.
std::size_t SampleRateConverter::run(const float* const* input, std::size_t frames, float* const* output,
                                     std::size_t capacity, std::size_t outputOffset) {
    constexpr std::size_t part = 16384;
    std::vector<const std::uint8_t*> in(static_cast<std::size_t>(inputChannels_));
    std::vector<std::uint8_t*> out(static_cast<std::size_t>(outputChannels_));
    std::size_t taken = 0, written = 0;
    do {
        const std::size_t n = std::min(frames - taken, part);
        for (std::size_t c = 0; input && c < in.size(); ++c)
            in[c] = reinterpret_cast<const std::uint8_t*>(input[c] + taken);
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c] = reinterpret_cast<std::uint8_t*>(output[c] + outputOffset + written);
        // Offer no more room than this part can fill: the library clears a scratch buffer of that size.
        const int most = swr_get_out_samples(context_, int(n));
        if (most < 0) fail(most);
        const int room = int(std::min<std::size_t>(capacity - outputOffset - written, std::size_t(most)));
        const int made = swr_convert(context_, out.data(), room, input ? in.data() : nullptr, int(n));
        if (made < 0) fail(made);
        written += std::size_t(made);
        taken += n;
    } while (taken < frames);
    return written;
}

}  // namespace audio
