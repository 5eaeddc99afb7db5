// The facade's model discovery: model support for this machine, the repository's model folders,
// downloading one, and choosing the folder the models load from.

#include "Tarvik/Core/Tarvik.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Logging/Logging.h"
#include "PellarCore/Models/WhisperCheckpointFetch.h"
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/MLModelManifest.h"
#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/PreparedWeights.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
#include "Tarvik/Utilities/WhisperCheckpointConverter.h"
#include "Base/Cancellation.h"
#include "Base/Glob.h"
#include "Base/Json.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Utilities/ModelUtilities.h"
#include "Tarvik/Utilities/WhisperError.h"

namespace fs = std::filesystem;

namespace {

// The listings and the snapshots must name the same revision, or a folder found by one could be
// absent from the other.
const std::string kRevision = "main";

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// The distinct first path components of the repository's files that match the pattern.
std::vector<std::string> candidateFolders(const HubApiWrapper& hubApi, const hub::Repo& repo, const std::string& pattern,
                                          std::stop_token stop) {
    Logging::debug("Searching for models matching " + inQuotes(pattern) + " in " + repo.description());
    std::set<std::string> folders;
    // Several files share a folder, so the set reduces "a/x" and "a/y" to one "a"; callers count
    // the result to tell a single match from several. A path without a slash is kept whole, since
    // find then gives npos.
    for (const auto& path : hubApi.getFilenames(repo, kRevision, {pattern}, stop))
        folders.insert(path.substr(0, path.find('/')));
    return {folders.begin(), folders.end()};
}

bool endsWith(const std::string& text, const std::string& suffix) { return text.ends_with(suffix); }

// "_626MB", "_turbo" and the like: labels of one conversion of a checkpoint, not another checkpoint.
std::string withoutConversionLabels(std::string name) {
    // Labels can be stacked in either order, so the passes repeat until one strips nothing:
    // "large-v3_turbo_954MB" loses "_954MB" in the first pass and "_turbo" in the second, which
    // leaves "large-v3".
    for (bool changed = true; changed;) {
        changed = false;
        if (endsWith(name, "_turbo")) {
            name.resize(name.size() - 6);
            changed = true;
        }
        const auto underscore = name.rfind('_');
        // The length test asks for at least one digit between the underscore and "MB". all_of is
        // true of an empty range, so without the test "base_MB" would be cut as well.
        if (underscore != std::string::npos && endsWith(name, "MB") && name.size() > underscore + 3 &&
            std::all_of(name.begin() + static_cast<long>(underscore) + 1, name.end() - 2,
                        [](char c) { return c >= '0' && c <= '9'; })) {
            name.resize(underscore);
            changed = true;
        }
    }
    return name;
}

}  // namespace

std::string Tarvik::deviceName() { return DeviceIdentifier::current(); }

// Answers from the fallback configuration without asking the hub; recommendedRemoteModels is the
// counterpart that fetches.
ModelSupport Tarvik::recommendedModels() {
    const std::string device = deviceName();
    Logging::debug("Running on " + device);
    return Constants::fallbackModelSupportConfig().modelSupport(device);
}

// A std::exception on the way, from the listing, the download, the file or the JSON, is logged and
// answered with the fallback configuration. Callers therefore cannot tell from the result whether
// the remote file was used.
ModelSupportConfig Tarvik::fetchModelSupportConfig(const ModelSupportOptions& options) {
    ModelSupportConfig fallback = Constants::fallbackModelSupportConfig();
    Logging::debug("Searching for config file matching " + inQuotes(options.remoteConfigName) + " in " + options.from);
    try {
        const HubApiWrapper hubApi(options.downloadBase, options.token, options.endpoint, options.useBackgroundSession);
        const hub::Repo repo{options.from, hub::RepoType::models};
        // The configured name serves as a glob pattern, so it may match no path or several; both
        // cases are handled below.
        const auto paths = hubApi.getFilenames(repo, kRevision, {options.remoteConfigName});
        if (paths.empty()) {
            Logging::info("No config files found matching " + inQuotes(options.remoteConfigName) + " in " +
                          options.from + ", using fallback");
            return fallback;
        }
        if (paths.size() > 1) {
            std::string list;
            for (const auto& path : paths) list += (list.empty() ? "" : ", ") + inQuotes(path);
            Logging::info("Multiple config files found (" + std::to_string(paths.size()) + "): [" + list +
                          "]. Using first matching file: " + paths.front());
        }
        // The listed path, which the client has checked stays inside the repository, as an exact pattern.
        const fs::path folder = hubApi.snapshot(repo, kRevision, {exactGlob(paths.front())}, [](const hub::Progress&) {});
        std::ifstream in(folder / paths.front(), std::ios::binary);
        // Caught by the handler below, so an unreadable file also ends in the fallback.
        if (!in) throw std::runtime_error("Could not read " + paths.front());
        std::ostringstream text;
        text << in.rdbuf();
        return ModelSupportConfig::fromJson(JsonCoding::parse(text.str()));
    } catch (const std::exception& error) {
        Logging::error("Fetch model support config failed with error: " + localizedDescription(error));
        return fallback;
    }
}

ModelSupport Tarvik::recommendedRemoteModels(const ModelSupportOptions& options) {
    const std::string device = deviceName();
    return fetchModelSupportConfig(options).modelSupport(device);
}

// The names come from the configuration's supported list for this device, not from a listing of
// the repository's folders; the patterns only narrow that list.
std::vector<std::string> Tarvik::fetchAvailableModels(const AvailableModelsOptions& options) {
    const auto config = fetchModelSupportConfig({.from = options.from,
                                                 .downloadBase = options.downloadBase,
                                                 .token = options.token,
                                                 .remoteConfigName = options.remoteConfigName,
                                                 .endpoint = options.endpoint,
                                                 .useBackgroundSession = false});
    const auto supported = config.modelSupport(deviceName()).supported;
    // A name that matches two of the patterns is still listed once.
    std::set<std::string> names;
    for (const auto& pattern : options.matching)
        for (const auto& name : supported)
            if (globMatches(pattern, name)) names.insert(name);
    return ModelUtilities::formatModelFiles({names.begin(), names.end()});
}

// Gives the public checkpoint and the folder name for its conversion, or nullopt for a size not
// listed here. "base" gives "openai/whisper-base" and "openai_whisper-base"; "distil-large-v3"
// gives "distil-whisper/distil-large-v3" and "distil-whisper_distil-large-v3". A variant that
// already carries one of the two folder prefixes keeps its name as the folder.
std::optional<std::pair<std::string, std::string>> Tarvik::publicCheckpointFor(const std::string& variant) {
    std::string size = variant;
    std::string folder;
    for (const std::string prefix : {"openai_whisper-", "distil-whisper_"}) {
        if (variant.rfind(prefix, 0) == 0) {
            size = variant.substr(prefix.size());
            folder = variant;
        }
    }
    // Built from the whole variant, labels included, so "large-v3_947MB" is converted into
    // "openai_whisper-large-v3_947MB" and does not share a folder with plain "large-v3".
    if (folder.empty()) folder = (size.rfind("distil-", 0) == 0 ? "distil-whisper_" : "openai_whisper-") + variant;
    // Labels come off only after the folder name is fixed. The separator matters: "large-v3_turbo"
    // becomes "large-v3" and maps to that checkpoint, while "large-v3-turbo" has no label to lose
    // and maps to the turbo checkpoint below.
    size = withoutConversionLabels(size);

    // The large-v3 release of 2024-09-30 is the "turbo" checkpoint.
    if (size == "large-v3-v20240930" || size == "large-v3-turbo") return std::pair{"openai/whisper-large-v3-turbo", folder};
    static const std::set<std::string> distilled = {"distil-large-v3", "distil-large-v2", "distil-medium.en",
                                                    "distil-small.en"};
    if (distilled.count(size)) return std::pair{"distil-whisper/" + size, folder};
    static const std::set<std::string> sizes = {"tiny",     "tiny.en", "base",     "base.en",  "small",   "small.en",
                                                "medium",   "medium.en", "large",  "large-v1", "large-v2", "large-v3"};
    if (sizes.count(size)) return std::pair{"openai/whisper-" + size, folder};
    return std::nullopt;
}

// An estimate for the route that fetches and converts a public checkpoint, worked out from fixed
// tables without network access.
std::optional<Tarvik::DownloadSize> Tarvik::downloadSizeFor(const std::string& variant) {
    // The safetensors weights of each public checkpoint, in MB (10^6 bytes) as the hub lists them.
    static const std::map<std::string, std::uint64_t> weightsMB = {
        {"openai/whisper-tiny", 151},       {"openai/whisper-tiny.en", 151},
        {"openai/whisper-base", 290},       {"openai/whisper-base.en", 290},
        {"openai/whisper-small", 967},      {"openai/whisper-small.en", 967},
        {"openai/whisper-medium", 3056},    {"openai/whisper-medium.en", 3056},
        {"openai/whisper-large", 6174},     {"openai/whisper-large-v1", 6174},
        {"openai/whisper-large-v2", 6174},  {"openai/whisper-large-v3", 3087},
        {"openai/whisper-large-v3-turbo", 1618},
        {"distil-whisper/distil-large-v3", 1513}, {"distil-whisper/distil-large-v2", 1510},
        {"distil-whisper/distil-medium.en", 789}, {"distil-whisper/distil-small.en", 332},
    };
    constexpr std::uint64_t MB = 1'000'000;
    // tokenizer.json, vocab.json, merges.txt and the small configuration files.
    constexpr std::uint64_t tokenizerMB = 4;
    // Bookkeeping, partial files and the tokenizer's copies beside the model.
    constexpr std::uint64_t marginMB = 64;
    const auto checkpoint = publicCheckpointFor(variant);
    if (!checkpoint) return std::nullopt;
    // The keys must match the names publicCheckpointFor builds. A checkpoint added there but not
    // to this table gives nullopt here.
    const auto weights = weightsMB.find(checkpoint->first);
    if (weights == weightsMB.end()) return std::nullopt;
    // For "tiny" this is (151 + 4) * 1,000,000 = 155,000,000 bytes.
    const std::uint64_t fetched = (weights->second + tokenizerMB) * MB;
    // The converter keeps the checkpoint's number format, so the converted folder is as large as its weights.
    const std::uint64_t converted = weights->second * MB;
    // On the bfloat16 path the first load writes the encoder's products and the cross-attention's
    // keys and values again, bfloat16, beside them; the fetched weights are gone by then.
    std::uint64_t prepared = 0;
    // On the other paths prepared stays 0 and adds nothing to the sums below.
    if (whisper::matmulPath() == whisper::MatmulPath::bfloat16) {
        struct Shape {
            int width, encoderLayers, decoderLayers, melBins;
        };
        static const std::map<std::string, Shape> shapes = {
            {"tiny", {384, 4, 4, 80}},      {"base", {512, 6, 6, 80}},          {"small", {768, 12, 12, 80}},
            {"medium", {1024, 24, 24, 80}}, {"large", {1280, 32, 32, 80}},      {"large-v3", {1280, 32, 32, 128}},
            {"large-v3-turbo", {1280, 32, 4, 128}}, {"distil-large-v3", {1280, 32, 2, 128}},
            {"distil-large-v2", {1280, 32, 2, 80}}, {"distil-medium", {1024, 24, 2, 80}},
            {"distil-small", {768, 12, 2, 80}}};
        // Reduces the checkpoint name to a key of the shape table: "openai/whisper-small.en"
        // becomes "whisper-small.en", then "small.en", then "small". English-only checkpoints
        // share the shape of their multilingual counterparts, and large-v1 and large-v2 share that
        // of "large".
        std::string size = checkpoint->first.substr(checkpoint->first.find('/') + 1);
        if (size.rfind("whisper-", 0) == 0) size = size.substr(8);
        if (size.size() > 3 && size.ends_with(".en")) size.resize(size.size() - 3);
        if (size == "large-v1" || size == "large-v2") size = "large";
        const auto shape = shapes.find(size);
        if (shape != shapes.end()) {
            const auto [w, encoder, decoder, mels] = shape->second;
            WhisperDimensions d;
            d.width = w;
            d.encoderLayers = encoder;
            d.decoderLayers = decoder;
            d.melBins = mels;
            // Whisper's feed-forward layers are four times as wide as the model: 1536 for a width
            // of 384.
            d.encoderFfnWidth = d.decoderFfnWidth = 4 * w;
            // The flag selects the encoder's share or the decoder's; modelsPreparation asks for
            // the same two sizes one model at a time.
            prepared = whisper::PreparedWeights::expectedBytes(d, true) + whisper::PreparedWeights::expectedBytes(d, false);
        }
    }
    // What remains beside the converted folder once the fetched weights are gone: the tokenizer
    // files and the prepared copies.
    const std::uint64_t kept = tokenizerMB * MB + prepared;
    // The fetched weights and the prepared copies are not on disk together, so the second value
    // counts only the larger of the two stages. For "tiny" with nothing prepared that is max(155,
    // 4) + 151 + 64 = 370 MB; with 200 MB prepared it would be 204 + 151 + 64 = 419 MB. The last
    // value is the need up to the end of the conversion, without the prepared copies.
    return DownloadSize{fetched, std::max(fetched, kept) + converted + marginMB * MB, prepared,
                        fetched + converted + marginMB * MB};
}

// True only when all three models have a readable manifest and a weights file that opens. download
// relies on this to return an earlier conversion without fetching it again.
bool Tarvik::hasCompleteModels(const fs::path& folder) {
    for (const char* name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        try {
            const auto manifest = MLModelManifest::read(ModelUtilities::detectModelURL(folder, name));
            // Each model of the set holds weights; a manifest that names none is not one of ours.
            if (!manifest.weightsPath) return false;
            // Opening checks the header against the file's length: a cut file fails here.
            SafeTensorsFile::open(*manifest.weightsPath);
        } catch (const MLModelError& error) {
            // Out of memory or of open files says nothing of the files: the caller hears of it.
            if (error.cause() == MLModelError::Cause::system) throw;
            // Other model errors mean that the folder does not hold a usable set, which is an
            // answer here and not a failure.
            return false;
        }
    }
    return true;
}

bool Tarvik::modelsNeedPreparing(const fs::path& folder) { return modelsPreparation(folder).needed; }

// Tells whether the encoder or the decoder still lacks its bfloat16 copies, where those copies are
// or would go, and why a place was refused. Both models are folded into one answer.
Tarvik::Preparation Tarvik::modelsPreparation(const fs::path& folder) {
    using Place = Preparation::Place;
    // Only the bfloat16 path uses prepared copies, so on the others the default answer stands.
    if (whisper::matmulPath() != whisper::MatmulPath::bfloat16) return {};
    Preparation result;
    try {
        // The mel model is left out because prepared copies exist only for the encoder and the
        // decoder.
        for (const auto& [name, kind] : {std::pair{"AudioEncoder", whisperEncoderKind}, std::pair{"TextDecoder", whisperDecoderKind}}) {
            const auto manifest = MLModelManifest::read(ModelUtilities::detectModelURL(folder, name));
            // Without weights the set cannot be judged, so whatever the first model reported is
            // dropped too.
            if (!manifest.weightsPath) return {};
            const auto weights = SafeTensorsFile::open(*manifest.weightsPath);
            Preparation one;
            if (const auto current = whisper::PreparedWeights::currentFile(*weights)) {
                // The place is told by comparing parent folders: a prepared file in the same
                // folder as the weights counts as kept with the model, any other as kept in the
                // cache.
                const bool beside = current->parent_path() == weights->path().parent_path();
                one.place = beside ? Place::modelFolder : Place::cacheFolder;
                // For copies beside the weights the caller gets back the folder it passed in, not
                // the directory inside it that holds the weights file.
                one.where = beside ? folder : current->parent_path();
            } else {
                const bool encoder = std::string_view(kind) == whisperEncoderKind;
                // No current copy exists, so the place is chosen for the size it is expected to
                // have, computed from the dimensions in the manifest's configuration.
                const auto place = whisper::PreparedWeights::placeFor(
                    *weights, whisper::PreparedWeights::expectedBytes(whisperDimensionsFromConfig(manifest.config, kind), encoder));
                using Kind = whisper::PreparedWeights::Place::Kind;
                one.needed = true;
                one.place = place.kind == Kind::besideWeights ? Place::modelFolder
                            : place.kind == Kind::cache       ? Place::cacheFolder
                                                              : Place::nowhere;
                one.where = place.kind == Kind::besideWeights ? folder : place.file.parent_path();
                // An empty cacheRefusal means the cache did not refuse, so only the reason against
                // the model's folder is told, if there is one. When the cache refused too, both
                // reasons are joined, each with its place.
                one.why = place.cacheRefusal.empty() ? place.besideRefusal
                                                     : "the model's folder: " + place.besideRefusal + "; the cache folder: " + place.cacheRefusal;
            }
            // The set as its least kept model tells it.
            result.needed = result.needed || one.needed;
            // The comparison rests on the order in which Place declares its values, so reordering
            // them changes which model speaks for the set. The empty test lets the first model in
            // whatever its place is.
            if (one.place > result.place || result.where.empty()) {
                // Copying one over result would overwrite the combined flag. If the encoder needs
                // preparing and the decoder does not but ranks later by place, needed must still
                // end up true.
                const bool needed = result.needed;
                result = one;
                result.needed = needed;
            }
        }
    } catch (const MLModelError&) {
        // A folder whose models cannot be read gives the default answer instead of an exception.
        // Unlike in hasCompleteModels, system errors are not passed on either.
        return {};
    } catch (const std::invalid_argument&) {
        return {};
    }
    return result;
}

fs::path Tarvik::preparedCacheFolder() { return whisper::PreparedWeights::cacheFolder(); }

std::string Tarvik::environmentEndpoint() { return hubEndpointFromEnvironment(); }

// Sorts an error for the caller: an HTTP status decides first, and the error's kind is consulted
// only when there is none. Errors that did not come from the hub client give nullopt.
std::optional<Tarvik::DownloadFailure> Tarvik::downloadFailure(const std::exception& error) {
    using Kind = DownloadFailure::Kind;
    // The pointer form of dynamic_cast gives null for another type, where the reference form would
    // throw.
    const auto* hubError = dynamic_cast<const hub::HubError*>(&error);
    if (!hubError) return std::nullopt;
    switch (hubError->status) {
        case 0: break;
        case 401:
        case 403: return DownloadFailure{Kind::refused, hubError->status};
        case 404: return DownloadFailure{Kind::notFound, hubError->status};
        // Any other status lands here with its number, a 500 for example.
        default: return DownloadFailure{Kind::hubError, hubError->status};
    }
    switch (hubError->kind) {
        case hub::HubError::Kind::unreachable: return DownloadFailure{Kind::unreachable};
        case hub::HubError::Kind::interrupted: return DownloadFailure{Kind::interrupted};
        case hub::HubError::Kind::damaged: return DownloadFailure{Kind::damaged};
        case hub::HubError::Kind::storage: return DownloadFailure{Kind::storage};
        case hub::HubError::Kind::other: break;
    }
    return DownloadFailure{Kind::other};
}

// Tries three sources in turn: the repository's own folder for the variant, a complete conversion
// already on disk, and the public checkpoint, fetched and converted now. The result is the local
// folder that holds the models.
fs::path Tarvik::download(const DownloadOptions& options, std::stop_token stop) {
    const HubApiWrapper hubApi(options.downloadBase, options.token, options.endpoint, options.useBackgroundSession);
    const hub::Repo repo{options.from, hub::RepoType::models};
    // Shared by all three sources, so progress is logged and passed on alike whichever one
    // supplies the models. The callback may be unset.
    const auto report = [&](const hub::Progress& progress) {
        Logging::debug(progress.description());
        if (options.progressCallback)
            options.progressCallback({.filesDone = progress.completedUnitCount(),
                                      .files = progress.totalUnitCount(),
                                      .fractionCompleted = progress.fractionCompleted()});
    };
    try {
        // The repository's own folder for the variant, when it has exactly one.
        std::optional<std::exception_ptr> noFolder;
        bool repositoryMissing = false;
        // The leading star lets a short name find its prefixed folder: "base" matches
        // "openai_whisper-base/...".
        std::string pattern = "*" + options.variant + "/*";
        std::vector<std::string> folders;
        try {
            folders = candidateFolders(hubApi, repo, pattern, stop);
            if (folders.size() != 1) {
                Logging::debug((folders.empty() ? "No models found matching " : "Multiple models found matching ") +
                               inQuotes(pattern));
                // Remembered now because the second search overwrites folders.
                const bool noneFirst = folders.empty();
                pattern = "*openai*" + options.variant + "/*";
                folders = candidateFolders(hubApi, repo, pattern, stop);
                if (folders.size() != 1) {
                    const auto error = WhisperError::modelsUnavailable(
                        (folders.empty() ? "No models found matching " : "Multiple models found matching ") +
                        inQuotes(pattern) + " in " + repo.description());
                    // Only two empty searches lead on to the conversion. An ambiguous name is an
                    // error at once, since converting a checkpoint would hide that the repository
                    // does have matching folders.
                    if (!(noneFirst && folders.empty())) throw error;
                    noFolder = std::make_exception_ptr(error);
                }
            }
        } catch (const hub::HubError& error) {
            // A repository the hub does not have holds no folder either.
            if (error.status != 404) throw;
            // Only a 404 gets this far. Other hub failures, such as a refused request or a lost
            // connection, leave as they are and do not start a conversion.
            repositoryMissing = true;
            // Keeps the hub's own error with its type and status, so that a later rethrow still
            // reads as "not found".
            noFolder = std::current_exception();
        }

        if (!noFolder) {
            Logging::debug("Downloading model " + folders.front() + "...");
            // pattern is the one from the last search, which matched exactly this folder, so the
            // snapshot fetches no other variant.
            return hubApi.snapshot(repo, kRevision, {pattern}, report, stop) / folders.front();
        }

        // No folder in our format: convert the public checkpoint of that size into the folder of that name.
        const auto checkpoint = publicCheckpointFor(options.variant);
        // A variant unknown to publicCheckpointFor cannot be converted, so the search's error is
        // the one the caller sees.
        if (!checkpoint) std::rethrow_exception(*noFolder);
        const fs::path folder = hubApi.localRepoLocation(repo) / checkpoint->second;
        if (hasCompleteModels(folder)) {
            Logging::debug("Found converted model " + folder.string());
            // Nothing is transferred here, so one finished file out of one is reported by hand;
            // otherwise a progress display would never reach its end.
            hub::Progress done(1);
            done.completeFile();
            report(done);
            return folder;
        }
        Logging::info((repositoryMissing ? "Repository " + options.from + " not found"
                                         : "No folder for " + options.variant + " in " + options.from) +
                      "; converting the public checkpoint " + checkpoint->first);
        try {
            return fetchAndConvertWhisperCheckpoint(hubApi, {checkpoint->first, hub::RepoType::models}, kRevision, folder,
                                                    hubApi.impl->settings().downloadBase, report, stop);
        } catch (const hub::HubError& error) {
            // Without the public checkpoint either, the repository's own failure says more.
            if (error.status == 404) std::rethrow_exception(*noFolder);
            // Failures other than a 404 concern the public checkpoint itself and are passed on
            // unchanged.
            throw;
        }
    } catch (const std::exception& error) {
        Logging::debug(localizedDescription(error));
        // A bare throw keeps the dynamic type, which downloadFailure needs to recognise a hub
        // error.
        throw;
    }
}

// A given folder wins over everything else and is taken as it is, with no check of its contents.
// With neither a folder nor permission to download, the model folder is left as it was.
void Tarvik::setupModels(const ModelSetupOptions& options, std::stop_token stop) {
    if (options.modelFolder) {
        setModelFolder(fs::path(*options.modelFolder));
        return;
    }
    if (!options.download) return;
    const std::string repo = options.modelRepo.value_or(defaultModelRepo);
    // The remote configuration is fetched only when no model is named; its default for this device
    // is then used. Since that fetch falls back instead of failing, a name results even if the
    // configuration cannot be reached.
    const std::string variant = options.model ? *options.model
                                              : recommendedRemoteModels({.from = repo,
                                                                         .downloadBase = options.downloadBase,
                                                                         .token = options.modelToken,
                                                                         .remoteConfigName = options.remoteConfigName,
                                                                         .endpoint = options.endpoint,
                                                                         .useBackgroundSession =
                                                                             useBackgroundDownloadSession()})
                                                    .default_;
    try {
        setModelFolder(Tarvik::download({.variant = variant,
                                         .from = repo,
                                         .downloadBase = options.downloadBase,
                                         .token = options.modelToken,
                                         .endpoint = options.endpoint,
                                         .useBackgroundSession = useBackgroundDownloadSession()},
                                        stop));
    } catch (const CancellationError&) {
        // Passed on unchanged, so that a cancelled download is not reported as a missing model.
        throw;
    } catch (const std::exception& error) {
        // From here on only the text of the original failure survives. Code that wants to sort a
        // failure with downloadFailure has to catch it from download directly.
        throw WhisperError::modelsUnavailable(
            "Model not found. Please check the model or repo name and try again.\nError: " + localizedDescription(error));
    }
}
