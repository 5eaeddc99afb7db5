/*
 * Fills Whisper tensors with repeatable pseudo-random values. The generator starts from the
 * caller's seed mixed with a hash of the tensor's name, so the values do not depend on which
 * tensors were made before. The name also helps pick the centre and spread. The source wraps this
 * in a reader that converts the floats to half precision on each call and hands out a pointer into
 * one shared buffer.
 */
#include "Tooling/WhisperRandomWeights.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include <cstring>
#include <memory>

#include <cmath>
#include <string_view>

namespace {

std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Two starting values keep tensors of the same name in the encoder and the decoder from drawing
// the same stream.
std::uint64_t nameHash(std::string_view name, bool encoder) {
    std::uint64_t h = encoder ? 0xCBF29CE484222325ull : 0x84222325CBF29CE4ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

}  // namespace

std::vector<float> randomWhisperTensor(const WhisperTensorShape& shape, bool encoder, std::uint64_t seed) {
    if (!shape.transposeOf.empty()) {
        // The checkpoint's matrix, transposed: the same model whichever way a file holds it.
        const auto values = randomWhisperTensor(whisperCheckpointTensor(shape), encoder, seed);
        // The layout's two dimensions go in swapped, because values is in the checkpoint's order:
        // a {3, 5} layout comes from a 5 by 3 matrix.
        const auto bytes = transposedMatrixBytes(reinterpret_cast<const std::byte*>(values.data()),
                                                 static_cast<std::size_t>(shape.shape.at(1)),
                                                 static_cast<std::size_t>(shape.shape.at(0)), sizeof(float));
        std::vector<float> transposed(values.size());
        std::memcpy(transposed.data(), bytes.data(), bytes.size());
        return transposed;
    }
    std::size_t count = 1;
    for (auto dim : shape.shape) count *= static_cast<std::size_t>(dim);
    std::vector<float> values(count);
    const std::string_view name = shape.name;
    if (encoder && name == "embed_positions.weight") {
        whisper::sinusoidalPositions(values.data(), static_cast<std::size_t>(shape.shape[0]),
                                     static_cast<std::size_t>(shape.shape[1]));
        return values;
    }
    const bool norm = name.find("layer_norm") != std::string_view::npos;
    float centre = 0.0f;
    float spread;  // standard deviation
    if (norm && name.ends_with(".weight")) {
        centre = 1.0f;
        spread = 0.1f;
    } else if (name.ends_with(".bias")) {
        spread = 0.1f;
    } else if (name == "embed_tokens.weight" || name == "embed_positions.weight") {
        spread = 0.5f;
    } else {
        // Each output sums fanIn products, so a variance of 1 / fanIn keeps the size of the sum
        // steady: {8, 64} gives 1 / sqrt(64) = 0.125.
        std::size_t fanIn = 1;
        for (std::size_t i = 1; i < shape.shape.size(); ++i) fanIn *= static_cast<std::size_t>(shape.shape[i]);
        spread = 1.0f / std::sqrt(static_cast<float>(fanIn));
    }
    // Uniform values of the wanted spread: cheap, and the shape of the distribution does not matter.
    const float half = spread * std::sqrt(3.0f);
    std::uint64_t state = seed ^ nameHash(name, encoder);
    for (auto& v : values) {
        // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, exact in
        // a float.
        const float unit = static_cast<float>(splitMix(state) >> 40) * (1.0f / 16777216.0f);
        // A uniform range of plus or minus half has standard deviation half / sqrt(3), hence the
        // factor above. A layer norm weight falls between about 0.827 and 1.173.
        v = centre + (2.0f * unit - 1.0f) * half;
    }
    return values;
}

WhisperTensorSource randomWhisperTensorSource(bool encoder, std::uint64_t seed) {
    // Owned by the lambda, so copies of the source share this one buffer, and a read through one
    // overwrites what another returned.
    auto bytes = std::make_shared<std::vector<std::byte>>();
    return {[encoder, seed, bytes](const WhisperTensorShape& shape) {
                const auto values = randomWhisperTensor(shape, encoder, seed);
                std::vector<std::uint16_t> halves(values.size());
                convertFloatToHalf(values.data(), halves.data(), values.size());
                bytes->resize(halves.size() * 2);
                std::memcpy(bytes->data(), halves.data(), bytes->size());
                SafeTensor tensor;
                tensor.name = shape.name;
                tensor.dtype = SafeTensorsDType::F16;
                tensor.shape = shape.shape;
                tensor.count = values.size();
                tensor.data = bytes->data();
                tensor.byteCount = bytes->size();
                return tensor;
            },
            {}, {}, {}, {}};
}
