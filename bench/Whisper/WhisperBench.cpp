// Whisper kernels at the real sizes of tiny, base and large-v3-turbo, on random weights.
//
//   build/bench/Whisper/WhisperBench [--benchmark_filter=tiny]
//
// Encoder: time per 30-s window and its GFLOP/s next to a plain cblas_sgemm of the encoder's largest
// product (1500 × D by D × 4D, OpenBLAS on all cores) measured in the same run; the aim is at least
// 60% of it. Decoder: time per token, and the weight bytes it reads per second next to a plain
// parallel read of as many bytes; a step should cost about one read of the weights.
// Peak memory is the process's high-water mark after the model was built and run.

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperRandomWeights.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>

namespace {

WhisperDimensions sizes(const std::string& name) {
    WhisperDimensions d;
    if (name == "tiny") {
        d.width = 384, d.encoderLayers = d.decoderLayers = 4, d.encoderHeads = d.decoderHeads = 6;
    } else if (name == "base") {
        d.width = 512, d.encoderLayers = d.decoderLayers = 6, d.encoderHeads = d.decoderHeads = 8;
    } else {  // large-v3-turbo
        d.width = 1280, d.encoderLayers = 32, d.decoderLayers = 4, d.encoderHeads = d.decoderHeads = 20;
        d.melBins = 128, d.vocabularySize = 51866;
    }
    d.encoderFfnWidth = d.decoderFfnWidth = 4 * d.width;
    d.alignmentHeads = {{d.decoderLayers - 1, 0}};
    return d;
}

double peakMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

WhisperTensorSource randomSource(bool encoder) {
    return [encoder](const WhisperTensorShape& shape) { return randomWhisperTensor(shape, encoder, 1); };
}

std::vector<float> randomVector(std::size_t count, float spread) {
    std::vector<float> v(count);
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-spread, spread);
    for (auto& x : v) x = uniform(generator);
    return v;
}

// GFLOP/s of one plain cblas_sgemm (OpenBLAS's own threads on every core) of m × k by k × n.
double plainSgemmGflops(int m, int n, int k) {
    const auto a = randomVector(static_cast<std::size_t>(m) * k, 1.0f);
    const auto b = randomVector(static_cast<std::size_t>(n) * k, 1.0f);
    std::vector<float> c(static_cast<std::size_t>(m) * n);
    openblas_set_num_threads(ComputePool::availableCores());
    double best = 1e300;
    for (int run = 0; run < 12; ++run) {
        const auto start = std::chrono::steady_clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    openblas_set_num_threads(1);
    return 2.0 * m * n * k / best / 1e9;
}

// GB/s of reading `bytes` once, split over the pool as the decoder splits its weights.
double plainReadGigabytesPerSecond(std::size_t bytes) {
    const auto floats = bytes / sizeof(float);
    std::vector<float> data(floats, 1.0f);
    auto& pool = ComputePool::shared();
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    std::vector<double> sums(parts);
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        pool.parallelFor(parts, [&](std::size_t part) {
            const std::size_t begin = floats * part / parts, end = floats * (part + 1) / parts;
            sums[part] = std::accumulate(data.begin() + static_cast<std::ptrdiff_t>(begin),
                                         data.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
        });
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    benchmark::DoNotOptimize(sums);
    return static_cast<double>(bytes) / best / 1e9;
}

void encoderWindow(benchmark::State& state, const std::string& name) {
    const auto d = sizes(name);
    const WhisperAudioEncoder encoder(d, randomSource(true));
    const auto mel = randomVector(static_cast<std::size_t>(d.melBins) * d.melFrames, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(d.width) * d.audioFrames);
    auto& pool = ComputePool::shared();
    for (auto _ : state) {
        encoder.encode(pool, mel.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(encoder.flops() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    const double sgemm = plainSgemmGflops(d.audioFrames, 4 * d.width, d.width);
    state.counters["sgemm_GFLOP/s"] = sgemm;
    state.counters["GFLOP_per_window"] = encoder.flops() / 1e9;
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["threads"] = pool.threadCount();
}

void decoderToken(benchmark::State& state, const std::string& name) {
    const auto d = sizes(name);
    const WhisperTextDecoder decoder(d, randomSource(false));
    auto& pool = ComputePool::shared();
    const auto encoded = randomVector(static_cast<std::size_t>(d.width) * d.audioFrames, 1.0f);
    const auto cross = decoder.crossAttention(pool, encoded.data());
    const std::size_t e = static_cast<std::size_t>(d.decoderLayers) * d.width;
    const std::size_t s = static_cast<std::size_t>(d.cacheLength);
    std::vector<std::uint16_t> keys(e * s, 0x2E66), values(e * s, 0x2E66);  // about 0.1
    const int position = 100;
    std::vector<std::int32_t> update(s, 0);
    update[position] = 1;
    std::vector<std::uint16_t> padding(s, 0xF0E2);
    for (int j = 0; j <= position; ++j) padding[static_cast<std::size_t>(j)] = 0;
    std::vector<float> logits(static_cast<std::size_t>(d.vocabularySize)), keyUpdate(e), valueUpdate(e),
        alignment(static_cast<std::size_t>(d.audioFrames));
    WhisperTextDecoder::Step step{400, position, keys.data(), values.data(), update.data(), padding.data()};
    for (auto _ : state) {
        decoder.step(pool, step, *cross, {logits.data(), keyUpdate.data(), valueUpdate.data(), alignment.data()});
        benchmark::DoNotOptimize(logits.data());
    }
    state.counters["weight_GB/s"] =
        benchmark::Counter(decoder.stepWeightBytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["read_GB/s"] = plainReadGigabytesPerSecond(static_cast<std::size_t>(decoder.stepWeightBytes()));
    state.counters["weights_MB"] = decoder.stepWeightBytes() / 1e6;
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["threads"] = pool.threadCount();
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* name : {"tiny", "base", "large-v3-turbo"}) {
        benchmark::RegisterBenchmark((std::string("Encoder/") + name).c_str(), encoderWindow, std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(name[0] == 'l' ? 3.0 : 1.0);
        benchmark::RegisterBenchmark((std::string("DecoderToken/") + name).c_str(), decoderToken, std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
