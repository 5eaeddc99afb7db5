/*
 * Checks the stop token once and then runs the model; a stop requested during the prediction does
 * not interrupt it.
 */
#include "PellarCore/ModelRuntime/Prediction.h"

#include "Base/Cancellation.h"

std::shared_ptr<MLFeatureProvider> asyncPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                   const MLPredictionOptions& options, const std::stop_token& stop) {
    throwIfCancelled(stop);
    return model.prediction(input, options);
}
