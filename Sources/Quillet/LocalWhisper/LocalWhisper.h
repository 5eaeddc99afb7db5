#pragma once
// The application's one door to the local speech engine: where the speech model lives, whether it is
// downloaded, the engine loaded once (downloading the model first when it is missing, one shared load
// for every caller that arrives meanwhile), and transcription of one recording with the personal
// dictionary's words as a prompt. An adapter gets how it downloads and creates the engine at
// construction; the program's one is LocalWhisper::shared(), and tests make their own. No Qt: every
// call blocks on the caller's worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvik/Tarvik.h"

namespace LocalWhisper {

// The one model.
inline constexpr const char* modelVariant = "large-v3-v20240930_626MB";
// The model-hub repository that publishes it (a build setting, QUILLET_MODEL_REPO).
std::string modelRepo();

// The download base: "models" in the data folder. Fixed on first use.
std::filesystem::path folder();
// Where the model's own folder lies once downloaded: folder()/models/<repository>/openai_whisper-<variant>.
std::filesystem::path localFolder();
// The whole model is on disk: the model folder holds each of its models complete (the engine's check,
// which reads manifests and weights headers only), and then the tokenizer of the hub cache exists. What a
// download that failed part-way leaves is not downloaded. Cheap enough for every dictation. Files that
// could not be read for want of memory or open files count as there: the load then says what failed.
bool isDownloaded();

// What fetching the model takes (the engine's catalogue of public checkpoints), for the views and the
// free-space check. None only if the catalogue does not know the variant.
std::optional<Tarvik::DownloadSize> downloadSize();
// "1.6 GB", "290 MB": a byte count as the user reads it, one decimal below 10 GB.
std::string sizeText(std::uint64_t bytes);

// Fraction of the download done, 0 to 1. May be called on any thread.
using ProgressCallback = std::function<void(double)>;
// Told once when the load goes on to prepare the model for this processor (its first load on a
// processor with bfloat16 products), which takes longer, with where what it prepares is to be kept. May
// be called on any thread.
using PreparingCallback = std::function<void(const Tarvik::Preparation&)>;

// How an adapter downloads the model and creates the engine.
struct EngineCalls {
    std::function<std::filesystem::path(const Tarvik::DownloadOptions& options, std::stop_token stop)> download;
    std::function<std::shared_ptr<Tarvik>(const TarvikConfig& config)> create;
    // Bytes free in a folder (where the model goes, or the cache its prepared matrices may go to);
    // empty: the file system's answer.
    std::function<std::uintmax_t(const std::filesystem::path& folder)> freeSpace = {};
    // Whether loading the model folder prepares it first, and where that is kept; empty: the engine's
    // answer (Tarvik::modelsPreparation).
    std::function<Tarvik::Preparation(const std::filesystem::path& modelFolder)> preparation = {};

    // The program's own: the engine's model download and the engine itself.
    static EngineCalls program();
};

// The model on disk could not be loaded, though all of its files are there (a model that is not what its
// place says, weights that do not fit it). The folder has been set aside below folder()/"damaged", so the
// next load downloads it again; the detail is in the debug log.
class DamagedModelError : public std::runtime_error {
public:
    DamagedModelError();
};

// Too little free space to start the download; nothing was fetched.
class NotEnoughSpaceError : public std::runtime_error {
public:
    NotEnoughSpaceError(std::uint64_t needed, std::uint64_t available);
};

// The sentence that tells the user why getting the model ready failed, for any error load() throws:
// what happened in plain words, never a path, an address or a library's own text.
std::string problemSentence(const std::exception& error);

// One engine, loaded once for every caller of this adapter. Callable from any thread at once.
class Adapter {
public:
    explicit Adapter(EngineCalls calls);
    // Asks a load still running to stop and waits for it, so the calls are never used once this is gone.
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // The engine. The first caller starts the load (it downloads when isDownloaded() is false, after
    // checking the free space, the prepared matrices' counted where they will go, and once more whole when what was there and kept leaves the model
    // incomplete still) and alone hears its progress and when it prepares the model; callers that come while it runs wait for
    // the same load. A failed load is not kept: the next call starts afresh. Throws NotEnoughSpaceError,
    // DamagedModelError when the model's files cannot be loaded, what the download or the engine's
    // creation throws otherwise (WhisperError, hub errors, each with a readable what()), or
    // CancellationError when `stop` is requested while this caller waits; the load itself goes on for
    // the other callers.
    std::shared_ptr<Tarvik> load(ProgressCallback progress = {}, std::stop_token stop = {},
                                 PreparingCallback preparing = {});

    // As load(), and also when the loaded engine's files have gone from disk meanwhile: the model is then
    // downloaded and loaded again (the first caller hears the progress), while load() and transcribe()
    // go on answering the loaded engine. What getting the model ready from Settings asks.
    std::shared_ptr<Tarvik> ensure(ProgressCallback progress = {}, std::stop_token stop = {},
                                   PreparingCallback preparing = {});
    // The engine, when one is loaded; it stays loaded when its files are removed.
    std::shared_ptr<Tarvik> loaded() const;
    // isDownloaded(), telling the watchers when the answer differs from the one before (or is the
    // first). Called when a dictation needs the files.
    bool checkFiles();
    // `watcher` hears each changed answer of checkFiles(), on the caller's thread. Answers a token.
    int watchFiles(std::function<void(bool onDisk)> watcher);
    void unwatchFiles(int token);

    // One recording as text: the engine (load() without progress, so this may download and load
    // first) with the dictation's decoding options, `language` none meaning detect it, and the hints
    // as the prompt; the results' texts joined. Throws what load() throws, the engine's transcription
    // errors (a file it cannot read, a model that fails), or CancellationError once `stop` is requested.
    std::string transcribe(const std::filesystem::path& audio, const std::optional<std::string>& language,
                           const std::vector<std::string>& hints, std::stop_token stop = {});

private:
    std::shared_ptr<Tarvik> load(ProgressCallback progress, PreparingCallback preparing, std::stop_token stop,
                                 bool needFiles);

    struct State;
    std::shared_ptr<State> state_;
};

// The program's adapter (EngineCalls::program()), made on first use and kept for the process. The
// calls below forward to it.
const std::shared_ptr<Adapter>& shared();

inline std::shared_ptr<Tarvik> load(ProgressCallback progress = {}, std::stop_token stop = {}) {
    return shared()->load(std::move(progress), stop);
}
inline std::string transcribe(const std::filesystem::path& audio, const std::optional<std::string>& language,
                              const std::vector<std::string>& hints, std::stop_token stop = {}) {
    return shared()->transcribe(audio, language, hints, stop);
}

// The engine's configuration for the model in `modelFolder`.
TarvikConfig engineConfig(const std::filesystem::path& modelFolder);

// The decoding options of every dictation: `language` none means detect it.
DecodingOptions decodingOptions(const std::optional<std::string>& language);

// The prompt for the hints: " " + the hints joined with ", ", encoded, keeping only the ids below the
// tokenizer's first special id (possibly none of them). None when there are no hints or no tokenizer.
std::optional<std::vector<std::int64_t>> promptTokens(const WhisperTokenizer* tokenizer,
                                                      const std::vector<std::string>& hints);

// The results' texts, each trimmed of white space and line breaks, joined with single spaces; texts that
// are empty once trimmed are left out.
std::string joinedText(const std::vector<std::string>& texts);

}  // namespace LocalWhisper
