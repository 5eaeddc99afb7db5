#pragma once
// The Whisper model sizes, and the processing units each of the three models runs on.

#include <array>
#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.h"

enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };

inline constexpr std::array<ModelVariant, 11> allModelVariants{
    ModelVariant::tiny,   ModelVariant::tinyEn,   ModelVariant::base,  ModelVariant::baseEn,
    ModelVariant::small,  ModelVariant::smallEn,  ModelVariant::medium, ModelVariant::mediumEn,
    ModelVariant::large,  ModelVariant::largev2,  ModelVariant::largev3,
};

// "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large", "large-v2",
// "large-v3".
std::string description(ModelVariant variant);
// False exactly for the four English-only sizes.
bool isMultilingual(ModelVariant variant);

// The defaults are the engine's own when no options are configured:
// ModelComputeOptions{.melCompute = MLComputeUnits::cpuOnly} keeps the other two.
struct ModelComputeOptions {
    MLComputeUnits melCompute = MLComputeUnits::cpuAndGPU;
    MLComputeUnits audioEncoderCompute = defaultAudioEncoderCompute();
    MLComputeUnits textDecoderCompute = MLComputeUnits::cpuAndNeuralEngine;

    // CPU and Neural Engine: every system we run on counts as one that offers it (the runtime keeps the
    // choice and computes on the CPU).
    static MLComputeUnits defaultAudioEncoderCompute();

    bool operator==(const ModelComputeOptions&) const = default;
};
