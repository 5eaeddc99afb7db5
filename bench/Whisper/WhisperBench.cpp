// Whisper kernels at the real sizes of tiny, base and large-v3-turbo, on random weights.
//
//   build/bench/Whisper/WhisperBench [--benchmark_filter=tiny] [--benchmark_repetitions=5]
//
// Encoder: time per 30-s window (the median) and its GFLOP/s next to plain cblas_sgemm calls measured
// in the same run, in rounds between the encoder's, with OpenBLAS's own threads and as many threads as
// the pool has: "sgemm_GFLOP/s" is the four projections of one encoder layer (1500 × D by D × 3D,
// D × D, D × 4D and 4D × D), the products that carry most of the encoder's work, as total
// multiply-adds over total time, the median of several runs; "sgemm_fc1_best_GFLOP/s" is the best run
// of the largest one alone. The encoder's own figure counts all of its work, attention included;
// "over_sgemm" is the encoder's over the first, at least 0.8 on the float32 path (AVX2 or AVX-512).
// QUILLET_CPU_CAP=avx2 with OPENBLAS_CORETYPE=Haswell runs an AVX2 machine's paths on a wider one.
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

// Plain cblas_sgemm on OpenBLAS's own threads, as many as the pool has, for the projections of one
// encoder layer: rows × D by D × n (the weight transposed, as the encoder multiplies). measure() runs
// them several times; rounds of it interleave with the encoder's.
class PlainSgemm {
public:
    PlainSgemm(int rows, int width) : rows_(rows) {
        shapes_ = {{{3 * width, width}, {width, width}, {4 * width, width}, {width, 4 * width}}};
        a_ = randomVector(static_cast<std::size_t>(rows) * 4 * width, 1.0f);
        b_ = randomVector(static_cast<std::size_t>(width) * 4 * width, 1.0f);
        c_.resize(static_cast<std::size_t>(rows) * 4 * width);
    }
    void measure(int threads) {
        openblas_set_num_threads(threads);
        for (const auto& s : shapes_) product(s);  // wakes the threads and fills OpenBLAS's buffers
        for (int run = 0; run < 7; ++run) {
            layerRuns_.push_back(secondsOf([&] {
                for (const auto& s : shapes_) product(s);
            }));
            fc1Runs_.push_back(secondsOf([&] { product(shapes_[2]); }));
        }
        openblas_set_num_threads(1);
        // OpenBLAS's idle threads spin on sched_yield for about 2^28 cycles before they sleep; left
        // spinning they would take cores from the pool in whatever runs next.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    double projectionsGflops() const {  // the median
        double flops = 0.0;
        for (const auto& s : shapes_) flops += 2.0 * rows_ * s.n * s.k;
        return flops / median(layerRuns_) / 1e9;
    }
    double fc1BestGflops() const {
        return 2.0 * rows_ * shapes_[2].n * shapes_[2].k / *std::min_element(fc1Runs_.begin(), fc1Runs_.end()) / 1e9;
    }

private:
    struct Shape {
        int n, k;
    };
    void product(const Shape& s) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows_, s.n, s.k, 1.0f, a_.data(), s.k, b_.data(), s.k,
                    0.0f, c_.data(), s.n);
    }
    int rows_;
    std::array<Shape, 4> shapes_;
    std::vector<float> a_, b_, c_;
    std::vector<double> layerRuns_, fc1Runs_;
};

void encoderWindow(benchmark::State& state, const std::string& name) {
    const auto d = whisperBenchSizes(name);
    resetPeakMemory();
    const WhisperAudioEncoder encoder(d, randomSource(true));
    const auto mel = randomVector(static_cast<std::size_t>(d.melBins) * d.melFrames, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(d.width) * d.audioFrames);
    auto& pool = ComputePool::shared();
    PlainSgemm sgemm(d.audioFrames, d.width);
    const int runsPerRound = name == "large-v3-turbo" ? 1 : 5;
    std::vector<double> runs;
    encoder.encode(pool, mel.data(), out.data());  // fills the scratch and the primitives
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < runsPerRound; ++i)
                runs.push_back(secondsOf([&] { encoder.encode(pool, mel.data(), out.data()); }));
            sgemm.measure(pool.threadCount());
        }
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(median(runs));
    }
    const double gflops = encoder.flops() / 1e9 / median(runs);
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["GFLOP/s"] = gflops;
    state.counters["sgemm_GFLOP/s"] = sgemm.projectionsGflops();
    state.counters["over_sgemm"] = gflops / sgemm.projectionsGflops();
    state.counters["sgemm_fc1_best_GFLOP/s"] = sgemm.fc1BestGflops();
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
            ->UseManualTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark((std::string("DecoderToken/") + name).c_str(), decoderToken, std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return runWhisperBenchmarks(argc, argv);
}
