/*
 * Connects model sizes with support tables, tokenizers, tensor widths and repository folders. The
 * longest path is loading a tokenizer: the size gives the repository name, the hub client gives
 * its local folder, the search folders are tried in order, and the hub is the last resort. The
 * remaining functions work from their arguments and the model catalogue, without touching files.
 */
#include "Tarvik/Utilities/ModelUtilities.h"

#include <algorithm>
#include <set>

#include "PellarCore/Text/TextBoundaries.h"
#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/WhisperTokenizerWrapper.h"
#include "Tarvik/Utilities/WhisperError.h"

namespace fs = std::filesystem;

ModelSupport ModelUtilities::modelSupport(const std::string& deviceName, const std::optional<ModelSupportConfig>& config) {
    return (config ? *config : Constants::fallbackModelSupportConfig()).modelSupport(deviceName);
}

std::string ModelUtilities::tokenizerNameForVariant(ModelVariant variant) {
    return "openai/whisper-" + description(variant);
}

std::shared_ptr<WhisperTokenizer> ModelUtilities::loadTokenizer(ModelVariant variant,
                                                                const std::optional<fs::path>& tokenizerFolder,
                                                                const std::vector<fs::path>& additionalSearchPaths,
                                                                bool useBackgroundSession) {
    const std::string name = tokenizerNameForVariant(variant);
    const HubApiWrapper hubApi(tokenizerFolder, std::nullopt, std::nullopt, useBackgroundSession);
    const fs::path hubFolder = hubApi.localRepoLocation(HubApiWrapper::Repo{name, HubApiWrapper::RepoType::models});

    // The hub client's own folder comes first, so tokenizer files already downloaded there are
    // preferred to the caller's folders.
    std::vector<fs::path> searchPaths = {hubFolder};
    if (tokenizerFolder) searchPaths.push_back(*tokenizerFolder);
    searchPaths.insert(searchPaths.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    std::optional<fs::path> localFolder;
    for (const auto& folder : searchPaths) {
        const fs::path file = folder / "tokenizer.json";
        // With an error code, exists() does not throw on a folder it cannot examine; that folder
        // counts as not found and the search goes on.
        std::error_code error;
        const bool found = fs::exists(file, error);
        Logging::debug("Checking for local tokenizer at " + file.string() + " - " + (found ? "found" : "not found"));
        if (found) {
            localFolder = folder;
            Logging::debug("Found local tokenizer at " + folder.string());
            // The first hit ends the search for good: if its tokenizer then fails to load, the
            // later folders are not tried and the download follows.
            break;
        }
    }
    if (!localFolder) Logging::debug("No tokenizer found in any local search paths");

    if (localFolder) {
        Logging::debug("Loading tokenizer from " + localFolder->string());
        try {
            auto tokenizer = AutoTokenizerWrapper::fromModelFolder(*localFolder, hubApi, true);
            return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), *localFolder);
        } catch (const std::exception& e) {
            // A failed local load is only logged, and control falls through to the download. That
            // call stands outside the try block, so its exceptions reach the caller.
            Logging::debug("Error loading local tokenizer: " + localizedDescription(e));
        }
    }

    Logging::debug("Downloading tokenizer from Hub at " + hubFolder.string());
    auto tokenizer = AutoTokenizerWrapper::fromPretrained(name, hubApi, true);
    return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), hubFolder);
}

// The vocabulary width picks the family and the encoder width the size within it: 51865 with 1024
// gives medium, 51864 with 1024 gives mediumEn. An encoder width not listed falls back to base or
// baseEn without a log entry, and for 51866 the encoder width is not looked at.
ModelVariant ModelUtilities::detectVariant(int logitsDim, int encoderDim) {
    switch (logitsDim) {
        case 51864:
            switch (encoderDim) {
                case 384: return ModelVariant::tinyEn;
                case 768: return ModelVariant::smallEn;
                case 1024: return ModelVariant::mediumEn;
                default: return ModelVariant::baseEn;
            }
        case 51865:
            switch (encoderDim) {
                case 384: return ModelVariant::tiny;
                case 768: return ModelVariant::small;
                case 1024: return ModelVariant::medium;
                case 1280: return ModelVariant::largev2;
                default: return ModelVariant::base;
            }
        case 51866: return ModelVariant::largev3;
        default:
            Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) + ", defaulting to base variant");
            return ModelVariant::base;
    }
}

std::vector<std::string> ModelUtilities::formatModelFiles(const std::vector<std::string>& files) {
    // Folder patterns: a small size must end the folder's name, a large one may be followed by more.
    std::vector<std::string> patterns;
    for (auto variant : allModelVariants) {
        const std::string text = description(variant);
        // For a description "base" the pattern is "base/", which matches the folder "m-base/" but
        // not "m-base_x/". This works because each folder below is given a closing slash before
        // the comparison.
        patterns.push_back(text.find("large") != std::string::npos ? text : text + "/");
    }
    std::set<std::string> folders;
    for (const auto& file : files) {
        // Keeps the first path component: "m-base/Encoder/x.bin" becomes "m-base/". A path without
        // a slash is taken whole.
        const std::string folder = file.substr(0, file.find('/')) + "/";
        const bool isModel = std::any_of(patterns.begin(), patterns.end(),
                                         [&](const std::string& p) { return folder.find(p) != std::string::npos; });
        // The slash was needed only for matching. The set drops the duplicates that come from many
        // files in one folder and sorts the names.
        if (isModel) folders.insert(trimmingFromEnd(folder, "/", 1));
    }
    // The rank is the index of the first catalogue entry whose description occurs in the name, so
    // the order of allModelVariants decides when several fit.
    const auto rank = [](const std::string& name) {
        for (std::size_t i = 0; i < allModelVariants.size(); ++i)
            if (name.find(description(allModelVariants[i])) != std::string::npos) return i;
        return allModelVariants.size();
    };
    std::vector<std::string> result(folders.begin(), folders.end());
    // The sort must be stable: folders of equal rank keep the name order they got from the set.
    std::stable_sort(result.begin(), result.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return result;
}

