/*
 * Drives a ModelLoader through the model life cycle and records each step as a state. A request
 * goes from ensureModelsLoaded through downloadModels to load, and the folder passes between them
 * in modelPath_. State, callback and path share one mutex, held only for short reads and writes,
 * so the loader and the state callback run without it. A download or load that fails with a
 * std::exception puts the state back to unloaded and rethrows, so that a later call starts again.
 */
#include "PellarCore/Models/ModelManager.h"

#include "PellarCore/Logging/Logging.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace fs = std::filesystem;

namespace {

// "ns::Outer::Name" for the type, less everything up to its last "::" outside brackets.
std::string unqualifiedName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so its owner must release it with free, not
    // delete.
    const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                           std::free);
    const std::string name = status == 0 && demangled ? demangled.get() : type.name();
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        // For "a::B<c::D>::E" the "::" after c is at depth 1 and skipped, so start ends up behind
        // the last "::" and the result is "E".
        if (name[i] == '<' || name[i] == '(') ++depth;
        if (name[i] == '>' || name[i] == ')') --depth;
        if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
}

}  // namespace

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader)
    : loader_(std::move(loader)), downloader_(std::move(downloader)) {}

std::string ModelManager::loggerName() const {
    // typeid on the object gives its dynamic class, as ModelManager has a virtual destructor.
    // call_once lets threads that log first at the same time agree on one computation; the string
    // does not change afterwards, so it is read without a lock.
    std::call_once(loggerNameOnce_, [this] { loggerName_ = unqualifiedName(typeid(*this)); });
    return loggerName_;
}

ModelState ModelManager::modelState() const {
    std::lock_guard guard(mutex_);
    return modelState_;
}

ModelManager::ModelStateCallback ModelManager::modelStateCallback() const {
    std::lock_guard guard(mutex_);
    return modelStateCallback_;
}

void ModelManager::setModelStateCallback(ModelStateCallback callback) {
    std::lock_guard guard(mutex_);
    modelStateCallback_ = std::move(callback);
}

std::optional<fs::path> ModelManager::modelPath() const {
    std::lock_guard guard(mutex_);
    return modelPath_;
}

void ModelManager::setModelPath(std::optional<fs::path> path) {
    std::lock_guard guard(mutex_);
    modelPath_ = std::move(path);
}

std::optional<fs::path> ModelManager::modelFolder() const {
    if (auto folder = loader_->modelFolder()) return fs::path(*folder);
    return std::nullopt;
}

void ModelManager::setModelState(ModelState state) {
    ModelState old;
    // The callback is copied together with the state change, so one replaced meanwhile by another
    // thread can still be called safely from the copy. Setting the state the manager already has
    // calls nothing.
    ModelStateCallback callback;
    {
        std::lock_guard guard(mutex_);
        old = modelState_;
        modelState_ = state;
        callback = modelStateCallback_;
    }
    // Outside the lock: the callback may read the manager.
    if (old != state && callback) callback(old, state);
}

bool ModelManager::isAvailable() const {
    const ModelState state = modelState();
    return state == ModelState::loading || state == ModelState::loaded || state == ModelState::downloaded;
}

bool ModelManager::isLoaded() const { return modelState() == ModelState::loaded; }

void ModelManager::downloadModels(const hub::ProgressHandler& progressCallback) {
    const ModelState state = modelState();
    // Only unloaded starts a download. In any other state, downloading included, the call returns
    // at once without waiting.
    if (state != ModelState::unloaded) {
        Logging::debug(prefix() + "Models already downloaded (state: " + description(state) + "), skipping download");
        return;
    }
    if (auto folder = modelFolder()) {
        // The path is stored before the state changes, so a callback that hears of downloaded can
        // already read modelPath.
        setModelPath(*folder);
        Logging::debug(prefix() + "modelFolder is set, skipping download");
        setModelState(ModelState::downloaded);
        return;
    }
    Logging::info(prefix() + "Starting download process...");
    setModelState(ModelState::downloading);
    std::string path;
    try {
        path = loader_->resolveModels(*downloader_, progressCallback);
    } catch (const std::exception& error) {
        // Without this step the state would stay at downloading, and the check at the top would
        // skip later attempts.
        setModelState(ModelState::unloaded);
        Logging::error(prefix() + "Failed to download models: " + error.what());
        throw;
    }
    setModelPath(fs::path(path));
    setModelState(ModelState::downloaded);
    Logging::info(prefix() + "Models downloaded to " + path);
}

std::string ModelManager::modelPathOrThrow() const {
    // The path stored by a download comes first; the loader's own folder serves when none has been
    // stored.
    if (auto path = modelPath()) return path->string();
    if (auto folder = loader_->modelFolder()) return *folder;
    throw PellarCoreError::invalidConfiguration(
        "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::prewarmModels() { load(true); }

void ModelManager::loadModels() { load(false); }

void ModelManager::load(bool prewarm) {
    // On a new manager loadModels passes through downloading, downloaded, loading and loaded, or
    // skips downloading when the loader has a folder. Models that were unloaded also come this way
    // again, since unloading ends in unloaded.
    if (modelState() == ModelState::unloaded) downloadModels();
    const std::string path = modelPathOrThrow();
    // Read again here, because the download above has moved the state on.
    const ModelState state = modelState();
    // The target state decides what is refused below: prewarmModels on loaded models throws, while
    // loadModels on prewarmed ones goes on to load them.
    const ModelState done = prewarm ? ModelState::prewarmed : ModelState::loaded;
    if (state == done) {
        Logging::debug(prefix() + (prewarm ? "Models already prewarmed, skipping" : "Models already loaded, skipping"));
        return;
    }
    // A prewarm needs downloaded models; a load also takes prewarmed ones.
    if (state != ModelState::downloaded && (prewarm || state != ModelState::prewarmed))
        throw PellarCoreError::invalidConfiguration((prewarm ? "Cannot prewarm in state: " : "Cannot load in state: ") +
                                                    description(state));
    setModelState(prewarm ? ModelState::prewarming : ModelState::loading);
    try {
        loader_->load(path, prewarm);
    } catch (const std::exception& error) {
        setModelState(ModelState::unloaded);
        Logging::error(prefix() + (prewarm ? "Failed to prewarm models: " : "Failed to load models: ") + error.what());
        throw;
    }
    setModelState(done);
    Logging::info(prefix() + (prewarm ? "Models prewarmed successfully" : "Models loaded successfully"));
}

void ModelManager::unloadModels() {
    const ModelState state = modelState();
    // Nothing is held by the loader for use in the other resting states, and a transition under
    // way is left alone. The stored path is kept.
    if (state != ModelState::loaded && state != ModelState::prewarmed) return;
    setModelState(ModelState::unloading);
    loader_->unload();
    setModelState(ModelState::unloaded);
}

void ModelManager::ensureModelsLoaded() {
    if (modelState() == ModelState::loaded) return;
    coordinator_.run([this] {
        // Checked again because a caller may have seen an unfinished load above and reach the
        // coordinator only after that load ended and was cleared.
        if (modelState() == ModelState::loaded) return;
        downloadModels();
        loadModels();
    });
}

// The first caller publishes a shared future and runs the operation on its own thread; later
// callers take a copy and wait. The operation must not call run again on the same coordinator, as
// it would wait for its own result.
void ModelManager::LoadModelsCoordinator::run(const std::function<void()>& operation) {
    std::shared_future<void> load;
    std::promise<void> promise;
    bool ours = false;
    {
        std::lock_guard guard(mutex_);
        if (inflightLoad_) {
            load = *inflightLoad_;
        } else {
            load = promise.get_future().share();
            inflightLoad_ = load;
            ours = true;
        }
    }
    if (ours) {
        try {
            operation();
            promise.set_value();
        } catch (...) {
            // The exception goes into the future, so the waiting callers and the one that ran the
            // load fail alike.
            promise.set_exception(std::current_exception());
        }
        // Cleared only after the result is set: a caller arriving just before shares the finished
        // outcome, one arriving after starts a new load, even when this one failed.
        std::lock_guard guard(mutex_);
        inflightLoad_.reset();
    }
    load.get();
}
