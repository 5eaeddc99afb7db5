// Whisper kernels at the real sizes of tiny, base and large-v3-turbo, on random weights.
//
//   build/bench/Whisper/WhisperBench [--benchmark_filter=tiny] [--benchmark_repetitions=5]
//
// Encoder: time per 30-s window and its GFLOP/s next to plain cblas_sgemm calls measured in the same
// run, with OpenBLAS's own threads and as many threads as the pool has: "sgemm_GFLOP/s" is the four
// projections of one encoder layer (1500 × D by D × 3D, D × D, D × 4D and 4D × D), the products that
// carry most of the encoder's work, as total multiply-adds over total time, the median of several
// runs; "sgemm_fc1_best_GFLOP/s" is the best run of the largest one alone. The aim is at least 60% of
// the first. The encoder's own figure counts all of its work, attention included.
// Decoder: time per token, and the weight bytes it reads per second ("weight_GB/s"; "read_GB/s" adds
// the cross-attention keys and values each step also reads) next to a streaming read (a sum over a
// buffer far larger than the last-level cache, on the pool's threads); a step should cost about one
// read of the weights.
// The context lines name the OpenBLAS kernel in use: OPENBLAS_CORETYPE in the environment overrides
// its choice (and an older kernel than the processor's costs a third or more).
// Peak memory is the process's high-water mark from building the model to the end of its runs.

#include "WhisperBenchSupport.h"

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Tooling/WhisperRandomWeights.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

WhisperTensorSource randomSource(bool encoder) { return randomWhisperTensorSource(encoder, 1); }

struct PlainSgemm {
    double projectionsGflops;  // median
    double fc1BestGflops;
};

// Plain cblas_sgemm on OpenBLAS's own threads, as many as the pool has, for the projections of one
// encoder layer: rows × D by D × n (the weight transposed, as the encoder multiplies).
PlainSgemm plainSgemm(int rows, int width, int threads) {
    struct Shape {
        int n, k;
    };
    const std::array<Shape, 4> shapes{{{3 * width, width}, {width, width}, {4 * width, width}, {width, 4 * width}}};
    const auto a = randomVector(static_cast<std::size_t>(rows) * 4 * width, 1.0f);
    const auto b = randomVector(static_cast<std::size_t>(width) * 4 * width, 1.0f);
    std::vector<float> c(static_cast<std::size_t>(rows) * 4 * width);
    const auto product = [&](const Shape& s) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, s.n, s.k, 1.0f, a.data(), s.k, b.data(), s.k, 0.0f,
                    c.data(), s.n);
    };
    double flops = 0.0;
    for (const auto& s : shapes) flops += 2.0 * rows * s.n * s.k;
    openblas_set_num_threads(threads);
    for (const auto& s : shapes) product(s);  // wakes the threads and fills OpenBLAS's buffers
    std::vector<double> layerRuns, fc1Runs;
    for (int run = 0; run < 11; ++run) {
        layerRuns.push_back(secondsOf([&] {
            for (const auto& s : shapes) product(s);
        }));
        fc1Runs.push_back(secondsOf([&] { product(shapes[2]); }));
    }
    openblas_set_num_threads(1);
    // OpenBLAS's idle threads spin on sched_yield for about 2^28 cycles before they sleep; left
    // spinning they would take cores from the pool in whatever runs next.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {flops / median(layerRuns) / 1e9,
            2.0 * rows * shapes[2].n * shapes[2].k / *std::min_element(fc1Runs.begin(), fc1Runs.end()) / 1e9};
}

void encoderWindow(benchmark::State& state, const std::string& name) {
    const auto d = whisperBenchSizes(name);
    resetPeakMemory();
    const WhisperAudioEncoder encoder(d, randomSource(true));
    const auto mel = randomVector(static_cast<std::size_t>(d.melBins) * d.melFrames, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(d.width) * d.audioFrames);
    auto& pool = ComputePool::shared();
    for (auto _ : state) {
        encoder.encode(pool, mel.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["GFLOP/s"] = benchmark::Counter(encoder.flops() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    const auto sgemm = plainSgemm(d.audioFrames, d.width, pool.threadCount());
    state.counters["sgemm_GFLOP/s"] = sgemm.projectionsGflops;
    state.counters["sgemm_fc1_best_GFLOP/s"] = sgemm.fc1BestGflops;
    state.counters["GFLOP_per_window"] = encoder.flops() / 1e9;
    state.counters["threads"] = pool.threadCount();
}

void decoderToken(benchmark::State& state, const std::string& name) {
    const auto d = whisperBenchSizes(name);
    resetPeakMemory();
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
    const double crossBytes = decoder.stepCrossAttentionBytes();
    state.counters["weight_GB/s"] =
        benchmark::Counter(decoder.stepWeightBytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["read_GB/s"] = benchmark::Counter((decoder.stepWeightBytes() + crossBytes) / 1e9,
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["weights_MB"] = decoder.stepWeightBytes() / 1e6;
    state.counters["cross_kv_MB"] = crossBytes / 1e6;
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["stream_GB/s"] = StreamingRead(pool).measure(pool);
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
    addWhisperMachineContext();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
