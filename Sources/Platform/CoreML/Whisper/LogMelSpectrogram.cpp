/*
 * Turns audio into log-mel features with plain matrix products. compute cuts the samples into
 * overlapping frames, multiplies them by a basis that holds the window and the Fourier transform
 * in one, squares the result into power, multiplies that by the mel filters, then takes logarithms
 * and rescales. The constructor builds the basis once and keeps the filters, which slaneyFilters
 * can supply; compute only reads these two tables.
 */
#include "Platform/CoreML/Whisper/LogMelSpectrogram.h"

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

constexpr double pi = 3.14159265358979323846;

// Linear below 1000 Hz and logarithmic above, the two pieces meeting at 15 mel: 500 Hz gives 7.5,
// and 6400 Hz gives 15 + 27 = 42.
double hertzToMel(double hertz) {
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double logStart = 1000.0;
    const double logStep = std::log(6.4) / 27.0;
    if (hertz < logStart) return hertz / linearStep;
    return logStart / linearStep + std::log(hertz / logStart) / logStep;
}

// The inverse of hertzToMel: the constants must stay equal in both, or the filter edges shift.
double melToHertz(double mel) {
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double logStart = 1000.0;
    const double logStep = std::log(6.4) / 27.0;
    const double logStartMel = logStart / linearStep;
    if (mel < logStartMel) return mel * linearStep;
    return logStart * std::exp(logStep * (mel - logStartMel));
}

}  // namespace

std::vector<float> LogMelSpectrogram::slaneyFilters(std::size_t melBins) {
    const double lowMel = hertzToMel(0.0);
    const double highMel = hertzToMel(8000.0);
    std::vector<double> edges(melBins + 2);
    // Neighbouring filters share edges: filter m rises from edges[m] to edges[m + 1] and falls to
    // edges[m + 2], hence two more edges than filters.
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = melToHertz(lowMel + (highMel - lowMel) * static_cast<double>(i) / static_cast<double>(melBins + 1));
    std::vector<float> filters(melBins * frequencyBins, 0.0f);
    for (std::size_t m = 0; m < melBins; ++m) {
        // A triangle of height 2 / width has unit area, so the wide filters at high frequencies do
        // not outweigh the narrow ones.
        const double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (std::size_t k = 0; k < frequencyBins; ++k) {
            const double f = static_cast<double>(k) * sampleRate / static_cast<double>(fftSize);
            const double rising = (f - edges[m]) / (edges[m + 1] - edges[m]);
            const double falling = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
            filters[m * frequencyBins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

LogMelSpectrogram::LogMelSpectrogram(std::vector<float> filters, std::size_t melBins)
    : filters_(std::move(filters)), melBins_(melBins), basis_(2 * frequencyBins * fftSize) {
    if (filters_.size() != melBins_ * frequencyBins) throw std::invalid_argument("mel filter bank of the wrong size");
    for (std::size_t k = 0; k < frequencyBins; ++k)
        for (std::size_t n = 0; n < fftSize; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / fftSize);
            // Reduce k·n modulo the period first so the angle stays exact.
            const double angle = 2.0 * pi * static_cast<double>((k * n) % fftSize) / fftSize;
            // Rows 2k and 2k + 1 give bin k's real and imaginary parts side by side, with the
            // window already applied.
            basis_[(2 * k) * fftSize + n] = static_cast<float>(window * std::cos(angle));
            basis_[(2 * k + 1) * fftSize + n] = static_cast<float>(-window * std::sin(angle));
        }
}

void LogMelSpectrogram::compute(ComputePool& pool, const float* audio, std::size_t samples, float* out) const {
    constexpr std::size_t pad = fftSize / 2;
    if (samples <= pad) throw std::invalid_argument("too few audio samples for the mel front end");
    const std::size_t frames = samples / hopLength;

    std::vector<float> framed(frames * fftSize);
    // Mirrors about the first and last samples without repeating them: -3 reads sample 3, last + 2
    // reads last - 2. The check on samples above keeps the mirrored index inside the audio.
    const auto sampleAt = [&](std::ptrdiff_t i) {
        const auto last = static_cast<std::ptrdiff_t>(samples) - 1;
        if (i < 0) i = -i;
        if (i > last) i = 2 * last - i;
        return audio[i];
    };
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t n = 0; n < fftSize; ++n)
            framed[t * fftSize + n] = sampleAt(static_cast<std::ptrdiff_t>(t * hopLength + n) - static_cast<std::ptrdiff_t>(pad));

    std::vector<float> spectrum(frames * 2 * frequencyBins);
    whisper::linear(pool, framed.data(), fftSize, frames, fftSize, basis_.data(), 2 * frequencyBins, nullptr,
                    spectrum.data(), 2 * frequencyBins, whisper::Epilogue::none);
    std::vector<float> power(frames * frequencyBins);
    for (std::size_t i = 0; i < frames * frequencyBins; ++i) {
        const float re = spectrum[2 * i];
        const float im = spectrum[2 * i + 1];
        power[i] = re * re + im * im;
    }
    std::vector<float> mel(frames * melBins_);
    whisper::linear(pool, power.data(), frequencyBins, frames, frequencyBins, filters_.data(), melBins_, nullptr,
                    mel.data(), melBins_, whisper::Epilogue::none);

    float highest = -INFINITY;
    for (float& x : mel) {
        // The lower bound puts silence at -10 instead of minus infinity.
        x = std::log10(std::max(x, 1e-10f));
        highest = std::max(highest, x);
    }
    // Needs the maximum over all frames, hence a second pass. With a highest of 1 the floor is -7,
    // and the output runs from -0.75 to 1.25.
    const float floor = highest - 8.0f;
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t m = 0; m < melBins_; ++m)
            out[m * frames + t] = (std::max(mel[t * melBins_ + m], floor) + 4.0f) / 4.0f;
}
