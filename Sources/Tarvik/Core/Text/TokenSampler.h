#pragma once
// Token samplers: after the filters, pick the next token from one step's logits, report its
// log-probability and whether the window is complete.

#include "Platform/CoreML/MLMultiArray.h"
#include "Tarvik/Core/DecodingOptions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct SamplingResult {
    std::vector<std::int64_t> tokens;  // the window's tokens, the new one last
    std::vector<float> logProbs;       // in step with tokens (0 for each prompt token)
    bool completed = false;            // the window is to stop
};

class TokenSampling {
public:
    virtual ~TokenSampling() = default;
    // The tokens with the chosen one appended. Empty lists when no token can be chosen (every logit
    // suppressed or not a number); the decoder reports that as a decoding failure.
    virtual SamplingResult update(const std::vector<std::int64_t>& tokens, const MLMultiArray& logits,
                                  const std::vector<float>& logProbs) = 0;
    virtual SamplingResult finalize(const std::vector<std::int64_t>& tokens, const std::vector<float>& logProbs) = 0;
    // The temperature the sampler draws with; none for a sampler that has no single one.
    virtual std::optional<Float16> temperature() const { return std::nullopt; }
};

// Uniform draws from [0, 1).
using UniformRandom = std::function<float()>;

// Temperature 0: the most likely token (the lowest id among equals). Above 0: a draw among the topK
// most likely tokens of softmax(logits / temperature), each as likely as its probability. The reported
// log-probability is that of the chosen token over the whole vocabulary, not renormalised over the
// candidates. topK is taken between 1 and the vocabulary size.
class GreedyTokenSampler : public TokenSampling {
public:
    // Without a random source the sampler seeds its own generator from the system's entropy.
    GreedyTokenSampler(Float16 temperature, std::int64_t eotToken, DecodingOptions decodingOptions,
                       UniformRandom random = nullptr);

    SamplingResult update(const std::vector<std::int64_t>& tokens, const MLMultiArray& logits,
                          const std::vector<float>& logProbs) override;
    // Appends the end token (log-probability 0) unless it is already last; always completed.
    SamplingResult finalize(const std::vector<std::int64_t>& tokens, const std::vector<float>& logProbs) override;
    std::optional<Float16> temperature() const override { return temperature_; }

    std::int64_t eotToken;
    DecodingOptions decodingOptions;  // only topK is read

private:
    Float16 temperature_;
    struct Choice {
        std::int64_t token;
        float logprob;
    };
    bool sample(const MLMultiArray& logits, Choice& choice);
    UniformRandom random_;
    // Kept from step to step, so a draw allocates nothing.
    std::vector<float> blockMaxima_;
    std::vector<std::size_t> top_;
    std::vector<float> probabilities_;
};

// Holds a beam-search configuration; it cannot decode, and nothing in the engine creates one.
class BeamSearchTokenSampler : public TokenSampling {
public:
    // Throws std::invalid_argument "Invalid beam size <n> or patience <p>" when beamSize × patience,
    // truncated, is not positive.
    BeamSearchTokenSampler(int beamSize, std::int64_t eotToken, float patience = 1.0f);
    void reset() { finishedSequences.clear(); }
    // Both throw std::logic_error "Not implemented: ...".
    SamplingResult update(const std::vector<std::int64_t>& tokens, const MLMultiArray& logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<std::int64_t>& tokens, const std::vector<float>& logProbs) override;

    int beamSize;
    std::int64_t eotToken;
    float patience;
    const int maxCandidates;
    std::vector<float> finishedSequences;
};
