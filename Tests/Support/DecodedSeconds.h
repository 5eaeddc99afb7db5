#pragma once
// How long a recording plays: its frames decoded to the end through the program's own reader (so a file
// whose trailer is missing fails), for tests that link Platform/Audio.

#include <filesystem>
#include <vector>

#include "Platform/Audio/AudioFileReader.h"

// The first channel's samples, decoded to the end the same way.
inline std::vector<float> decodedSamples(const std::filesystem::path& path) {
    audio::AudioFileReader reader(path);
    std::vector<std::vector<float>> out;
    while (reader.read(out, 16000) > 0) {}
    return out.empty() ? std::vector<float>{} : out[0];
}

inline double decodedSeconds(const std::filesystem::path& path) {
    audio::AudioFileReader reader(path);
    std::vector<std::vector<float>> out;
    std::size_t frames = 0;
    for (std::size_t n; (n = reader.read(out, 16000)) > 0;) frames += n;
    return double(frames) / reader.sampleRate();
}
