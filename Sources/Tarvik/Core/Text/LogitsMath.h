#pragma once
// Reductions over one step's half-precision logits, shared by the logits filters and the samplers.
// Every function works in single precision on a widened copy, so the logits themselves are read once
// and never changed. Not-a-number entries count as negative infinity (never chosen, no probability)
// and positive infinities as the largest half value, so a broken model output yields ordinary numbers
// instead of NaN probabilities.

#include "Platform/CoreML/MLMultiArray.h"

#include <cstddef>
#include <span>
#include <vector>

namespace LogitsMath {

// The logits of a float16 [1, 1, V] (or any contiguous float16) array as floats, cleaned as above, in
// a buffer of the calling thread that the next call on this thread reuses. Throws MLModelError for an
// array of another data type.
std::span<const float> widened(const MLMultiArray& logits);

// Entries [from, to) of the same, clipped to the array, in the same buffer.
std::span<const float> widened(const MLMultiArray& logits, std::size_t from, std::size_t to);

// The whole row as widened() gives it, and in the same pass the largest value of each block of
// `block` entries (the last block may be shorter) into blockMaxima, resized to fit.
std::span<const float> widened(const MLMultiArray& logits, std::vector<float>& blockMaxima, std::size_t block);

// The largest value; negative infinity for none.
float maxOf(std::span<const float> values);

// The largest of entries [from, to) of the logits, clipped to the array, cleaned as widened() does:
// the halves are widened a block at a time, so no copy of the row is made or kept.
float maxOfWidened(const MLMultiArray& logits, std::size_t from, std::size_t to);

// log Σ e^(x / divisor) for a positive divisor, computed around the largest value; negative infinity
// when every value is. A caller that already knows maxOf(values) passes it as `largest`, and the
// values are not searched for it again.
float logSumExp(std::span<const float> values, float divisor = 1.0f);
float logSumExp(std::span<const float> values, float divisor, float largest);

// Position of the first largest value; none (the size) when every value is negative infinity.
std::size_t argMax(std::span<const float> values);

// Position of the first entry equal to `value`; none (the size) when there is none.
std::size_t indexOf(std::span<const float> values, float value);

}  // namespace LogitsMath
