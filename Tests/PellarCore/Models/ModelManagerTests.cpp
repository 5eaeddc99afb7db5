/*
 * Checks the model manager's state machine with a fake loader in place of real models. The manager
 * asks the loader for a folder, has it resolve one if there is none, then calls load, and reports
 * each change of state to a callback. Rig wires these together and records the changes as (from,
 * to) pairs, so a test can compare the whole path through the states. The tests cover the normal
 * order, refused operations, return to unloaded after a failure, and callers that share one load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "PellarCore/Models/ModelManager.h"

namespace {

// A loader that records its calls; a load can be held until released, and made to fail.
class FakeLoader : public ModelLoader {
public:
    // While empty, the manager has to go through resolveModels; once set, that step is skipped.
    std::optional<std::string> folder;
    std::function<std::string()> resolve = [] { return std::string("/resolved"); };
    std::function<void(bool prewarm)> onLoad = [](bool) {};

    std::optional<std::string> modelFolder() const override { return folder; }
    std::string resolveModels(const ModelDownloader&, const hub::ProgressHandler&) override {
        ++resolves;
        return resolve();
    }
    void load(const std::string& path, bool prewarm) override {
        {
            // The lock covers the record alone and is released before onLoad, which may block for
            // long or call back into the manager.
            std::lock_guard guard(mutex);
            loads.emplace_back(path, prewarm);
        }
        onLoad(prewarm);
    }
    void unload() override { ++unloads; }

    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> loads;
    // Atomic because the manager may be called from several threads, as in the concurrency test.
    std::atomic<int> resolves{0};
    std::atomic<int> unloads{0};
};

struct Rig {
    // The loader is declared before the manager, which is built from it. FakeLoader ignores the
    // downloader it is handed, so resolving goes through the resolve hook instead of the network.
    Rig() : loader(std::make_shared<FakeLoader>()),
            manager(loader, std::make_shared<ModelDownloader>("http://127.0.0.1:1", "org/models", std::nullopt, "main",
                                                              false)) {
        // Set before any operation, so the first recorded pair starts at unloaded. The lambda
        // keeps this Rig's address; the mutex member already rules out copying or moving it.
        manager.setModelStateCallback([this](ModelState from, ModelState to) {
            std::lock_guard guard(mutex);
            changes.emplace_back(from, to);
        });
    }
    std::shared_ptr<FakeLoader> loader;
    ModelManager manager;
    std::mutex mutex;
    std::vector<std::pair<ModelState, ModelState>> changes;
};

using Changes = std::vector<std::pair<ModelState, ModelState>>;
using S = ModelState;

// Returns the text of a PellarCoreError, or an empty string if the operation was allowed; other
// exceptions pass through.
std::string refusal(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const PellarCoreError& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(ModelManager, LoadingWithAModelFolderSkipsTheDownloadAndReportsEachChange) {
    Rig rig;
    rig.loader->folder = "/models/base";
    rig.manager.loadModels();
    // With a folder at hand the state goes straight to downloaded, with no downloading step.
    EXPECT_EQ(rig.changes, (Changes{{S::unloaded, S::downloaded}, {S::downloaded, S::loading}, {S::loading, S::loaded}}));
    EXPECT_EQ(rig.loader->loads, (std::vector<std::pair<std::string, bool>>{{"/models/base", false}}));
    EXPECT_EQ(rig.loader->resolves, 0);
    EXPECT_TRUE(rig.manager.isLoaded());

    rig.manager.unloadModels();
    EXPECT_EQ(rig.manager.modelState(), S::unloaded);
    EXPECT_EQ(rig.loader->unloads, 1);
}

TEST(ModelManager, PrewarmThenLoadDownloadsOnceAndPrewarmTwiceChangesNothing) {
    Rig rig;
    LogCapture log;
    rig.manager.prewarmModels();
    EXPECT_EQ(rig.manager.modelPath(), std::filesystem::path("/resolved"));
    rig.manager.prewarmModels();
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "[ModelManager] Models already prewarmed, skipping"),
              log.lines.end());
    // A prewarmed model is not yet usable: isAvailable stays false until the real load.
    EXPECT_FALSE(rig.manager.isAvailable());
    rig.manager.loadModels();
    // The second prewarm adds no pair, and loading goes on from prewarmed with the path already
    // found, so downloading shows up once.
    EXPECT_EQ(rig.changes, (Changes{{S::unloaded, S::downloading},
                                    {S::downloading, S::downloaded},
                                    {S::downloaded, S::prewarming},
                                    {S::prewarming, S::prewarmed},
                                    {S::prewarmed, S::loading},
                                    {S::loading, S::loaded}}));
    EXPECT_EQ(rig.loader->resolves, 1);
    EXPECT_EQ(rig.loader->loads, (std::vector<std::pair<std::string, bool>>{{"/resolved", true}, {"/resolved", false}}));
}

namespace speech {
// Sits in a namespace so that the test can show the qualifier being left out of the logger name.
class DiskModelManager : public ModelManager {
public:
    using ModelManager::ModelManager;
};
}  // namespace speech

// Log lines name the object's own class, without its namespaces.
TEST(ModelManager, ASubclassLogsUnderItsOwnName) {
    auto loader = std::make_shared<FakeLoader>();
    loader->folder = "/m";
    // A null downloader will do because the loader has a folder and nothing needs resolving.
    speech::DiskModelManager manager(loader, nullptr);
    const ModelManager& base = manager;
    // Asked through a base reference, so the name must come from the object's real type and not
    // from the type of the reference.
    EXPECT_EQ(base.loggerName(), "DiskModelManager");
    LogCapture log;
    manager.loadModels();
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "[DiskModelManager] Models loaded successfully"),
              log.lines.end());
    EXPECT_EQ(Rig().manager.loggerName(), "ModelManager");
}

TEST(ModelManager, OperationsTheStateDoesNotAllowAreRefused) {
    Rig rig;
    rig.loader->folder = "/m";
    rig.manager.loadModels();
    EXPECT_EQ(refusal([&] { rig.manager.prewarmModels(); }), "Cannot prewarm in state: Loaded");

    Rig prewarming;
    prewarming.loader->folder = "/m";
    std::string during;
    // Starts as true, so the later EXPECT_FALSE also fails if the hook never ran.
    bool available = true;
    // The hook runs inside prewarmModels on the same thread, which makes the prewarming state
    // visible. loadModels must refuse here; waiting for the prewarm to finish would hang, since
    // the prewarm is waiting for this hook.
    prewarming.loader->onLoad = [&](bool prewarm) {
        if (!prewarm) return;
        available = prewarming.manager.isAvailable();
        during = refusal([&] { prewarming.manager.loadModels(); });
    };
    prewarming.manager.prewarmModels();
    EXPECT_EQ(during, "Cannot load in state: Specializing");
    EXPECT_FALSE(available);

    Rig downloaded;
    downloaded.loader->folder = "/m";
    downloaded.manager.downloadModels();
    downloaded.changes.clear();
    // Downloaded files are not a loaded model: unloading changes no state and does not reach the
    // loader.
    downloaded.manager.unloadModels();
    EXPECT_TRUE(downloaded.changes.empty());
    EXPECT_EQ(downloaded.loader->unloads, 0);
}

TEST(ModelManager, AFailedDownloadOrLoadReturnsToUnloadedAndPassesTheErrorOn) {
    Rig rig;
    rig.loader->resolve = []() -> std::string { throw std::runtime_error("hub down"); };
    // The inner catch checks the text and throws again, so that the outer macro can check the
    // type.
    EXPECT_THROW(
        {
            try {
                rig.manager.loadModels();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "hub down");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(rig.manager.modelState(), S::unloaded);
    // A failed download must leave no path behind that a later load could take for a finished one.
    EXPECT_FALSE(rig.manager.modelPath());

    Rig failing;
    failing.loader->folder = "/m";
    failing.loader->onLoad = [](bool) { throw std::runtime_error("corrupt weights"); };
    EXPECT_THROW(failing.manager.loadModels(), std::runtime_error);
    // A failed load falls back to unloaded, not to the downloaded state it came from.
    EXPECT_EQ(failing.changes.back(), std::make_pair(S::loading, S::unloaded));
}

TEST(ModelManager, ConcurrentCallersShareOneLoadAndItsFailure) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing load" : "successful load");
        Rig rig;
        rig.loader->folder = "/m";
        std::mutex mutex;
        std::condition_variable changed;
        bool loadStarted = false, release = false;
        // Holds the load open until the test releases it, so the second caller arrives while the
        // first one's load is running. The wait gives up the mutex, which lets the main thread set
        // release.
        rig.loader->onLoad = [&](bool) {
            std::unique_lock lock(mutex);
            loadStarted = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            if (fails) throw std::runtime_error("load failed");
        };
        std::atomic<int> failures{0};
        const auto caller = [&] {
            try {
                rig.manager.ensureModelsLoaded();
            } catch (const std::runtime_error&) {
                ++failures;
            }
        };
        std::thread first(caller);
        {
            std::unique_lock lock(mutex);
            // Makes certain that the first caller owns the load before the second thread starts.
            changed.wait(lock, [&] { return loadStarted; });
        }
        std::thread second(caller);
        // The second caller is waiting on the first one's load by now, or will find it still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        first.join();
        second.join();
        EXPECT_EQ(rig.loader->loads.size(), 1u);
        // The single failed load must reach both callers, hence 2; a caller that returned quietly
        // would believe the models are loaded.
        EXPECT_EQ(failures, fails ? 2 : 0);
        EXPECT_EQ(rig.manager.isLoaded(), !fails);

        if (fails) {  // the next call starts a load of its own
            // Both threads have been joined, so the hook can be replaced without a race.
            rig.loader->onLoad = [](bool) {};
            rig.manager.ensureModelsLoaded();
            EXPECT_EQ(rig.loader->loads.size(), 2u);
            EXPECT_TRUE(rig.manager.isLoaded());
        }
    }
}
