#pragma once
// The interface the engine's three model classes share: a model handle behind a lock, and the one way
// the engine loads, prewarms and unloads a model.

#include "PellarCore/Concurrency/Concurrency.h"
#include "PellarCore/Models/ModelState.h"
#include "Platform/CoreML/MLModel.h"

#include <filesystem>
#include <memory>

class WhisperMLModel {
public:
    virtual ~WhisperMLModel() = default;

    // A reader keeps its own reference, so a prediction in flight survives an unload or reload.
    std::shared_ptr<MLModel> model() const { return model_.get(); }
    void setModel(std::shared_ptr<MLModel> model) { model_.set(std::move(model)); }

    // Loads the model at the location with the compute units. In prewarm mode the model is read and
    // checked, then dropped: the class is left without a model. A failed load leaves the earlier model.
    virtual void loadModel(const std::filesystem::path& location, MLComputeUnits computeUnits, bool prewarmMode);
    virtual void unloadModel() { setModel(nullptr); }

    ModelState modelState() const { return model() ? ModelState::loaded : ModelState::unloaded; }

private:
    Protected<std::shared_ptr<MLModel>> model_;
};
