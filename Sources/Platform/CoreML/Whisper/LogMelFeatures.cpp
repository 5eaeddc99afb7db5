#include "Platform/CoreML/Whisper/LogMelFeatures.h"

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

// log10(max(x, 1e-10)) of four finite values at once, as cephes' logf computes the logarithm: the
// mantissa brought to [√½, √2), a degree-8 polynomial, within a few ulp. In the compiler's vectors,
// which it lowers to whatever the build targets.
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::int32_t __attribute__((vector_size(16)));

Lanes energyLog(Lanes x) {
    x = x < 1e-10f ? Lanes{} + 1e-10f : x;
    const auto bits = std::bit_cast<LaneBits>(x);
    LaneBits exponent = (bits >> 23) - 126;  // x is positive: no sign bit
    Lanes m = std::bit_cast<Lanes>((bits & 0x007fffff) | 0x3f000000);  // in [0.5, 1)
    const LaneBits low = m < 0.707106781186547524f;  // all ones where true
    exponent += low;
    m = (low ? m + m : m) - 1.0f;
    const Lanes z = m * m;
    Lanes y = Lanes{} + 7.0376836292e-2f;
    y = y * m - 1.1514610310e-1f;
    y = y * m + 1.1676998740e-1f;
    y = y * m - 1.2420140846e-1f;
    y = y * m + 1.4249322787e-1f;
    y = y * m - 1.6668057665e-1f;
    y = y * m + 2.0000714765e-1f;
    y = y * m - 2.4999993993e-1f;
    y = y * m + 3.3333331174e-1f;
    y = y * m * z;
    const Lanes e = __builtin_convertvector(exponent, Lanes);
    y += -2.12194440e-4f * e - 0.5f * z;
    return (m + y + 0.693359375f * e) * 0.434294481903251828f;
}

// y[i] = log10(max(x[i], 1e-10)), four at a time; the last few padded, and any value that was not
// finite again through the library's logarithm.
void energyLogs(const float* x, float* y, std::size_t count) {
    constexpr std::size_t width = sizeof(Lanes) / sizeof(float);
    for (std::size_t i = 0; i < count; i += width) {
        const std::size_t n = std::min(width, count - i);
        Lanes v = Lanes{} + 1.0f;
        std::memcpy(&v, x + i, n * sizeof(float));
        const Lanes logs = energyLog(v);
        std::memcpy(y + i, &logs, n * sizeof(float));
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!(x[i] <= std::numeric_limits<float>::max())) y[i] = std::log10(std::max(x[i], 1e-10f));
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
        const int rows = static_cast<int>(count);
        // This task's folded frames, their four products, power spectra and mel energies.
        thread_local std::vector<float> scratch;
        constexpr std::size_t perFrame = (quarter + 1) + quarter + (quarter - 1) + quarter +  // folded inputs
                                         2 * evenBins + 2 * oddBins +                          // the products
                                         frequencyBins;                                        // power
        scratch.resize(count * (perFrame + bins));
        float* const evenReal = scratch.data();
        float* const oddReal = evenReal + count * (quarter + 1);
        float* const evenImaginary = oddReal + count * quarter;
        float* const oddImaginary = evenImaginary + count * (quarter - 1);
        float* const evenRe = oddImaginary + count * quarter;
        float* const evenIm = evenRe + count * evenBins;
        float* const oddRe = evenIm + count * evenBins;
        float* const oddIm = oddRe + count * oddBins;
        float* const power = oddIm + count * oddBins;
        float* const mel = power + count * frequencyBins;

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
        const auto product = [&](const float* x, std::size_t inputs, const std::vector<float>& basis,
                                 std::size_t outputs, float* y) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, static_cast<int>(outputs),
                        static_cast<int>(inputs), 1.0f, x, static_cast<int>(inputs), basis.data(),
                        static_cast<int>(inputs), 0.0f, y, static_cast<int>(outputs));
        };
        product(evenReal, quarter + 1, evenCosines_, evenBins, evenRe);
        product(oddReal, quarter, oddCosines_, oddBins, oddRe);
        product(evenImaginary, quarter - 1, evenSines_, evenBins, evenIm);
        product(oddImaginary, quarter, oddSines_, oddBins, oddIm);
        for (std::size_t f = 0; f < count; ++f) {
            float* const p = power + f * frequencyBins;
            for (std::size_t k = 0; k < evenBins; ++k) {
                const float re = evenRe[f * evenBins + k], im = evenIm[f * evenBins + k];
                p[k] = re * re + im * im;
            }
            for (std::size_t k = 0; k < oddBins; ++k) {
                const float re = oddRe[f * oddBins + k], im = oddIm[f * oddBins + k];
                p[evenBins + k] = re * re + im * im;
            }
        }
        std::fill_n(mel, count * bins, 0.0f);
        for (std::size_t f = 0; f < count; ++f) {
            const float* const p = power + f * frequencyBins;
            float* const energies = mel + f * bins;
            for (const auto& run : filterRuns_) {
                float sum = 0.0f;
                for (std::size_t i = 0; i < run.weights.size(); ++i) sum += run.weights[i] * p[run.first + i];
                energies[run.filter] += sum;
            }
        }
        // The logarithm, then bin-major into the output, and this task's maximum.
        energyLogs(mel, mel, count * bins);
        float taskHighest = -INFINITY;
        for (std::size_t m = 0; m < bins; ++m) {
            float* const row = out + m * frames + t0;
            for (std::size_t f = 0; f < count; ++f) {
                const float x = mel[f * bins + m];
                row[f] = x;
                taskHighest = std::max(taskHighest, x);
            }
        }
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
