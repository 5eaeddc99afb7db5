#pragma once
// Our client of the model hub's HTTP API: list a repository's files at a revision and download them
// into a local folder.
//
//   listing   GET {endpoint}/api/{type}/{id}/revision/{revision}   -> {"sha": ..., "siblings": [{"rfilename": ...}]}
//   file      GET {endpoint}/{prefix}{id}/resolve/{revision}/{path} (redirects followed)
//
// Local layout: base / type / id, each file at its repository path below it, and the client's own
// bookkeeping (one metadata record per file, partial downloads) in the hidden folder ".hub" inside.
// Paths from a listing never steer a write outside the repository folder, downloads land under a
// temporary name and are renamed into place once complete and checked, and the token is sent only
// when one is set, only to the endpoint's host, and never appears in an error or a log line.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/EnumText.h"

namespace hub {

enum class RepoType { models, datasets, spaces };

// The raw values, as the hub's URLs and the local layout spell them.
constexpr std::array<EnumText<RepoType>, 3> enumTexts(RepoType) {
    return {{{RepoType::models, "models"}, {RepoType::datasets, "datasets"}, {RepoType::spaces, "spaces"}}};
}

struct Repo {
    std::string id;  // organisation/name
    RepoType type = RepoType::models;

    bool operator==(const Repo&) const = default;
    // Repo(id: "org/name", type: models)
    std::string description() const;
};

nlohmann::ordered_json toJson(const Repo& repo);
// Throws std::invalid_argument for a missing key, a wrong type or an unknown type value.
Repo repoFromJson(const nlohmann::json& json);

// A failure of the hub or of the local copy. `status` is the HTTP status when the hub answered with
// an error, else 0; `kind` says what went wrong otherwise, for callers that tell the user in their own
// words. The text never holds a token or a URL.
class HubError : public std::runtime_error {
public:
    enum class Kind {
        other,
        unreachable,  // the hub's name did not resolve, or no connection could be made
        interrupted,  // the transfer started and stopped: cut, timed out
        damaged,      // what arrived is not what the hub said it sent (size, digest, unreadable listing)
        storage,      // the local copy could not be written
    };
    explicit HubError(const std::string& what, long status = 0, Kind kind = Kind::other)
        : std::runtime_error(what), status(status), kind(kind) {}
    long status;
    Kind kind;
};

// Progress of one snapshot: the total is the number of files, and each file counts for 100 units
// advanced as its bytes arrive. The fraction never decreases and ends at 1.
class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount) : totalUnitCount_(totalUnitCount) {}

    std::int64_t totalUnitCount() const { return totalUnitCount_; }
    // Files finished.
    std::int64_t completedUnitCount() const { return completed_; }
    double fractionCompleted() const;
    // Progress(completed 150/300, fraction 0.500)
    std::string description() const;

    // Share (0...1) of the file being fetched; never moves back.
    void setCurrentFileFraction(double fraction);
    void completeFile();

private:
    std::int64_t totalUnitCount_;
    std::int64_t completed_ = 0;
    double current_ = 0;
};

using ProgressHandler = std::function<void(const Progress&)>;

struct ClientSettings {
    std::filesystem::path downloadBase;
    std::optional<std::string> token;  // sent as a bearer token when set and not empty
    std::string endpoint;              // the hub's base address, without a trailing "/"
    // Works from the local copy only: listings come from the bookkeeping and nothing is fetched.
    bool offline = false;
    // A transfer fails when no byte has moved for this long (connecting included).
    std::chrono::milliseconds idleTimeout{30'000};
};

class Client {
public:
    explicit Client(ClientSettings settings);

    const ClientSettings& settings() const { return settings_; }

    // base / type / id. Touches no disk.
    std::filesystem::path localRepoLocation(const Repo& repo) const;

    // Every file of the repository at the revision, as repository-relative paths. A listing that
    // cannot be read, or that names a path that is absolute or leaves the repository, fails. Offline,
    // the files of the local copy (which must exist).
    std::vector<std::string> listFiles(const Repo& repo, const std::string& revision,
                                       std::stop_token stop = {}) const;

    // The listed files that match at least one glob (all of them when there is none), each once.
    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& globs, std::stop_token stop = {}) const;

    // Downloads every matching file into the local layout (offline: checks the local copy) and
    // returns the repository folder. Files already present at the listed commit are not fetched again.
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& globs, const ProgressHandler& progress,
                                   std::stop_token stop = {}) const;

private:
    struct Listing {
        std::string commit;
        std::vector<std::string> files;
    };
    Listing fetchListing(const Repo& repo, const std::string& revision, std::stop_token stop) const;
    void downloadFile(const Repo& repo, const std::string& revision, const std::string& commit,
                      const std::string& path, const std::filesystem::path& repoFolder, Progress& progress,
                      const ProgressHandler& handler, std::stop_token stop) const;
    // The files of the local copy, by repository path (the bookkeeping left out), sorted.
    std::vector<std::string> localFiles(const Repo& repo) const;
    std::filesystem::path offlineSnapshot(const Repo& repo, const std::vector<std::string>& globs,
                                          const ProgressHandler& handler) const;

    ClientSettings settings_;
};

// The paths matching at least one glob (Base/Glob.h: "*" also crosses "/"), every path when there is
// none; each once, in input order.
std::vector<std::string> filterByGlobs(const std::vector<std::string>& paths, const std::vector<std::string>& globs);

// True for a relative path of plain components: no "", "." or "..", no backslash, no NUL.
bool isSafeRelativePath(std::string_view path);

}  // namespace hub

template <>
struct std::hash<hub::Repo> {
    std::size_t operator()(const hub::Repo& repo) const noexcept {
        return std::hash<std::string>()(repo.id) * 31 + static_cast<std::size_t>(repo.type);
    }
};
