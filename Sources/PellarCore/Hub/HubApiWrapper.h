#pragma once
// The one way the engine and the application reach the model hub.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "PellarCore/Hub/HubClient.h"

struct HubApiWrapper {
    using RepoType = hub::RepoType;
    using Repo = hub::Repo;
    using Progress = hub::Progress;
    using ProgressHandler = hub::ProgressHandler;

    // Absent arguments take their defaults: the documents folder joined with "huggingface"; the first
    // of HF_TOKEN and HUGGING_FACE_HUB_TOKEN that is set and not empty; HF_ENDPOINT, else the public hub.
    // The background session flag is accepted for callers that pass it; every transfer runs in the
    // calling thread. With CI_DISABLE_NETWORK_MONITOR=1 one line on standard output says whether a
    // token was found (never the token).
    explicit HubApiWrapper(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                           std::optional<std::string> hfToken = std::nullopt,
                           std::optional<std::string> endpoint = std::nullopt, bool useBackgroundSession = false);

    static const HubApiWrapper& shared();

    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& matching, std::stop_token stop = {}) const;
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& matching, const ProgressHandler& progressHandler,
                                   std::stop_token stop = {}) const;
    std::filesystem::path localRepoLocation(const Repo& repo) const;

    std::shared_ptr<const hub::Client> impl;
};

// The user's documents folder: XDG_DOCUMENTS_DIR, else the one named in user-dirs.dirs, else ~/Documents.
std::filesystem::path userDocumentsFolder();

// The public model hub's address.
inline constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";

// The hub the user means when no caller names one: HF_ENDPOINT when it is set and not empty, else the
// public hub. Callers that would pass the public address pass this instead, so a mirror or a private
// hub set in the environment is used everywhere.
std::string hubEndpointFromEnvironment();
