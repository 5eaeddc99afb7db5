#pragma once
// The texts of the runtime's compute units.

#include "Base/EnumText.h"
#include "Platform/CoreML/MLModel.h"

#include <array>
#include <string>

// The units' names.
constexpr std::array<EnumText<MLComputeUnits>, 4> enumTexts(MLComputeUnits) {
    using U = MLComputeUnits;
    return {{{U::cpuOnly, "cpuOnly"}, {U::cpuAndGPU, "cpuAndGPU"}, {U::all, "all"}, {U::cpuAndNeuralEngine, "cpuAndNeuralEngine"}}};
}

std::string description(MLComputeUnits units);  // the name from the table; "unknown" for a value outside it
std::string displayName(MLComputeUnits units);  // "CPU", "GPU", "All", "Neural Engine"; "Unknown" outside them
