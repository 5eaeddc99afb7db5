#pragma once
// Fetches, from a model-hub repository, the files of a Whisper checkpoint that the converter reads:
// config.json, the safetensors weights (model.safetensors, or model.safetensors.index.json and the
// shards it names), generation_config.json and the tokenizer files. Nothing else is downloaded, and
// pickled weights never are.

#include "PellarCore/Hub/HubApiWrapper.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

class WhisperCheckpointFetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for text that can only be a repository id: "name" or "organisation/name", made of letters,
// digits, ".", "_" and "-".
bool isHubRepositoryId(std::string_view text);

// A glob that the hub client matches against exactly this path and no other.
std::string exactGlob(std::string_view path);

// Called as the configuration files, then the weights, arrive; `stage` names which.
using WhisperFetchProgress = std::function<void(std::string_view stage, const hub::Progress& progress)>;

// Downloads into the hub's local copy of the repository and returns its folder. Throws
// WhisperCheckpointFetchError for a repository that holds no usable checkpoint or whose configuration
// is not a Whisper model's (both before any weights are fetched), hub::HubError when the hub or the transfer fails, CancellationError when stopped.
std::filesystem::path fetchWhisperCheckpoint(const HubApiWrapper& hub, const hub::Repo& repo,
                                             const std::string& revision, bool withTokenizer,
                                             const WhisperFetchProgress& progress, std::stop_token stop = {});
