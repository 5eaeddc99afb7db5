#pragma once
// Loading and running models. A model location (a folder with model.json, or the manifest file) is
// read, its weights file opened, and the manifest's "kind" picks the code that runs it from the kind
// registry. See README.md in this folder for how a kind registers.

#include "Platform/CoreML/MLComputeUnits.h"
#include "Platform/CoreML/MLFeature.h"
#include "Platform/CoreML/MLModelManifest.h"
#include "Platform/CoreML/SafeTensors.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
};

struct MLPredictionOptions {};

// What a kind's factory is given to build a runnable model.
struct MLModelKindContext {
    std::filesystem::path modelLocation;              // as passed to MLModel::load
    const MLModelManifest& manifest;
    std::shared_ptr<const SafeTensorsFile> weights;   // null when the manifest names no weights
    const MLModelConfiguration& configuration;
    // True for a prewarm: check the manifest and weights, convert and copy nothing; the result is dropped.
    bool checkOnly = false;
};

// One loaded model of one kind. prediction() is called from several threads at once: weights are
// immutable after construction and scratch memory is per call (or per thread).
class MLModelKernel {
public:
    virtual ~MLModelKernel() = default;
    virtual std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input) const = 0;
};

// Builds a kernel, or throws MLModelError naming the file at fault. In checkOnly mode it may return null.
using MLModelKindFactory = std::function<std::shared_ptr<MLModelKernel>(const MLModelKindContext&)>;

class MLModelKindRegistry {
public:
    // The process's registry, holding the built-in kinds (registerBuiltinKinds) from its first use.
    static MLModelKindRegistry& shared();

    void registerKind(const std::string& kind, MLModelKindFactory factory);  // replaces an earlier one
    bool contains(const std::string& kind) const;
    std::vector<std::string> kinds() const;
    MLModelKindFactory factory(const std::string& kind) const;  // empty when unknown

private:
    MLModelKindRegistry() = default;
    mutable std::mutex mutex_;
    std::map<std::string, MLModelKindFactory> factories_;
};

// Adds every kind this library ships (BuiltinKinds.cpp). Called once by MLModelKindRegistry::shared().
void registerBuiltinKinds(MLModelKindRegistry& registry);

class MLModel {
public:
    // Throws MLModelError (naming the file) for a missing or bad manifest, bad weights, or an unknown kind.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& location,
                                         const MLModelConfiguration& configuration = {});
    // Reads and checks the model as load() does, without building it: for a prewarm.
    static void check(const std::filesystem::path& location, const MLModelConfiguration& configuration = {});

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }
    const MLModelManifest& manifest() const { return manifest_; }
    const std::string& kind() const { return manifest_.kind; }

    // Checks the input against the description (every required feature present, as a multi-array of
    // the declared type and shape), runs the kernel, and checks its outputs the same way.
    // Thread-safe. Throws MLModelError for a mismatch.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;

private:
    MLModel(MLModelManifest manifest, MLModelConfiguration configuration);
    MLModelManifest manifest_;
    MLModelDescription description_;
    MLModelConfiguration configuration_;
    std::shared_ptr<const SafeTensorsFile> weights_;
    std::shared_ptr<MLModelKernel> kernel_;
};
