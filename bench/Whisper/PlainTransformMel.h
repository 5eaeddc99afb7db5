#pragma once
// The mel front end as the engine computed it before it folded the transform: one product of each
// whole windowed frame with the cosines and sines of every bin. The Mel benchmark's same-run
// reference; it computes the same features as LogMelFeatures.

#include "Platform/CoreML/Whisper/LogMelFeatures.h"

#include <cstddef>
#include <vector>

class ComputePool;

class PlainTransformMel {
public:
    PlainTransformMel(std::vector<float> filters, std::size_t melBins);
    void compute(ComputePool& pool, const float* audio, std::size_t samples, float* out) const;

private:
    std::vector<float> filters_;
    std::size_t melBins_;
    std::vector<float> basis_;  // windowed cosines and sines, [2 · frequencyBins, fftSize]
};
