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
    // The spectrum's even and odd bins apart, each from a frame folded twice on the symmetries of the
    // window and of the sines and cosines (n with fftSize − n, then n with fftSize / 2 − n): four
    // products a quarter the size of the plain transform's.
    static constexpr std::size_t half = fftSize / 2;        // 200
    static constexpr std::size_t quarter = fftSize / 4;     // 100
    static constexpr std::size_t evenBins = quarter + 1;    // k = 0, 2, ..., 200
    static constexpr std::size_t oddBins = quarter;         // k = 1, 3, ..., 199
    std::size_t melBins_;
    // Each filter's run of weights over the power spectrum laid out with the even bins first, then the
    // odd ones (a triangle covers a few bins, so in that order it spans two short runs at most; the
    // runs hold whatever filters the file gives, zeros inside them included).
    struct FilterRun {
        std::size_t filter, first;
        std::vector<float> weights;
    };
    std::vector<FilterRun> filterRuns_;
    std::vector<float> window_;   // [half + 1]: the periodic Hann window's first half (it is symmetric)
    // [bins, inputs] each: cosines of the even bins over 101 folded inputs, of the odd over 100;
    // negated sines of the even bins over 99, of the odd over 100.
    std::vector<float> evenCosines_, oddCosines_, evenSines_, oddSines_;
};
