#pragma once
// The audio formats the audio layer reads and converts. Beyond them a header is damaged or hostile: no
// recording has them, and the filters and buffers they would cost grow with the rate and channel count
// a header states, whatever the file really holds.

#include <string>

namespace audio {

constexpr double minSampleRate = 1000;
constexpr double maxSampleRate = 768000;

// The most channels any channel layout FFmpeg names has (24, for 22.2 sound).
int maxChannelCount();

// Throws AudioError, naming `what` (a file, or "the audio"), for a sample rate outside
// minSampleRate...maxSampleRate or a channel count outside 1...maxChannelCount().
void checkAudioFormat(double sampleRate, int channels, const std::string& what);

}  // namespace audio
