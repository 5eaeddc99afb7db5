/*
 * Checks the Whisper kernels against slow double-precision references worked out from the
 * formulas, and also covers the processor feature caps and the thread pool. Inputs are fixed
 * tables, stepped series or pseudo-random values from fixed seeds, so a failing run can be
 * repeated. The element-wise tests loop over the instruction sets this processor offers and name
 * the set in the failure trace. Kernels that work in place get a fresh buffer each round, so the
 * reference is taken from values the kernel has not touched. The linear, attention and convolution
 * tests pass a ComputePool instead of an instruction set, with sizes chosen to reach different
 * ways of splitting the work.
 */
#include "WhisperTestSupport.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/CpuFeatures.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The same seed gives the same values on each call, so tests use different seeds for inputs,
// weights and biases to keep them from being copies of one another. Values lie in [-spread,
// spread).
std::vector<float> randomValues(std::size_t count, unsigned seed, float spread = 1.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-spread, spread);
    std::vector<float> v(count);
    for (auto& x : v) x = uniform(generator);
    return v;
}

// The erf form, not the tanh approximation: the two differ by far more than the tolerances used
// below.
double exactGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

}  // namespace

// QUILLET_CPU_CAP lets one machine run the paths of lesser ones (the test runs under "avx2" and
// "sse" use it): each cap keeps exactly what such a processor has.
TEST(CpuFeatures, ACapKeepsOnlyWhatTheLesserProcessorHas) {
    const CpuFeatures everything{.avx2 = true, .fma = true, .f16c = true, .avx512f = true, .avx512bf16 = true,
                                 .amxBf16 = true};
    struct Case {
        const char* name;
        const char* kept;
    };
    for (const Case c : {Case{"avx512", "avx2 fma f16c avx512f"}, Case{"avx2", "avx2 fma f16c"},
                         Case{"sse", "(none of avx2 fma f16c avx512f avx512_bf16 amx_bf16)"}}) {
        // The result is dereferenced two lines on, so the ASSERT has to stop the test first if the
        // name is not known.
        const auto cap = CpuFeatures::capNamed(c.name);
        ASSERT_TRUE(cap) << c.name;
        EXPECT_EQ(everything.cappedAt(*cap).text(), c.kept) << c.name;
    }
    // Names match whole and in lower case: a prefix such as "avx" or a list such as "avx2,fma"
    // yields no cap rather than the nearest one.
    for (const char* unknown : {"", "AVX2", "avx", "avx2,fma"}) EXPECT_FALSE(CpuFeatures::capNamed(unknown)) << unknown;
}

// The element-wise kernels are written once per instruction set: each set this processor runs is
// checked, on lengths that leave a partial last vector.
TEST(WhisperKernels, GeluFollowsTheErfFormulaAcrossItsRangeOnEveryInstructionSet) {
    std::vector<float> xs = {-12.0f, -6.0f, -3.0f, -1.5f, -1.0f, -0.5f, -1e-3f, 0.0f,
                             1e-3f,  0.5f,  1.0f,  1.5f,  3.0f,  6.0f,  12.0f};
    for (float x = -8.0f; x <= 8.0f; x += 0.037f) xs.push_back(x);
    for (const auto isa : whisper::availableVectorIsas()) {
        SCOPED_TRACE(whisper::vectorIsaName(isa));
        // The kernel overwrites its argument, so it gets a copy; xs stays as the input for the
        // reference and for the next instruction set.
        std::vector<float> vectorised = xs;
        whisper::geluInPlace(vectorised.data(), vectorised.size(), isa);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double want = exactGelu(xs[i]);
            // Absolute up to |x| = 1, then growing with |x|, because GELU approaches x itself for
            // large inputs: at x = 12 the bound is 1.2e-5, while neighbouring floats there are
            // already about 1e-6 apart.
            const double tolerance = 1e-6 * std::max(1.0, std::fabs(static_cast<double>(xs[i])));
            EXPECT_NEAR(whisper::gelu(xs[i]), want, tolerance) << "x = " << xs[i];
            ASSERT_NEAR(vectorised[i], want, tolerance) << "x = " << xs[i];
        }
    }
}

TEST(WhisperKernels, ExpIsAccurateAndUnderflowsToZeroOnEveryInstructionSet) {
    std::vector<float> xs;
    // Just inside the range where the result is a normal, finite float (about -87.3 to 88.7), so
    // the ratio to the exact value is a fair measure at both ends.
    for (float x = -87.0f; x <= 88.0f; x += 0.173f) xs.push_back(x);
    for (const auto isa : whisper::availableVectorIsas()) {
        SCOPED_TRACE(whisper::vectorIsaName(isa));
        std::vector<float> e = xs;
        whisper::expInPlace(e.data(), e.size(), isa);
        for (std::size_t i = 0; i < xs.size(); ++i)
            ASSERT_NEAR(e[i] / std::exp(static_cast<double>(xs[i])), 1.0, 1e-6) << "x = " << xs[i];
        // exp(-100) is about 4e-44, which a float can still hold as a subnormal; the kernel has to
        // give exactly zero all the same, so that masked entries carry no weight.
        std::vector<float> masked = {-100.0f, -10000.0f, -INFINITY};
        whisper::expInPlace(masked.data(), masked.size(), isa);
        for (float v : masked) EXPECT_EQ(v, 0.0f);
    }
}

TEST(WhisperKernels, FloorLog10MatchesTheLibraryAndTakesWhatIsNotFiniteThroughItOnEveryInstructionSet) {
    // Zero, values at and below the floor, subnormals, both sides of each mantissa's √½ split, every
    // exponent up to the largest float, negatives; 131 of them, so that each set ends on a partial vector.
    std::vector<float> xs = {0.0f, 1e-40f, 1e-12f, 1e-10f, 1.0001e-10f, std::numeric_limits<float>::min(),
                             0.7071067f, 0.7071069f, 1.0f, 1.4142135f, 2.0f, -3.0f,
                             std::numeric_limits<float>::max()};
    // Bounded by the number of values, not by x: 13 chosen above and 118 from this series. A
    // factor below 2 skips no binary exponent on the way. 131 leaves 3 over for vectors of 4, 8 or
    // 16 floats.
    for (float x = 1.3e-10f; xs.size() < 131; x *= 1.83f) xs.push_back(x);
    // Clamps before taking the logarithm, so zero, negatives and anything below 1e-10 all give
    // -10.
    const auto floorLog = [](float x) { return std::log10(std::max(static_cast<double>(x), 1e-10)); };
    for (const auto isa : whisper::availableVectorIsas()) {
        SCOPED_TRACE(whisper::vectorIsaName(isa));
        std::vector<float> y(xs.size());
        const float highest = whisper::floorLog10(xs.data(), y.data(), xs.size(), isa);
        double want = -INFINITY;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double expected = floorLog(xs[i]);
            // The maximum is taken over the kernel's own outputs, not the expected ones, so the
            // returned value can be compared exactly with what was stored.
            want = std::max(want, static_cast<double>(y[i]));
            ASSERT_NEAR(y[i], expected, 3e-7 * std::max(1.0, std::fabs(expected))) << "x = " << xs[i];
        }
        EXPECT_EQ(highest, want);
        // An infinite or NaN energy comes out as the library's logarithm gives it; the rest stay exact.
        std::vector<float> odd = xs;
        odd[5] = INFINITY;
        odd[40] = NAN;
        const float oddHighest = whisper::floorLog10(odd.data(), y.data(), odd.size(), isa);
        EXPECT_EQ(y[5], INFINITY);
        EXPECT_TRUE(std::isnan(y[40]));
        // The NaN's neighbour: in vectors of 4, 8 or 16 counted from the start, 41 shares one with
        // 40, so this shows that one odd lane does not disturb the others.
        EXPECT_NEAR(y[41], floorLog(odd[41]), 3e-7 * std::max(1.0, std::fabs(floorLog(odd[41]))));
        // The NaN at 40 comes after the infinity at 5 and must not replace it as the maximum.
        EXPECT_EQ(oddHighest, INFINITY);
    }
}

TEST(WhisperKernels, SoftmaxMatchesDoublePrecisionAndIgnoresMaskedEntriesOnEveryInstructionSet) {
    const float scale = 0.125f;
    for (const std::size_t count : {std::size_t{300}, std::size_t{1500}, std::size_t{7}})
        for (const auto isa : whisper::availableVectorIsas()) {
            SCOPED_TRACE(std::string(whisper::vectorIsaName(isa)) + " count " + std::to_string(count));
            auto row = randomValues(count, 7, 5.0f);
            row[count / 2] = 100.0f;  // the maximum in the middle of a vector
            // Set after the maximum on purpose: for count 7, count / 2 is also 3, and the entry
            // must end up masked for the zero check below.
            row[3] = -10000.0f;
            std::vector<double> want(row.size());
            double maximum = -1e300, sum = 0.0;
            for (float v : row) maximum = std::max(maximum, static_cast<double>(v) * scale);
            // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows. The
            // masked entry becomes about exp(-1250), which is zero even in double. Each term is
            // stored in want and added to sum in one expression.
            for (std::size_t i = 0; i < row.size(); ++i) sum += want[i] = std::exp(row[i] * scale - maximum);
            // Overwrites row with the probabilities, so the reference has to be complete before
            // this call.
            whisper::softmaxRow(row.data(), row.size(), scale, isa);
            for (std::size_t i = 0; i < row.size(); ++i) {
                const double exact = want[i] / sum;
                ASSERT_NEAR(row[i], exact, exact * 1e-6 + 1e-12) << "at " << i;
            }
            EXPECT_EQ(row[3], 0.0f);
        }
}

TEST(WhisperKernels, LayerNormMatchesDoublePrecisionOnEveryInstructionSet) {
    // 83 leaves 3 values over for vectors of 4, 8 or 16, and several rows show that each is
    // normalised by its own mean and variance while sharing gamma and beta.
    const std::size_t rows = 3, width = 83;
    const auto x = randomValues(rows * width, 5, 4.0f);
    const auto gamma = randomValues(width, 6), beta = randomValues(width, 8);
    for (const auto isa : whisper::availableVectorIsas()) {
        SCOPED_TRACE(whisper::vectorIsaName(isa));
        std::vector<float> y(rows * width);
        whisper::layerNorm(x.data(), y.data(), rows, width, gamma.data(), beta.data(), 1e-5f, isa);
        for (std::size_t r = 0; r < rows; ++r) {
            double mean = 0.0, squares = 0.0;
            for (std::size_t i = 0; i < width; ++i) mean += x[r * width + i] / static_cast<double>(width);
            for (std::size_t i = 0; i < width; ++i) squares += std::pow(x[r * width + i] - mean, 2);
            // Variance divides by width, not width - 1, and epsilon is added under the root,
            // matching the 1e-5f passed to the kernel.
            const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(width) + 1e-5);
            for (std::size_t i = 0; i < width; ++i)
                ASSERT_NEAR(y[r * width + i], (x[r * width + i] - mean) * inverse * gamma[i] + beta[i], 1e-5)
                    << "row " << r << " at " << i;
        }
    }
}

TEST(WhisperKernels, SoftmaxNumeratorsInBfloat16MatchDoublePrecisionOnEveryInstructionSet) {
    // A row as long as the encoder's (1,500 frames) and one off the vector width; a masked entry.
    for (const std::size_t count : {std::size_t{1500}, std::size_t{37}})
        for (const auto isa : whisper::availableVectorIsas()) {
            SCOPED_TRACE(std::string(whisper::vectorIsaName(isa)) + " count " + std::to_string(count));
            const auto row = [&] {
                auto values = randomValues(count, 9, 40.0f);
                values[3] = -10000.0f;
                return values;
            }();
            const float scale = 0.125f;
            double maximum = -1e300, want = 0.0;
            for (float v : row) maximum = std::max(maximum, static_cast<double>(v) * scale);
            // The kernel works on a copy because the loop after the call still reads the original
            // row.
            auto scratch = row;
            std::vector<std::uint16_t> out(count);
            const float sum = whisper::softmaxNumeratorsToBfloat16(scratch.data(), count, scale, out.data(), isa);
            for (std::size_t i = 0; i < count; ++i) {
                const double exact = std::exp(row[i] * scale - maximum);
                want += exact;
                // bfloat16 keeps 8 significant bits: rounding is off by at most 2^-8 of the value.
                ASSERT_NEAR(bfloat16BitsToFloat(out[i]), exact, exact / 256 + 1e-30) << "at " << i;
            }
            // The returned sum is held to 1e-6, far tighter than the 1/256 allowed for each
            // output, so it has to follow the unrounded numerators. Dividing by it is left to the
            // caller.
            EXPECT_NEAR(sum, want, want * 1e-6);
            // Compared as bits: the masked entry has to be positive zero, since negative zero
            // would be 0x8000.
            EXPECT_EQ(out[3], 0);
        }
}

TEST(WhisperKernels, LinearMatchesNaiveProductOnEverySplit) {
    ComputePool pool(4);
    struct Case {
        std::size_t rows, k, n;
        whisper::Epilogue epilogue;
    };
    // Many rows split by rows; one or a few rows split by output features (with a ragged last block).
    const Case cases[] = {{64, 48, 40, whisper::Epilogue::none},     {70, 33, 17, whisper::Epilogue::gelu},
                          {37, 16, 24, whisper::Epilogue::accumulate}, {1, 96, 1000, whisper::Epilogue::none},
                          {1, 64, 333, whisper::Epilogue::gelu},       {1, 50, 130, whisper::Epilogue::accumulate},
                          {3, 40, 200, whisper::Epilogue::accumulate}};
    for (const auto& c : cases) {
        const auto x = randomValues(c.rows * c.k, 1);
        // Laid out [n, k]: the k weights of output j are consecutive, starting at j * k.
        const auto w = randomValues(c.n * c.k, 2);
        const auto bias = randomValues(c.n, 3);
        // The output starts out filled with noise, so the none and gelu cases fail if the kernel
        // adds to what was there, and accumulate fails if it overwrites it.
        auto y = randomValues(c.rows * c.n, 4);
        const auto before = y;
        whisper::linear(pool, x.data(), c.k, c.rows, c.k, w.data(), c.n, bias.data(), y.data(), c.n, c.epilogue);
        for (std::size_t r = 0; r < c.rows; ++r)
            for (std::size_t j = 0; j < c.n; ++j) {
                double sum = bias[j];
                for (std::size_t i = 0; i < c.k; ++i) sum += static_cast<double>(x[r * c.k + i]) * w[j * c.k + i];
                if (c.epilogue == whisper::Epilogue::gelu) sum = exactGelu(sum);
                // Accumulate adds the old output to product plus bias, with no GELU applied.
                if (c.epilogue == whisper::Epilogue::accumulate) sum += before[r * c.n + j];
                ASSERT_NEAR(y[r * c.n + j], sum, 1e-4) << "rows " << c.rows << " n " << c.n << " at " << r << "," << j;
            }
    }
}

TEST(WhisperKernels, AttentionMatchesNaivePerHeadSoftmax) {
    ComputePool pool(3);
    // Query and key counts differ, so mixing up the two dimensions would show in the result.
    const std::size_t tq = 130, tk = 37, heads = 2, dh = 8, width = heads * dh;  // 130 rows cross a block edge
    const auto q = randomValues(tq * width, 5), k = randomValues(tk * width, 6), v = randomValues(tk * width, 7);
    std::vector<float> out(tq * width);
    whisper::attention(pool, q.data(), width, k.data(), width, v.data(), width, tq, tk, heads, dh, out.data(), width);
    const auto want = naiveAttention(q.data(), width, k.data(), width, v.data(), width, tq, tk, heads, dh);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-5) << "at " << i;
}

TEST(WhisperKernels, ConvolutionMatchesNaiveWithPaddingAndStride) {
    ComputePool pool(2);
    const std::size_t in = 5, out = 7;
    const auto w = randomValues(out * in * 3, 9);  // [out, in, tap]
    const auto bias = randomValues(out, 10);
    // Long inputs run in passes of frames: the taps at each pass's edges read the neighbouring pass's input.
    for (const std::size_t timeIn : {std::size_t{21}, std::size_t{1101}}) {
        for (std::size_t stride : {1u, 2u}) {
            const auto x = randomValues(timeIn * in, 8);  // [time, channel]
            // The input length divided by the stride, rounded up: 21 frames at stride 2 give 20 /
            // 2 + 1 = 11, and stride 1 keeps the length.
            const std::size_t timeOut = (timeIn - 1) / stride + 1;
            std::vector<float> y(timeOut * out);
            whisper::conv1dK3Gelu(pool, x.data(), timeIn, in, stride, w.data(), bias.data(), out, y.data());
            for (std::size_t t = 0; t < timeOut; ++t)
                for (std::size_t o = 0; o < out; ++o) {
                    double sum = bias[o];
                    for (std::size_t tap = 0; tap < 3; ++tap) {
                        // Signed because the first tap of frame 0 falls at -1, which would wrap
                        // around in std::size_t.
                        const long source = static_cast<long>(t * stride + tap) - 1;
                        // Skipping a tap equals one frame of zero padding at each end: with 21
                        // frames at stride 2, the last output (t = 10) reads 19 and 20, and its
                        // third tap falls at 21.
                        if (source < 0 || source >= static_cast<long>(timeIn)) continue;
                        // Taps are innermost in w: output 1, channel 2, tap 1 is at (1 * 5 + 2) *
                        // 3 + 1 = 22.
                        for (std::size_t i = 0; i < in; ++i)
                            sum += static_cast<double>(w[(o * in + i) * 3 + tap]) *
                                   x[static_cast<std::size_t>(source) * in + i];
                    }
                    ASSERT_NEAR(y[t * out + o], exactGelu(sum), 1e-5)
                        << "time " << timeIn << " stride " << stride << " t " << t;
                }
        }
    }
}

TEST(ComputePool, RunsEveryTaskOnceAndPassesOnTheFirstError) {
    ComputePool pool(4);
    // Atomic so that an index handed to two threads by mistake is counted as 2 rather than lost in
    // a data race.
    std::vector<std::atomic<int>> hits(1000);
    pool.parallelFor(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
    // Reading right after the call also relies on parallelFor returning only once its tasks are
    // done.
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);

    // The exception has to reach the calling thread: one that escaped a worker thread's function
    // would end the process.
    EXPECT_THROW(pool.parallelFor(50, [](std::size_t i) {
        if (i == 17) throw std::runtime_error("task failed");
    }), std::runtime_error);

    // Still usable, also from inside a task (the nested job runs inline) and after resizing.
    std::atomic<int> nested{0};
    // 8 outer tasks of 5 inner ones make the 40 expected below; a nested call that waited for busy
    // workers could hang here.
    pool.parallelFor(8, [&](std::size_t) { pool.parallelFor(5, [&](std::size_t) { nested.fetch_add(1); }); });
    EXPECT_EQ(nested.load(), 40);
    pool.setThreadCount(2);
    EXPECT_EQ(pool.threadCount(), 2);
    std::atomic<int> count{0};
    // Far more tasks than the two threads left, so a resize that lost or repeated work would
    // change the count.
    pool.parallelFor(100, [&](std::size_t) { count.fetch_add(1); });
    EXPECT_EQ(count.load(), 100);
}
