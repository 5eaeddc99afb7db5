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

// Fetches the checkpoint as above (tokenizer included) and converts it into `modelFolder`. The
// tokenizer files go into the folder too, and to <tokenizerBase>/models/<tokenizer name> (such as
// openai/whisper-large-v3) when a base is given, where the engine looks first. One progress covers both steps: its fraction rises from 0 and
// ends at 1 once the folder is in place. The folder appears only when complete (the conversion is
// written beside it and renamed into place); afterwards the fetched weights are removed, as the
// folder holds them. Throws as fetchWhisperCheckpoint does, and WhisperConversionError when the
// weights do not fit the configuration.
std::filesystem::path fetchAndConvertWhisperCheckpoint(const HubApiWrapper& hub, const hub::Repo& repo,
                                                       const std::string& revision,
                                                       const std::filesystem::path& modelFolder,
                                                       const std::optional<std::filesystem::path>& tokenizerBase,
                                                       const hub::ProgressHandler& progress, std::stop_token stop = {});
