#include "Platform/CoreML/Whisper/LogMelFeatures.h"

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace {

constexpr double pi = 3.14159265358979323846;

double hertzToMel(double hertz) {
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double logStart = 1000.0;
    const double logStep = std::log(6.4) / 27.0;
    if (hertz < logStart) return hertz / linearStep;
    return logStart / linearStep + std::log(hertz / logStart) / logStep;
}

double melToHertz(double mel) {
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double logStart = 1000.0;
    const double logStep = std::log(6.4) / 27.0;
    const double logStartMel = logStart / linearStep;
    if (mel < logStartMel) return mel * linearStep;
    return logStart * std::exp(logStep * (mel - logStartMel));
}

}  // namespace

std::vector<float> LogMelFeatures::slaneyFilters(std::size_t melBins) {
    const double lowMel = hertzToMel(0.0);
    const double highMel = hertzToMel(8000.0);
    std::vector<double> edges(melBins + 2);
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = melToHertz(lowMel + (highMel - lowMel) * static_cast<double>(i) / static_cast<double>(melBins + 1));
    std::vector<float> filters(melBins * frequencyBins, 0.0f);
    for (std::size_t m = 0; m < melBins; ++m) {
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

LogMelFeatures::LogMelFeatures(std::vector<float> filters, std::size_t melBins)
    : melBins_(melBins), window_(half + 1), evenCosines_(evenBins * (quarter + 1)),
      oddCosines_(oddBins * quarter), evenSines_(evenBins * (quarter - 1)), oddSines_(oddBins * quarter) {
    if (filters.size() != melBins_ * frequencyBins) throw std::invalid_argument("mel filter bank of the wrong size");
    for (std::size_t m = 0; m < melBins_; ++m) {
        std::vector<float> laidOut(frequencyBins);
        for (std::size_t k = 0; k < frequencyBins; ++k)
            laidOut[k % 2 == 0 ? k / 2 : evenBins + k / 2] = filters[m * frequencyBins + k];
        // The even bins' run and the odd bins' run, each from its first weight to its last.
        for (const auto& [begin, end] : {std::pair{std::size_t{0}, evenBins}, std::pair{evenBins, frequencyBins}}) {
            std::size_t first = end, last = begin;
            for (std::size_t k = begin; k < end; ++k)
                if (laidOut[k] != 0.0f) {
                    first = std::min(first, k);
                    last = k + 1;
                }
            if (first < last) filterRuns_.push_back({m, first, {laidOut.begin() + first, laidOut.begin() + last}});
        }
    }
    for (std::size_t n = 0; n <= half; ++n)
        window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / fftSize));
    // Reduced k·n modulo the period first, so that the angle stays exact.
    const auto cosine = [](std::size_t k, std::size_t n) {
        return static_cast<float>(std::cos(2.0 * pi * static_cast<double>((k * n) % fftSize) / fftSize));
    };
    const auto sine = [](std::size_t k, std::size_t n) {
        return static_cast<float>(-std::sin(2.0 * pi * static_cast<double>((k * n) % fftSize) / fftSize));
    };
    for (std::size_t e = 0; e < evenBins; ++e) {
        for (std::size_t n = 0; n <= quarter; ++n) evenCosines_[e * (quarter + 1) + n] = cosine(2 * e, n);
        for (std::size_t n = 1; n < quarter; ++n) evenSines_[e * (quarter - 1) + n - 1] = sine(2 * e, n);
    }
    for (std::size_t o = 0; o < oddBins; ++o) {
        for (std::size_t n = 0; n < quarter; ++n) oddCosines_[o * quarter + n] = cosine(2 * o + 1, n);
        for (std::size_t n = 1; n <= quarter; ++n) oddSines_[o * quarter + n - 1] = sine(2 * o + 1, n);
    }
}

// With x the frame and w the window, A_n = w_n (x_n + x_{400−n}) and B_n = w_n (x_n − x_{400−n}) hold the
// real and imaginary parts (cos(θ) and sin(θ) are even and odd about n = 200, the window even). Folded
// again about n = 100, where cos and sin come back with (−1)^k: the even bins' real part takes
// A_n + A_{200−n}, the odd bins' A_n − A_{200−n}, and the imaginary parts B_n ∓ B_{200−n}.
void LogMelFeatures::compute(ComputePool& pool, const float* audio, std::size_t samples, float* out) const {
    constexpr std::size_t pad = fftSize / 2;
    if (samples <= pad) throw std::invalid_argument("too few audio samples for the mel front end");
    const std::size_t frames = samples / hopLength;
    const std::size_t bins = melBins_;

    // Each task takes a block of frames through to its rows of the output. From the products on, its
    // values lie bin-major, a row of the block's frames per bin, as the output does: the power, the
    // filters and the logarithm then run along rows of frames, and the rows go straight out.
    constexpr std::size_t framesPerTask = 128;
    const std::size_t tasks = (frames + framesPerTask - 1) / framesPerTask;
    std::vector<float> highest(tasks, -INFINITY);
    const auto sampleAt = [&](std::ptrdiff_t i) {
        const auto last = static_cast<std::ptrdiff_t>(samples) - 1;
        if (i < 0) i = -i;
        if (i > last) i = 2 * last - i;
        return audio[i];
    };
    pool.parallelFor(tasks, [&](std::size_t task) {
        const std::size_t t0 = task * framesPerTask;
        const std::size_t count = std::min(framesPerTask, frames - t0);
        const int columns = static_cast<int>(count);
        // This task's folded frames (frame-major), the four products' bins (bin-major: the real parts
        // of the even bins, then of the odd ones, then the imaginary parts likewise) and the mel
        // energies (bin-major).
        thread_local std::vector<float> scratch;
        constexpr std::size_t perFrame = (quarter + 1) + quarter + (quarter - 1) + quarter +  // folded inputs
                                         2 * evenBins + 2 * oddBins;                           // the products
        scratch.resize(count * (perFrame + bins));
        float* const evenReal = scratch.data();
        float* const oddReal = evenReal + count * (quarter + 1);
        float* const evenImaginary = oddReal + count * quarter;
        float* const oddImaginary = evenImaginary + count * (quarter - 1);
        float* const re = oddImaginary + count * quarter;   // [frequencyBins, count], even bins first
        float* const im = re + count * frequencyBins;        // the same layout
        float* const mel = im + count * frequencyBins;       // [bins, count]

        float frame[fftSize];
        float a[half + 1], b[half + 1];
        for (std::size_t f = 0; f < count; ++f) {
            const auto start = static_cast<std::ptrdiff_t>((t0 + f) * hopLength) - static_cast<std::ptrdiff_t>(pad);
            if (start >= 0 && static_cast<std::size_t>(start) + fftSize <= samples)
                std::copy_n(audio + start, fftSize, frame);
            else
                for (std::size_t n = 0; n < fftSize; ++n) frame[n] = sampleAt(start + static_cast<std::ptrdiff_t>(n));
            a[0] = window_[0] * frame[0];
            b[0] = 0.0f;
            for (std::size_t n = 1; n < half; ++n) {
                a[n] = window_[n] * (frame[n] + frame[fftSize - n]);
                b[n] = window_[n] * (frame[n] - frame[fftSize - n]);
            }
            a[half] = window_[half] * frame[half];
            b[half] = 0.0f;
            float* const er = evenReal + f * (quarter + 1);
            float* const orl = oddReal + f * quarter;
            float* const ei = evenImaginary + f * (quarter - 1);
            float* const oi = oddImaginary + f * quarter;
            for (std::size_t n = 0; n < quarter; ++n) {
                er[n] = a[n] + a[half - n];
                orl[n] = a[n] - a[half - n];
            }
            er[quarter] = a[quarter];
            for (std::size_t n = 1; n < quarter; ++n) {
                ei[n - 1] = b[n] - b[half - n];
                oi[n - 1] = b[n] + b[half - n];
            }
            oi[quarter - 1] = b[quarter];
        }
        // y[outputs, count] = basis[outputs, inputs] · x[count, inputs]ᵀ.
        const auto product = [&](const float* x, std::size_t inputs, const std::vector<float>& basis,
                                 std::size_t outputs, float* y) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(outputs), columns,
                        static_cast<int>(inputs), 1.0f, basis.data(), static_cast<int>(inputs), x,
                        static_cast<int>(inputs), 0.0f, y, columns);
        };
        product(evenReal, quarter + 1, evenCosines_, evenBins, re);
        product(oddReal, quarter, oddCosines_, oddBins, re + evenBins * count);
        product(evenImaginary, quarter - 1, evenSines_, evenBins, im);
        product(oddImaginary, quarter, oddSines_, oddBins, im + evenBins * count);
        // The power spectrum in place of the real parts, then each filter's runs of it.
        float* const power = re;
        for (std::size_t i = 0; i < frequencyBins * count; ++i) power[i] = re[i] * re[i] + im[i] * im[i];
        std::fill_n(mel, bins * count, 0.0f);
        for (const auto& run : filterRuns_) {
            float* const energies = mel + run.filter * count;
            for (std::size_t i = 0; i < run.weights.size(); ++i) {
                const float weight = run.weights[i];
                const float* const p = power + (run.first + i) * count;
                for (std::size_t f = 0; f < count; ++f) energies[f] += weight * p[f];
            }
        }
        // The logarithm into the output's rows, and this task's maximum.
        float taskHighest = -INFINITY;
        for (std::size_t m = 0; m < bins; ++m)
            taskHighest = std::max(taskHighest, whisper::floorLog10(mel + m * count, out + m * frames + t0, count));
        highest[task] = taskHighest;
    });
    // The floor 8 below the window's maximum.
    const float floor = *std::max_element(highest.begin(), highest.end()) - 8.0f;
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [i0, i1] = whisper::blockOf(part, parts, frames * bins, 1);
        for (std::size_t i = i0; i < i1; ++i) out[i] = (std::max(out[i], floor) + 4.0f) / 4.0f;
    });
}
