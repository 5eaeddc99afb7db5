#pragma once
// A model's prediction that a stop token may cancel before it starts.

#include "Platform/CoreML/MLModel.h"

#include <memory>
#include <stop_token>

// The model's prediction on the calling thread, after a cancellation check (CancellationError).
std::shared_ptr<MLFeatureProvider> asyncPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                   const MLPredictionOptions& options = {},
                                                   const std::stop_token& stop = {});
