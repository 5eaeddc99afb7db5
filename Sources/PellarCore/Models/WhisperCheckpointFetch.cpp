/*
 * Brings a Whisper checkpoint from a hub repository into its local folder, checking what it can
 * before the weights are transferred. The repository's file list comes first and decides what is
 * missing, optional or refused. The small files are fetched next, leftovers of other revisions are
 * removed, and the configuration is read as a Whisper model; only then are the weights fetched.
 * Names go to the client as escaped globs, so that each matches only itself.
 */
#include "PellarCore/Models/WhisperCheckpointFetch.h"

#include "Platform/CoreML/Whisper/WhisperCheckpoint.h"

#include <nlohmann/json.hpp>

#include "Base/JsonNesting.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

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
    std::ostringstream text;
    text << in.rdbuf();
    const auto json = parseBoundedJson<nlohmann::json>(text.str());
    // An index that is not a JSON object ends in the same error as one without a weight map.
    const auto map = json.is_object() ? json.find("weight_map") : json.end();
    if (map == json.end() || !map->is_object() || map->empty())
        throw WhisperCheckpointFetchError(where + ": model.safetensors.index.json has no \"weight_map\"");
    // Many tensors usually share a shard, so the set keeps each file once: three tensors spread
    // over two files give two names, in sorted order.
    std::set<std::string> shards;
    for (const auto& [tensor, file] : map->items()) {
        // A value that is not a string becomes empty and is refused by the next check.
        const std::string shard = file.is_string() ? file.get<std::string>() : "";
        // With "/" refused, a shard can only lie at the top of the repository, next to its index.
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
        // "a[1].json" becomes "a\[1].json". The closing bracket needs no escape, as it has a
        // meaning only after an open one.
        if (c == '*' || c == '?' || c == '[' || c == '\\') glob += '\\';
        glob += c;
    }
    return glob;
}

bool isHubRepositoryId(std::string_view text) {
    // At most one slash may appear: "owner/name" has one, while "a/b/c" has two and is refused.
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

    // The single file is preferred: when a repository holds both forms, the index and its shards
    // are not fetched.
    const bool single = listed.count("model.safetensors") > 0;
    if (!single && !listed.count("model.safetensors.index.json")) {
        std::string message = where + " has no safetensors weights (model.safetensors or model.safetensors.index.json)";
        // A pickled file does not change the outcome, only the message, which names the first one
        // listed.
        const auto pickled = std::find_if(files.begin(), files.end(), [](const std::string& f) {
            return f.ends_with(".bin") || f.ends_with(".pt") || f.ends_with(".pth") || f.ends_with(".ckpt");
        });
        if (pickled != files.end())
            message += "; its pickled PyTorch weights (" + *pickled +
                       ") are not downloaded, as loading them can run code";
        throw WhisperCheckpointFetchError(message);
    }
    if (!listed.count("config.json")) throw WhisperCheckpointFetchError(where + " has no config.json");
    // These files are demanded only on request, but the tokenizer files that the repository does
    // list are fetched below in either case.
    if (withTokenizer)
        for (const char* required : kRequiredWhisperTokenizerFiles)
            if (!listed.count(required)) throw WhisperCheckpointFetchError(where + " has no " + required);

    std::vector<std::string> small = {"config.json"};
    if (listed.count("generation_config.json")) small.push_back("generation_config.json");
    for (const char* name : kWhisperTokenizerFiles)
        if (listed.count(name)) small.push_back(name);
    if (!single) small.push_back("model.safetensors.index.json");

    const auto stage = [&](const char* name) {
        // Ties the stage name to the caller's progress handler, which may be empty. The name is
        // kept as a pointer, so it must outlive the transfer, as the string literals passed below
        // do.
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
            // Status 0 and the kind are carried over, so a caller that tests them sees the same
            // values and only the message is longer.
            throw hub::HubError(std::string(error.what()) + "; the files downloaded so far are kept in " +
                                    folder.string() + ", run the same command again to fetch the rest",
                                0, error.kind);
        }
    };
    fetch(small, "configuration");
    // Files that an earlier fetch of another revision left here, and that this revision lacks, would
    // be read as this revision's.
    std::vector<std::string> readByTheConverter = {"model.safetensors", "generation_config.json"};
    readByTheConverter.insert(readByTheConverter.end(), kWhisperTokenizerFiles.begin(), kWhisperTokenizerFiles.end());
    // After a single-file revision, a sharded one does not list model.safetensors, so the old file
    // goes. Removing a file that is not there is no error. config.json needs no entry, as every
    // revision that gets this far has its own.
    for (const auto& name : readByTheConverter)
        if (!listed.count(name)) fs::remove(folder / name);
    // The configuration must describe a Whisper model before gigabytes of weights are fetched.
    try {
        // The dimensions themselves are not used here; only a failure to read them matters.
        readWhisperCheckpointDimensions(folder);
    } catch (const WhisperConversionError& error) {
        throw WhisperCheckpointFetchError(where + " does not hold a Whisper checkpoint: " + error.what());
    }
    // The shard names come from the index fetched with the small files, so this must follow that
    // fetch. A shard the repository does not list stops the work before any weights are
    // transferred.
    fetch(single ? std::vector<std::string>{"model.safetensors"}
                 : shardsOf(folder / "model.safetensors.index.json", listed, where),
          "weights");
    return folder;
}
