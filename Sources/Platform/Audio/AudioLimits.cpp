/*
 * Refuses sample rates and channel counts outside the layer's limits, taking the channel limit
 * from FFmpeg's own list of standard layouts.
 */
#include "Platform/Audio/AudioLimits.h"

#include <algorithm>
#include <cmath>

#include "Base/FormatC.h"
#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/FFmpeg.h"

namespace audio {

int maxChannelCount() {
    static const int most = [] {
        int channels = 0;
        void* at = nullptr;
        // `at` is FFmpeg's place in the list, which must start as null; a null layout ends the
        // walk.
        while (const AVChannelLayout* layout = av_channel_layout_standard(&at))
            channels = std::max(channels, layout->nb_channels);
        return channels;
    }();
    return most;
}

void checkAudioFormat(double sampleRate, int channels, const std::string& what) {
    // Negated so that NaN, which fails every comparison, is refused too; the message shows it as
    // 0.
    if (!(sampleRate >= minSampleRate && sampleRate <= maxSampleRate))
        throw AudioError(AudioError::Kind::failed,
                         what + " has a sample rate of " + formatC("%.0f", std::isfinite(sampleRate) ? sampleRate : 0) +
                             " Hz; audio from 1000 to 768000 Hz can be read.");
    if (channels < 1 || channels > maxChannelCount())
        throw AudioError(AudioError::Kind::failed, what + " has " + std::to_string(channels) + " channels; at most " +
                                                       std::to_string(maxChannelCount()) + " can be read.");
}

}  // namespace audio
