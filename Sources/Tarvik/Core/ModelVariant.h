#pragma once
// The Whisper model sizes, and the processing units each of the three models runs on.

#include <array>
#include <optional>
#include <string>

#include "Base/EnumText.h"
#include "Platform/CoreML/MLComputeUnits.h"

enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };

inline constexpr std::array<ModelVariant, 11> allModelVariants{
    ModelVariant::tiny,   ModelVariant::tinyEn,   ModelVariant::base,  ModelVariant::baseEn,
    ModelVariant::small,  ModelVariant::smallEn,  ModelVariant::medium, ModelVariant::mediumEn,
    ModelVariant::large,  ModelVariant::largev2,  ModelVariant::largev3,
};

// The names of the model sizes, as the hub's repositories and the model folders spell them.
constexpr std::array<EnumText<ModelVariant>, 11> enumTexts(ModelVariant) {
    using V = ModelVariant;
    return {{{V::tiny, "tiny"},
             {V::tinyEn, "tiny.en"},
             {V::base, "base"},
             {V::baseEn, "base.en"},
             {V::small, "small"},
             {V::smallEn, "small.en"},
             {V::medium, "medium"},
             {V::mediumEn, "medium.en"},
             {V::large, "large"},
             {V::largev2, "large-v2"},
             {V::largev3, "large-v3"}}};
}

// The variant's name from the table.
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
