#pragma once
// Processing units a model may use. The CPU kernels run the same way for every choice; the value is kept.

enum class MLComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };
