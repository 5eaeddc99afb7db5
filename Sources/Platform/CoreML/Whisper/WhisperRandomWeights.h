#pragma once
// Deterministic random weights for Whisper tensors, scaled so activations stay of order one (tests
// then see real numbers, not noise around zero). The same seed and name give the same values.

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <cstdint>
#include <vector>

// encoder: the tensor belongs to the audio encoder (whose positions are the fixed sinusoids).
std::vector<float> randomWhisperTensor(const WhisperTensorShape& shape, bool encoder, std::uint64_t seed);
