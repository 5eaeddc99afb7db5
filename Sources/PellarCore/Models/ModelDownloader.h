#pragma once
// Finds the models of a model variant in a local folder or in the local copy of a model-hub repository,
// and downloads them when they are missing. Each operation builds its own hub client; all transfers and
// all checks of the local copy are the client's.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "PellarCore/Hub/HubClient.h"
#include "PellarCore/Models/ModelState.h"
#include "Platform/CoreML/MLModel.h"

struct ModelDownloadConfig {
    std::optional<std::string> downloadBase;  // the hub client's cache root; absent: its default
    std::string modelRepo;
    std::optional<std::string> modelToken;    // absent: the client's default
    std::optional<std::string> modelFolder;   // a folder that may already hold the models
    bool useBackgroundSession = false;
    std::string endpoint;
    std::string revision;
};

// One model folder of a repository: name / version / variant.
struct ModelInfo {
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::string name;
    MLComputeUnits computeUnits = MLComputeUnits::all;

    // name/version/variant/*, with "*" for an absent version or variant.
    std::string downloadPattern() const;
    // The present parts joined by "/".
    std::string description() const;
    // ModelInfo(name: n, version: v, variant: nil, computeUnit: cpuOnly)
    std::string debugDescription() const;
    // base/name, then /version and /variant when present.
    std::filesystem::path modelURL(const std::filesystem::path& baseURL) const;
    // The folder above the nearest component named `name`, walking up from a location inside a model
    // folder; none when no such component is found.
    std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& location) const;
};

class ModelDownloaderError : public std::runtime_error {
public:
    enum class Case { modelUnavailable };
    static ModelDownloaderError modelUnavailable(const std::string& message) {
        return ModelDownloaderError(Case::modelUnavailable, message);
    }
    Case kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    ModelDownloaderError(Case kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Case kind_;
};

class ModelDownloader {
public:
    using ModelStateCallback = std::function<void(ModelState)>;

    explicit ModelDownloader(ModelDownloadConfig config);
    ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                    std::string revision, bool useBackgroundSession);

    const ModelDownloadConfig& config() const { return config_; }

    // Snapshots the repository files matching the info's pattern and returns the local repository
    // folder. With offline mode on, only the local copy is checked, and a pattern that matches no
    // local file fails with modelUnavailable.
    std::filesystem::path downloadModel(const ModelInfo& modelInfo,
                                        const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                        std::optional<bool> useOfflineMode = std::nullopt,
                                        std::stop_token stop = {}) const;

    // <cache root>/models/<repo>, computed without any request or file access.
    std::filesystem::path localRepoLocation(
        const std::optional<std::filesystem::path>& downloadBase = std::nullopt) const;

    // The model file, from the model folder, the cache, or a download (when allowed), in that order.
    // The state callback hears `downloading` before a download and `downloaded` when the model comes
    // from the cache or the download.
    std::filesystem::path resolveModel(const std::string& name, const ModelInfo& info,
                                       const std::optional<std::filesystem::path>& modelFolder = std::nullopt,
                                       const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                       bool download = true, const ModelStateCallback& modelStateCallback = {},
                                       std::stop_token stop = {}) const;
    std::string resolveModelPath(const std::string& name, const ModelInfo& info,
                                 const std::optional<std::filesystem::path>& modelFolder = std::nullopt,
                                 const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                 bool download = true, const ModelStateCallback& modelStateCallback = {},
                                 std::stop_token stop = {}) const;

    // The local repository folder once every pattern's files are there: a local copy that validates is
    // used as it is, otherwise the files are downloaded (when allowed).
    std::filesystem::path resolveRepo(const std::vector<std::string>& patterns,
                                      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                      bool download = true, const hub::ProgressHandler& progressCallback = {},
                                      std::stop_token stop = {}) const;

    // The repository's files at the revision matching any pattern.
    std::vector<std::string> fetchFilenames(const std::vector<std::string>& patterns,
                                            const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                            std::stop_token stop = {}) const;

    // detectModelURL's location when something exists there.
    std::optional<std::filesystem::path> modelURLIfExists(const std::filesystem::path& folder,
                                                          const std::string& name) const;

private:
    std::optional<std::filesystem::path> cacheRoot(const std::optional<std::filesystem::path>& downloadBase) const;
    hub::Client client(const std::optional<std::filesystem::path>& root, bool offline) const;
    hub::Repo repo() const { return {config_.modelRepo, hub::RepoType::models}; }
    bool patternsExistLocally(const std::vector<std::string>& patterns, const std::filesystem::path& repoFolder) const;

    ModelDownloadConfig config_;
};
