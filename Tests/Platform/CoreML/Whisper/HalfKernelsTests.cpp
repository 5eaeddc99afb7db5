// The 16-bit weight paths: the per-token kernels on every instruction set this processor runs, and
// the large products on both matmul paths (float32 always; bfloat16 where the processor has it).

#include "WhisperTestSupport.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/HalfKernels.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using whisper::WeightType;

namespace {

std::vector<float> randomValues(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) x = uniform(generator);
    return v;
}

std::vector<std::uint16_t> narrowed(const std::vector<float>& values, WeightType type) {
    std::vector<std::uint16_t> bits(values.size());
    if (type == WeightType::bfloat16)
        convertFloatToBfloat16(values.data(), bits.data(), values.size());
    else
        convertFloatToHalf(values.data(), bits.data(), values.size());
    return bits;
}

whisper::WeightBits weightsOf(const std::vector<std::uint16_t>& bits) { return {bits.begin(), bits.end()}; }

template <class Bits> std::vector<float> widened(const Bits& bits, WeightType type) {
    std::vector<float> values(bits.size());
    whisper::widenToFloat(bits.data(), type, values.data(), bits.size());
    return values;
}

double exactGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// y [rows, n] against x [rows, k] · wᵀ + bias with the epilogue (before: y ahead of the product),
// summed in double precision; each value may be off by `relative` of the sum of its terms' sizes.
void expectNaiveProduct(const std::vector<float>& y, const std::vector<float>& x, const std::vector<float>& w,
                        const std::vector<float>& bias, const std::vector<float>& before, std::size_t rows,
                        std::size_t k, std::size_t n, whisper::Epilogue epilogue, double relative) {
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = bias[j], magnitude = std::fabs(bias[j]);
            for (std::size_t i = 0; i < k; ++i) {
                const double product = static_cast<double>(x[r * k + i]) * w[j * k + i];
                sum += product;
                magnitude += std::fabs(product);
            }
            if (epilogue == whisper::Epilogue::gelu) sum = exactGelu(sum);
            if (epilogue == whisper::Epilogue::accumulate) sum += before[r * n + j];
            ASSERT_NEAR(y[r * n + j], sum, relative * magnitude + 1e-5) << "at " << r << "," << j;
        }
}

struct PathOverride {
    explicit PathOverride(whisper::MatmulPath path) { whisper::overrideMatmulPath(path); }
    ~PathOverride() { whisper::overrideMatmulPath(std::nullopt); }
};

}  // namespace

TEST(Bfloat16, RoundsToNearestEvenAndKeepsSpecialValues) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const Case cases[] = {{1.0f, 0x3F80},
                          {-2.5f, 0xC020},
                          {std::bit_cast<float>(0x3F808000u), 0x3F80},  // a tie rounds to the even 0x3F80
                          {std::bit_cast<float>(0x3F818000u), 0x3F82},  // a tie rounds up to the even 0x3F82
                          {std::bit_cast<float>(0x3F808001u), 0x3F81},
                          {INFINITY, 0x7F80},
                          {3.4e38f, 0x7F80}};  // past the largest bfloat16: infinity
    for (const auto& c : cases) {
        EXPECT_EQ(floatToBfloat16Bits(c.value), c.bits) << c.value;
        std::uint16_t bulk = 0;
        convertFloatToBfloat16(&c.value, &bulk, 1);
        EXPECT_EQ(bulk, c.bits) << c.value;
    }
    EXPECT_TRUE(std::isnan(bfloat16BitsToFloat(floatToBfloat16Bits(NAN))));
    EXPECT_EQ(bfloat16BitsToFloat(0xC020), -2.5f);
}

TEST(Bfloat16, BulkNarrowingRoundsAsOneValueAtATime) {
    // Random bit patterns (NaNs, infinities, subnormals and ties among them) and the edge values,
    // in a count past a multiple of the vector width, from an address off the vector alignment.
    std::mt19937 generator(11);
    std::vector<std::uint32_t> bits(1 + 16 * 40 + 7);
    for (auto& b : bits) b = generator();
    const std::uint32_t edges[] = {0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7f800001u, 0xffffffffu, 0x00000001u,
                                   0x80000000u, 0x3f808000u, 0x3f818000u, 0x7f7fffffu, 0x00008000u, 0x00018000u};
    std::copy(std::begin(edges), std::end(edges), bits.begin() + 20);
    std::vector<float> values(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i) values[i] = std::bit_cast<float>(bits[i]);
    std::vector<std::uint16_t> bulk(values.size());
    convertFloatToBfloat16(values.data() + 1, bulk.data() + 1, values.size() - 1);
    for (std::size_t i = 1; i < values.size(); ++i)
        ASSERT_EQ(bulk[i], floatToBfloat16Bits(values[i])) << std::hex << "bits 0x" << bits[i];
}

TEST(HalfKernels, EveryInstructionSetMatchesTheNaiveSums) {
    // Rows past a multiple of four and widths past a multiple of the vector, so every tail runs;
    // weighted sums over several chunks of rows, of narrow rows and of wide ones.
    struct Case {
        std::size_t rows, k, ld;
    };
    const Case cases[] = {{7, 70, 75}, {4, 64, 64}, {1500, 64, 384}, {64, 224, 224}, {3, 5, 9}, {21, 1300, 1310}};
    for (const auto type : {WeightType::float16, WeightType::bfloat16})
        for (const auto& c : cases) {
            const auto bits = narrowed(randomValues(c.rows * c.ld, 1), type);
            const auto w = widened(bits, type);
            const auto x = randomValues(std::max(c.rows, c.k), 2);
            const auto start = randomValues(std::max(c.rows, c.k), 3);
            for (const auto isa : whisper::availableVectorIsas()) {
                SCOPED_TRACE(std::string(whisper::vectorIsaName(isa)) + " rows " + std::to_string(c.rows) + " k " +
                             std::to_string(c.k));
                auto dots = start;
                whisper::dotRows(bits.data(), type, c.ld, c.rows, c.k, x.data(), dots.data(), 1.0f, isa);
                // With beta 0 the old values are not read: not even NaNs spoil the result.
                std::vector<float> fresh(c.rows, NAN);
                whisper::dotRows(bits.data(), type, c.ld, c.rows, c.k, x.data(), fresh.data(), 0.0f, isa);
                for (std::size_t r = 0; r < c.rows; ++r) {
                    double want = 0.0;
                    for (std::size_t i = 0; i < c.k; ++i) want += static_cast<double>(w[r * c.ld + i]) * x[i];
                    ASSERT_NEAR(dots[r], start[r] + want, 1e-4) << "row " << r;
                    ASSERT_NEAR(fresh[r], want, 1e-4) << "row " << r;
                }
                auto sums = start;
                whisper::weightedRowSum(bits.data(), type, c.ld, c.rows, c.k, x.data(), sums.data(), isa);
                for (std::size_t i = 0; i < c.k; ++i) {
                    double want = start[i];
                    for (std::size_t r = 0; r < c.rows; ++r) want += static_cast<double>(x[r]) * w[r * c.ld + i];
                    ASSERT_NEAR(sums[i], want, 1e-3) << "column " << i;
                }
            }
        }
}

TEST(HalfKernels, SixteenBitLinearMatchesNaiveOnEveryPathAndSplit) {
    ComputePool pool(4);
    struct Case {
        std::size_t rows, k, n;
        whisper::Epilogue epilogue;
    };
    // Few rows go to the per-token kernels; many to oneDNN, split by columns, by rows or both.
    const Case cases[] = {{1, 96, 1000, whisper::Epilogue::none},   {3, 64, 200, whisper::Epilogue::accumulate},
                          {1, 64, 333, whisper::Epilogue::gelu},    {70, 48, 40, whisper::Epilogue::gelu},
                          {64, 64, 640, whisper::Epilogue::none},   {37, 32, 130, whisper::Epilogue::accumulate},
                          {300, 96, 96, whisper::Epilogue::accumulate},
                          // 20 tiles on 4 threads: equal blocks of columns and rows.
                          {256, 32, 1280, whisper::Epilogue::gelu}};
    for (const auto path : matmulPathsHere()) {
        const PathOverride forced(path);
        // bfloat16 inputs carry 8 significant bits: each product is off by at most about 2^-7 of itself.
        const double relative = path == whisper::MatmulPath::bfloat16 ? 8e-3 : 1e-5;
        for (const auto type : {WeightType::float16, WeightType::bfloat16})
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(whisper::matmulPathName(path)) + " rows " + std::to_string(c.rows) + " n " +
                             std::to_string(c.n));
                const auto bits = narrowed(randomValues(c.n * c.k, 2), type);
                const auto w = widened(bits, type);
                const auto x = randomValues(c.rows * c.k, 1);
                const auto bias = randomValues(c.n, 3);
                auto y = randomValues(c.rows * c.n, 4);
                const auto before = y;
                whisper::linear(pool, x.data(), c.k, c.rows, c.k, whisper::WeightMatrix{bits.data(), type}, c.n,
                                bias.data(), y.data(), c.n, c.epilogue);
                expectNaiveProduct(y, x, w, bias, before, c.rows, c.k, c.n, c.epilogue, relative);
            }
    }
}

// The encoder's layers hand bfloat16 activations from product to product on the bfloat16 path:
// into a product, out of one, or both, with row strides wider than the rows.
TEST(HalfKernels, LargeProductsTakeAndGiveBfloat16Activations) {
    using whisper::ActivationType;
    ComputePool pool(4);
    const std::size_t rows = 70, k = 48, n = 130, ldx = 64, ldy = 150;
    const auto bits = narrowed(randomValues(n * k, 2), WeightType::bfloat16);
    const auto w = widened(bits, WeightType::bfloat16);
    const auto x = widened(narrowed(randomValues(rows * ldx, 1), WeightType::bfloat16), WeightType::bfloat16);
    const auto bias = randomValues(n, 3);
    const auto activations = [](std::vector<float>& floats, std::vector<std::uint16_t>& halves, ActivationType type,
                                std::size_t ld) {
        return type == ActivationType::bfloat16 ? whisper::Activations{halves.data(), type, ld}
                                                : whisper::Activations{floats.data(), type, ld};
    };
    {
        // The float32 path has no use for them and says so.
        const PathOverride forced(whisper::MatmulPath::float32);
        auto xs = narrowed(x, WeightType::bfloat16);
        std::vector<float> y(rows * ldy);
        EXPECT_THROW(whisper::matmulLarge(pool, {xs.data(), ActivationType::bfloat16, ldx}, rows, k,
                                          {bits.data(), WeightType::bfloat16}, n, nullptr,
                                          {y.data(), ActivationType::float32, ldy}, whisper::Epilogue::none),
                     std::invalid_argument);
    }
    if (whisper::detectedMatmulPath() != whisper::MatmulPath::bfloat16)
        GTEST_SKIP() << "this processor has no bfloat16 products";
    const PathOverride forced(whisper::MatmulPath::bfloat16);
    struct Case {
        ActivationType in, out;
        whisper::Epilogue epilogue;
    };
    const Case cases[] = {{ActivationType::bfloat16, ActivationType::float32, whisper::Epilogue::accumulate},
                          {ActivationType::float32, ActivationType::bfloat16, whisper::Epilogue::gelu},
                          {ActivationType::bfloat16, ActivationType::bfloat16, whisper::Epilogue::none}};
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        auto xFloats = x;
        auto xHalves = narrowed(x, WeightType::bfloat16);
        auto yFloats = randomValues(rows * ldy, 4);
        auto yHalves = narrowed(yFloats, WeightType::bfloat16);
        // What y holds before, as the product reads it for the residual add.
        const auto before = c.out == ActivationType::bfloat16 ? widened(yHalves, WeightType::bfloat16) : yFloats;
        whisper::matmulLarge(pool, activations(xFloats, xHalves, c.in, ldx), rows, k,
                             {bits.data(), WeightType::bfloat16}, n, bias.data(),
                             activations(yFloats, yHalves, c.out, ldy), c.epilogue);
        const auto y = c.out == ActivationType::bfloat16 ? widened(yHalves, WeightType::bfloat16) : yFloats;
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t j = 0; j < n; ++j) {
                double sum = bias[j], magnitude = std::fabs(bias[j]);
                for (std::size_t i = 0; i < k; ++i) {
                    sum += static_cast<double>(x[r * ldx + i]) * w[j * k + i];
                    magnitude += std::fabs(static_cast<double>(x[r * ldx + i]) * w[j * k + i]);
                }
                if (c.epilogue == whisper::Epilogue::gelu) sum = exactGelu(sum);
                if (c.epilogue == whisper::Epilogue::accumulate) sum += before[r * ldy + j];
                // Products of bfloat16 values are exact in float32; a bfloat16 result is rounded once.
                const double allowed =
                    c.out == ActivationType::bfloat16 ? 4e-3 * std::fabs(sum) + 1e-5 * magnitude : 1e-5 * magnitude;
                ASSERT_NEAR(y[r * ldy + j], sum, allowed + 1e-5) << "at " << r << "," << j;
            }
            // Columns past n are not written.
            for (std::size_t j = n; j < ldy; ++j) ASSERT_EQ(y[r * ldy + j], before[r * ldy + j]);
        }
    }
}

// Weights prepacked at load in the tiles oneDNN's bfloat16 kernels read: the same products as the
// rows they came from, however the pool splits them (blocks of whole tiles, rows apart), for widths
// past a multiple of the tile and inputs past a multiple of its depth.
TEST(HalfKernels, PrepackedWeightsGiveTheProductsOfTheirRows) {
    using whisper::WeightLayout;
    {
        // The float32 path keeps rows, and refuses tiles it cannot read.
        const PathOverride forced(whisper::MatmulPath::float32);
        whisper::HalfMatrix plain{WeightType::bfloat16, weightsOf(narrowed(randomValues(64 * 32, 2), WeightType::bfloat16))};
        EXPECT_EQ(whisper::packedForLargeProducts(plain, 64, 32).layout, WeightLayout::rows);
        ComputePool pool(2);
        std::vector<float> x(32 * 32), y(32 * 64);
        EXPECT_THROW(whisper::matmulLarge(pool, x.data(), 32, 32, 32,
                                          {plain.bits.data(), WeightType::bfloat16, WeightLayout::productTiles}, 64,
                                          nullptr, y.data(), 64, whisper::Epilogue::none),
                     std::invalid_argument);
    }
    if (whisper::detectedMatmulPath() != whisper::MatmulPath::bfloat16)
        GTEST_SKIP() << "this processor has no bfloat16 products";
    const PathOverride forced(whisper::MatmulPath::bfloat16);
    // Too narrow for a tile, or float16: kept as rows.
    const whisper::HalfMatrix narrow{WeightType::bfloat16, weightsOf(narrowed(randomValues(40 * 64, 2), WeightType::bfloat16))};
    EXPECT_EQ(whisper::packedForLargeProducts(narrow, 40, 64).layout, WeightLayout::rows);
    const whisper::HalfMatrix half{WeightType::float16, weightsOf(narrowed(randomValues(64 * 64, 2), WeightType::float16))};
    EXPECT_EQ(whisper::packedForLargeProducts(half, 64, 64).layout, WeightLayout::rows);

    struct Case {
        int threads;
        std::size_t rows, k, n;
        whisper::Epilogue epilogue;
    };
    const Case cases[] = {{4, 70, 48, 130, whisper::Epilogue::none},      {3, 300, 240, 200, whisper::Epilogue::gelu},
                          {1, 37, 64, 64, whisper::Epilogue::accumulate}, {8, 400, 96, 1000, whisper::Epilogue::none},
                          {4, 20, 40, 640, whisper::Epilogue::accumulate},
                          // 20 tiles on 8 threads: equal blocks, 4 of columns by 4 of rows.
                          {8, 300, 64, 1280, whisper::Epilogue::accumulate},
                          // An odd number of inputs: the last one's pair is padding.
                          {2, 50, 45, 100, whisper::Epilogue::none},
                          // 2 MiB of weights: their tiles laid out on the pool's threads, not the caller's.
                          {4, 3, 1024, 1024, whisper::Epilogue::none}};
    for (const auto& c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " rows " + std::to_string(c.rows) + " k " +
                     std::to_string(c.k) + " n " + std::to_string(c.n));
        ComputePool pool(c.threads);
        whisper::HalfMatrix plain{WeightType::bfloat16, weightsOf(narrowed(randomValues(c.n * c.k, 2), WeightType::bfloat16))};
        const auto w = widened(plain.bits, WeightType::bfloat16);
        const auto packed = whisper::packedForLargeProducts(plain, c.n, c.k);
        if (packed.layout != WeightLayout::productTiles) GTEST_SKIP() << "oneDNN wants another layout here";
        const auto x = widened(narrowed(randomValues(c.rows * c.k, 1), WeightType::bfloat16), WeightType::bfloat16);
        const auto bias = randomValues(c.n, 3);
        const auto before = randomValues(c.rows * c.n, 4);
        auto y = before;
        whisper::linear(pool, x.data(), c.k, c.rows, c.k, packed.view(), c.n, bias.data(), y.data(), c.n, c.epilogue);
        // Products of bfloat16 values are exact in float32.
        expectNaiveProduct(y, x, w, bias, before, c.rows, c.k, c.n, c.epilogue, 1e-5);
    }
}

// Self-attention as the encoder runs it: queries, keys and values side by side in one buffer of
// rows three times as wide, 130 rows crossing a block edge, on both paths.
TEST(HalfKernels, AttentionOnEveryPathMatchesNaivePerHeadSoftmax) {
    using whisper::ActivationType;
    ComputePool pool(3);
    const std::size_t t = 130, heads = 2, dh = 8, width = heads * dh, ld = 3 * width;
    for (const auto path : matmulPathsHere()) {
        SCOPED_TRACE(whisper::matmulPathName(path));
        const PathOverride forced(path);
        const auto type = whisper::activationTypeOf(path);
        const bool narrow = type == ActivationType::bfloat16;
        auto qkv = randomValues(t * ld, 5);
        if (narrow) qkv = widened(narrowed(qkv, WeightType::bfloat16), WeightType::bfloat16);
        auto qkvHalves = narrowed(qkv, WeightType::bfloat16);
        std::vector<float> out(t * width);
        std::vector<std::uint16_t> outHalves(t * width);
        const whisper::Activations all{narrow ? static_cast<void*>(qkvHalves.data()) : qkv.data(), type, ld};
        const whisper::Activations result{narrow ? static_cast<void*>(outHalves.data()) : out.data(), type, width};
        whisper::attentionLarge(pool, all, all.from(width), all.from(2 * width), t, t, heads, dh, result);
        if (narrow) out = widened(outHalves, WeightType::bfloat16);
        // Weights rounded to 8 bits and a rounded result: a few parts in a thousand of values below 1.
        const double allowed = narrow ? 1e-2 : 1e-5;
        const auto want =
            naiveAttention(qkv.data(), ld, qkv.data() + width, ld, qkv.data() + 2 * width, ld, t, t, heads, dh);
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[i], want[i], allowed) << "at " << i;
    }
}
