/*
 * Turns audio samples into normalised log-mel features by multiplying every frame with a full
 * table of cosines and sines instead of running a fast transform. The constructor builds that
 * table once, and compute only reads it and the filter bank. Data passes through framing, the
 * transform product, power, the mel product, the logarithm and a final floor that also transposes
 * the result. Each stage reads what the previous one wrote, so every parallel step has to finish
 * before the next begins.
 */
#include "PlainTransformMel.h"

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {
constexpr double pi = 3.14159265358979323846;
constexpr std::size_t fftSize = LogMelFeatures::fftSize;
constexpr std::size_t hopLength = LogMelFeatures::hopLength;
constexpr std::size_t frequencyBins = LogMelFeatures::frequencyBins;
}  // namespace

PlainTransformMel::PlainTransformMel(std::vector<float> filters, std::size_t melBins)
    : filters_(std::move(filters)), melBins_(melBins), basis_(2 * frequencyBins * fftSize) {
    // Tests the member because the parameter has already been moved from.
    if (filters_.size() != melBins_ * frequencyBins) throw std::invalid_argument("mel filter bank of the wrong size");
    for (std::size_t k = 0; k < frequencyBins; ++k)
        for (std::size_t n = 0; n < fftSize; ++n) {
            // Dividing by fftSize rather than fftSize - 1 makes the window periodic: 0 at n = 0
            // and 1 at n = fftSize / 2.
            const double window = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / fftSize);
            // Reduce k·n modulo the period first so the angle stays exact.
            const double angle = 2.0 * pi * static_cast<double>((k * n) % fftSize) / fftSize;
            // Bin k owns rows 2k and 2k + 1, so the product yields interleaved real and imaginary
            // parts. The window is folded in here, which is why compute copies frames unwindowed.
            basis_[(2 * k) * fftSize + n] = static_cast<float>(window * std::cos(angle));
            basis_[(2 * k + 1) * fftSize + n] = static_cast<float>(-window * std::sin(angle));
        }
}

void PlainTransformMel::compute(ComputePool& pool, const float* audio, std::size_t samples, float* out) const {
    constexpr std::size_t pad = fftSize / 2;
    // The first frame starts at index -pad, which mirrors to pad, so sample pad must exist.
    if (samples <= pad) throw std::invalid_argument("too few audio samples for the mel front end");
    // Samples beyond the last whole hop get no frame of their own; out must hold melBins_ * frames
    // floats.
    const std::size_t frames = samples / hopLength;
    const std::size_t bins = melBins_;

    // Scratch kept by the calling thread: a window a second would otherwise fault in megabytes of
    // fresh pages each time. (Handed to the tasks by pointer: a thread_local named inside a task is
    // the worker's own.)
    thread_local std::vector<float> framedScratch, fourierScratch, powerScratch, melScratch;
    framedScratch.resize(frames * fftSize);
    fourierScratch.resize(frames * 2 * frequencyBins);
    powerScratch.resize(frames * frequencyBins);
    melScratch.resize(frames * bins);
    float* framed = framedScratch.data();
    float* fourier = fourierScratch.data();
    float* power = powerScratch.data();
    float* mel = melScratch.data();

    const auto blocks = static_cast<std::size_t>(pool.threadCount());
    const auto sampleAt = [&](std::ptrdiff_t i) {
        const auto last = static_cast<std::ptrdiff_t>(samples) - 1;
        // Mirrors around the edge samples without repeating them: with last = 9, index -3 reads 3
        // and index 11 reads 7.
        if (i < 0) i = -i;
        if (i > last) i = 2 * last - i;
        return audio[i];
    };
    pool.parallelFor(blocks, [&](std::size_t block) {
        const auto [t0, t1] = whisper::blockOf(block, blocks, frames, 1);
        for (std::size_t t = t0; t < t1; ++t)
            for (std::size_t n = 0; n < fftSize; ++n)
                framed[t * fftSize + n] =
                    sampleAt(static_cast<std::ptrdiff_t>(t * hopLength + n) - static_cast<std::ptrdiff_t>(pad));
    });
    whisper::linear(pool, framed, fftSize, frames, fftSize, basis_.data(), 2 * frequencyBins, nullptr, fourier,
                    2 * frequencyBins, whisper::Epilogue::none);
    pool.parallelFor(blocks, [&](std::size_t block) {
        const auto [i0, i1] = whisper::blockOf(block, blocks, frames * frequencyBins, 1);
        for (std::size_t i = i0; i < i1; ++i) {
            const float re = fourier[2 * i];
            const float im = fourier[2 * i + 1];
            power[i] = re * re + im * im;
        }
    });
    whisper::linear(pool, power, frequencyBins, frames, frequencyBins, filters_.data(), bins, nullptr, mel, bins,
                    whisper::Epilogue::none);

    // The logarithm with each block's maximum, then the floor below the window's maximum, written
    // bin-major (each task its own bins).
    std::vector<float> highest(blocks, -INFINITY);
    pool.parallelFor(blocks, [&](std::size_t block) {
        const auto [i0, i1] = whisper::blockOf(block, blocks, frames * bins, 1);
        // Starting at minus infinity lets a block with no elements leave the overall maximum
        // unchanged.
        float blockHighest = -INFINITY;
        for (std::size_t i = i0; i < i1; ++i) {
            // The clamp keeps the logarithm of zero energy finite, at -10.
            const float x = std::log10(std::max(mel[i], 1e-10f));
            mel[i] = x;
            blockHighest = std::max(blockHighest, x);
        }
        highest[block] = blockHighest;
    });
    // Needs every block's maximum first. With a maximum of 1 the floor is -7, so outputs run from
    // (-7 + 4) / 4 = -0.75 to 1.25.
    const float floor = *std::max_element(highest.begin(), highest.end()) - 8.0f;
    pool.parallelFor(blocks, [&](std::size_t block) {
        const auto [m0, m1] = whisper::blockOf(block, blocks, bins, 1);
        for (std::size_t m = m0; m < m1; ++m)
            for (std::size_t t = 0; t < frames; ++t) out[m * frames + t] = (std::max(mel[t * bins + m], floor) + 4.0f) / 4.0f;
    });
}
