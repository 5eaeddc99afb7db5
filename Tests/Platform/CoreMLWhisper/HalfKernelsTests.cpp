// The 16-bit weight paths: the per-token kernels on every instruction set this processor runs, and
// the large products on both matmul paths (float32 always; bfloat16 where the processor has it).

#include "WhisperTestSupport.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/HalfKernels.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

using whisper::WeightType;

namespace {

// The fixed seed makes each run see the same numbers, and callers give weights, inputs and
// starting values different seeds so that they are not copies of one another.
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

// The expected sums are built from weights narrowed and then widened again, so the rounding lost
// in storing 16 bits is not counted as an error of the kernel under test.
std::vector<float> widened(const std::vector<std::uint16_t>& bits, WeightType type) {
    std::vector<float> values(bits.size());
    whisper::widenToFloat(bits.data(), type, values.data(), bits.size());
    return values;
}

// The erf form of GELU, not the tanh approximation: for x = 1 it gives 0.5 · (1 + 0.6827), about
// 0.8413.
double exactGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Holds the process-wide override for one scope. The destructor also runs when a fatal assertion
// returns early from the test, so a forced path does not leak into the next one.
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
    // A bfloat16 is the upper half of a float32, so 1.0f, 0x3F800000, becomes 0x3F80. The lower
    // half decides the rounding: 0x8000 is a tie, and 0x8001 is just past it and goes up to
    // 0x3F81.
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
    // NaN has many bit patterns, so only its being NaN after the round trip is checked.
    EXPECT_TRUE(std::isnan(bfloat16BitsToFloat(floatToBfloat16Bits(NAN))));
    EXPECT_EQ(bfloat16BitsToFloat(0xC020), -2.5f);
}

TEST(HalfKernels, EveryInstructionSetMatchesTheNaiveSums) {
    // Rows past a multiple of four and widths past a multiple of the vector, so every tail runs.
    struct Case {
        std::size_t rows, k, ld;
    };
    // In the first case 7 rows leave 3 after a group of four, and a stride of 75 leaves 5 unused
    // values after each row of 70, which a kernel that confuses k with ld would pick up.
    const Case cases[] = {{7, 70, 75}, {4, 64, 64}, {1500, 64, 384}, {64, 224, 224}, {3, 5, 9}};
    for (const auto type : {WeightType::float16, WeightType::bfloat16})
        for (const auto& c : cases) {
            const auto bits = narrowed(randomValues(c.rows * c.ld, 1), type);
            const auto w = widened(bits, type);
            // Both kernels share x and start: the dot products read k inputs and add to one output
            // a row, the row sum reads one input a row and adds to k outputs. Hence the larger of
            // the two sizes.
            const auto x = randomValues(std::max(c.rows, c.k), 2);
            const auto start = randomValues(std::max(c.rows, c.k), 3);
            for (const auto isa : whisper::availableVectorIsas()) {
                SCOPED_TRACE(std::string(whisper::vectorIsaName(isa)) + " rows " + std::to_string(c.rows) + " k " +
                             std::to_string(c.k));
                auto dots = start;
                whisper::dotRows(bits.data(), type, c.ld, c.rows, c.k, x.data(), dots.data(), 1.0f, isa);
                for (std::size_t r = 0; r < c.rows; ++r) {
                    double want = start[r];
                    for (std::size_t i = 0; i < c.k; ++i) want += static_cast<double>(w[r * c.ld + i]) * x[i];
                    ASSERT_NEAR(dots[r], want, 1e-4) << "row " << r;
                }
                auto sums = start;
                whisper::weightedRowSum(bits.data(), type, c.ld, c.rows, c.k, x.data(), sums.data(), isa);
                for (std::size_t i = 0; i < c.k; ++i) {
                    double want = start[i];
                    for (std::size_t r = 0; r < c.rows; ++r) want += static_cast<double>(x[r]) * w[r * c.ld + i];
                    // A column here sums up to 1500 rows, while a dot product above has at most
                    // 224 terms, so float rounding is given a wider bound.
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
                          {300, 96, 96, whisper::Epilogue::accumulate}};
    for (const auto path : matmulPathsHere()) {
        const PathOverride forced(path);
        // bfloat16 inputs carry 8 significant bits: each product is off by at most about 2^-7 of itself.
        const double relative = path == whisper::MatmulPath::bfloat16 ? 8e-3 : 1e-5;
        for (const auto type : {WeightType::float16, WeightType::bfloat16})
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(whisper::matmulPathName(path)) + " rows " + std::to_string(c.rows) + " n " +
                             std::to_string(c.n));
                // Weights are stored one row of k values for each output column, so output j uses
                // w[j · k] onwards.
                const auto bits = narrowed(randomValues(c.n * c.k, 2), type);
                const auto w = widened(bits, type);
                const auto x = randomValues(c.rows * c.k, 1);
                const auto bias = randomValues(c.n, 3);
                auto y = randomValues(c.rows * c.n, 4);
                // Only the accumulate epilogue may add to what y held. The other two must
                // overwrite these random values, since their expected sums leave them out.
                const auto before = y;
                whisper::linear(pool, x.data(), c.k, c.rows, c.k, whisper::WeightMatrix{bits.data(), type}, c.n,
                                bias.data(), y.data(), c.n, c.epilogue);
                for (std::size_t r = 0; r < c.rows; ++r)
                    for (std::size_t j = 0; j < c.n; ++j) {
                        // Rounding error grows with the size of the terms, not with a sum in which
                        // they may cancel. A bias of 0.5 with products 0.5 and -0.9 sums to 0.1
                        // but has magnitude 1.9, which allows about 0.015 on the bfloat16 path.
                        double sum = bias[j], magnitude = std::fabs(bias[j]);
                        for (std::size_t i = 0; i < c.k; ++i) {
                            const double product = static_cast<double>(x[r * c.k + i]) * w[j * c.k + i];
                            sum += product;
                            magnitude += std::fabs(product);
                        }
                        // GELU acts on the sum with its bias, and the earlier output is added
                        // last. GELU's slope stays below about 1.13, so it hardly enlarges an
                        // error and the same tolerance serves.
                        if (c.epilogue == whisper::Epilogue::gelu) sum = exactGelu(sum);
                        if (c.epilogue == whisper::Epilogue::accumulate) sum += before[r * c.n + j];
                        ASSERT_NEAR(y[r * c.n + j], sum, relative * magnitude + 1e-5) << "at " << r << "," << j;
                    }
            }
    }
}
