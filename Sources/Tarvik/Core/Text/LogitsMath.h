#pragma once
// Reductions over one step's half-precision logits, shared by the logits filters and the samplers.
// Every function works in single precision on a widened copy, so the logits themselves are read once
// and never changed. Not-a-number entries count as negative infinity (never chosen, no probability)
// and positive infinities as the largest half value, so a broken model output yields ordinary numbers
// instead of NaN probabilities.

#include "Platform/CoreML/MLMultiArray.h"

#include <cstddef>
#include <span>

namespace LogitsMath {

// The logits of a float16 [1, 1, V] (or any contiguous float16) array as floats, cleaned as above, in
// a buffer of the calling thread that the next call on this thread reuses. Throws MLModelError for an
// array of another data type.
std::span<const float> widened(const MLMultiArray& logits);

// The largest value; negative infinity for none.
float maxOf(std::span<const float> values);

// log Σ e^(x / divisor) for a positive divisor, computed around the largest value; negative infinity
// when every value is.
float logSumExp(std::span<const float> values, float divisor = 1.0f);

// Position of the first largest value; none (the size) when every value is negative infinity.
std::size_t argMax(std::span<const float> values);

}  // namespace LogitsMath
