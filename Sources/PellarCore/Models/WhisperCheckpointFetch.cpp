#include "PellarCore/Models/WhisperCheckpointFetch.h"

#include "Platform/CoreML/Whisper/WhisperCheckpointConverter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>

#include <stdlib.h>

#include "Base/Cancellation.h"

namespace fs = std::filesystem;

namespace {

// The hub client selects files by glob; these are exact names.
std::vector<std::string> exactGlobs(const std::vector<std::string>& names) {
    std::vector<std::string> globs;
    for (const auto& name : names) globs.push_back(exactGlob(name));
    return globs;
}

// The shard files named by a sharded checkpoint's index, each of which the repository must hold.
std::vector<std::string> shardsOf(const fs::path& index, const std::set<std::string>& listed, const std::string& where) {
    std::ifstream in(index);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    const auto map = json.is_object() ? json.find("weight_map") : json.end();
    if (map == json.end() || !map->is_object() || map->empty())
        throw WhisperCheckpointFetchError(where + ": model.safetensors.index.json has no \"weight_map\"");
    std::set<std::string> shards;
    for (const auto& [tensor, file] : map->items()) {
        const std::string shard = file.is_string() ? file.get<std::string>() : "";
        if (shard.empty() || shard.find('/') != std::string::npos || !shard.ends_with(".safetensors"))
            throw WhisperCheckpointFetchError(where + ": model.safetensors.index.json names a bad shard for " + tensor);
        if (!listed.count(shard))
            throw WhisperCheckpointFetchError(where + " has no " + shard + ", which its weight index names");
        shards.insert(shard);
    }
    return {shards.begin(), shards.end()};
}

}  // namespace

std::string exactGlob(std::string_view path) {
    std::string glob;
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') glob += '\\';
        glob += c;
    }
    return glob;
}

bool isHubRepositoryId(std::string_view text) {
    if (!hub::isSafeRelativePath(text) || std::count(text.begin(), text.end(), '/') > 1) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/';
    });
}

fs::path fetchWhisperCheckpoint(const HubApiWrapper& hub, const hub::Repo& repo, const std::string& revision,
                                bool withTokenizer, const WhisperFetchProgress& progress, std::stop_token stop) {
    const std::string where = repo.id + " at " + revision;
    const auto files = hub.getFilenames(repo, revision, {}, stop);
    const std::set<std::string> listed(files.begin(), files.end());

    const bool single = listed.count("model.safetensors") > 0;
    if (!single && !listed.count("model.safetensors.index.json")) {
        std::string message = where + " has no safetensors weights (model.safetensors or model.safetensors.index.json)";
        const auto pickled = std::find_if(files.begin(), files.end(), [](const std::string& f) {
            return f.ends_with(".bin") || f.ends_with(".pt") || f.ends_with(".pth") || f.ends_with(".ckpt");
        });
        if (pickled != files.end())
            message += "; its pickled PyTorch weights (" + *pickled +
                       ") are not downloaded, as loading them can run code";
        throw WhisperCheckpointFetchError(message);
    }
    if (!listed.count("config.json")) throw WhisperCheckpointFetchError(where + " has no config.json");
    if (withTokenizer)
        for (const char* required : kRequiredWhisperTokenizerFiles)
            if (!listed.count(required)) throw WhisperCheckpointFetchError(where + " has no " + required);

    std::vector<std::string> small = {"config.json"};
    if (listed.count("generation_config.json")) small.push_back("generation_config.json");
    for (const char* name : kWhisperTokenizerFiles)
        if (listed.count(name)) small.push_back(name);
    if (!single) small.push_back("model.safetensors.index.json");

    const auto stage = [&](const char* name) {
        return [&progress, name](const hub::Progress& p) {
            if (progress) progress(name, p);
        };
    };
    const fs::path folder = hub.localRepoLocation(repo);
    const auto fetch = [&](const std::vector<std::string>& names, const char* stageName) {
        try {
            hub.snapshot(repo, revision, exactGlobs(names), stage(stageName), stop);
        } catch (const hub::HubError& error) {
            // A transfer that failed midway: what arrived whole is kept and not fetched again.
            if (error.status != 0) throw;
            throw hub::HubError(std::string(error.what()) + "; the files downloaded so far are kept in " +
                                    folder.string() + ", run the same command again to fetch the rest",
                                0);
        }
    };
    fetch(small, "configuration");
    // Files that an earlier fetch of another revision left here, and that this revision lacks, would
    // be read as this revision's.
    std::vector<std::string> readByTheConverter = {"model.safetensors", "generation_config.json"};
    readByTheConverter.insert(readByTheConverter.end(), kWhisperTokenizerFiles.begin(), kWhisperTokenizerFiles.end());
    for (const auto& name : readByTheConverter)
        if (!listed.count(name)) fs::remove(folder / name);
    // The configuration must describe a Whisper model before gigabytes of weights are fetched.
    try {
        readWhisperCheckpointDimensions(folder);
    } catch (const WhisperConversionError& error) {
        throw WhisperCheckpointFetchError(where + " does not hold a Whisper checkpoint: " + error.what());
    }
    fetch(single ? std::vector<std::string>{"model.safetensors"}
                 : shardsOf(folder / "model.safetensors.index.json", listed, where),
          "weights");
    return folder;
}

namespace {

// Shares of the one progress: the configuration files, the weights, then the conversion.
constexpr double kConfigurationShare = 0.02;
constexpr double kFetchShare = 0.9;

// A sibling of `folder` that nothing else uses, removed unless kept.
class ScratchSibling {
public:
    explicit ScratchSibling(const fs::path& folder) {
        fs::create_directories(folder.parent_path());
        std::string pattern = (folder.parent_path() / ("." + folder.filename().string() + ".converting-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw WhisperConversionError("Could not create a folder beside " + folder.string());
        path_ = pattern;
    }
    ~ScratchSibling() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchSibling(const ScratchSibling&) = delete;
    ScratchSibling& operator=(const ScratchSibling&) = delete;

    const fs::path& path() const { return path_; }
    // Renames the folder into place, replacing what is there.
    void moveTo(const fs::path& target) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        fs::rename(path_, target);
        path_.clear();
    }

private:
    fs::path path_;
};

}  // namespace

fs::path fetchAndConvertWhisperCheckpoint(const HubApiWrapper& hub, const hub::Repo& repo, const std::string& revision,
                                          const fs::path& modelFolder, const std::optional<fs::path>& tokenizerBase,
                                          const hub::ProgressHandler& progress, std::stop_token stop) {
    hub::Progress overall(1);
    const auto report = [&](double fraction) {
        overall.setCurrentFileFraction(fraction);
        if (progress) progress(overall);
    };
    report(0);
    const fs::path checkpoint = fetchWhisperCheckpoint(
        hub, repo, revision, true,
        [&](std::string_view stage, const hub::Progress& part) {
            const double f = part.totalUnitCount() > 0 ? part.fractionCompleted() : 1.0;
            report(stage == "weights" ? kConfigurationShare + (kFetchShare - kConfigurationShare) * f
                                      : kConfigurationShare * f);
        },
        stop);
    report(kFetchShare);
    throwIfCancelled(stop);

    ScratchSibling scratch(modelFolder);
    WhisperConversionOptions conversion;
    // The last weights are written after the last tensor is converted: the end stays short of 1.
    conversion.progress = [&](double fraction) { report(kFetchShare + (1 - kFetchShare) * 0.98 * fraction); };
    const auto converted = convertWhisperCheckpoint(checkpoint, scratch.path(), conversion);
    const auto copyTokenizer = [&](const fs::path& folder) {
        fs::create_directories(folder);
        std::error_code different;
        if (fs::equivalent(folder, checkpoint, different)) return;  // the checkpoint's own folder has them
        for (const char* name : kWhisperTokenizerFiles)
            if (fs::exists(checkpoint / name))
                fs::copy_file(checkpoint / name, folder / name, fs::copy_options::overwrite_existing);
    };
    try {
        copyTokenizer(scratch.path());
        if (tokenizerBase) copyTokenizer(*tokenizerBase / "models" / converted.tokenizerName);
        scratch.moveTo(modelFolder);
    } catch (const fs::filesystem_error& error) {
        throw WhisperConversionError(error.what());
    }

    // The converted folder holds the weights now; the checkpoint's copy would double the space taken.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(checkpoint, ignored))
        if (entry.path().extension() == ".safetensors" || entry.path().filename() == "model.safetensors.index.json")
            fs::remove(entry.path(), ignored);

    overall.completeFile();
    if (progress) progress(overall);
    return modelFolder;
}
