#pragma once
// "test.scale": the smallest real kind, for tests of the load and prediction path. One multi-array
// input and one output of the same element count; output = input x config "scale" (+ the weights'
// "bias" tensor, one value per element, when the manifest names weights). The runtime does not ship
// it: a test registers it into MLModelKindRegistry::shared() before loading such a model.

#include "Platform/CoreML/MLModel.h"

void registerScaleKind(MLModelKindRegistry& registry);
