#pragma once
// The texts of the runtime's compute units.

#include "Platform/CoreML/MLModel.h"

#include <string>

std::string description(MLComputeUnits units);  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", "unknown"
std::string displayName(MLComputeUnits units);  // "CPU", "GPU", "All", "Neural Engine", "Unknown"
