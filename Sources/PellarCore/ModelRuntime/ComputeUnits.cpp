/*
 * Looks up two texts for a compute unit, its identifier from the header's table and a label for
 * people from the table here, with a fallback when the lookup yields nothing.
 */
#include "PellarCore/ModelRuntime/ComputeUnits.h"

namespace {

// What a person reads for each unit.
constexpr std::array<EnumText<MLComputeUnits>, 4> displayNames{{{MLComputeUnits::cpuOnly, "CPU"},
                                                                {MLComputeUnits::cpuAndGPU, "GPU"},
                                                                {MLComputeUnits::all, "All"},
                                                                {MLComputeUnits::cpuAndNeuralEngine, "Neural Engine"}}};

// Empty text is what triggers the fallback, so a table entry with an empty text would read as
// unknown.
std::string textOr(std::string_view text, std::string_view otherwise) { return std::string(text.empty() ? otherwise : text); }

}  // namespace

std::string description(MLComputeUnits units) { return textOr(toText(units), "unknown"); }

std::string displayName(MLComputeUnits units) { return textOr(toText(units, displayNames), "Unknown"); }
