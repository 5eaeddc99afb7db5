#include "Quillet/LocalWhisper/LocalWhisper.h"

#include <chrono>
#include <future>
#include <mutex>

#include "Base/WorkerPool.h"
#include "Base/Cancellation.h"
#include "Quillet/Store/Store.h"
#include "Base/UnicodeText.h"

namespace fs = std::filesystem;

namespace LocalWhisper {

namespace {

using Engine = std::shared_ptr<Tarvik>;

const std::string variantFolderName = std::string("openai_whisper-") + modelVariant;
const fs::path tokenizerFolder = fs::path("models") / "openai" / "whisper-large-v3";

Engine loadBody(const EngineCalls& calls, const ProgressCallback& progress, const std::stop_token& stop) {
    fs::path modelFolder = localFolder();
    if (!isDownloaded()) {
        modelFolder = calls.download(modelVariant, folder(), modelRepo(), Constants::defaultRemoteEndpoint,
                                     [&progress](const hub::Progress& p) {
                                         if (progress) progress(p.fractionCompleted());
                                     },
                                     stop);
    }
    throwIfCancelled(stop);
    return calls.create(engineConfig(modelFolder));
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
};

EngineCalls EngineCalls::program() {
    return {[](const std::string& variant, const fs::path& downloadBase, const std::string& repository,
               const std::string& endpoint, const Tarvik::DownloadProgressCallback& progress, std::stop_token stop) {
                return Tarvik::download(variant, downloadBase, false, repository, std::nullopt, endpoint, progress,
                                        stop);
            },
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

fs::path folder() {
    static const fs::path models = Store::dir() / "models";
    return models;
}

fs::path localFolder() {
    fs::path path = folder() / "models";
    for (const auto& part : fs::path(modelRepo())) path /= part;
    return path / variantFolderName;
}

bool isDownloaded() {
    std::error_code ignored;
    return fs::exists(localFolder() / "AudioEncoder.mlmodelc", ignored) &&
           fs::exists(folder() / tokenizerFolder / "tokenizer.json", ignored);
}

std::shared_ptr<Tarvik> Adapter::load(ProgressCallback progress, std::stop_token stop) {
    throwIfCancelled(stop);
    std::shared_future<Engine> result;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->pipe) return state_->pipe;
        if (!state_->loading) {
            // The load runs as a job of its own, so a caller that gives up leaves it running for the others.
            auto promise = std::make_shared<std::promise<Engine>>();
            state_->loading = promise->get_future().share();
            auto job = [state = state_, promise, progress = std::move(progress)](std::stop_token loadStop) {
                Engine engine;
                std::exception_ptr error;
                try {
                    engine = loadBody(state->calls, progress, loadStop);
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
                        .logLevel = Logging::LogLevel::error,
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
