/*
 * Picks the next token from one row of logits, as the largest value or as a weighted draw among
 * the top candidates, and reports its log-probability over the whole row. update lets sample
 * choose and appends the result to copies of the caller's lists, while finalize closes the lists
 * with the end token. sample reuses scratch vectors held in the object, so two threads must not
 * draw from one sampler at the same time. The beam-search class checks its configuration and
 * throws from both decoding calls.
 */
#include "Tarvik/Core/Text/TokenSampler.h"

#include "Tarvik/Core/Text/LogitsMath.h"
#include "Base/FormatC.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

UniformRandom systemRandom() {
    // Copies of the returned function share this engine, so they continue one sequence and do not
    // repeat each other's draws.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    // The top 24 bits as a float in [0, 1): never 1, unlike some uniform_real_distribution builds.
    return [engine] { return static_cast<float>((*engine)() >> 8) * 0x1p-24f; };
}

}  // namespace

GreedyTokenSampler::GreedyTokenSampler(Float16 t, std::int64_t eot, DecodingOptions options, UniformRandom random)
    : eotToken(eot), decodingOptions(std::move(options)), temperature_(t),
      random_(random ? std::move(random) : systemRandom()) {}

bool GreedyTokenSampler::sample(const MLMultiArray& logits, Choice& choice) {
    // The row widened once, with the largest value of each block, kept for the search of the top k
    // below; the largest of them is the row's, which the total is computed around.
    constexpr std::size_t block = 256;
    const auto x = LogitsMath::widened(logits, blockMaxima_, block);
    const float largest = LogitsMath::maxOf(blockMaxima_);
    const float t = temperature_;
    // Written as a negation so that a temperature that is not a number also takes the greedy
    // branch.
    if (!(t > 0)) {
        if (largest == -std::numeric_limits<float>::infinity()) return false;
        const std::size_t best = LogitsMath::indexOf(x, largest);
        // The log-probability is taken at temperature 1 here, so there is no division by a zero
        // temperature.
        choice = {static_cast<std::int64_t>(best), x[best] - LogitsMath::logSumExp(x, 1.0f, largest)};
        return true;
    }

    const float total = LogitsMath::logSumExp(x, t, largest);
    if (total == -std::numeric_limits<float>::infinity()) return false;
    // The k largest logits, likeliest first, the lower id first among equals.
    const std::size_t k = static_cast<std::size_t>(std::clamp<std::int64_t>(
        decodingOptions.topK, 1, static_cast<std::int64_t>(x.size())));
    std::vector<std::size_t>& top = top_;
    top.clear();
    // One slot more than k, since an insertion briefly makes the list k + 1 long before the last
    // entry is popped.
    top.reserve(k + 1);
    // Blocks whose largest value cannot enter the list are passed over whole.
    for (std::size_t from = 0; from < x.size(); from += block) {
        const auto part = x.subspan(from, std::min(block, x.size() - from));
        // An equal value does not enter a full list, because the ids already in it are lower.
        if (top.size() == k && !(blockMaxima_[from / block] > x[top.back()])) continue;
        for (std::size_t i = from; i < from + part.size(); ++i) {
            // Suppressed tokens never become candidates, so the list can end up shorter than k.
            if (x[i] == -std::numeric_limits<float>::infinity()) continue;
            if (top.size() == k && !(x[i] > x[top.back()])) continue;
            // Inserting after equals keeps the lower id first. With k = 2 and logits 1, 3, 3, 2
            // the list goes {0}, {1, 0}, {1, 2}, and id 3 is refused.
            auto at = std::upper_bound(top.begin(), top.end(), i,
                                       [&](std::size_t a, std::size_t b) { return x[a] > x[b]; });
            top.insert(at, i);
            if (top.size() > k) top.pop_back();
        }
    }
    std::vector<float>& probabilities = probabilities_;
    probabilities.assign(top.size(), 0.0f);
    float sum = 0;
    // total is the log of the summed exponentials at this temperature, so each term is a true
    // softmax probability; the sum stays below 1 when likely tokens are left out.
    for (std::size_t j = 0; j < top.size(); ++j) sum += probabilities[j] = std::exp(x[top[j]] / t - total);
    // The first candidate whose cumulative probability reaches the drawn share of the candidates' total.
    const float threshold = sum * random_();
    // With probabilities 0.5 and 0.3 and a draw of 0.75 the threshold is 0.6, so the second
    // candidate is chosen. Index 0 stands if no comparison succeeds.
    std::size_t chosen = 0;
    float cumulative = 0;
    for (std::size_t j = 0; j < top.size(); ++j) {
        cumulative += probabilities[j];
        if (cumulative >= threshold) {
            chosen = j;
            break;
        }
    }
    choice = {static_cast<std::int64_t>(top[chosen]), x[top[chosen]] / t - total};
    return true;
}

SamplingResult GreedyTokenSampler::update(const std::vector<std::int64_t>& tokens, const MLMultiArray& logits,
                                          const std::vector<float>& logProbs) {
    Choice choice{};
    if (!sample(logits, choice)) return {};
    SamplingResult result{tokens, logProbs, choice.token == eotToken};
    result.tokens.push_back(choice.token);
    result.logProbs.push_back(choice.logprob);
    return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<std::int64_t>& tokens,
                                            const std::vector<float>& logProbs) {
    SamplingResult result{tokens, logProbs, true};
    // The check makes a second finalize harmless: a list that already ends in the end token is not
    // extended.
    if (result.tokens.empty() || result.tokens.back() != eotToken) {
        result.tokens.push_back(eotToken);
        result.logProbs.push_back(0);
    }
    return result;
}

// ---- BeamSearchTokenSampler ----------------------------------------------------------------------

namespace {
// The product is truncated: 5 × 1.5 gives 7, while 1 × 0.5 gives 0 and throws. The bound of 2e9
// keeps the cast within int. It runs in the constructor's initialiser list, so a refused
// configuration never becomes an object.
int candidatesOf(int beamSize, float patience) {
    const float product = static_cast<float>(beamSize) * patience;
    const int candidates = std::isfinite(product) && std::fabs(product) < 2e9f ? static_cast<int>(product) : 0;
    if (candidates <= 0) {
        throw std::invalid_argument("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                    shortestDoubleText(patience));
    }
    return candidates;
}
}  // namespace

BeamSearchTokenSampler::BeamSearchTokenSampler(int size, std::int64_t eot, float p)
    : beamSize(size), eotToken(eot), patience(p), maxCandidates(candidatesOf(size, p)) {}

SamplingResult BeamSearchTokenSampler::update(const std::vector<std::int64_t>&, const MLMultiArray&,
                                              const std::vector<float>&) {
    throw std::logic_error("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<std::int64_t>&, const std::vector<float>&) {
    throw std::logic_error("Not implemented: finalize(tokens:logProbs:)");
}
