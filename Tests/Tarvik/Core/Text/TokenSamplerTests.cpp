/*
 * Checks the greedy sampler's choices and log-probabilities, and the row arithmetic in LogitsMath
 * and whisper::expInPlace under it. An update takes the tokens so far, a logits row and the
 * log-probabilities so far, and returns both lists with the new token added; finalize closes the
 * lists with the end token. Randomness comes in as a function, so tests pass a fixed draw or a
 * seeded engine and can repeat a choice. Results are held against a numpy reference, a fresh
 * sampler or sums made in full, often bit for bit.
 */
#include "DecoderTestSupport.h"

#include "Platform/CoreML/Whisper/WhisperKernels.h"
#include "Tooling/Npy.h"
#include "Tarvik/Core/Text/LogitsMath.h"
#include "Tarvik/Core/Text/TokenSampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace {

using Tokens = std::vector<std::int64_t>;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr int V = 51865;
// Rows shorter than this id cannot yield the end token.
constexpr std::int64_t eot = 50257;

DecodingOptions withTopK(std::int64_t k) {
    DecodingOptions options;
    options.topK = k;
    return options;
}

UniformRandom fixedDraw(float r) {
    return [r] { return r; };
}

}  // namespace

TEST(TokenSamplers, ChoicesAndLogProbabilitiesMatchNumpy) {
    const auto out = std::filesystem::temp_directory_path() / ("sampler-reference-" + std::to_string(::getpid()));
    runTextReference({"logits", "11", std::to_string(V), "50364", out.string()});
    const auto rows = readNpy(out.string() + ".rows.npy").toFloats();
    const auto draws = readNpy(out.string() + ".draws.npy").toFloats();
    const auto expected = readNpy(out.string() + ".expected.npy").toFloats();
    // The values are in memory by now. Removing the files before the loop means that a failed
    // ASSERT, which leaves the test early, does not leave them behind.
    for (const char* suffix : {".rows.npy", ".draws.npy", ".expected.npy"}) std::filesystem::remove(out.string() + suffix);

    for (std::size_t r = 0; r < draws.size(); ++r) {
        const auto logits = logitsRow(std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(r * V),
                                                         rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * V)));
        // Of the nine numbers per row, 3 and 4 are the greedy token and its log-probability, 5 and
        // 6 those at temperature 0.7 among the top five, and 7 and 8 those at 1.3 with one
        // candidate.
        const float* want = &expected[r * 9];
        GreedyTokenSampler greedy(Float16(0.0f), eot, withTopK(5));
        // The second round must give the same answer, so an update may not leave anything behind
        // that changes the next one.
        for (int repeat = 0; repeat < 2; ++repeat) {
            const auto result = greedy.update({1, 2}, logits, {0, 0});
            ASSERT_EQ(result.tokens.size(), 3u);
            EXPECT_EQ(result.tokens.back(), static_cast<std::int64_t>(want[3])) << "row " << r;
            EXPECT_NEAR(result.logProbs.back(), want[4], 2e-5) << "row " << r;
        }
        GreedyTokenSampler warm(Float16(0.7f), eot, withTopK(5), fixedDraw(draws[r]));
        const auto drawn = warm.update({}, logits, {});
        EXPECT_EQ(drawn.tokens.back(), static_cast<std::int64_t>(want[5])) << "row " << r;
        EXPECT_NEAR(drawn.logProbs.back(), want[6], 2e-5) << "row " << r;  // over the whole vocabulary
        // With a single candidate the draw cannot change the choice; the temperature still changes
        // the log-probability.
        GreedyTokenSampler single(Float16(1.3f), eot, withTopK(1), fixedDraw(draws[r]));
        const auto best = single.update({}, logits, {});
        EXPECT_EQ(best.tokens.back(), static_cast<std::int64_t>(want[7])) << "row " << r;
        EXPECT_NEAR(best.logProbs.back(), want[8], 2e-5) << "row " << r;
    }
}

TEST(TokenSamplers, SeededDrawsFollowTheCandidatesProbabilities) {
    // Five candidates with probabilities in the ratio 8 : 4 : 2 : 1 : 1 (at temperature 1), the rest suppressed.
    const float ln2 = std::log(2.0f);
    // The weights are 8, 4, 2, 1 and 1, which sum to 16, so id 10 has a share of 8 / 16 = 0.5.
    const auto logits = logitsRow(100, {{10, 3 * ln2}, {11, 2 * ln2}, {12, ln2}, {13, 0}, {14, 0}}, -inf);
    // Held by a shared pointer so that copies of the draw function go on with one sequence instead
    // of each restarting it.
    auto engine = std::make_shared<std::mt19937>(20261215);
    // The top 24 bits scaled by 2^-24 fit a float exactly and stay below 1. All 32 bits could
    // round up to 1.0, which is outside the range of a draw.
    GreedyTokenSampler sampler(Float16(1.0f), eot, withTopK(5),
                               [engine] { return static_cast<float>((*engine)() >> 8) * 0x1p-24f; });
    std::map<std::int64_t, int> counts;
    // With 8000 draws the share of the likeliest token has a standard deviation of about 0.0056,
    // so the tolerance of 0.02 is more than three of them.
    constexpr int draws = 8000;
    for (int i = 0; i < draws; ++i) ++counts[sampler.update({}, logits, {}).tokens.back()];
    const std::map<std::int64_t, double> wanted{{10, 0.5}, {11, 0.25}, {12, 0.125}, {13, 0.0625}, {14, 0.0625}};
    for (const auto& [token, share] : wanted)
        EXPECT_NEAR(counts[token] / static_cast<double>(draws), share, 0.02) << token;
    // A sixth entry would mean that a suppressed id was drawn.
    EXPECT_EQ(counts.size(), 5u);

    // topK 1 (and a topK below 1) always gives the likeliest; a topK beyond the vocabulary is the vocabulary.
    for (const std::int64_t k : {1, 0, -3}) {
        // A draw of 0.99 would pick the last of several candidates, so getting 10 shows that only
        // one was left to choose from.
        GreedyTokenSampler one(Float16(1.0f), eot, withTopK(k), fixedDraw(0.99f));
        EXPECT_EQ(one.update({}, logits, {}).tokens.back(), 10) << k;
    }
    // The first four candidates cover 0.9375 of the probability, so 0.99 falls to the fifth, id
    // 14. The suppressed ids weigh nothing although they are within the top 1000.
    GreedyTokenSampler wide(Float16(1.0f), eot, withTopK(1000), fixedDraw(0.99f));
    EXPECT_EQ(wide.update({}, logits, {}).tokens.back(), 14);
}

TEST(TokenSamplers, OneSamplerGivesEveryRowWhatAFreshOneGives) {
    // A sampler keeps its search buffers from step to step; rows of other sizes and shapes, one after
    // another, must not see what an earlier row left there.
    std::mt19937 random(7);
    std::normal_distribution<float> spread(0, 3);
    const auto noisy = [&](int size) {
        std::vector<float> values(static_cast<std::size_t>(size));
        for (auto& v : values) v = spread(random);
        return logitsRow(values);
    };
    // Long and short rows alternate. Some hold ties for the best value (17 and 290, or 0 and V -
    // 1), one is equal throughout, and the row of 5 is shorter than the largest topK.
    const std::vector<MLMultiArray> rows{noisy(V),
                                         logitsRow(300, {{17, 4.0f}, {290, 4.0f}, {3, -1.0f}}, -inf),
                                         noisy(257),
                                         logitsRow(V, {{V - 1, 2.0f}, {0, 2.0f}, {40000, 1.5f}}, -5.0f),
                                         noisy(5),
                                         logitsRow(V, {}, 0.0f),
                                         noisy(V)};
    for (const float temperature : {0.0f, 0.6f, 1.4f}) {
        for (const std::int64_t k : {1, 5, 40}) {
            GreedyTokenSampler kept(Float16(temperature), eot, withTopK(k), fixedDraw(0.37f));
            // The second round makes the first row follow the last one as well.
            for (int round = 0; round < 2; ++round)
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    GreedyTokenSampler fresh(Float16(temperature), eot, withTopK(k), fixedDraw(0.37f));
                    const auto want = fresh.update({}, rows[r], {});
                    const auto got = kept.update({}, rows[r], {});
                    ASSERT_EQ(want.tokens.size(), 1u);
                    EXPECT_EQ(got.tokens, want.tokens) << temperature << " " << k << " row " << r;
                    // Compared exactly and not within a tolerance: the same row has to take the
                    // same arithmetic whatever came before it.
                    EXPECT_EQ(got.logProbs, want.logProbs) << temperature << " " << k << " row " << r;
                    // The chosen token's log-probability over the whole row, summed in full.
                    const auto x = LogitsMath::widened(rows[r]);
                    // Read back from the half, since 0.6 becomes about 0.6001 there and the
                    // sampler divides by that value.
                    const float t = Float16(temperature);
                    const float logit = x[static_cast<std::size_t>(got.tokens.back())];
                    const float whole = t > 0 ? logit / t - LogitsMath::logSumExp(x, t) : logit - LogitsMath::logSumExp(x);
                    EXPECT_EQ(got.logProbs.back(), whole) << temperature << " " << k << " row " << r;
                }
        }
    }
}

TEST(TokenSamplers, RowsAreWidenedAndCleanedAsEachHalfSays) {
    // Every half there is, in a shuffled row: widened exactly, NaN as −∞, +∞ as the largest half;
    // block maxima of the same values, for rows and blocks that end inside a vector of eight or not.
    std::vector<std::uint16_t> bits(65536);
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint16_t>(i);
    std::shuffle(bits.begin(), bits.end(), std::mt19937(11));
    // NaN is handled first because std::min would hand it back. The limit 65504 is the largest
    // finite half, and negative infinity passes through unchanged.
    const auto cleaned = [](std::uint16_t h) {
        const float x = halfBitsToFloat(h);
        return std::isnan(x) ? -inf : std::min(x, 65504.0f);
    };
    for (const std::size_t length : {1u, 7u, 9u, 256u, 2049u, 65536u}) {
        MLMultiArray row({1, 1, static_cast<int>(length)}, MLMultiArrayDataType::float16);
        for (std::size_t i = 0; i < length; ++i) row.data<Float16>()[i] = Float16::fromBits(bits[i]);
        const auto plain = LogitsMath::widened(row);
        const std::vector<float> values(plain.begin(), plain.end());
        ASSERT_EQ(values.size(), length);
        // Comparing bits tells -0 from +0, which a comparison of floats would treat as equal.
        for (std::size_t i = 0; i < length; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(values[i]), std::bit_cast<std::uint32_t>(cleaned(bits[i])))
                << length << " at " << i << ": half " << bits[i];
        for (const std::size_t block : {1u, 8u, 13u, 256u, 5000u}) {
            std::vector<float> maxima{1, 2, 3};  // what a previous row left
            const auto x = LogitsMath::widened(row, maxima, block);
            ASSERT_TRUE(std::equal(x.begin(), x.end(), values.begin(), values.end(), [](float a, float b) {
                return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
            })) << length << " " << block;
            // The division rounds up: 9 values in blocks of 8 give two maxima, the second taken
            // over a single value.
            ASSERT_EQ(maxima.size(), (length + block - 1) / block) << length << " " << block;
            for (std::size_t b = 0; b < maxima.size(); ++b) {
                const auto from = values.begin() + static_cast<std::ptrdiff_t>(b * block);
                const auto to = values.begin() + static_cast<std::ptrdiff_t>(std::min(length, (b + 1) * block));
                EXPECT_EQ(maxima[b], *std::max_element(from, to)) << length << " " << block << " block " << b;
            }
        }
        // For a row of one value the range from 3 on is empty and its maximum is negative
        // infinity. The length is tested first because a subspan may not start past the end.
        EXPECT_EQ(LogitsMath::maxOfWidened(row, 3, length), length > 3 ? LogitsMath::maxOf(plain.subspan(3)) : -inf);
    }
}

TEST(TokenSamplers, TheExpsOfARowMadeAChunkAtATimeAreThoseMadeAtOnce) {
    // The total of a row is summed over exps made 2048 at a time; they must be the exps made over the
    // whole row at once, so that the total (and every log-probability) is what it always was.
    std::mt19937 random(5);
    std::normal_distribution<float> spread(0, 4);
    // Neither length is a multiple of 2048, so the last chunk is short: 51865 leaves 665 values
    // and 4099 leaves 3.
    for (const std::size_t length : {V, 4099}) {
        std::vector<float> row(static_cast<std::size_t>(length));
        for (auto& x : row) x = spread(random) - 6;
        // These reach the ends of the range: exp(-90) is about 8e-40, below the smallest normal
        // float, exp(0) is 1 and the exp of negative infinity is 0.
        row[3] = -90, row[4] = 0, row[5] = -inf;
        std::vector<float> whole = row, chunked = row;
        whisper::expInPlace(whole.data(), whole.size());
        for (std::size_t i = 0; i < chunked.size(); i += 2048)
            whisper::expInPlace(chunked.data() + i, std::min<std::size_t>(2048, chunked.size() - i));
        for (std::size_t i = 0; i < row.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(chunked[i]), std::bit_cast<std::uint32_t>(whole[i])) << length << " at " << i;
    }
}

TEST(TokenSamplers, EdgeCasesOfUpdateAndFinalize) {
    GreedyTokenSampler sampler(Float16(0.0f), eot, {});
    // One possible token: chosen with log-probability 0, at any temperature.
    const auto single = logitsRow(V, {{123, 1.0f}}, -inf);
    auto result = sampler.update({5}, single, {0});
    EXPECT_EQ(result.tokens, (Tokens{5, 123}));
    EXPECT_EQ(result.logProbs, (std::vector<float>{0, 0}));
    EXPECT_FALSE(result.completed);
    // Choosing the end token is what marks the result as completed.
    EXPECT_TRUE(sampler.update({}, logitsRow(V, {{eot, 1.0f}}, -inf), {}).completed);

    // Nothing to choose: every logit suppressed or not a number.
    EXPECT_TRUE(sampler.update({5}, logitsRow(V, {}, -inf), {0}).tokens.empty());
    // The result is empty and leaves out even the 5 passed in, which sets it apart from a normal
    // step, as that returns at least the chosen token.
    EXPECT_TRUE(sampler.update({5}, logitsRow(V, {}, std::nanf("")), {0}).tokens.empty());
    GreedyTokenSampler warm(Float16(0.5f), eot, {}, fixedDraw(0.5f));
    EXPECT_TRUE(warm.update({5}, logitsRow(V, {}, std::nanf("")), {0}).tokens.empty());
    // A NaN is never chosen, an infinity is the likeliest value there is.
    result = sampler.update({}, logitsRow(V, {{1, std::nanf("")}, {2, 3.0f}, {3, inf}}, 0.0f), {});
    EXPECT_EQ(result.tokens.back(), 3);
    // The infinity counts as 65504 in the sums. Taken as it is, it would give infinity minus
    // infinity, which is NaN.
    EXPECT_TRUE(std::isfinite(result.logProbs.back()));
    result = warm.update({}, logitsRow(V, {{1, std::nanf("")}, {2, 3.0f}, {3, inf}}, 0.0f), {});
    EXPECT_EQ(result.tokens.back(), 3);
    EXPECT_TRUE(std::isfinite(result.logProbs.back()));

    // The list already ends with the end token, so nothing is added. The empty list below gains
    // the end token with log-probability 0.
    result = sampler.finalize({1, eot}, {0, -0.5f});
    EXPECT_EQ(result.tokens, (Tokens{1, eot}));
    EXPECT_EQ(result.logProbs, (std::vector<float>{0, -0.5f}));
    EXPECT_TRUE(result.completed);
    result = sampler.finalize({}, {});
    EXPECT_EQ(result.tokens, (Tokens{eot}));
    EXPECT_EQ(result.logProbs, (std::vector<float>{0}));
    EXPECT_TRUE(result.completed);
}

TEST(TokenSamplers, BeamSearchHoldsItsConfigurationOnly) {
    BeamSearchTokenSampler beam(5, eot, 1.0f);
    EXPECT_EQ(beam.maxCandidates, 5);
    EXPECT_TRUE(beam.finishedSequences.empty());
    // The candidate count is beam size times patience, cut down to a whole number: 3 * 2.5 = 7.5
    // gives 7.
    EXPECT_EQ(BeamSearchTokenSampler(3, eot, 2.5f).maxCandidates, 7);
    try {
        // 0 * 1.0 leaves no candidates, so the constructor throws. The message is compared in
        // full, with the patience shown to one decimal.
        BeamSearchTokenSampler(0, eot, 1.0f);
        FAIL() << "beam size 0 accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid beam size 0 or patience 1.0");
    }
    // Neither call does any search: both throw, whatever the tokens are.
    EXPECT_THROW(beam.update({}, logitsRow(4, {}), {}), std::logic_error);
    EXPECT_THROW(beam.finalize({}, {}), std::logic_error);
}
