#pragma once
// Deterministic random weights for Whisper tensors, scaled so activations stay of order one (tests
// then see real numbers, not noise around zero). The same seed and name give the same values.

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include <cstdint>
#include <vector>

// encoder: the tensor belongs to the audio encoder (whose positions are the fixed sinusoids). A
// transposed matrix of the layout holds the values of its checkpoint tensor, transposed.
std::vector<float> randomWhisperTensor(const WhisperTensorShape& shape, bool encoder, std::uint64_t seed);

// The same tensors as a source for WhisperAudioEncoder / WhisperTextDecoder, in float16 as the model
// files keep them (each read's bytes live until the next read).
WhisperTensorSource randomWhisperTensorSource(bool encoder, std::uint64_t seed);
