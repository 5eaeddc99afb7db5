#pragma once
// The engine's file loader without the rest of the audio stage (AudioProcessor.h): any file FFmpeg
// reads, as 16 kHz mono 32-bit float samples.

#include <optional>
#include <string>
#include <vector>

#include "Tarvik/Core/Audio/AudioInputOptions.h"

namespace AudioLoader {

// AudioProcessor::loadAudioAsFloatArray: the samples of the time range in seconds (no start is 0, no end
// or one past the file's end is the end), read in pieces of 600 seconds. Throws WhisperError
// (loadAudioFailed, audioProcessingFailed), or audio::AudioError for a file that cannot be opened.
std::vector<float> loadAudioAsFloatArray(const std::string& path, const AudioInputOptions::ChannelMode& channelMode,
                                         std::optional<double> startTime = std::nullopt,
                                         std::optional<double> endTime = std::nullopt);

}  // namespace AudioLoader
