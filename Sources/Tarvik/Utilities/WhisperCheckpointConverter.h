#pragma once
// Converts a public Whisper checkpoint folder (config.json, model.safetensors or a sharded
// model.safetensors.index.json, optional generation_config.json and tokenizer files) into a model
// folder of our runtime, and copies the tokenizer where the engine looks for it, under the name the
// engine loads it by. Only safetensors weights are read: pickled PyTorch files are refused, as they
// can run code when loaded. The model set-up converts on the user's machine when a repository has
// no converted folder, so this ships with the engine.

#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Models/WhisperCheckpointFetch.h"
#include "Platform/CoreML/Whisper/WhisperCheckpoint.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

struct WhisperConversionOptions {
    // Weights are stored as the checkpoint has them, or converted to one type.
    enum class Storage { keep, float16, float32 } storage = Storage::keep;
    // Where the tokenizer goes: <tokenizerBase>/models/<name>, the name the engine gives the
    // checkpoint's sizes ("openai/whisper-base"); none skips the tokenizer.
    std::optional<std::filesystem::path> tokenizerBase;
    // Told the share of the weights converted so far (0 ... 1) after each tensor; it only rises.
    std::function<void(double fraction)> progress;
};

struct WhisperConversionResult {
    std::filesystem::path modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;
    std::string tokenizerName;
};

// Throws WhisperConversionError naming the file and tensor at fault; writes nothing before every
// tensor has been checked.
WhisperConversionResult convertWhisperCheckpoint(const std::filesystem::path& checkpoint,
                                                 const std::filesystem::path& modelFolder,
                                                 const WhisperConversionOptions& options = {});

// Fetches the checkpoint as fetchWhisperCheckpoint does (tokenizer included) and converts it into `modelFolder`. The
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
