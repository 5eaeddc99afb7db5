#pragma once
// The engine's facade: the one object through which the local speech engine is used.
//
//     auto engine = Tarvik::create(TarvikConfig{.modelFolder = "/models/base", .load = true});
//     const auto results = engine->transcribe(samples);  // 16 kHz mono floats; or a file's path
//     for (const auto& result : results)
//         for (const TranscriptionSegment& segment : result->segments())
//             use(segment.start, segment.end, segment.text);
//
// It holds the settings taken from a TarvikConfig, the replaceable stages, the tokenizer once loaded,
// the model state and the timings that seed every transcription run, behind its own State.
//
// Built by Tarvik::create(config) (or create<Subclass>), which resolves the model folder (downloading
// when asked) and then prewarms and loads as the configuration says. A subclass may replace the
// virtual operations: set-up, prewarming and loading (with the tokenizer's), the transcription of one
// file or array, the making of each array's TranscribeTask, and the language detection of samples. The
// facade calls them through the object, so a subclass's version serves the facade's other operations
// too (the file's transcription goes through the array's, every load through loadModels).
//
// Every field is read and written under the facade's lock, so loads and transcriptions may run on
// several threads at once; callbacks are called outside it. Loads run one at a time: a load asked for
// while the same kind of load runs waits for that one and shares its outcome.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "PellarCore/Models/ModelState.h"
#include "Tarvik/Core/Audio/AudioInputOptions.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/ModelSupportConfig.h"
#include "Tarvik/Core/ModelVariant.h"
#include "Tarvik/Core/Stages.h"
#include "Tarvik/Core/TarvikConfig.h"
#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"
#include "Tarvik/Core/WhisperTokenizer.h"
#include "Tarvik/Utilities/Outcome.h"

// Held by pointer or named by reference only; defined with the stages, the loader and the hub client.
class TranscribeTask;
class Progress;
struct IncrementalFileChunk;
template <class Element> class AsyncThrowingStream;

class Tarvik : public std::enable_shared_from_this<Tarvik> {
protected:
    // Only create() builds a facade; a subclass inherits the constructor with `using Tarvik::Tarvik;`.
    class CreateKey {
        CreateKey() = default;
        friend class Tarvik;
    };

public:
    using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;
    using ModelStateCallback = std::function<void(std::optional<ModelState> previous, ModelState current)>;
    using TranscriptionStateCallback = std::function<void(TranscriptionState)>;
    // How far a download has come: the files done of all its files, and the share of the whole done (0
    // to 1, never falling; a file part-way counts for the part of it that arrived).
    struct DownloadProgress {
        std::int64_t filesDone = 0;
        std::int64_t files = 0;
        double fractionCompleted = 0;
        bool operator==(const DownloadProgress&) const = default;
    };
    using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;
    // What one audio input gives: one result per transcribed array (several when long audio is
    // chunked at silences), and the outcome of one input of a batch.
    using Results = std::vector<std::shared_ptr<TranscriptionResult>>;
    using ResultsOutcome = Outcome<Results>;

    static constexpr int sampleRate = Constants::sampleRate;
    static constexpr int hopLength = 160;
    static constexpr float secondsPerTimeToken = Constants::secondsPerTimeToken;
    // The repository set-up downloads from when the configuration names none.
    static constexpr const char* defaultModelRepo = "tavro/tarvik-models";
    // The machine's hardware identifier every model-support lookup uses.
    static std::string deviceName();

    // Builds the facade and runs initialise(config) on it. Throws what set-up, prewarming or loading
    // throws; the half-built facade is then dropped.
    template <class T = Tarvik> static std::shared_ptr<T> create(const TarvikConfig& config = TarvikConfig()) {
        auto engine = std::make_shared<T>(CreateKey());
        engine->initialise(config);
        return engine;
    }

    explicit Tarvik(CreateKey);
    // Ends any live recording of the audio processor.
    virtual ~Tarvik();
    Tarvik(const Tarvik&) = delete;
    Tarvik& operator=(const Tarvik&) = delete;

    // Fields. Those without a setter only the facade writes.
    ModelVariant modelVariant() const;
    ModelState modelState() const;
    ModelComputeOptions modelCompute() const;
    void setModelCompute(ModelComputeOptions options);
    AudioInputOptions audioInputOptions() const;
    void setAudioInputOptions(AudioInputOptions options);
    AudioInputOptions audioInputConfig() const { return audioInputOptions(); }
    void setAudioInputConfig(AudioInputOptions options) { setAudioInputOptions(std::move(options)); }
    std::shared_ptr<WhisperTokenizer> tokenizer() const;
    // Also hands the tokenizer to the text decoder, so the two always agree.
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer);
    std::shared_ptr<AudioProcessing> audioProcessor() const;
    void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
    std::shared_ptr<FeatureExtracting> featureExtractor() const;
    void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
    std::shared_ptr<AudioEncoding> audioEncoder() const;
    void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
    std::shared_ptr<TextDecoding> textDecoder() const;
    void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
    std::shared_ptr<SegmentSeeking> segmentSeeker() const;
    void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
    void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
    // A copy of all the stages and the tokenizer, taken at once.
    Stages stages() const;
    // A copy: the model-loading durations, and the starting value of every run's timings.
    TranscriptionTimings currentTimings() const;
    std::shared_ptr<Progress> progress() const;
    std::optional<std::filesystem::path> modelFolder() const;
    void setModelFolder(std::optional<std::filesystem::path> folder);
    // Base folder of the tokenizer's hub cache.
    std::optional<std::filesystem::path> tokenizerFolder() const;
    void setTokenizerFolder(std::optional<std::filesystem::path> folder);
    bool useBackgroundDownloadSession() const;
    SegmentDiscoveryCallback segmentDiscoveryCallback() const;
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
    // Hears every write of the model state, equal or not, on the writing thread.
    ModelStateCallback modelStateCallback() const;
    void setModelStateCallback(ModelStateCallback callback);
    TranscriptionStateCallback transcriptionStateCallback() const;
    void setTranscriptionStateCallback(TranscriptionStateCallback callback);

    // What set-up is given: model, the variant to download; modelRepo and modelToken, the repository
    // and its access token; modelFolder, a local folder that holds the models; download, whether a
    // model may be downloaded; the rest as the hub repository's operations below take them.
    struct ModelSetupOptions {
        std::optional<std::string> model = std::nullopt;
        std::optional<std::filesystem::path> downloadBase = std::nullopt;
        std::optional<std::string> modelRepo = std::nullopt;
        std::optional<std::string> modelToken = std::nullopt;
        std::optional<std::string> modelFolder = std::nullopt;
        bool download = true;
        std::string remoteConfigName = Constants::defaultRemoteConfigName;
        std::string endpoint = Constants::defaultRemoteEndpoint;
    };
    // Decides which local folder the models load from: the given folder as it is; otherwise, when a
    // download is allowed, the variant (or the device's default one) downloaded from the repository
    // (or the default one). Throws WhisperError::modelsUnavailable when that download fails.
    virtual void setupModels(const ModelSetupOptions& options, std::stop_token stop = {});
    // Lets the runtime check each model and drop it again; ends prewarmed.
    virtual void prewarmModels();
    // Loads the three models of the model folder, then the tokenizer. A failure names the file at fault
    // and leaves the earlier models (and tokenizer) in place.
    virtual void loadModels(bool prewarmMode = false);
    // The size from the loaded models' widths, then the tokenizer from a local folder or the hub.
    virtual void loadTokenizerIfNeeded();
    void unloadModels();
    // Ends any live recording and starts the timings afresh.
    void clearState();
    // The sink of the engine's shared logger (each message's text), for the whole process; none removes it.
    void loggingCallback(std::function<void(const std::string&)> callback);

    // The language spoken in the first 30 seconds of a file, or of the first window of 16 kHz samples,
    // with the log-probability of each language the decoder considered. Loads the models first unless
    // they are loaded.
    using LanguageDetection = std::pair<std::string, std::map<std::string, float>>;
    LanguageDetection detectLanguage(const std::string& audioPath, std::stop_token stop = {});
    virtual LanguageDetection detectLangauge(const std::vector<float>& audioArray, std::stop_token stop = {});

    // --- Transcription. Every blocking call may be stopped with `stop`: it then throws
    // CancellationError before its next model call and returns nothing it decoded. The progress
    // callback is called from the decoder's own thread, possibly after the call returned; false ends
    // the window's decoding early, never the transcription. Models are loaded first unless they are.

    // One audio file (any format the engine reads), whole or piece by piece as the loading options
    // (the facade's when absent) say. Throws the loader's error for a file it cannot read.
    virtual Results transcribe(const std::string& audioPath,
                               const std::optional<AudioInputOptions>& audioInputOptions = std::nullopt,
                               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                               const TranscriptionCallback& callback = nullptr, std::stop_token stop = {});
    // 16 kHz mono samples. Longer than one window and with the vad chunking strategy, the audio is cut
    // at silences and the chunks transcribed concurrently, one result each on the whole audio's time
    // line; otherwise one result. Each window's segments go to segmentCallback, or the facade's.
    virtual Results transcribe(const std::vector<float>& audioArray,
                               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                               const TranscriptionCallback& callback = nullptr,
                               const SegmentDiscoveryCallback& segmentCallback = nullptr, std::stop_token stop = {});
    // The same for samples that start audioArrayOffset samples into a longer recording: the segment
    // callback sees positions in that recording; the results keep the array's own.
    virtual Results transcribe(const std::vector<float>& audioArray, std::int64_t audioArrayOffset,
                               const std::optional<DecodingOptions>& decodeOptions,
                               const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
                               std::stop_token stop = {});
    // The task every array's transcription runs.
    virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(TranscriptionTimings currentTimings,
                                                                std::shared_ptr<Progress> progress, Stages stages);
    // Loads the models unless they are loaded, hangs a child on progress() and runs one task: one result.
    Results runTranscribeTask(const std::vector<float>& audioArray,
                              const std::optional<DecodingOptions>& decodeOptions,
                              const TranscriptionCallback& callback,
                              const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop = {});

    // Many inputs, at most the options' concurrentWorkerCount at once (0: all at once), one outcome per
    // input in input order; one input's failure never touches the others. Never throw.
    std::vector<std::optional<Results>> transcribe(
        const std::vector<std::string>& audioPaths, const std::optional<AudioInputOptions>& audioInputOptions,
        const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = nullptr, std::stop_token stop = {});
    std::vector<ResultsOutcome> transcribeWithResults(
        const std::vector<std::string>& audioPaths, const std::optional<AudioInputOptions>& audioInputOptions,
        const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
        const TranscriptionCallback& callback = nullptr, std::stop_token stop = {});
    std::vector<std::optional<Results>> transcribe(const std::vector<std::vector<float>>& audioArrays,
                                                   const std::optional<DecodingOptions>& decodeOptions,
                                                   const TranscriptionCallback& callback = nullptr,
                                                   std::stop_token stop = {});
    std::vector<ResultsOutcome> transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                      const std::optional<DecodingOptions>& decodeOptions,
                                                      const TranscriptionCallback& callback = nullptr,
                                                      std::stop_token stop = {});
    // One options value per array, and optionally the position of each array in a longer recording
    // (for the segment callback). Progress reports carry the array's index as their window id.
    std::vector<ResultsOutcome> transcribeWithOptions(
        const std::vector<std::vector<float>>& audioArrays,
        const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
        const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
        const TranscriptionCallback& callback = nullptr, std::stop_token stop = {});

    // --- The hub repository's models. Each operation takes a record built with designated
    // initialisers; what a call leaves out is the default repository, endpoint and configuration name.
    // from: the repository id; downloadBase: the hub client's folder (its default when absent); token:
    // the access token (the client's default when absent).

    struct ModelSupportOptions {
        std::string from = defaultModelRepo;
        std::optional<std::filesystem::path> downloadBase = std::nullopt;
        std::optional<std::string> token = std::nullopt;
        // A glob over the repository's file paths naming the table.
        std::string remoteConfigName = Constants::defaultRemoteConfigName;
        std::string endpoint = Constants::defaultRemoteEndpoint;
        bool useBackgroundSession = false;
    };
    // Model support for this machine, from the built-in table.
    static ModelSupport recommendedModels();
    // The repository's model-support table, or the built-in one when it cannot be had (never throws).
    static ModelSupportConfig fetchModelSupportConfig(const ModelSupportOptions& options);
    static ModelSupport recommendedRemoteModels(const ModelSupportOptions& options);

    struct AvailableModelsOptions {
        std::string from = defaultModelRepo;
        // Globs over model folder names.
        std::vector<std::string> matching = {};
        std::optional<std::filesystem::path> downloadBase = std::nullopt;
        std::optional<std::string> token = std::nullopt;
        std::string remoteConfigName = Constants::defaultRemoteConfigName;
        std::string endpoint = Constants::defaultRemoteEndpoint;
    };
    // The model folders this machine supports that match any pattern, by size then name.
    static std::vector<std::string> fetchAvailableModels(const AvailableModelsOptions& options);

    struct DownloadOptions {
        // A part of a model folder name ("base", "large-v3-v20240930_626MB"), put into globs as it is.
        std::string variant;
        std::string from = defaultModelRepo;
        std::optional<std::filesystem::path> downloadBase = std::nullopt;
        std::optional<std::string> token = std::nullopt;
        std::string endpoint = Constants::defaultRemoteEndpoint;
        bool useBackgroundSession = false;
        // Called on any thread.
        DownloadProgressCallback progressCallback = {};
    };
    // Makes the repository's one folder for the variant present below
    // <downloadBase>/models/<repository> and returns it. When the repository has no folder for it (or
    // does not exist), the public checkpoint of that Whisper size is fetched and converted into the
    // folder of that name instead, with one progress over both steps.
    static std::filesystem::path download(const DownloadOptions& options, std::stop_token stop = {});
    // The folder holds all three models, each with a manifest that reads and the whole weights file it
    // names. What a download cut off part-way leaves is not a model. Reads the manifests and the weights'
    // headers only, so it is cheap enough to ask before every use. Throws the MLModelError of a file that
    // could not be read for want of memory or open files (Cause::system): that says nothing of the model.
    static bool hasCompleteModels(const std::filesystem::path& folder);
    // Whether loading the models in `folder` first prepares their large products' matrices for this
    // processor (the bfloat16 path, where no prepared file of the encoder's or the decoder's weights,
    // beside them or in the cache, is whole and made from them as they are now): that load takes
    // longer, once, and writes about the encoder's weights again beside them (or in the cache, see
    // Preparation). False for a folder that does not load: the load says why.
    static bool modelsNeedPreparing(const std::filesystem::path& folder);
    // Where the prepared matrices of the models in `folder` are kept on this processor, and whether
    // loading them prepares them first (modelsNeedPreparing). Nothing needed, in the model's folder, on
    // the float32 path and for a folder that does not load.
    struct Preparation {
        bool needed = false;
        // Where they are, or go when needed: beside the models' weights; in the user's cache folder
        // (preparedCacheFolder()) where the model's folder refuses them (read-only, too full, another
        // user's); or nowhere, where the cache refuses them too, so that every load prepares them again.
        enum class Place { modelFolder, cacheFolder, nowhere } place = Place::modelFolder;
        std::filesystem::path where;  // the folder they are (or go) in; empty for nowhere
        // Why not in the model's folder, and for nowhere why not in the cache either, in the system's
        // words ("Read-only file system", "needs 1235 MB, 410 MB free"), for the debug log.
        std::string why;
        bool operator==(const Preparation&) const = default;
    };
    static Preparation modelsPreparation(const std::filesystem::path& folder);
    // $XDG_CACHE_HOME (by default ~/.cache)/Quillet/prepared; empty where no home folder is known.
    static std::filesystem::path preparedCacheFolder();
    // The hub the user means when a caller names none of its own: HF_ENDPOINT when it is set and not
    // empty, else the public hub (Constants::defaultRemoteEndpoint).
    static std::string environmentEndpoint();

    // What went wrong with a download from the model hub, for callers that tell the user in their own
    // words (the error's own text is the detail). Errors of download() and of create() (which may fetch
    // the tokenizer) keep their types; downloadFailure() tells which of these kinds one is.
    struct DownloadFailure {
        enum class Kind {
            unreachable,  // the hub's name did not resolve, or no connection could be made
            interrupted,  // a transfer started and stopped: cut, timed out
            damaged,      // what arrived is not what the hub said it sent (size, digest, unreadable listing)
            storage,      // the files could not be written on this computer
            refused,      // the hub refused access (a missing or wrong token)
            notFound,     // the hub has no such repository or file
            hubError,     // the hub answered with another error: hubStatus
            other,        // any other failure of the hub or of the transfer
        };
        Kind kind = Kind::other;
        // The hub's answer when it answered with an error (404, 503), else 0.
        long hubStatus = 0;
        bool operator==(const DownloadFailure&) const = default;
    };
    // None for an error that is no failure of the hub or of a transfer (the engine's own, a file on disk).
    static std::optional<DownloadFailure> downloadFailure(const std::exception& error);
    // The public Whisper checkpoint a variant's folder is converted from ("openai/whisper-large-v3-turbo"
    // for "large-v3-v20240930_626MB"), and the folder name it is converted into
    // ("openai_whisper-large-v3-v20240930_626MB"); none for a variant of no known size.
    static std::optional<std::pair<std::string, std::string>> publicCheckpointFor(const std::string& variant);
    // What setting up a variant from its public checkpoint takes: the bytes fetched (weights and
    // tokenizer), and the free space needed while the fetched checkpoint and the converted folder are
    // both on disk. From the published sizes of the checkpoints; none for a variant of no known size.
    // preparedBytes: what the first load then writes beside the model on this processor (see
    // modelsNeedPreparing; 0 where it prepares nothing), counted in spaceBytes; spaceWithoutPrepared:
    // the free space needed where the model goes when those prepared matrices go elsewhere (the cache,
    // see Preparation).
    struct DownloadSize {
        std::uint64_t fetchedBytes;
        std::uint64_t spaceBytes;
        std::uint64_t preparedBytes;
        std::uint64_t spaceWithoutPrepared = 0;
        bool operator==(const DownloadSize&) const = default;
    };
    static std::optional<DownloadSize> downloadSizeFor(const std::string& variant);

protected:
    // Takes the configuration, then sets up, prewarms and loads as it says.
    void initialise(const TarvikConfig& config);
    // Writes the state and tells the callback (previous, new), outside the lock.
    void setModelState(ModelState state);
    // Changes the timings in place under the facade's lock.
    void updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& change);
    void setProgress(std::shared_ptr<Progress> progress);

private:
    // A file's chunks transcribed one after another as the loader delivers them, moved onto the
    // file's time line, in time order. Every chunk taken is signalled complete once.
    Results transcribeFileStream(AsyncThrowingStream<IncrementalFileChunk>& audioStream, const std::optional<DecodingOptions>& decodeOptions,
                                 const TranscriptionCallback& callback, bool emitStateCallbacks, std::stop_token stop);
    void announce(TranscriptionState state) const;
    std::int64_t windowSamplesOrDefault() const;
    void loadModelsNow(bool prewarmMode);
    // Each model is of its kind and takes what the one before it gives.
    void checkModelsFit(const std::filesystem::path& melURL, const std::filesystem::path& encoderURL,
                        const std::filesystem::path& decoderURL) const;

    // The fields, the facade's lock and the load in flight, defined with the facade.
    struct State;
    std::unique_ptr<State> state_;
};
