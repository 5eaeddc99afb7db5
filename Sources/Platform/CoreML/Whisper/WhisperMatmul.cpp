#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/CpuFeatures.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace whisper {
namespace {

// -1: not overridden; otherwise a MatmulPath.
std::atomic<int> overridden{-1};

using Dims = dnnl::memory::dims;
using DataType = dnnl::memory::data_type;

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

using PrimitiveKey = std::tuple<int, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, int, bool>;

struct Prepared {
    dnnl::matmul::primitive_desc pd;
    dnnl::matmul primitive;
    std::size_t scratchBytes = 0;
};

// What one thread keeps between products: its stream, the primitives it built (a few shapes per
// model), oneDNN's scratch and its widened or narrowed block of weights, all reused call after call.
struct ThreadState {
    ThreadState() : stream(cpuEngine()) {
        // oneDNN runs on OpenMP here; each of our threads is one worker of the pool, so oneDNN must
        // not start a team of its own from it.
        omp_set_num_threads(1);
    }
    dnnl::stream stream;
    std::map<PrimitiveKey, Prepared> primitives;
    std::vector<std::byte> scratch;
    std::vector<float> floatWeights;
    std::vector<std::uint16_t> bf16Weights;
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

Prepared& primitiveFor(ThreadState& state, MatmulPath path, std::size_t m, std::size_t n, std::size_t k,
                       std::size_t lds, std::size_t ldy, Epilogue epilogue, bool bias) {
    const PrimitiveKey key{static_cast<int>(path), m, n, k, lds, ldy, static_cast<int>(epilogue), bias};
    const auto found = state.primitives.find(key);
    if (found != state.primitives.end()) return found->second;
    const DataType input = path == MatmulPath::bfloat16 ? DataType::bf16 : DataType::f32;
    const auto dim = [](std::size_t v) { return static_cast<dnnl::memory::dim>(v); };
    const dnnl::memory::desc src({dim(m), dim(k)}, input, Dims{dim(lds), 1});
    // The weight [n, k] row-major is the [k, n] operand with strides (1, k).
    const dnnl::memory::desc weights({dim(k), dim(n)}, input, Dims{1, dim(k)});
    const dnnl::memory::desc dst({dim(m), dim(n)}, DataType::f32, Dims{dim(ldy), 1});
    dnnl::post_ops post;
    if (epilogue == Epilogue::accumulate) post.append_sum(1.0f);
    if (epilogue == Epilogue::gelu) post.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    dnnl::primitive_attr attributes;
    attributes.set_post_ops(post);
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const auto desc = bias ? dnnl::matmul::desc(src, weights, dnnl::memory::desc({1, dim(n)}, DataType::f32, Dims{dim(n), 1}), dst)
                           : dnnl::matmul::desc(src, weights, dst);
    const dnnl::matmul::primitive_desc pd(desc, attributes, cpuEngine());
    Prepared prepared{pd, dnnl::matmul(pd), pd.scratchpad_desc().get_size()};
    return state.primitives.emplace(key, std::move(prepared)).first->second;
}

// One block of the output: rows [r0, r1) × columns [c0, c1).
void runBlock(MatmulPath path, const void* source, std::size_t lds, std::size_t r0, std::size_t r1, std::size_t k,
              WeightMatrix w, std::size_t c0, std::size_t c1, const float* bias, float* y, std::size_t ldy,
              Epilogue epilogue) {
    auto& state = threadState();
    const std::size_t m = r1 - r0;
    const std::size_t n = c1 - c0;
    const std::uint16_t* block = w.halves() + c0 * k;
    void* weights = nullptr;
    if (path == MatmulPath::float32) {
        state.floatWeights.resize(n * k);
        widenToFloat(block, w.type, state.floatWeights.data(), n * k);
        weights = state.floatWeights.data();
    } else if (w.type == WeightType::bfloat16) {
        weights = const_cast<std::uint16_t*>(block);  // oneDNN reads its inputs only
    } else {
        state.bf16Weights.resize(n * k);
        state.floatWeights.resize(n * k);
        widenToFloat(block, w.type, state.floatWeights.data(), n * k);
        convertFloatToBfloat16(state.floatWeights.data(), state.bf16Weights.data(), n * k);
        weights = state.bf16Weights.data();
    }
    auto& prepared = primitiveFor(state, path, m, n, k, lds, ldy, epilogue, bias != nullptr);
    if (state.scratch.size() < prepared.scratchBytes) state.scratch.resize(prepared.scratchBytes);
    const auto& pd = prepared.pd;
    const std::size_t elementBytes = path == MatmulPath::bfloat16 ? 2 : 4;
    const auto* sourceRows = static_cast<const std::byte*>(source) + r0 * lds * elementBytes;
    const auto& engine = cpuEngine();
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, dnnl::memory(pd.src_desc(), engine, const_cast<std::byte*>(sourceRows))},
        {DNNL_ARG_WEIGHTS, dnnl::memory(pd.weights_desc(), engine, weights)},
        {DNNL_ARG_DST, dnnl::memory(pd.dst_desc(), engine, y + r0 * ldy + c0)},
        {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd.scratchpad_desc(), engine, state.scratch.data())}};
    if (bias)
        arguments.emplace(DNNL_ARG_BIAS,
                          dnnl::memory(pd.bias_desc(), engine, const_cast<float*>(bias + c0)));
    prepared.primitive.execute(state.stream, arguments);
    state.stream.wait();
}

}  // namespace

std::string_view matmulPathName(MatmulPath path) { return path == MatmulPath::bfloat16 ? "bfloat16" : "float32"; }

MatmulPath detectedMatmulPath() {
    const auto& cpu = CpuFeatures::current();
    return cpu.avx512bf16 || cpu.amxBf16 ? MatmulPath::bfloat16 : MatmulPath::float32;
}

MatmulPath matmulPath() {
    const int forced = overridden.load(std::memory_order_relaxed);
    return forced < 0 ? detectedMatmulPath() : static_cast<MatmulPath>(forced);
}

void overrideMatmulPath(std::optional<MatmulPath> path) { overridden.store(path ? static_cast<int>(*path) : -1); }

WeightType largeProductWeightType(WeightType fileType) {
    if (matmulPath() == MatmulPath::bfloat16) return WeightType::bfloat16;
    return fileType == WeightType::bfloat16 ? WeightType::bfloat16 : WeightType::float16;
}

void matmulLarge(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, WeightMatrix w,
                 std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue) {
    if (w.type == WeightType::float32) throw std::invalid_argument("matmulLarge takes 16-bit weights");
    const MatmulPath path = matmulPath();
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // Column blocks first (each thread then reads only its own share of the weights), of at least
    // 64 columns; row blocks as well when there are too few columns for every thread.
    const std::size_t columnParts = std::max<std::size_t>(1, std::min(threads, n / 64));
    const std::size_t rowParts = std::max<std::size_t>(1, std::min((threads + columnParts - 1) / columnParts, rows / 16));

    const void* source = x;
    std::size_t lds = ldx;
    if (path == MatmulPath::bfloat16) {
        // The input narrowed once, into a buffer this calling thread keeps.
        // (Named through a pointer: inside the tasks, the name of a thread_local is each worker's own.)
        thread_local std::vector<std::uint16_t> narrowed;
        narrowed.resize(rows * k);
        std::uint16_t* bits = narrowed.data();
        pool.parallelFor(threads, [&](std::size_t part) {
            const auto [r0, r1] = blockOf(part, threads, rows, 1);
            for (std::size_t r = r0; r < r1; ++r) convertFloatToBfloat16(x + r * ldx, bits + r * k, k);
        });
        source = bits;
        lds = k;
    }
    pool.parallelFor(columnParts * rowParts, [&](std::size_t task) {
        const auto [c0, c1] = blockOf(task % columnParts, columnParts, n, 64);
        const auto [r0, r1] = blockOf(task / columnParts, rowParts, rows, 16);
        if (c0 == c1 || r0 == r1) return;
        runBlock(path, source, lds, r0, r1, k, w, c0, c1, bias, y, ldy, epilogue);
    });
}

}  // namespace whisper
