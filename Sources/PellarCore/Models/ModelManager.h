#pragma once
// Walks a set of models through download, prewarming, loading and unloading for code that embeds the
// engine's support library. The work itself is the loader's; the manager keeps the state, refuses
// what the state does not allow, and lets many threads ask for the models while one load runs.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "PellarCore/Hub/HubClient.h"
#include "PellarCore/Models/ModelDownloader.h"
#include "PellarCore/Models/ModelState.h"
#include "Platform/CoreML/MLModel.h"

class PellarCoreError : public std::runtime_error {
public:
    enum class Case { invalidConfiguration };
    static PellarCoreError invalidConfiguration(const std::string& message) {
        return PellarCoreError(Case::invalidConfiguration, message);
    }
    Case kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    PellarCoreError(Case kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Case kind_;
};

// One model that can be loaded and unloaded.
class MLModelLoading {
public:
    virtual ~MLModelLoading() = default;
    virtual void loadModel(const std::filesystem::path& url, MLComputeUnits computeUnits, bool prewarmMode) = 0;
    virtual void unloadModel() = 0;
    void loadModel(const std::filesystem::path& url, MLComputeUnits computeUnits) { loadModel(url, computeUnits, false); }
};

// What the embedding code does for the manager.
class ModelLoader {
public:
    virtual ~ModelLoader() = default;
    // When set, the models are on disk there and nothing is downloaded.
    virtual std::optional<std::string> modelFolder() const = 0;
    // Obtains the models and returns their folder.
    virtual std::string resolveModels(const ModelDownloader& downloader, const hub::ProgressHandler& progressCallback) = 0;
    // prewarm: let the runtime prepare the models and drop them; otherwise load them for use.
    virtual void load(const std::string& folder, bool prewarm) = 0;
    virtual void unload() = 0;
};

class ModelManager {
public:
    using ModelStateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
    virtual ~ModelManager() = default;

    ModelState modelState() const;
    // Called on the thread that changes the state, for every change.
    ModelStateCallback modelStateCallback() const;
    void setModelStateCallback(ModelStateCallback callback);
    std::optional<std::filesystem::path> modelPath() const;
    // The loader's model folder.
    std::optional<std::filesystem::path> modelFolder() const;
    const std::shared_ptr<ModelDownloader>& downloader() const { return downloader_; }
    const std::shared_ptr<ModelLoader>& loader() const { return loader_; }
    // The name log lines start with, in brackets: the name of the object's own class, without its
    // namespaces, so that a subclass logs under its own name.
    std::string loggerName() const;

    // Loads the models unless they are loaded; callers arriving while a load runs wait for that load
    // and share its outcome.
    void ensureModelsLoaded();
    void downloadModels(const hub::ProgressHandler& progressCallback = {});
    void prewarmModels();
    void loadModels();
    void unloadModels();
    // Loading, loaded or downloaded.
    bool isAvailable() const;
    bool isLoaded() const;

protected:
    void setModelState(ModelState state);
    void setModelPath(std::optional<std::filesystem::path> path);

private:
    std::string modelPathOrThrow() const;
    void load(bool prewarm);
    std::string prefix() const { return "[" + loggerName() + "] "; }

    std::shared_ptr<ModelLoader> loader_;
    std::shared_ptr<ModelDownloader> downloader_;
    mutable std::mutex mutex_;
    ModelState modelState_ = ModelState::unloaded;
    ModelStateCallback modelStateCallback_;
    std::optional<std::filesystem::path> modelPath_;
    // Found on first use: the constructor cannot know the class it builds.
    mutable std::once_flag loggerNameOnce_;
    mutable std::string loggerName_;

    // The load in flight, which later callers of ensureModelsLoaded wait on.
    class LoadModelsCoordinator {
    public:
        void run(const std::function<void()>& operation);

    private:
        std::mutex mutex_;
        std::optional<std::shared_future<void>> inflightLoad_;
    };
    LoadModelsCoordinator coordinator_;
};
