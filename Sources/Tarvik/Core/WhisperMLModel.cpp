/*
 * Loads or prewarms a model through the runtime and stores the handle last, so a throwing call
 * never reaches setModel.
 */
#include "Tarvik/Core/WhisperMLModel.h"

void WhisperMLModel::loadModel(const std::filesystem::path& location, MLComputeUnits computeUnits, bool prewarmMode) {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    if (prewarmMode) {
        MLModel::check(location, configuration);
        setModel(nullptr);
        return;
    }
    setModel(MLModel::load(location, configuration));
}
