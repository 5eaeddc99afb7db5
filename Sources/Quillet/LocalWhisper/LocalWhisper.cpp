#include "Quillet/LocalWhisper/LocalWhisper.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <new>

#include <sys/stat.h>

#include "Base/Cancellation.h"
#include "Base/FormatC.h"
#include "Base/UnicodeText.h"
#include "Base/WorkerPool.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"

namespace fs = std::filesystem;

namespace LocalWhisper {

namespace {

using Engine = std::shared_ptr<Tarvik>;

const std::string variantFolderName = std::string("openai_whisper-") + modelVariant;
const fs::path tokenizerFolder = fs::path("models") / "openai" / "whisper-large-v3";

const std::string couldNotGet = "Couldn't get the private speech model: ";

// An error the engine gives for model files it cannot load: a manifest or weights file that is cut or
// malformed, or a model that is not there.
// What the system could not give at the time (memory, open files) is none: the files are left as they are.
bool isDamage(const std::exception& error) {
    if (const auto* model = dynamic_cast<const MLModelError*>(&error)) return model->cause() == MLModelError::Cause::model;
    const auto* whisper = dynamic_cast<const WhisperError*>(&error);
    return whisper && whisper->kind() == WhisperError::Case::modelsUnavailable;
}

// Moves a model folder that cannot be loaded to folder()/damaged/<name>, replacing what an earlier
// failure put there, so the next load downloads it again. Only ever a folder inside the download base.
void setAside(const fs::path& modelFolder) {
    const fs::path aside = folder() / "damaged" / modelFolder.filename();
    if (!isEntryInside(modelFolder, folder()) || modelFolder.filename().empty() ||
        isEntryInside(modelFolder, folder() / "damaged")) {
        debugLog("private speech model: not setting aside " + modelFolder.string() + ", outside " + folder().string());
        return;
    }
    std::error_code error, absent;
    fs::create_directories(aside.parent_path(), error);
    if (!error && fs::exists(fs::symlink_status(aside, absent))) fs::remove_all(aside, error);
    if (!error) fs::rename(modelFolder, aside, error);
    if (error)
        debugLog("private speech model: could not set aside " + modelFolder.string() + ": " + error.message());
    else
        debugLog("private speech model: set aside in " + aside.string() + "; it is downloaded again on the next set-up");
}

// Bytes free in `where`, none when unknown.
std::optional<std::uintmax_t> freeSpaceIn(const EngineCalls& calls, const fs::path& where) {
    if (calls.freeSpace) return calls.freeSpace(where);
    std::error_code error;
    const fs::space_info space = fs::space(where, error);
    if (error) return std::nullopt;
    return space.available;
}

// Whether two folders lie on one file system.
bool sameFileSystem(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// The model and what its first load prepares beside it must fit where they go: the prepared matrices
// go to the cache folder where the model's file system has no room for them (see Tarvik::Preparation),
// so room there, on a file system of its own, counts for them.
void checkFreeSpace(const EngineCalls& calls) {
    const auto size = downloadSize();
    if (!size) return;
    std::error_code error;
    fs::create_directories(folder(), error);
    const auto available = freeSpaceIn(calls, folder());
    if (!available) return;  // unknown: the download itself will tell
    if (*available >= size->spaceBytes) return;
    const fs::path cache = Tarvik::preparedCacheFolder();
    if (size->preparedBytes > 0 && *available >= size->spaceWithoutPrepared && !cache.empty()) {
        fs::create_directories(cache, error);
        const auto inCache = error || sameFileSystem(cache, folder()) ? std::nullopt : freeSpaceIn(calls, cache);
        if (inCache && *inCache >= size->preparedBytes) return;
    }
    throw NotEnoughSpaceError(size->spaceBytes, *available);
}

// Says once, in the debug log, where the matrices the load prepared went, or why they are kept nowhere.
void logPrepared(const Tarvik::Preparation& before, const Tarvik::Preparation& after) {
    using Place = Tarvik::Preparation::Place;
    if (after.needed) {
        debugLog("private speech model: prepared for this processor, but kept nowhere (" +
                 (after.why.empty() ? before.why : after.why) + "); every load prepares it again");
        return;
    }
    std::string line = "private speech model: prepared for this processor, kept in " + after.where.string();
    if (after.place == Place::cacheFolder) line += " (the model's folder refused it: " + before.why + ")";
    debugLog(line);
}

fs::path downloadModel(const EngineCalls& calls, const ProgressCallback& progress, const std::stop_token& stop) {
    return calls.download({.variant = modelVariant,
                           .from = modelRepo(),
                           .downloadBase = folder(),
                           .endpoint = Tarvik::environmentEndpoint(),
                           .progressCallback =
                               [&progress](const Tarvik::DownloadProgress& p) {
                                   if (progress) progress(p.fractionCompleted);
                               }},
                          stop);
}

Engine loadBody(const EngineCalls& calls, const ProgressCallback& progress, const PreparingCallback& preparing,
                const std::stop_token& stop) {
    fs::path modelFolder = localFolder();
    if (!isDownloaded()) {
        checkFreeSpace(calls);
        modelFolder = downloadModel(calls, progress, stop);
        // The download fetches the files that are missing and keeps those already there. One of those
        // spoilt (cut, malformed) leaves the model incomplete still: it is set aside and fetched whole,
        // in this same attempt.
        if (!Tarvik::hasCompleteModels(modelFolder)) {
            debugLog("private speech model: incomplete after its download; fetching it again whole");
            setAside(modelFolder);
            throwIfCancelled(stop);
            modelFolder = downloadModel(calls, progress, stop);
        }
    }
    throwIfCancelled(stop);
    const auto preparation = [&] {
        return calls.preparation ? calls.preparation(modelFolder) : Tarvik::modelsPreparation(modelFolder);
    };
    const Tarvik::Preparation before = preparation();
    if (preparing && before.needed) preparing(before);
    try {
        auto engine = calls.create(engineConfig(modelFolder));
        if (before.needed) logPrepared(before, preparation());
        return engine;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        if (!isDamage(error)) throw;
        debugLog("private speech model could not be loaded: " + std::string(error.what()));
        setAside(modelFolder);
        throw DamagedModelError();
    }
}

}  // namespace

// The loaded engine and the load in flight, under one lock, so that answering the engine, joining the
// load or starting one is a single step. A load running on a worker thread holds the state too.
struct Adapter::State {
    explicit State(EngineCalls engineCalls) : calls(std::move(engineCalls)) {}

    const EngineCalls calls;
    std::stop_source ending;  // requested when the adapter goes: a load in flight stops
    std::mutex mutex;
    Engine pipe;
    std::optional<std::shared_future<Engine>> loading;
    // checkFiles()' watchers and its last answer, under a lock of their own: a watcher may take `mutex`.
    std::mutex watchMutex;
    std::map<int, std::function<void(bool)>> watchers;
    int nextWatcher = 1;
    std::optional<bool> onDisk;
};

EngineCalls EngineCalls::program() {
    return {[](const Tarvik::DownloadOptions& options, std::stop_token stop) { return Tarvik::download(options, stop); },
            [](const TarvikConfig& config) { return Tarvik::create(config); }};
}

const std::shared_ptr<Adapter>& shared() {
    // Never destroyed: a load may still run on a worker thread while the process exits.
    static const auto* adapter = new std::shared_ptr<Adapter>(std::make_shared<Adapter>(EngineCalls::program()));
    return *adapter;
}

Adapter::Adapter(EngineCalls calls) : state_(std::make_shared<State>(std::move(calls))) {}

Adapter::~Adapter() {
    state_->ending.request_stop();
    std::optional<std::shared_future<Engine>> loading;
    {
        std::lock_guard lock(state_->mutex);
        loading = state_->loading;
    }
    if (loading) loading->wait();
}

std::string modelRepo() { return QUILLET_MODEL_REPO; }

DamagedModelError::DamagedModelError()
    : std::runtime_error("The private speech model is damaged; it will be downloaded again.") {}

NotEnoughSpaceError::NotEnoughSpaceError(std::uint64_t needed, std::uint64_t available)
    : std::runtime_error(couldNotGet + "there isn't enough free space. It needs about " + sizeText(needed) + ", and " +
                         sizeText(available) + " is free.") {}

std::optional<Tarvik::DownloadSize> downloadSize() { return Tarvik::downloadSizeFor(modelVariant); }

std::string sizeText(std::uint64_t bytes) {
    const double gb = static_cast<double>(bytes) / 1e9;
    if (gb >= 10) return formatC("%.0f GB", gb);
    if (gb >= 1) return formatC("%.1f GB", gb);
    return formatC("%.0f MB", static_cast<double>(bytes) / 1e6);
}

std::string problemSentence(const std::exception& error) {
    if (dynamic_cast<const DamagedModelError*>(&error) || dynamic_cast<const NotEnoughSpaceError*>(&error))
        return error.what();
    const auto* model = dynamic_cast<const MLModelError*>(&error);
    if ((model && model->cause() == MLModelError::Cause::system) || dynamic_cast<const std::bad_alloc*>(&error))
        return "Couldn't load the private speech model just now: the computer was short of memory or of open files. "
               "It will be tried again at the next dictation.";
    if (const auto failure = Tarvik::downloadFailure(error)) {
        using Kind = Tarvik::DownloadFailure::Kind;
        switch (failure->kind) {
            case Kind::unreachable: return couldNotGet + "the model hub can't be reached. Check the internet connection.";
            case Kind::interrupted: return couldNotGet + "the download was cut off.";
            case Kind::damaged: return couldNotGet + "the download arrived damaged.";
            case Kind::storage: return couldNotGet + "it couldn't be saved on this computer.";
            case Kind::refused: return couldNotGet + "the model hub refused access to it.";
            case Kind::notFound: return couldNotGet + "the model hub doesn't have it.";
            case Kind::hubError:
                return couldNotGet + "the model hub answered with an error (" + std::to_string(failure->hubStatus) + ").";
            case Kind::other: break;
        }
    }
    return "Couldn't get the private speech model ready.";
}

fs::path folder() {
    static const fs::path models = dataFolder() / "models";
    return models;
}

fs::path localFolder() {
    fs::path path = folder() / "models";
    for (const auto& part : fs::path(modelRepo())) path /= part;
    return path / variantFolderName;
}

bool isDownloaded() {
    std::error_code ignored;
    bool complete = false;
    try {
        complete = Tarvik::hasCompleteModels(localFolder());
    } catch (const MLModelError&) {
        // Short of memory or open files, the files could not be read: they are taken as there, and the
        // load that follows says what failed.
        complete = true;
    }
    return complete &&
           fs::exists(folder() / tokenizerFolder / "tokenizer.json", ignored);
}

std::shared_ptr<Tarvik> Adapter::load(ProgressCallback progress, std::stop_token stop, PreparingCallback preparing) {
    return load(std::move(progress), std::move(preparing), stop, false);
}

std::shared_ptr<Tarvik> Adapter::ensure(ProgressCallback progress, std::stop_token stop, PreparingCallback preparing) {
    return load(std::move(progress), std::move(preparing), stop, true);
}

std::shared_ptr<Tarvik> Adapter::loaded() const {
    std::lock_guard lock(state_->mutex);
    return state_->pipe;
}

bool Adapter::checkFiles() {
    const bool onDisk = isDownloaded();
    std::lock_guard lock(state_->watchMutex);
    if (state_->onDisk != onDisk) {
        state_->onDisk = onDisk;
        for (auto& [token, watcher] : state_->watchers) watcher(onDisk);
    }
    return onDisk;
}

int Adapter::watchFiles(std::function<void(bool onDisk)> watcher) {
    std::lock_guard lock(state_->watchMutex);
    const int token = state_->nextWatcher++;
    state_->watchers.emplace(token, std::move(watcher));
    return token;
}

void Adapter::unwatchFiles(int token) {
    std::lock_guard lock(state_->watchMutex);
    state_->watchers.erase(token);
}

std::shared_ptr<Tarvik> Adapter::load(ProgressCallback progress, PreparingCallback preparing, std::stop_token stop,
                                      bool needFiles) {
    throwIfCancelled(stop);
    std::shared_future<Engine> result;
    {
        std::lock_guard lock(state_->mutex);
        // The loaded engine serves the others while a load for its removed files runs.
        if (state_->pipe && !state_->loading && (!needFiles || isDownloaded())) return state_->pipe;
        if (state_->pipe && !needFiles) return state_->pipe;
        if (!state_->loading) {
            // The load runs as a job of its own, so a caller that gives up leaves it running for the others.
            auto promise = std::make_shared<std::promise<Engine>>();
            state_->loading = promise->get_future().share();
            auto job = [state = state_, promise, progress = std::move(progress),
                        preparing = std::move(preparing)](std::stop_token loadStop) {
                Engine engine;
                std::exception_ptr error;
                try {
                    engine = loadBody(state->calls, progress, preparing, loadStop);
                } catch (...) {
                    error = std::current_exception();
                }
                // Settled under the lock before the waiters hear of it: a caller that comes in between
                // finds the engine, or no load and starts a fresh one, never a finished load.
                {
                    std::lock_guard lock(state->mutex);
                    if (engine) state->pipe = engine;
                    state->loading.reset();
                }
                if (error)
                    promise->set_exception(error);
                else
                    promise->set_value(engine);
            };
            // Its stop is the adapter's: requested when the adapter goes, or the pool at the process's end.
            WorkerPool::shared().post(std::move(job), state_->ending);
        }
        result = *state_->loading;
    }
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) throwIfCancelled(stop);
    return result.get();
}

TarvikConfig engineConfig(const fs::path& modelFolder) {
    return TarvikConfig{.model = modelVariant,
                        .downloadBase = folder(),
                        .modelFolder = modelFolder.string(),
                        .verbose = false,
                        .logLevel = LogLevel::error,
                        .prewarm = true,
                        .load = true,
                        .download = false};
}

std::string Adapter::transcribe(const fs::path& audio, const std::optional<std::string>& language,
                                const std::vector<std::string>& hints, std::stop_token stop) {
    const auto engine = load({}, stop);
    auto options = decodingOptions(language);
    options.promptTokens = promptTokens(engine->tokenizer().get(), hints);
    const auto results = engine->transcribe(audio.string(), std::nullopt, options, nullptr, stop);
    std::vector<std::string> texts;
    texts.reserve(results.size());
    for (const auto& result : results)
        if (result) texts.push_back(result->text());
    return joinedText(texts);
}

DecodingOptions decodingOptions(const std::optional<std::string>& language) {
    return DecodingOptions(DecodingOptions::Parameters{
        .verbose = false,
        .task = DecodingTask::transcribe,
        .language = language,
        .temperature = 0.0f,
        .temperatureIncrementOnFallback = 0.2f,
        .temperatureFallbackCount = 5,
        .sampleLength = Constants::maxTokenContext,
        .topK = 5,
        .usePrefillPrompt = true,
        .detectLanguage = !language.has_value(),
        .skipSpecialTokens = true,
        .withoutTimestamps = true,
        .wordTimestamps = false,
        .maxInitialTimestamp = std::nullopt,
        .maxWindowSeek = std::nullopt,
        .clipTimestamps = {},
        .windowClipTime = 1.0f,
        .promptTokens = std::nullopt,
        .prefixTokens = std::nullopt,
        .suppressBlank = false,
        .suppressTokens = std::nullopt,
        .compressionRatioThreshold = 2.4f,
        .logProbThreshold = -1.0f,
        .firstTokenLogProbThreshold = -1.5f,
        .noSpeechThreshold = 0.6f,
        .concurrentWorkerCount = std::nullopt,
        .chunkingStrategy = std::nullopt,
    });
}

std::optional<std::vector<std::int64_t>> promptTokens(const WhisperTokenizer* tokenizer,
                                                      const std::vector<std::string>& hints) {
    if (hints.empty() || !tokenizer) return std::nullopt;
    std::string prompt = " ";
    for (std::size_t i = 0; i < hints.size(); ++i) prompt += (i ? ", " : "") + hints[i];
    const std::int64_t firstSpecial = tokenizer->specialTokens().specialTokenBegin;
    std::vector<std::int64_t> tokens;
    for (std::int64_t id : tokenizer->encode(prompt))
        if (id < firstSpecial) tokens.push_back(id);
    return tokens;
}

std::string joinedText(const std::vector<std::string>& texts) {
    // The engine's texts start with the space of their first token; trimmed one by one they join with
    // exactly one space, and a result without words adds none.
    std::string joined;
    for (const std::string& text : texts) {
        const std::string trimmed = text::trim(text, text::TrimSet::whitespaceAndNewlines);
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    }
    return joined;
}

}  // namespace LocalWhisper
