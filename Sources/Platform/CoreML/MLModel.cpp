/*
 * Turns a model location into a runnable model and guards each run. Loading reads the manifest,
 * finds the factory for its kind in a process-wide registry, opens the weights and lets the
 * factory build the kernel; check() takes the same path but drops the result. A prediction then
 * passes through the same feature check before and after the kernel. The registry is guarded by a
 * mutex, while a loaded model is only read.
 */
#include "Platform/CoreML/MLModel.h"

#include "Platform/CoreML/MLModelError.h"

#include <malloc.h>

MLModelKindRegistry& MLModelKindRegistry::shared() {
    // Initialised once even when several threads arrive together, and never deleted, so it remains
    // usable during process exit. The built-in kinds are registered through r because calling
    // shared() from here would re-enter the initialisation.
    static MLModelKindRegistry* registry = [] {
        auto* r = new MLModelKindRegistry();
        registerBuiltinKinds(*r);
        return r;
    }();
    return *registry;
}

void MLModelKindRegistry::registerKind(const std::string& kind, MLModelKindFactory factory) {
    std::lock_guard lock(mutex_);
    factories_.insert_or_assign(kind, std::move(factory));
}

bool MLModelKindRegistry::contains(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    return factories_.count(kind) > 0;
}

std::vector<std::string> MLModelKindRegistry::kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : factories_) names.push_back(entry.first);
    return names;
}

MLModelKindFactory MLModelKindRegistry::factory(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(kind);
    // Returns a copy made under the lock, so the factory itself runs unlocked and may take long or
    // use the registry.
    return it == factories_.end() ? MLModelKindFactory() : it->second;
}

// description_ is built from the member because the parameter has been moved from by then;
// manifest_ must stay declared before description_.
MLModel::MLModel(MLModelManifest manifest, MLModelConfiguration configuration)
    : manifest_(std::move(manifest)), description_(manifest_.description()), configuration_(configuration) {}

namespace {
struct Opened {
    MLModelManifest manifest;
    std::shared_ptr<const SafeTensorsFile> weights;
    MLModelKindFactory factory;
};

Opened open(const std::filesystem::path& location) {
    Opened opened{MLModelManifest::read(location), nullptr, {}};
    // The kind is looked up before the weights are opened, so an unknown kind fails without
    // touching the weights file.
    opened.factory = MLModelKindRegistry::shared().factory(opened.manifest.kind);
    if (!opened.factory)
        throw MLModelError("Model " + opened.manifest.manifestPath.string() + " is of unknown kind \"" +
                           opened.manifest.kind + "\"");
    if (opened.manifest.weightsPath) opened.weights = SafeTensorsFile::open(*opened.manifest.weightsPath);
    return opened;
}

void checkFeatures(const std::map<std::string, MLFeatureDescription>& described, const MLFeatureProvider& provider,
                   const char* side, const MLModelManifest& manifest) {
    // Walks the description, not the provider, so extra features in the provider pass unnoticed.
    for (const auto& [name, description] : described) {
        const auto value = provider.featureValue(name);
        const std::string where = std::string(side) + " \"" + name + "\" of model " + manifest.manifestPath.string();
        if (!value) {
            if (description.isOptional) continue;
            throw MLModelError("Missing " + where);
        }
        if (value->type() != description.type)
            throw MLModelError("The " + where + " is a " + std::string(featureTypeName(value->type())) +
                               " value, expected " + std::string(featureTypeName(description.type)));
        if (!description.multiArrayConstraint) continue;
        const auto array = value->multiArrayValue();
        const auto& constraint = *description.multiArrayConstraint;
        // Relies on constraints being set only for multi-array features: the type check above then
        // ensures there is an array. Shapes must match exactly, in rank and in every dimension.
        if (array->dataType() != constraint.dataType || array->shape() != constraint.shape)
            throw MLModelError("The " + where + " is " + std::string(toText(array->dataType())) + " " +
                               shapeText(array->shape()) + ", expected " +
                               std::string(toText(constraint.dataType)) + " " + shapeText(constraint.shape));
    }
}
}  // namespace

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& location, const MLModelConfiguration& configuration) {
    Opened opened = open(location);
    std::shared_ptr<MLModel> model(new MLModel(std::move(opened.manifest), configuration));
    model->weights_ = std::move(opened.weights);
    // The context holds references, so it is given the model's own members: opened.manifest has
    // been moved from, and the members live as long as the model does.
    MLModelKindContext context{location, model->manifest_, model->weights_, model->configuration_, false};
    model->kernel_ = opened.factory(context);
    if (!model->kernel_)
        throw MLModelError("Model " + model->manifest_.manifestPath.string() + " of kind \"" + model->kind() +
                           "\" could not be built");
    // Building a model frees what it copied its weights through (slices, transposes, repacks) in
    // pieces the allocator keeps mapped, a few megabytes for every model size: give them back now.
    ::malloc_trim(0);
    return model;
}

void MLModel::check(const std::filesystem::path& location, const MLModelConfiguration& configuration) {
    Opened opened = open(location);
    MLModelKindContext context{location, opened.manifest, opened.weights, configuration, true};
    // The context refers to locals of this call, so nothing built from it may outlive the call. A
    // null result is accepted here, unlike in load().
    opened.factory(context);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions&) const {
    checkFeatures(description_.inputDescriptionsByName, input, "input", manifest_);
    auto output = kernel_->prediction(input);
    if (!output) throw MLModelError("Model " + manifest_.manifestPath.string() + " gave no output");
    checkFeatures(description_.outputDescriptionsByName, *output, "output", manifest_);
    return output;
}
