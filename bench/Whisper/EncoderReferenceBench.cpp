// One 30-s encoder window against oneDNN's own matmul of the same shapes, at the real sizes of tiny,
// base and large-v3-turbo (random weights), in the same run, interleaved rounds (medians):
//
//   build/bench/Whisper/EncoderReferenceBench [--benchmark_filter=bfloat16]
//
// The reference runs every product of the window as one oneDNN matmul primitive of that shape, on
// oneDNN's own threads (as many as the window's), weights in the layout oneDNN picks for them
// (reordered before the timing): the two convolutions' unfolded products, each layer's query-key-value,
// output and two MLP products, and per head the attention's two products. For the bfloat16 path
// its inputs and weights are bfloat16 and its outputs float32 (the scores) or bfloat16 (the rest), as
// the window keeps them; for the float32 path every operand is float32. "window_ms" against
// "reference_ms" of the same shapes: "reference_over_window" is the share of the reference's speed the
// window reaches (the target at least 0.8 on the bfloat16 path), with what the window computes
// beside the products (norms, softmax, GELU, the front end's layout) counted against it. Where this
// processor has no bfloat16 products (no AVX-512 BF16 or AMX), the bfloat16 rows say so and stop.

#include "WhisperBenchSupport.h"

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"
#include "Tooling/WhisperRandomWeights.h"

#include <benchmark/benchmark.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

using whisper::MatmulPath;

namespace {

using DataType = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;

// One product y[m, n] = x[m, k] · w[k, n], `count` times in a window.
struct Shape {
    std::size_t m, k, n, count;
    DataType out;
};

// The products of one window, in the order the window runs them (counts folded).
std::vector<Shape> windowProducts(const WhisperDimensions& d, MatmulPath path) {
    const bool bf16 = path == MatmulPath::bfloat16;
    const DataType act = bf16 ? DataType::bf16 : DataType::f32;
    const std::size_t frames = d.melFrames, t = d.audioFrames, w = d.width, ffn = d.encoderFfnWidth;
    const std::size_t mels = d.melBins, heads = d.encoderHeads, layers = d.encoderLayers;
    return {
        {frames, 3 * mels, w, 1, DataType::f32},  // the convolutions: float32 outputs, as the window's
        {t, 3 * w, w, 1, DataType::f32},
        {t, w, 3 * w, layers, act},
        {t, w / heads, t, layers * heads, DataType::f32},  // scores: q · kᵀ per head
        {t, t, w / heads, layers * heads, DataType::f32},            // weighted values per head
        {t, w, w, layers, DataType::f32},                             // output projection into the residual
        {t, w, ffn, layers, act},
        {t, ffn, w, layers, DataType::f32},
    };
}

struct Reference {
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    struct Prepared {
        dnnl::matmul primitive;
        dnnl::memory src, weights, dst;
        std::size_t count;
    };
    std::vector<Prepared> products;

    Reference(const WhisperDimensions& d, MatmulPath path) {
        const DataType in = path == MatmulPath::bfloat16 ? DataType::bf16 : DataType::f32;
        for (const auto& s : windowProducts(d, path)) {
            const auto dim = [](std::size_t v) { return static_cast<dnnl::memory::dim>(v); };
            const DataType out = path == MatmulPath::bfloat16 ? s.out : DataType::f32;
            const dnnl::memory::desc src({dim(s.m), dim(s.k)}, in, Tag::ab);
            const dnnl::memory::desc anyWeights({dim(s.k), dim(s.n)}, in, Tag::any);
            const dnnl::memory::desc dst({dim(s.m), dim(s.n)}, out, Tag::ab);
            const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, anyWeights, dst), engine);
            Prepared p{dnnl::matmul(pd), dnnl::memory(src, engine), dnnl::memory(pd.weights_desc(), engine),
                       dnnl::memory(dst, engine), s.count};
            // Weights as rows of small values, reordered once into the layout oneDNN chose.
            dnnl::memory rows({{dim(s.k), dim(s.n)}, in, Tag::ab}, engine);
            fill(rows);
            fill(p.src);
            dnnl::reorder(rows, p.weights).execute(stream, rows, p.weights);
            stream.wait();
            products.push_back(std::move(p));
        }
    }
    static void fill(dnnl::memory& m) {
        const auto bytes = m.get_desc().get_size();
        auto* data = static_cast<std::uint16_t*>(m.get_data_handle());
        // 0x3C00-ish halves read as small bfloat16 or float32 values; either way finite.
        for (std::size_t i = 0; i < bytes / 2; ++i) data[i] = static_cast<std::uint16_t>(0x3C00 + (i * 7919) % 512);
    }
    double run(int threads) {
        omp_set_num_threads(threads);
        const double seconds = secondsOf([&] {
            for (auto& p : products)
                for (std::size_t i = 0; i < p.count; ++i)
                    p.primitive.execute(stream, {{DNNL_ARG_SRC, p.src}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, p.dst}});
            stream.wait();
        });
        omp_set_num_threads(1);
        return seconds;
    }
    double flops() const {
        double total = 0;
        for (const auto& p : products) {
            const auto sd = p.src.get_desc().dims();
            const auto dd = p.dst.get_desc().dims();
            total += 2.0 * double(sd[0]) * double(sd[1]) * double(dd[1]) * double(p.count);
        }
        return total;
    }
};

struct ForcedPath {
    explicit ForcedPath(MatmulPath path) { whisper::overrideMatmulPath(path); }
    ~ForcedPath() { whisper::overrideMatmulPath(std::nullopt); }
};

void encoderAgainstReference(benchmark::State& state, const std::string& name, MatmulPath path, int threads) {
    if (path == MatmulPath::bfloat16 && whisper::detectedMatmulPath() != MatmulPath::bfloat16) {
        state.SkipWithError("no bfloat16 products on this processor (AVX-512 BF16 or AMX)");
        return;
    }
    const auto d = whisperBenchSizes(name);
    auto& pool = ComputePool::shared();
    pool.setThreadCount(threads);
    const ForcedPath forced(path);
    const WhisperAudioEncoder encoder(d, randomWhisperTensorSource(true, 1));
    Reference reference(d, path);
    const auto mel = randomVector(static_cast<std::size_t>(d.melBins) * d.melFrames, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(d.width) * d.audioFrames);
    const auto window = [&] { return secondsOf([&] { encoder.encode(pool, mel.data(), out.data()); }); };
    window();  // scratch, primitives, threads
    reference.run(threads);
    const int rounds = name == "large-v3-turbo" ? 3 : 7;
    std::vector<double> windows, references;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                windows.push_back(window());
                references.push_back(reference.run(threads));
            } else {
                references.push_back(reference.run(threads));
                windows.push_back(window());
            }
        }
        state.SetIterationTime(median(windows));
    }
    state.counters["threads"] = threads;
    state.counters["window_ms"] = median(windows) * 1e3;
    state.counters["reference_ms"] = median(references) * 1e3;
    state.counters["reference_GFLOP/s"] = reference.flops() / median(references) / 1e9;
    state.counters["window_GFLOP/s"] = encoder.flops() / median(windows) / 1e9;
    state.counters["reference_over_window"] = median(references) / median(windows);
}

}  // namespace

int main(int argc, char** argv) {
    const int cores = ComputePool::availableCores();
    const std::vector<int> threadCounts = cores > 2 ? std::vector<int>{cores, 2} : std::vector<int>{cores};
    for (const auto path : {MatmulPath::bfloat16, MatmulPath::float32})
        for (const std::string size : {"tiny", "base", "large-v3-turbo"})
            for (int threads : threadCounts)
                benchmark::RegisterBenchmark(("EncoderReference/" + std::string(whisper::matmulPathName(path)) + "/" +
                                              size + "/threads:" + std::to_string(threads))
                                                 .c_str(),
                                             encoderAgainstReference, size, path, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(1);
    return runWhisperBenchmarks(argc, argv);
}
