/*
 * Gathers the settings for a hub client and passes listing, downloading and path lookup on to it.
 * An explicit argument wins over the environment, and the environment over a built-in default. The
 * client is const and held by a shared pointer, so copies of that pointer refer to the same one.
 */
#include "PellarCore/Hub/HubApiWrapper.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as unset, so the next source is tried.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

fs::path home() {
    if (auto h = environment("HOME")) return *h;
    return fs::current_path();
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
std::optional<fs::path> documentsFromUserDirs() {
    fs::path config = environment("XDG_CONFIG_HOME") ? fs::path(*environment("XDG_CONFIG_HOME")) : home() / ".config";
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line, so commented-out entries
        // are skipped.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Joining an absolute path would replace the home folder, so the leading slash is dropped:
        // "$HOME/Docs" with a home of /home/u gives /home/u/Docs.
        if (value.rfind("$HOME", 0) == 0) return home() / fs::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    // Also reached when the file cannot be opened, because the first getline then fails.
    return std::nullopt;
}

}  // namespace

std::string hubEndpointFromEnvironment() { return environment("HF_ENDPOINT").value_or(kDefaultHubEndpoint); }

fs::path userDocumentsFolder() {
    if (auto dir = environment("XDG_DOCUMENTS_DIR")) return *dir;
    if (auto dir = documentsFromUserDirs()) return *dir;
    return home() / "Documents";
}

HubApiWrapper::HubApiWrapper(std::optional<fs::path> downloadBase, std::optional<std::string> hfToken,
                             std::optional<std::string> endpoint, bool /*useBackgroundSession*/) {
    hub::ClientSettings settings;
    settings.downloadBase = downloadBase ? *downloadBase : userDocumentsFolder() / "huggingface";
    // A token passed in, even an empty one, ends the search. Otherwise HF_TOKEN comes before
    // HUGGING_FACE_HUB_TOKEN, and with neither set there is no token.
    if (hfToken) {
        settings.token = hfToken;
    } else if (auto token = environment("HF_TOKEN")) {
        settings.token = token;
    } else {
        settings.token = environment("HUGGING_FACE_HUB_TOKEN");
    }
    settings.endpoint = endpoint ? *endpoint : hubEndpointFromEnvironment();
    if (environment("CI_DISABLE_NETWORK_MONITOR") == std::optional<std::string>("1")) {
        // Prints only whether there is a token, not its text.
        std::fputs(settings.token && !settings.token->empty() ? "✅ got token\n" : "🔴 NO TOKEN **\n", stdout);
        std::fflush(stdout);
    }
    // Moves the settings away, so they must be complete and no longer needed here.
    impl = std::make_shared<const hub::Client>(std::move(settings));
}

const HubApiWrapper& HubApiWrapper::shared() {
    // Built on the first call and then shared by all callers.
    static const HubApiWrapper instance;
    return instance;
}

std::vector<std::string> HubApiWrapper::getFilenames(const Repo& repo, const std::string& revision,
                                                     const std::vector<std::string>& matching,
                                                     std::stop_token stop) const {
    return impl->getFilenames(repo, revision, matching, stop);
}

fs::path HubApiWrapper::snapshot(const Repo& repo, const std::string& revision, const std::vector<std::string>& matching,
                                 const ProgressHandler& progressHandler, std::stop_token stop) const {
    return impl->snapshot(repo, revision, matching, progressHandler, stop);
}

fs::path HubApiWrapper::localRepoLocation(const Repo& repo) const { return impl->localRepoLocation(repo); }
