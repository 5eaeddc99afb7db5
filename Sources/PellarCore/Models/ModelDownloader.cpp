/*
 * Finds a model's folder on disk or fetches it from a model repository. resolveModel tries an
 * explicit folder, then the local cache, then a download, and returns the first place that holds
 * the model; resolveRepo does the same for a set of patterns, without the explicit folder. Both
 * use an offline client for the cache and an online one for the download, over the same root. A
 * failed cache lookup leads on to the download, while a cancellation goes straight to the caller.
 */
#include "PellarCore/Models/ModelDownloader.h"

#include "PellarCore/ModelRuntime/ComputeUnits.h"
#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Logging/Logging.h"
#include "PellarCore/Models/ModelUtilities.h"

#include "Base/Cancellation.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const std::string kPrefix = "[ModelDownloader] ";

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string ModelInfo::downloadPattern() const {
    return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

std::string ModelInfo::description() const {
    std::string text = name;
    if (version) text += "/" + *version;
    if (variant) text += "/" + *variant;
    return text;
}

std::string ModelInfo::debugDescription() const {
    // The leading :: is needed because the member description() hides the free function for
    // compute units.
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") + ", variant: " +
           variant.value_or("nil") + ", computeUnit: " + ::description(computeUnits) + ")";
}

fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
    // Unlike in the download pattern, missing parts are left out: name m with version v1 gives
    // base/m/v1.
    fs::path url = baseURL / name;
    if (version) url /= *version;
    if (variant) url /= *variant;
    return url;
}

std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& location) const {
    fs::path current = location;
    // Climbs from the end, so the deepest folder with the model's name wins: /data/m/v1 with name
    // m returns /data. Two components are required so that a match has a parent to return; a bare
    // "m" gives none.
    while (std::distance(current.begin(), current.end()) >= 2) {
        if (current.filename() == name) return current.parent_path();
        current = current.parent_path();
    }
    return std::nullopt;
}

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

ModelDownloader::ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                                 std::string revision, bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{std::nullopt, std::move(repoName), std::move(modelToken), std::nullopt,
                                          useBackgroundSession, std::move(endpoint), std::move(revision)}) {}

std::optional<fs::path> ModelDownloader::cacheRoot(const std::optional<fs::path>& downloadBase) const {
    // The call's own base wins over the configured one. With neither, the choice is left to the
    // wrapper's default.
    if (downloadBase) return downloadBase;
    if (config_.downloadBase) return fs::path(*config_.downloadBase);
    return std::nullopt;
}

hub::Client ModelDownloader::client(const std::optional<fs::path>& root, bool offline) const {
    // The wrapper fills in the defaults (root, token from the environment); the downloader adds the
    // offline switch, which the wrapper does not offer. "Automatic" means online: nothing watches the network.
    const HubApiWrapper wrapper(root, config_.modelToken, config_.endpoint, config_.useBackgroundSession);
    hub::ClientSettings settings = wrapper.impl->settings();
    settings.offline = offline;
    return hub::Client(std::move(settings));
}

// Returns the folder of the whole snapshot, not the model's own; resolveModel applies modelURL to
// it to reach the model. Offline, a missing model throws before any snapshot is tried.
fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo, const std::optional<fs::path>& downloadBase,
                                        std::optional<bool> useOfflineMode, std::stop_token stop) const {
    const std::string pattern = modelInfo.downloadPattern();
    const bool offline = useOfflineMode.value_or(false);
    const hub::Client hub = client(cacheRoot(downloadBase), offline);
    if (offline) {
        Logging::debug(kPrefix + "Searching for models matching " + inQuotes(pattern) + " in " + repo().description());
        // No local copy of the repository at all is the same answer as one without the model.
        std::error_code ec;
        // The folder test comes first so that the listing runs only when a local copy exists. The
        // error code keeps a filesystem error in that test from throwing, so it counts as no copy.
        if (!fs::is_directory(hub.localRepoLocation(repo()), ec) ||
            hub.getFilenames(repo(), config_.revision, {pattern}, stop).empty())
            throw ModelDownloaderError::modelUnavailable("No models found matching " + inQuotes(pattern) + " in " +
                                                         config_.modelRepo);
    }
    Logging::debug(kPrefix + "Downloading model " + pattern + " with offline mode: " + (offline ? "true" : "false"));
    return hub.snapshot(repo(), config_.revision, {pattern}, [](const hub::Progress&) {}, stop);
}

fs::path ModelDownloader::localRepoLocation(const std::optional<fs::path>& downloadBase) const {
    return client(cacheRoot(downloadBase), false).localRepoLocation(repo());
}

fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& info,
                                       const std::optional<fs::path>& modelFolder,
                                       const std::optional<fs::path>& downloadBase, bool download,
                                       const ModelStateCallback& modelStateCallback, std::stop_token stop) const {
    const auto notify = [&](ModelState state) {
        // The callback is optional, and calling an empty std::function would throw.
        if (modelStateCallback) modelStateCallback(state);
    };
    std::optional<fs::path> folder = modelFolder;
    if (!folder && config_.modelFolder) folder = fs::path(*config_.modelFolder);
    // The argument takes precedence over the configured folder. A folder without the model is no
    // error, the search just moves on; a hit here returns without reporting any state.
    if (folder) {
        if (auto found = modelURLIfExists(info.modelURL(*folder), name)) {
            Logging::debug(kPrefix + "Found " + name + " in model folder");
            return *found;
        }
    }

    const auto root = cacheRoot(downloadBase);
    try {
        // The root is already resolved, and passing it through cacheRoot again leaves it
        // unchanged. The true asks for offline mode, so this step is the cache lookup.
        const fs::path cached = downloadModel(info, root, true, stop);
        if (auto found = modelURLIfExists(info.modelURL(cached), name)) {
            Logging::debug(kPrefix + "Found existing " + name + " in cache");
            notify(ModelState::downloaded);
            return *found;
        }
    } catch (const CancellationError&) {
        // Stands before the general handler so that a cancelled lookup ends the call and is not
        // taken for a cache miss that starts a download.
        throw;
    } catch (const std::exception&) {
        // Not in the cache: go on to the download.
    }

    // Tested only after the local places, so a model on disk is found even with download off.
    if (!download) throw ModelDownloaderError::modelUnavailable("No model found for " + name + " (download disabled)");

    // If the download throws, this is the last state the callback receives.
    notify(ModelState::downloading);
    const fs::path downloaded = downloadModel(info, root, std::nullopt, stop);
    // A snapshot that returns does not prove the model is in it, so the path is checked before the
    // downloaded state is reported.
    if (auto found = modelURLIfExists(info.modelURL(downloaded), name)) {
        Logging::debug(kPrefix + "Downloaded " + name);
        notify(ModelState::downloaded);
        return *found;
    }
    throw ModelDownloaderError::modelUnavailable("No model found for " + name);
}

std::string ModelDownloader::resolveModelPath(const std::string& name, const ModelInfo& info,
                                              const std::optional<fs::path>& modelFolder,
                                              const std::optional<fs::path>& downloadBase, bool download,
                                              const ModelStateCallback& modelStateCallback, std::stop_token stop) const {
    return resolveModel(name, info, modelFolder, downloadBase, download, modelStateCallback, stop).string();
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns,
                                      const std::optional<fs::path>& downloadBase, bool download,
                                      const hub::ProgressHandler& progressCallback, std::stop_token stop) const {
    const auto root = cacheRoot(downloadBase);
    const fs::path local = localRepoLocation(root);
    // A quick look at the folders first; the offline snapshot then decides whether the cache can
    // be used. If it throws, the reason is logged and the search goes on as if nothing were
    // cached.
    if (patternsExistLocally(patterns, local)) {
        try {
            const fs::path folder =
                client(root, true).snapshot(repo(), config_.revision, patterns, [](const hub::Progress&) {}, stop);
            Logging::debug(kPrefix + "Found valid local cache at " + folder.string());
            return folder;
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            Logging::debug(kPrefix + "Local cache for '" + config_.modelRepo + "' didn't validate (" + error.what() +
                           "); re-resolving.");
        }
    }
    if (!download)
        throw ModelDownloaderError::modelUnavailable("No valid local models found for repo '" + config_.modelRepo +
                                                     "' and download is disabled.");
    const hub::Client hub = client(root, false);
    Logging::info(kPrefix + "Downloading " + std::to_string(patterns.size()) + " model(s) from " + config_.modelRepo +
                  "...");
    // Without a callback, a handler that does nothing takes its place.
    const fs::path folder = hub.snapshot(repo(), config_.revision, patterns,
                                         progressCallback ? progressCallback : [](const hub::Progress&) {}, stop);
    Logging::info(kPrefix + "Download complete: " + folder.string());
    return folder;
}

std::vector<std::string> ModelDownloader::fetchFilenames(const std::vector<std::string>& patterns,
                                                         const std::optional<fs::path>& downloadBase,
                                                         std::stop_token stop) const {
    // The client is online here, unlike for the offline listing in downloadModel.
    return client(cacheRoot(downloadBase), false).getFilenames(repo(), config_.revision, patterns, stop);
}

bool ModelDownloader::patternsExistLocally(const std::vector<std::string>& patterns, const fs::path& repoFolder) const {
    for (const auto& pattern : patterns) {
        // The literal folders before the first component with a "*".
        fs::path folder = repoFolder;
        bool anyLiteral = false;
        std::size_t start = 0;
        while (start <= pattern.size()) {
            // Without a further slash, find returns npos and the minimum turns that into the
            // pattern's end. The next start then lies past the size and ends the loop: "a/b"
            // yields a from 0 to 1 and b from 2 to 3.
            const std::size_t end = std::min(pattern.find('/', start), pattern.size());
            const std::string component = pattern.substr(start, end - start);
            start = end + 1;
            if (component.empty()) continue;
            if (component.find('*') != std::string::npos) break;
            folder /= component;
            anyLiteral = true;
        }
        // A pattern that is empty or starts with a wildcard names no folder to check, so it counts
        // as not present.
        if (!anyLiteral) return false;
        std::error_code error;
        if (!fs::exists(folder, error)) return false;
        const fs::directory_iterator entries(folder, error);
        // The error covers a path that cannot be read as a folder, such as a regular file. An
        // iterator equal to the default one means the folder is empty.
        if (error || entries == fs::directory_iterator()) return false;
    }
    return true;
}

std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& folder, const std::string& name) const {
    const fs::path url = ::ModelUtilities::detectModelURL(folder, name);
    std::error_code error;
    // The detected path is returned only if something exists there; a path that cannot be examined
    // counts as absent and does not throw.
    if (fs::exists(url, error)) return url;
    return std::nullopt;
}
