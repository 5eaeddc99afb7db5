#pragma once
// The Whisper log-mel front end: 400-point frames every 160 samples (centred, reflect-padded, the last
// frame dropped), a periodic Hann window, the power spectrum, a Slaney mel filter bank, then
// log10(max(x, 1e-10)), a floor 8 below the window's maximum, and (x + 4) / 4.

#include <cstddef>
#include <vector>

class ComputePool;

struct LogMelFeatures {
    static constexpr std::size_t fftSize = 400;
    static constexpr std::size_t hopLength = 160;
    static constexpr std::size_t frequencyBins = fftSize / 2 + 1;  // 201
    static constexpr double sampleRate = 16000.0;

    // The Slaney-normalised triangular filters over 0 to 8000 Hz on the Slaney mel scale,
    // [melBins, frequencyBins].
    static std::vector<float> slaneyFilters(std::size_t melBins);

    // filters: [melBins, frequencyBins].
    LogMelFeatures(std::vector<float> filters, std::size_t melBins);

    std::size_t melBins() const { return melBins_; }

    // samples / hopLength frames of the audio (more than 200 samples); out is [melBins, frames].
    void compute(ComputePool& pool, const float* audio, std::size_t samples, float* out) const;

private:
    std::vector<float> filters_;
    std::size_t melBins_;
    std::vector<float> basis_;  // windowed cosines and sines, [2 · frequencyBins, fftSize]
};
