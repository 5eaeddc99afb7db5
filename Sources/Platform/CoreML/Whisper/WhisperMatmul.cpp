#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/CpuFeatures.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace whisper {
namespace {

// -1: not overridden; otherwise a MatmulPath.
std::atomic<int> overridden{-1};

using Dims = dnnl::memory::dims;
using DataType = dnnl::memory::data_type;

// The prepacked weights' tiles: 64 output columns by all the inputs, padded to a multiple of 32.
constexpr std::size_t tileColumns = 64;
constexpr std::size_t tileDepth = 32;

std::size_t roundedUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }
// Values of one tile of a [n, k] weight.
std::size_t tileValues(std::size_t k) { return roundedUp(k, tileDepth) * tileColumns; }

// oneDNN's name for that layout of B [k, n]: blocks of 64 columns outermost, then blocks of 32
// inputs; inside a block, 16 pairs of inputs, each pair's 64 columns side by side.
dnnl::memory::desc tiledWeights(std::size_t k, std::size_t n) {
    return {{static_cast<dnnl::memory::dim>(k), static_cast<dnnl::memory::dim>(n)}, DataType::bf16,
            dnnl::memory::format_tag::BA16a64b2a};
}

// Before the first primitive: oneDNN reads the processor on its own, so a cap of ours must reach it.
void capOneDnn() {
    const auto cap = CpuFeatures::cap();
    if (!cap) return;
    const auto isa = *cap == CpuFeatures::Cap::avx512 ? dnnl::cpu_isa::avx512_core
                     : *cap == CpuFeatures::Cap::avx2 ? dnnl::cpu_isa::avx2
                                                      : dnnl::cpu_isa::sse41;
    dnnl::set_max_cpu_isa(isa);
}

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine = [] {
        capOneDnn();
        return dnnl::engine(dnnl::engine::kind::cpu, 0);
    }();
    return engine;
}

// One product y[m, n] = epilogue(x[m, k] · B + bias) as oneDNN sees it. B is [k, n]: either a
// weight stored [n, k] row-major (`transposed`, as projections and keys are) or [k, n] row-major
// (values); every operand has its own row stride.
struct Product {
    std::size_t m, n, k;
    DataType source;
    std::size_t lds;
    DataType weights;
    bool transposed;
    bool tiled;  // prepacked (ldw and transposed then unused)
    std::size_t ldw;
    DataType destination;
    std::size_t ldd;
    Epilogue epilogue;
    bool bias;

    auto key() const {
        return std::tuple(m, n, k, static_cast<int>(source), lds, static_cast<int>(weights), transposed, tiled, ldw,
                          static_cast<int>(destination), ldd, static_cast<int>(epilogue), bias);
    }
};
using PrimitiveKey = decltype(std::declval<Product>().key());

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
    // A block's inputs and outputs made dense for the bfloat16 kernels (see runBlock).
    std::vector<std::byte> denseInputs, denseOutputs;
    // Attention's scores of one block of rows, their softmax numerators narrowed for the second
    // product, the sums that divide each row's result, and that result.
    std::vector<float> scores;
    std::vector<std::uint16_t> narrowedScores;
    std::vector<float> inverseSums;
    std::vector<float> headRows;
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

Prepared& primitiveFor(ThreadState& state, const Product& p) {
    const auto key = p.key();
    const auto found = state.primitives.find(key);
    if (found != state.primitives.end()) return found->second;
    const auto dim = [](std::size_t v) { return static_cast<dnnl::memory::dim>(v); };
    const dnnl::memory::desc src({dim(p.m), dim(p.k)}, p.source, Dims{dim(p.lds), 1});
    const dnnl::memory::desc weights =
        p.tiled ? tiledWeights(p.k, p.n)
                : dnnl::memory::desc({dim(p.k), dim(p.n)}, p.weights,
                                     p.transposed ? Dims{1, dim(p.ldw)} : Dims{dim(p.ldw), 1});
    const dnnl::memory::desc dst({dim(p.m), dim(p.n)}, p.destination, Dims{dim(p.ldd), 1});
    dnnl::post_ops post;
    if (p.epilogue == Epilogue::accumulate) post.append_sum(1.0f);
    if (p.epilogue == Epilogue::gelu) post.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    dnnl::primitive_attr attributes;
    attributes.set_post_ops(post);
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const auto desc =
        p.bias ? dnnl::matmul::desc(src, weights, dnnl::memory::desc({1, dim(p.n)}, DataType::f32, Dims{dim(p.n), 1}), dst)
               : dnnl::matmul::desc(src, weights, dst);
    const dnnl::matmul::primitive_desc pd(desc, attributes, cpuEngine());
    Prepared prepared{pd, dnnl::matmul(pd), pd.scratchpad_desc().get_size()};
    return state.primitives.emplace(key, std::move(prepared)).first->second;
}

// Runs one product on the calling thread (oneDNN reads its inputs only, hence the casts).
void runProduct(ThreadState& state, const Product& p, const void* source, const void* weights, const float* bias,
                void* destination) {
    auto& prepared = primitiveFor(state, p);
    if (state.scratch.size() < prepared.scratchBytes) state.scratch.resize(prepared.scratchBytes);
    const auto& pd = prepared.pd;
    const auto& engine = cpuEngine();
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, dnnl::memory(pd.src_desc(), engine, const_cast<void*>(source))},
        {DNNL_ARG_WEIGHTS, dnnl::memory(pd.weights_desc(), engine, const_cast<void*>(weights))},
        {DNNL_ARG_DST, dnnl::memory(pd.dst_desc(), engine, destination)},
        {DNNL_ARG_SCRATCHPAD, dnnl::memory(pd.scratchpad_desc(), engine, state.scratch.data())}};
    if (bias) arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(pd.bias_desc(), engine, const_cast<float*>(bias)));
    prepared.primitive.execute(state.stream, arguments);
    state.stream.wait();
}

DataType dataTypeOf(ActivationType type) { return type == ActivationType::bfloat16 ? DataType::bf16 : DataType::f32; }

std::byte* rowOf(const Activations& a, std::size_t row) {
    return static_cast<std::byte*>(a.data) + row * a.ld * a.elementBytes();
}

// One block of the output: rows [r0, r1) × columns [c0, c1).
void runBlock(MatmulPath path, Activations x, std::size_t r0, std::size_t r1, std::size_t k, WeightMatrix w,
              std::size_t c0, std::size_t c1, const float* bias, Activations y, Epilogue epilogue) {
    auto& state = threadState();
    const std::size_t n = c1 - c0;
    const std::uint16_t* block = w.halves() + c0 * k;
    const void* weights = nullptr;
    const bool tiled = w.layout == WeightLayout::productTiles;
    if (tiled) {
        // Whole tiles: every block starts at a multiple of 64 columns.
        weights = w.halves() + c0 / tileColumns * tileValues(k);
    } else if (path == MatmulPath::float32) {
        state.floatWeights.resize(n * k);
        widenToFloat(block, w.type, state.floatWeights.data(), n * k);
        weights = state.floatWeights.data();
    } else if (w.type == WeightType::bfloat16) {
        weights = block;
    } else {
        state.bf16Weights.resize(n * k);
        state.floatWeights.resize(n * k);
        widenToFloat(block, w.type, state.floatWeights.data(), n * k);
        convertFloatToBfloat16(state.floatWeights.data(), state.bf16Weights.data(), n * k);
        weights = state.bf16Weights.data();
    }
    const DataType weightType = path == MatmulPath::bfloat16 ? DataType::bf16 : DataType::f32;
    const std::size_t rows = r1 - r0;
    const Activations out = y.from(c0);
    const std::byte* source = rowOf(x, r0);
    std::byte* destination = rowOf(out, r0);
    std::size_t lds = x.ld, ldd = y.ld;
    // oneDNN's bfloat16 kernels for these products (brgemm) take dense operands only, and strided
    // ones fall back to slower kernels (or, with prepacked weights, to its reference code): a block
    // of a wider output, or of wider input rows, goes through dense buffers of this thread's, the
    // output copied in first when the product adds to it.
    const bool denseIn = path == MatmulPath::float32 || x.ld == k;
    const bool denseOut = path == MatmulPath::float32 || y.ld == n;
    const std::size_t inBytes = k * x.elementBytes(), outBytes = n * y.elementBytes();
    if (!denseIn) {
        state.denseInputs.resize(rows * inBytes);
        for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(state.denseInputs.data() + r * inBytes, rowOf(x, r0 + r), inBytes);
        source = state.denseInputs.data();
        lds = k;
    }
    if (!denseOut) {
        state.denseOutputs.resize(rows * outBytes);
        if (epilogue == Epilogue::accumulate)
            for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(state.denseOutputs.data() + r * outBytes, rowOf(out, r0 + r), outBytes);
        destination = state.denseOutputs.data();
        ldd = n;
    }
    const Product product{rows, n, k, dataTypeOf(x.type), lds, weightType, true, tiled, k, dataTypeOf(y.type),
                          ldd, epilogue, bias != nullptr};
    runProduct(state, product, source, weights, bias ? bias + c0 : nullptr, destination);
    if (!denseOut)
        for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(rowOf(out, r0 + r), state.denseOutputs.data() + r * outBytes, outBytes);
}

// How a product's output is cut into blocks for the pool: columnParts × rowParts of them.
struct Split {
    std::size_t columnParts, rowParts;
};

// Two blocks per thread, taken as threads come free: a thread the system holds back (on a busy
// desktop) then leaves its second block to the others instead of holding up the whole product.
// Column blocks first (each reads only its own share of the weights), of whole 64-column tiles;
// row blocks as well when there are too few columns. Where the tiles allow, all blocks are the same
// size: 1,280 columns (20 tiles) in 16 column blocks would give some threads twice the tiles of
// others, and the product would wait for them; 4 column blocks by 4 row blocks do not. Of the equal
// splits with the fewest blocks, the one that reads the least (each column block reads all its
// rows' inputs, each row block all its columns' weights).
Split productSplit(std::size_t rows, std::size_t n, std::size_t threads) {
    if (threads == 1) return {1, 1};
    const std::size_t blocks = 2 * threads;
    if (n % tileColumns == 0) {
        const std::size_t tiles = n / tileColumns;
        Split best{0, 0};
        std::size_t bestReads = 0;
        for (std::size_t r = 1; r <= 4 && rows / r >= 64; ++r)
            for (std::size_t c = 1; c <= tiles; ++c) {
                if (tiles % c != 0 || (c * r) % threads != 0 || c * r < blocks) continue;
                const std::size_t reads = c * rows + r * n;
                const std::size_t count = best.columnParts * best.rowParts;
                if (count == 0 || c * r < count || (c * r == count && reads < bestReads)) {
                    best = {c, r};
                    bestReads = reads;
                }
            }
        if (best.columnParts != 0) return best;
    }
    const std::size_t columnParts = std::max<std::size_t>(1, std::min(blocks, n / 64));
    return {columnParts, std::max<std::size_t>(1, std::min((blocks + columnParts - 1) / columnParts, rows / 32))};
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

namespace {
bool asksForTiles(std::size_t n, std::size_t k);
// Whether the bfloat16 products of a [n, k] weight read it in tiles (see tiledWeights). Asked of
// oneDNN once per shape: a model asks for every matrix, a few shapes each.
bool takesTiles(std::size_t n, std::size_t k) {
    if (matmulPath() != MatmulPath::bfloat16 || n < tileColumns) return false;
    static std::mutex mutex;
    static std::map<std::pair<std::size_t, std::size_t>, bool> known;
    {
        const std::lock_guard lock(mutex);
        const auto it = known.find({n, k});
        if (it != known.end()) return it->second;
    }
    const bool tiles = asksForTiles(n, k);
    const std::lock_guard lock(mutex);
    known[{n, k}] = tiles;
    return tiles;
}
bool asksForTiles(std::size_t n, std::size_t k) {
    // The layout oneDNN's kernel picks for the whole product, which its blocks then share (a block
    // of whole tiles is the same layout over fewer columns).
    const auto dim = [](std::size_t v) { return static_cast<dnnl::memory::dim>(v); };
    const dnnl::memory::desc source({256, dim(k)}, DataType::bf16, dnnl::memory::format_tag::ab);
    const dnnl::memory::desc chosen({dim(k), dim(n)}, DataType::bf16, dnnl::memory::format_tag::any);
    const dnnl::memory::desc destination({256, dim(n)}, DataType::f32, dnnl::memory::format_tag::ab);
    dnnl::memory::desc wanted;
    try {
        wanted = dnnl::matmul::primitive_desc(dnnl::matmul::desc(source, chosen, destination), cpuEngine())
                     .weights_desc();
    } catch (const dnnl::error&) {
        return false;  // no bfloat16 product on this processor (a forced path): nothing to lay out for
    }
    const auto tiled = tiledWeights(k, n);
    const std::size_t tiles = roundedUp(n, tileColumns) / tileColumns;
    return wanted == tiled && tiled.get_size() == tiles * tileValues(k) * 2;
}
}  // namespace

WeightLayout largeProductLayout(std::size_t n, std::size_t k) {
    return takesTiles(n, k) ? WeightLayout::productTiles : WeightLayout::rows;
}

std::size_t largeProductValues(std::size_t n, std::size_t k, WeightLayout layout) {
    return layout == WeightLayout::productTiles ? roundedUp(n, tileColumns) / tileColumns * tileValues(k) : n * k;
}

// Weights smaller than this (in values) are laid out in tiles without the pool.
constexpr std::size_t inlineLayoutValues = std::size_t{1} << 20;

std::optional<HalfMatrix> packedForLargeProducts(std::size_t n, std::size_t k, const WeightRows& rows) {
    if (!takesTiles(n, k)) return std::nullopt;
    const std::size_t tiles = roundedUp(n, tileColumns) / tileColumns;
    // Not zero-filled: every value of a whole tile is written below, a partial one is cleared first.
    HalfMatrix packed{WeightType::bfloat16, WeightBits(tiles * tileValues(k)), WeightLayout::productTiles};
    const auto layOut = [&](std::size_t tile) {
        const std::size_t first = tile * tileColumns;
        const std::size_t count = std::min(tileColumns, n - first);
        thread_local std::vector<std::uint16_t> tileRows;
        tileRows.resize(count * k);
        rows(first, count, tileRows.data());
        std::uint16_t* const tileStart = packed.bits.data() + tile * tileValues(k);
        if (count < tileColumns || k % tileDepth != 0) std::fill_n(tileStart, tileValues(k), std::uint16_t{0});
        // A block of 32 inputs of the tile at a time: 64 reads of a cache line each, one 4 KiB write.
        // Each pair of a row's inputs goes as one 32-bit value: the block is [16 pairs][64 columns].
        for (std::size_t depth = 0; depth < k; depth += tileDepth) {
            std::uint16_t* block = tileStart + depth * tileColumns;
            const std::size_t inputs = std::min(tileDepth, k - depth);
            for (std::size_t within = 0; within < count; ++within) {
                const std::uint16_t* row = tileRows.data() + within * k + depth;
                std::size_t i = 0;
                for (; i + 2 <= inputs; i += 2) {
                    std::uint32_t pair;
                    std::memcpy(&pair, row + i, sizeof pair);
                    std::memcpy(block + (i / 2 * tileColumns + within) * 2, &pair, sizeof pair);
                }
                if (i < inputs) block[(i / 2 * tileColumns + within) * 2] = row[i];
            }
        }
    };
    // A weight under 2 MiB is laid out on the calling thread: as a job on the pool it would gain little
    // against starting and waiting for the pool's threads, and lose much on a busy machine, where
    // each such job waits for whichever of its threads the system has set aside (a fresh load of
    // tiny took 0.41 s so against 0.64 s in jobs, medians at load average 40-46).
    if (packed.bits.size() < inlineLayoutValues) {
        for (std::size_t tile = 0; tile < tiles; ++tile) layOut(tile);
    } else {
        ComputePool::shared().parallelFor(tiles, layOut);
    }
    return packed;
}

HalfMatrix packedForLargeProducts(HalfMatrix weight, std::size_t n, std::size_t k) {
    if (weight.type != WeightType::bfloat16 || weight.layout != WeightLayout::rows ||
        (!weight.mapped && weight.bits.size() != n * k))
        return weight;
    const std::uint16_t* values = weight.values();
    auto packed = packedForLargeProducts(
        n, k,
        [&](std::size_t first, std::size_t count, std::uint16_t* out) {
            std::copy_n(values + first * k, count * k, out);
        });
    return packed ? std::move(*packed) : std::move(weight);
}

ActivationType activationTypeOf(MatmulPath path) {
    return path == MatmulPath::bfloat16 ? ActivationType::bfloat16 : ActivationType::float32;
}

void matmulLarge(ComputePool& pool, Activations x, std::size_t rows, std::size_t k, WeightMatrix w, std::size_t n,
                 const float* bias, Activations y, Epilogue epilogue) {
    if (w.type == WeightType::float32) throw std::invalid_argument("matmulLarge takes 16-bit weights");
    const MatmulPath path = matmulPath();
    if (path == MatmulPath::float32 && (x.type != ActivationType::float32 || y.type != ActivationType::float32))
        throw std::invalid_argument("bfloat16 activations are for the bfloat16 path");
    if (path == MatmulPath::float32 && w.layout == WeightLayout::productTiles)
        throw std::invalid_argument("prepacked weights are for the bfloat16 path");
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    const auto [columnParts, rowParts] = productSplit(rows, n, threads);

    if (path == MatmulPath::bfloat16 && x.type == ActivationType::float32) {
        // A float32 input narrowed once, into a buffer this calling thread keeps.
        // (Named through a pointer: inside the tasks, the name of a thread_local is each worker's own.)
        thread_local std::vector<std::uint16_t> narrowed;
        narrowed.resize(rows * k);
        std::uint16_t* bits = narrowed.data();
        const Activations source = x;
        pool.parallelFor(threads, [&](std::size_t part) {
            const auto [r0, r1] = blockOf(part, threads, rows, 1);
            for (std::size_t r = r0; r < r1; ++r)
                convertFloatToBfloat16(reinterpret_cast<const float*>(rowOf(source, r)), bits + r * k, k);
        });
        x = {bits, ActivationType::bfloat16, k};
    }
    pool.parallelFor(columnParts * rowParts, [&](std::size_t task) {
        const auto [c0, c1] = blockOf(task % columnParts, columnParts, n, 64);
        const auto [r0, r1] = blockOf(task / columnParts, rowParts, rows, 16);
        if (c0 == c1 || r0 == r1) return;
        runBlock(path, x, r0, r1, k, w, c0, c1, bias, y, epilogue);
    });
}

void matmulLarge(ComputePool& pool, const float* x, std::size_t ldx, std::size_t rows, std::size_t k, WeightMatrix w,
                 std::size_t n, const float* bias, float* y, std::size_t ldy, Epilogue epilogue) {
    matmulLarge(pool, Activations{const_cast<float*>(x), ActivationType::float32, ldx}, rows, k, w, n, bias,
                Activations{y, ActivationType::float32, ldy}, epilogue);
}

void attentionLarge(ComputePool& pool, Activations q, Activations k, Activations v, std::size_t tq, std::size_t tk,
                    std::size_t heads, std::size_t headWidth, Activations out) {
    const auto type = q.type;
    if (k.type != type || v.type != type || out.type != type)
        throw std::invalid_argument("attention takes activations of one type");
    if (type == ActivationType::float32) {
        attention(pool, static_cast<const float*>(q.data), q.ld, static_cast<const float*>(k.data), k.ld,
                  static_cast<const float*>(v.data), v.ld, tq, tk, heads, headWidth, static_cast<float*>(out.data),
                  out.ld);
        return;
    }
    // oneDNN's fastest kernels take dense operands only: each head's queries, keys and values are
    // first gathered into rows of their own, [headWidth] wide, in a buffer this calling thread keeps.
    // (Named through a pointer: inside the tasks, the name of a thread_local is each worker's own.)
    thread_local std::vector<std::uint16_t> gathered;
    gathered.resize(heads * (tq + 2 * tk) * headWidth);
    std::uint16_t* const queries = gathered.data();
    std::uint16_t* const keys = queries + heads * tq * headWidth;
    std::uint16_t* const values = keys + heads * tk * headWidth;
    pool.parallelFor(3 * heads, [&](std::size_t task) {
        const std::size_t part = task / heads;
        const std::size_t head = task % heads;
        const Activations from = (part == 0 ? q : part == 1 ? k : v).from(head * headWidth);
        const std::size_t rows = part == 0 ? tq : tk;
        std::uint16_t* to = (part == 0 ? queries : part == 1 ? keys : values) + head * rows * headWidth;
        for (std::size_t r = 0; r < rows; ++r) std::memcpy(to + r * headWidth, rowOf(from, r), headWidth * 2);
    });
    // Per head and block of query rows: scores = q·kᵀ in float32, then e = the softmax's numerators,
    // narrowed, then out = e·v in float32, divided by each row's sum of e as it is narrowed for the
    // next product (1,500 divisions a row fewer than dividing the weights).
    constexpr std::size_t blockRows = 128;
    const std::size_t blocks = (tq + blockRows - 1) / blockRows;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    pool.parallelFor(heads * blocks, [&](std::size_t task) {
        auto& state = threadState();
        const std::size_t head = task / blocks;
        const std::size_t r0 = (task % blocks) * blockRows;
        const std::size_t rows = std::min(blockRows, tq - r0);
        state.scores.resize(blockRows * tk);
        state.narrowedScores.resize(blockRows * tk);
        state.inverseSums.resize(blockRows);
        state.headRows.resize(blockRows * headWidth);
        const Product scores{rows, tk, headWidth, DataType::bf16, headWidth, DataType::bf16, true, false, headWidth,
                             DataType::f32, tk, Epilogue::none, false};
        runProduct(state, scores, queries + (head * tq + r0) * headWidth, keys + head * tk * headWidth, nullptr,
                   state.scores.data());
        for (std::size_t r = 0; r < rows; ++r)
            state.inverseSums[r] = 1.0f / softmaxNumeratorsToBfloat16(state.scores.data() + r * tk, tk, scale,
                                                                      state.narrowedScores.data() + r * tk);
        const Product weighted{rows, headWidth, tk, DataType::bf16, tk, DataType::bf16, false, false, headWidth,
                               DataType::f32, headWidth, Epilogue::none, false};
        runProduct(state, weighted, state.narrowedScores.data(), values + head * tk * headWidth, nullptr,
                   state.headRows.data());
        const Activations to = out.from(head * headWidth);
        for (std::size_t r = 0; r < rows; ++r) {
            float* result = state.headRows.data() + r * headWidth;
            for (std::size_t c = 0; c < headWidth; ++c) result[c] *= state.inverseSums[r];
            convertFloatToBfloat16(result, reinterpret_cast<std::uint16_t*>(rowOf(to, r0 + r)), headWidth);
        }
    });
}

}  // namespace whisper
