/*
 * Keeps the engine's settings, stages and timings behind one mutex and brings the models into use.
 * Creation fills the fields, lets set-up choose the model folder, then prewarms and loads if
 * configured. Each load passes through loadModels, which admits one at a time, and loadModelsNow,
 * which finds the three model files, loads them into the stages, checks that they fit together and
 * then sees to the tokenizer. That order matters, since the tokenizer is chosen from the widths of
 * the loaded models. The mutex is not recursive, so stages, loaders and state callbacks are called
 * with it released.
 */
#include "Tarvik/Core/Tarvik.h"

#include <chrono>
#include <future>
#include <mutex>

#include "Base/FormatC.h"
#include "PellarCore/Logging/Logging.h"
#include "PellarCore/Hub/HubApiWrapper.h"
#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Core/Text/SegmentSeeker.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Core/WhisperTokenizerWrapper.h"
#include "Tarvik/Utilities/Progress.h"
#include "Tarvik/Utilities/ModelUtilities.h"
#include "Tarvik/Utilities/WhisperError.h"

namespace fs = std::filesystem;

namespace {

// The steady clock never steps back, so a change of the system's time during a load cannot distort
// a duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The English-only vocabulary's width; every other width is a multilingual model's.
constexpr int kEnglishOnlyVocabulary = 51864;

// The tokenizer knows exactly the decoder's ids 0 ... logitsSize − 1.
bool tokenizerFits(const WhisperTokenizer& tokenizer, int logitsSize) {
    // Two probes stand for the whole range. With a logitsSize of 51864, id 51863 must have a token
    // and id 51864 must have none: a smaller vocabulary fails the first test, a larger one the
    // second.
    return tokenizer.convertIdToToken(logitsSize - 1).has_value() && !tokenizer.convertIdToToken(logitsSize).has_value();
}

}  // namespace

// The two locks have separate jobs: mutex is held for short reads and writes of the fields,
// loadMutex just for looking at or changing the load slot. Neither is held while a model loads, so
// the getters keep answering during a long load.
struct Tarvik::State {
    // Guards every field below but the load's own two.
    std::mutex mutex;
    // A starting value until loadTokenizerIfNeeded works out the size from the loaded models.
    ModelVariant modelVariant = ModelVariant::tiny;
    ModelState modelState = ModelState::unloaded;
    ModelComputeOptions modelCompute;
    AudioInputOptions audioInputOptions = AudioInputOptions::engineDefault();
    // The pointers are null until initialise fills them, and a setter can make one null again, so
    // users of a stage test it first.
    Stages stages;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    // Outlives a single load: the time a prewarm leaves here is added to the total of the load
    // that follows.
    TranscriptionTimings currentTimings;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::optional<fs::path> modelFolder;
    std::optional<fs::path> tokenizerFolder;
    bool useBackgroundDownloadSession = false;
    SegmentDiscoveryCallback segmentDiscoveryCallback;
    ModelStateCallback modelStateCallback;
    TranscriptionStateCallback transcriptionStateCallback;

    // The load in flight and its kind (true: prewarm), which concurrent loads of that kind join.
    std::mutex loadMutex;
    // Empty when no load runs. The future is shared because several threads may wait for the same
    // load.
    std::optional<std::pair<bool, std::shared_future<void>>> inflightLoad;
};

Tarvik::Tarvik(CreateKey) : state_(std::make_unique<State>()) {}

Tarvik::~Tarvik() {
    // The processor may be shared with the caller and outlive the facade, so letting go of the
    // pointer would not by itself end a recording.
    if (state_->stages.audioProcessor) state_->stages.audioProcessor->stopRecording();
}

// --- Fields

#define TARVIK_GETTER(Type, name, field)      \
    Type Tarvik::name() const {               \
        std::lock_guard guard(state_->mutex); \
        return state_->field;                 \
    }
// Swapping leaves the old value in the parameter, which is destroyed after the guard. The
// destructor of a replaced stage or callback therefore runs with the mutex free, and may call the
// facade without deadlock.
#define TARVIK_SETTER(Type, name, field)      \
    void Tarvik::name(Type value) {           \
        std::lock_guard guard(state_->mutex); \
        std::swap(state_->field, value);      \
    }

// Getters return copies, so a caller keeps a stage alive even when a setter replaces it meanwhile.
// The tokenizer and the model state have no generated setter because writing them takes a further
// step: telling the decoder, or telling the callback.
TARVIK_GETTER(ModelVariant, modelVariant, modelVariant)
TARVIK_GETTER(ModelState, modelState, modelState)
TARVIK_GETTER(ModelComputeOptions, modelCompute, modelCompute)
TARVIK_SETTER(ModelComputeOptions, setModelCompute, modelCompute)
TARVIK_GETTER(AudioInputOptions, audioInputOptions, audioInputOptions)
TARVIK_SETTER(AudioInputOptions, setAudioInputOptions, audioInputOptions)
TARVIK_GETTER(Stages, stages, stages)
TARVIK_GETTER(std::shared_ptr<WhisperTokenizer>, tokenizer, stages.tokenizer)
TARVIK_GETTER(std::shared_ptr<AudioProcessing>, audioProcessor, stages.audioProcessor)
TARVIK_SETTER(std::shared_ptr<AudioProcessing>, setAudioProcessor, stages.audioProcessor)
TARVIK_GETTER(std::shared_ptr<FeatureExtracting>, featureExtractor, stages.featureExtractor)
TARVIK_SETTER(std::shared_ptr<FeatureExtracting>, setFeatureExtractor, stages.featureExtractor)
TARVIK_GETTER(std::shared_ptr<AudioEncoding>, audioEncoder, stages.audioEncoder)
TARVIK_SETTER(std::shared_ptr<AudioEncoding>, setAudioEncoder, stages.audioEncoder)
TARVIK_GETTER(std::shared_ptr<TextDecoding>, textDecoder, stages.textDecoder)
TARVIK_SETTER(std::shared_ptr<TextDecoding>, setTextDecoder, stages.textDecoder)
TARVIK_GETTER(std::shared_ptr<SegmentSeeking>, segmentSeeker, stages.segmentSeeker)
TARVIK_SETTER(std::shared_ptr<SegmentSeeking>, setSegmentSeeker, stages.segmentSeeker)
TARVIK_GETTER(std::shared_ptr<VoiceActivityDetector>, voiceActivityDetector, voiceActivityDetector)
TARVIK_SETTER(std::shared_ptr<VoiceActivityDetector>, setVoiceActivityDetector, voiceActivityDetector)
TARVIK_GETTER(TranscriptionTimings, currentTimings, currentTimings)
TARVIK_GETTER(std::shared_ptr<Progress>, progress, progress)
TARVIK_SETTER(std::shared_ptr<Progress>, setProgress, progress)
TARVIK_GETTER(std::optional<fs::path>, modelFolder, modelFolder)
TARVIK_SETTER(std::optional<fs::path>, setModelFolder, modelFolder)
TARVIK_GETTER(std::optional<fs::path>, tokenizerFolder, tokenizerFolder)
TARVIK_SETTER(std::optional<fs::path>, setTokenizerFolder, tokenizerFolder)
TARVIK_GETTER(bool, useBackgroundDownloadSession, useBackgroundDownloadSession)
TARVIK_GETTER(Tarvik::SegmentDiscoveryCallback, segmentDiscoveryCallback, segmentDiscoveryCallback)
TARVIK_SETTER(Tarvik::SegmentDiscoveryCallback, setSegmentDiscoveryCallback, segmentDiscoveryCallback)
TARVIK_GETTER(Tarvik::ModelStateCallback, modelStateCallback, modelStateCallback)
TARVIK_SETTER(Tarvik::ModelStateCallback, setModelStateCallback, modelStateCallback)
TARVIK_GETTER(Tarvik::TranscriptionStateCallback, transcriptionStateCallback, transcriptionStateCallback)
TARVIK_SETTER(Tarvik::TranscriptionStateCallback, setTranscriptionStateCallback, transcriptionStateCallback)

#undef TARVIK_GETTER
#undef TARVIK_SETTER

void Tarvik::setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) {
    std::shared_ptr<TextDecoding> decoder;
    {
        // The tokenizer is stored and the decoder picked under one lock, so the decoder told is
        // the one in place at the moment of the write. The pointer is copied here, not moved, as
        // the decoder still needs it below.
        std::lock_guard guard(state_->mutex);
        state_->stages.tokenizer = tokenizer;
        decoder = state_->stages.textDecoder;
    }
    if (decoder) decoder->setTokenizer(std::move(tokenizer));
}

void Tarvik::setModelState(ModelState state) {
    ModelState previous;
    ModelStateCallback callback;
    {
        // Reading the old state and writing the new one under the same lock means each callback
        // hears exactly the state its own write replaced, even when two threads write at once. The
        // callback is copied out so that it can call the getters, which take this mutex.
        std::lock_guard guard(state_->mutex);
        previous = state_->modelState;
        state_->modelState = state;
        callback = state_->modelStateCallback;
    }
    if (callback) callback(previous, state);
}

// --- Creation

void Tarvik::initialise(const TarvikConfig& config) {
    {
        // This block must close before the decoder's filters are set: textDecoder() takes the same
        // mutex and would deadlock inside it.
        std::lock_guard guard(state_->mutex);
        state_->modelVariant = ModelVariant::tiny;
        state_->modelState = ModelState::unloaded;
        state_->progress = std::make_shared<Progress>();
        state_->modelCompute = config.computeOptions.value_or(ModelComputeOptions());
        state_->audioInputOptions = config.audioInputConfig().value_or(AudioInputOptions::engineDefault());
        // Each stage the configuration leaves null gets the engine's own, so all five are present
        // once this block ends. The voice activity detector has no such default and may stay null.
        state_->stages.audioProcessor = config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
        state_->stages.featureExtractor =
            config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
        state_->stages.audioEncoder = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
        state_->stages.textDecoder = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
        state_->stages.segmentSeeker = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
        state_->voiceActivityDetector = config.voiceActivityDetector;
        // With no tokenizer folder of its own, the tokenizer shares the base folder of the model
        // downloads; if that is absent too, the field stays empty.
        state_->tokenizerFolder = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
        state_->useBackgroundDownloadSession = config.useBackgroundDownloadSession;
        state_->currentTimings = TranscriptionTimings();
    }
    // An empty list empties the decoder's extra filters; no list leaves them.
    if (config.logitsFilters) textDecoder()->setLogitsFilters(*config.logitsFilters);
    Logging::updateLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);

    // Must come before prewarming and loading, both of which throw when no model folder is set. An
    // endpoint in the configuration wins over the environment's.
    setupModels({.model = config.model,
                 .downloadBase = config.downloadBase,
                 .modelRepo = config.modelRepo,
                 .modelToken = config.modelToken,
                 .modelFolder = config.modelFolder,
                 .download = config.download,
                 .remoteConfigName = Constants::defaultRemoteConfigName,
                 .endpoint = config.modelEndpoint.value_or(hubEndpointFromEnvironment())});
    // Prewarming happens only on request. For example, with prewarm and load left out and
    // modelFolder given, this step is skipped and loading follows; with modelFolder left out as
    // well, creation ends after set-up with nothing loaded.
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        prewarmModels();
    }
    // The configured folder decides, not the one set-up found.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        loadModels(false);
    }
}

// --- Loading

void Tarvik::prewarmModels() { loadModels(true); }

void Tarvik::loadModels(bool prewarmMode) {
    // One load at a time: a load of the same kind already running is joined, one of the other kind
    // is waited for before this one starts.
    for (;;) {
        std::unique_lock lock(state_->loadMutex);
        if (state_->inflightLoad) {
            // A copy of the pair, since the slot may be emptied as soon as the lock is released.
            // The lock has to go before waiting, because the running load needs it to finish.
            const auto [kind, running] = *state_->inflightLoad;
            lock.unlock();
            // get() also rethrows the running load's failure, so every joined caller sees the same
            // outcome as the one that started it.
            if (kind == prewarmMode) return running.get();
            // wait() ignores how the other kind ended: a failed prewarm does not fail the load
            // that waited for it. The loop then looks again, as another thread may have taken the
            // slot first.
            running.wait();
            continue;
        }
        std::promise<void> promise;
        // Filled under the same lock that found the slot empty, so two threads cannot both start a
        // load.
        state_->inflightLoad.emplace(prewarmMode, promise.get_future().share());
        lock.unlock();
        // The failure is kept rather than left to escape, so that the slot is emptied and the
        // waiters are released on both paths.
        std::exception_ptr failure;
        try {
            loadModelsNow(prewarmMode);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // Emptied before the promise is fulfilled. In the other order a woken waiter could find
        // the finished load still in the slot and go round again, and a new call could join a load
        // that is already over.
        state_->inflightLoad.reset();
        lock.unlock();
        if (failure) {
            promise.set_exception(failure);
            std::rethrow_exception(failure);
        }
        promise.set_value();
        return;
    }
}

// Does the work of one load, called by loadModels while it holds the slot. Everything that can be
// checked without touching the stages comes first, so a missing folder or file leaves their models
// as they were.
void Tarvik::loadModelsNow(bool prewarmMode) {
    const auto start = std::chrono::steady_clock::now();
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    const auto folder = modelFolder();
    if (!folder) throw WhisperError::modelsUnavailable("Model folder is not set.");
    Logging::debug("Loading models from " + folder->string() + " with prewarmMode: " + (prewarmMode ? "true" : "false"));

    const fs::path melURL = ModelUtilities::detectModelURL(*folder, "MelSpectrogram");
    const fs::path encoderURL = ModelUtilities::detectModelURL(*folder, "AudioEncoder");
    const fs::path decoderURL = ModelUtilities::detectModelURL(*folder, "TextDecoder");
    for (const auto& url : {melURL, encoderURL, decoderURL}) {
        // With the error code overload, a path that cannot be examined counts as missing and gives
        // the engine's own error instead of a filesystem exception.
        std::error_code error;
        if (!fs::exists(url, error)) throw WhisperError::modelsUnavailable("Model file not found at " + url.string());
    }

    // Options and stages are taken once, so a setter called during the load does not mix two
    // configurations here. The shared pointers also keep the stages alive for the raw pointers
    // cast from them below.
    const ModelComputeOptions compute = modelCompute();
    const auto extractor = featureExtractor();
    const auto encoder = audioEncoder();
    const auto decoder = textDecoder();
    // Null for a stage that is not a WhisperMLModel, such as a caller's own; its loading step is
    // then skipped, though the model file must still exist.
    auto* melModel = dynamic_cast<WhisperMLModel*>(extractor.get());
    auto* encoderModel = dynamic_cast<WhisperMLModel*>(encoder.get());
    auto* decoderModel = dynamic_cast<WhisperMLModel*>(decoder.get());

    // The models in use until this load succeeds: a failure puts them back, so nothing is loaded half.
    struct Earlier {
        WhisperMLModel* component;
        std::shared_ptr<MLModel> model;
    };
    // A component that held no model is recorded with null and gets null back on failure.
    std::vector<Earlier> earlier;
    for (auto* component : {melModel, decoderModel, encoderModel})
        if (component) earlier.push_back({component, component->model()});
    const std::shared_ptr<WhisperTokenizer> earlierTokenizer = tokenizer();
    try {
        if (melModel) {
            Logging::debug("Loading feature extractor");
            melModel->loadModel(melURL, compute.melCompute, prewarmMode);
            Logging::debug("Loaded feature extractor");
        }
        // The member pointers choose which timing is written. For the decoder, a load fills
        // decoderLoadTime and a prewarm decoderSpecializationTime. The model loads outside the
        // mutex, which is taken just to store the seconds.
        const auto timed = [&](WhisperMLModel* model, const fs::path& url, MLComputeUnits units, const char* what,
                               double TranscriptionTimings::*loadTime, double TranscriptionTimings::*specialisation) {
            Logging::debug(std::string("Loading ") + what);
            const auto began = std::chrono::steady_clock::now();
            model->loadModel(url, units, prewarmMode);
            const double seconds = secondsSince(began);
            updateCurrentTimings([&](TranscriptionTimings& t) { t.*(prewarmMode ? specialisation : loadTime) = seconds; });
            Logging::debug(std::string("Loaded ") + what + " in " + formatC("%.2f", seconds) + "s");
        };
        if (decoderModel)
            timed(decoderModel, decoderURL, compute.textDecoderCompute, "text decoder", &TranscriptionTimings::decoderLoadTime,
                  &TranscriptionTimings::decoderSpecializationTime);
        if (encoderModel)
            timed(encoderModel, encoderURL, compute.audioEncoderCompute, "audio encoder",
                  &TranscriptionTimings::encoderLoadTime, &TranscriptionTimings::encoderSpecializationTime);

        // Ends before the fit check and the tokenizer, which both read widths from loaded models,
        // and a prewarm does not keep its models loaded.
        if (prewarmMode) {
            setModelState(ModelState::prewarmed);
            updateCurrentTimings([&](TranscriptionTimings& t) { t.prewarmLoadTime = secondsSince(start); });
            return;
        }
        // Comes before the tokenizer, so models that do not belong together are refused before one
        // is looked up or fetched. Both calls sit inside the try block, so their failures restore
        // the earlier models too.
        checkModelsFit(melURL, encoderURL, decoderURL);
        loadTokenizerIfNeeded();
    } catch (...) {
        for (const auto& e : earlier) e.component->setModel(e.model);
        throw;
    }
    setModelState(ModelState::loaded);
    double loading = 0;
    // A prewarm of 4.0 s followed by a load of 1.5 s gives a modelLoading of 5.5 s. The sum is
    // also carried out through the captured variable, for the log line.
    updateCurrentTimings([&](TranscriptionTimings& t) { loading = t.modelLoading = secondsSince(start) + t.prewarmLoadTime; });
    Logging::info("Loaded models in " + formatC("%.2f", loading) + "s");
}

void Tarvik::checkModelsFit(const fs::path& melURL, const fs::path& encoderURL, const fs::path& decoderURL) const {
    const auto extractor = featureExtractor();
    const auto encoder = audioEncoder();
    const auto decoder = textDecoder();
    // Gives null for a stage that is no WhisperMLModel or holds no model, and the checks below
    // pass over it.
    const auto modelOf = [](const auto& component) -> std::shared_ptr<MLModel> {
        auto* model = dynamic_cast<const WhisperMLModel*>(component.get());
        return model ? model->model() : nullptr;
    };
    const auto mel = modelOf(extractor), audio = modelOf(encoder), text = modelOf(decoder);
    const auto refuse = [](const fs::path& url, const char* what, const std::shared_ptr<MLModel>& model) {
        throw WhisperError::modelsUnavailable(url.string() + " is not " + what + " (its kind is " + model->kind() + ")");
    };
    // A model's kind is judged by whether its stage can read the expected width from it; no value
    // means that another kind of model lies under this name. The null test comes first because
    // refuse reads the model's kind.
    if (mel && !extractor->windowSamples()) refuse(melURL, "a mel spectrogram model", mel);
    if (audio && !encoder->embedSize()) refuse(encoderURL, "an audio encoder", audio);
    if (text && !decoder->logitsSize()) refuse(decoderURL, "a text decoder", text);

    // Each model must take what the one before gives.
    const auto chain = [](const std::shared_ptr<MLModel>& from, const fs::path& fromURL, const std::shared_ptr<MLModel>& to,
                          const fs::path& toURL, const std::string& feature) {
        if (!from || !to) return;
        // Either shape may be unknown, and then the pair is let through: only two known, different
        // shapes are an error. A mel model giving 80 bands before an encoder that takes 128 is
        // refused here, not during a transcription.
        const auto given = ::ModelUtilities::getModelOutputShape(from, feature);
        const auto taken = ::ModelUtilities::getModelInputShape(to, feature);
        if (given && taken && *given != *taken)
            throw WhisperError::modelsUnavailable(toURL.string() + " takes \"" + feature + "\" of shape " +
                                                  shapeText(*taken) + ", but " + fromURL.string() + " gives " +
                                                  shapeText(*given));
    };
    chain(mel, melURL, audio, encoderURL, "melspectrogram_features");
    chain(audio, encoderURL, text, decoderURL, "encoder_output_embeds");
}

void Tarvik::loadTokenizerIfNeeded() {
    const auto decoder = textDecoder();
    // 0 while the decoder holds no model.
    const int vocabulary = (decoder ? decoder->logitsSize() : std::nullopt).value_or(0);
    // One loaded for other models (a model folder of another size) is loaded again.
    if (const auto existing = tokenizer(); existing && (vocabulary == 0 || tokenizerFits(*existing, vocabulary))) {
        // With no decoder vocabulary to compare against, any existing tokenizer is kept, which
        // lets a caller's own decoder work with a tokenizer set by hand.
        Logging::debug("Tokenizer already exists on Tarvik, skipping load");
        return;
    }
    // Without the vocabulary, and the embedding width read next, the model size cannot be worked
    // out, so there is no telling which tokenizer to load.
    if (vocabulary == 0) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const auto encoder = audioEncoder();
    const auto embedSize = encoder ? encoder->embedSize() : std::nullopt;
    if (!embedSize) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    // A vocabulary of 51864 gives false, 51865 gives true.
    decoder->setIsModelMultilingual(vocabulary != kEnglishOnlyVocabulary);
    // Both numbers are needed: multilingual tiny and base share a vocabulary size and differ in
    // their embedding width, 384 against 512.
    const ModelVariant variant = ModelUtilities::detectVariant(vocabulary, *embedSize);
    {
        // Written directly, as the variant has no setter. The block ends before modelFolder()
        // below takes the mutex again.
        std::lock_guard guard(state_->mutex);
        state_->modelVariant = variant;
    }
    Logging::info("Loading tokenizer for whisper size: " + description(variant));
    const auto start = std::chrono::steady_clock::now();

    // Local places to look, in order: the model folder itself, then the place inside it where a
    // hub client would keep this variant's tokenizer repository. Empty when no model folder is
    // set.
    std::vector<fs::path> searchPaths;
    if (const auto folder = modelFolder()) {
        searchPaths.push_back(*folder);
        searchPaths.push_back(HubApiWrapper(*folder).localRepoLocation(
            {ModelUtilities::tokenizerNameForVariant(variant), hub::RepoType::models}));
    }
    auto loaded = ModelUtilities::loadTokenizer(variant, tokenizerFolder(), searchPaths,
                                                        useBackgroundDownloadSession());
    // The same test as for an existing tokenizer, now on the new one, since a file found locally
    // may belong to another model size. Throwing here, before setTokenizer, leaves the previous
    // tokenizer in use.
    if (!tokenizerFits(*loaded, vocabulary)) {
        // Needed for the message alone: a tokenizer of another type, or one without a folder, is
        // just called "tokenizer".
        const auto* wrapper = dynamic_cast<const WhisperTokenizerWrapper*>(loaded.get());
        const std::string where =
            wrapper && wrapper->tokenizerFolder ? (*wrapper->tokenizerFolder / "tokenizer.json").string() : "tokenizer";
        throw WhisperError::tokenizerUnavailable("The tokenizer " + where + " does not fit the text decoder, whose " +
                                                 "vocabulary has " + std::to_string(vocabulary) + " tokens");
    }
    const double seconds = secondsSince(start);
    updateCurrentTimings([&](TranscriptionTimings& t) { t.tokenizerLoadTime = seconds; });
    setTokenizer(std::move(loaded));
    Logging::debug("Loaded tokenizer in " + formatC("%.2f", seconds) + "s");
}

void Tarvik::unloadModels() {
    setModelState(ModelState::unloading);
    // These pointers keep the stages alive while their models are unloaded. The stages themselves
    // and the tokenizer stay in the facade, so a later load can fill the same stages again.
    const std::shared_ptr<FeatureExtracting> extractor = featureExtractor();
    const std::shared_ptr<AudioEncoding> encoder = audioEncoder();
    const std::shared_ptr<TextDecoding> decoder = textDecoder();
    for (auto* model : {dynamic_cast<WhisperMLModel*>(extractor.get()), dynamic_cast<WhisperMLModel*>(encoder.get()),
                        dynamic_cast<WhisperMLModel*>(decoder.get())})
        if (model) model->unloadModel();
    setModelState(ModelState::unloaded);
    Logging::info("Unloaded all models");
}

void Tarvik::clearState() {
    // Called before the mutex is taken, so the processor may use the facade while it stops.
    // Models, tokenizer and model state are left alone; the prewarm time goes with the other
    // timings, so the next load's total no longer includes it.
    if (const auto processor = audioProcessor()) processor->stopRecording();
    std::lock_guard guard(state_->mutex);
    state_->currentTimings = TranscriptionTimings();
}

void Tarvik::loggingCallback(std::function<void(const std::string&)> callback) {
    Logging::updateCallback(std::move(callback));
}

void Tarvik::updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& change) {
    // The change runs with the mutex held, so it must not call the facade's getters or setters,
    // which would deadlock. Callers pass short lambdas that only store numbers.
    std::lock_guard guard(state_->mutex);
    change(state_->currentTimings);
}
