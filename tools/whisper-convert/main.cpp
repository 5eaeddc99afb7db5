// whisper-convert: turns a public Whisper checkpoint (config.json + model.safetensors), from a folder or
// fetched from the model hub, into a model folder of our runtime, and places its tokenizer where the
// engine looks.

#include "PellarCore/Models/WhisperCheckpointFetch.h"
#include "Tarvik/Utilities/WhisperCheckpointConverter.h"

#include "Base/Cancellation.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: whisper-convert CHECKPOINT MODEL_FOLDER [--tokenizer-base FOLDER] "
                 "[--weights keep|float16|float32]\n"
                 "                       [--revision REVISION] [--download-base FOLDER]\n"
                 "  CHECKPOINT         a downloaded checkpoint folder: config.json, model.safetensors (or its\n"
                 "                     shards), generation_config.json, tokenizer.json, tokenizer_config.json;\n"
                 "                     or, when no such folder exists, a model hub repository id such as\n"
                 "                     openai/whisper-base, from which only those files are downloaded\n"
                 "                     (HF_TOKEN and HF_ENDPOINT are honoured)\n"
                 "  MODEL_FOLDER       receives MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc\n"
                 "  --tokenizer-base   the tokenizer goes to FOLDER/models/openai/whisper-<size>\n"
                 "  --revision         the repository's branch, tag or commit to fetch (default main)\n"
                 "  --download-base    downloads go to FOLDER/models/<id> (default: huggingface in the\n"
                 "                     Documents folder)\n");
}

// A volatile sig_atomic_t is a type that a signal handler may write portably. Zero means that no
// signal has come, which works because signal numbers are positive.
volatile std::sig_atomic_t interruptSignal = 0;

// Only stores the number. Requesting a stop can run callbacks and take locks, which a handler must
// not do, so the watcher thread does that on its behalf.
extern "C" void onInterrupt(int signal) { interruptSignal = signal; }

// While alive, Ctrl-C or SIGTERM stops the download through the stop token instead of killing the
// process, so the partial file is removed and the files already complete are kept. Afterwards the
// signals act as usual again.
class InterruptWatch {
public:
    InterruptWatch() {
        // Zero-initialised, so sa_flags lacks SA_RESTART: a blocking system call that the signal
        // interrupts may return with EINTR instead of carrying on.
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        // The former actions are kept here for the destructor to put back.
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
        // Two stop signals meet here: own ends this thread when the object is destroyed, while
        // source_ is the one whose token the download receives.
        watcher_ = std::jthread([this](std::stop_token own) {
            while (!own.stop_requested()) {
                if (interruptSignal) {
                    source_.request_stop();
                    return;
                }
                // The flag is polled, so an interrupt takes up to about 100 ms to reach the
                // download.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~InterruptWatch() {
        // Asks the watcher to end and waits for it, at most about one sleep, before the old signal
        // actions return.
        watcher_.request_stop();
        watcher_.join();
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    // The watcher captures this, and the saved actions should be restored just once, so the object
    // must stay where it was made.
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    // The signal's number, or 0 if none came; main derives its exit code from it.
    int received() const { return interruptSignal; }

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
    std::stop_source source_;
    // Declared after source_, and so destroyed before it: the thread that uses the source is gone
    // first.
    std::jthread watcher_;
};

// One line per stage on standard error, redrawn in place on a terminal.
class ProgressLine {
public:
    explicit ProgressLine(std::string repoId) : repoId_(std::move(repoId)), terminal_(::isatty(STDERR_FILENO)) {}

    // Called for every progress report, but prints only when the stage, the step or the file count
    // shown has changed.
    void operator()(std::string_view stage, const hub::Progress& progress) {
        if (stage != stage_) {
            finishLine();
            stage_ = stage;
            // No real step or count is -1, so the first report of a new stage is always printed,
            // even at 0%.
            shownStep_ = shownFiles_ = -1;
        }
        const int percent = static_cast<int>(progress.fractionCompleted() * 100);
        // On a terminal each percent is a step. Elsewhere ten percent make one: 41% and 47% both
        // give 4, so the second adds no line to a log.
        const int step = terminal_ ? percent : percent / 10;
        const auto files = progress.completedUnitCount();
        const auto total = progress.totalUnitCount();
        // Off a terminal, only the 10% steps and the end.
        const long long shownFiles = terminal_ || files >= total ? files : 0;
        // Off a terminal the count stays 0 until the last file is done: going from 2 to 3 of 5
        // files within one step prints nothing, whereas reaching 5 of 5 changes the count and
        // prints the end.
        if (step == shownStep_ && shownFiles == shownFiles_) return;
        shownStep_ = step;
        shownFiles_ = shownFiles;
        std::fprintf(stderr, "%sDownloading %s %s: %3d%% (%lld of %lld %s)%s", terminal_ ? "\r" : "", repoId_.c_str(),
                     stage_.c_str(), percent, static_cast<long long>(files), static_cast<long long>(total),
                     total == 1 ? "file" : "files", terminal_ ? "" : "\n");
        // Only a terminal line is left without its newline, so only there does finishLine() have
        // something to close.
        open_ = terminal_;
        if (files >= total) finishLine();
    }

    // Does nothing when no line is open, so every error path can call it before its message
    // without risking a blank line.
    void finishLine() {
        if (open_) std::fputc('\n', stderr);
        open_ = false;
    }

private:
    std::string repoId_;
    bool terminal_;
    std::string stage_;
    int shownStep_ = -1;
    long long shownFiles_ = -1;
    bool open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    WhisperConversionOptions options;
    std::string revision = "main";
    std::optional<fs::path> downloadBase;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tokenizer-base" && i + 1 < argc) {
            options.tokenizerBase = fs::path(argv[++i]);
        } else if (arg == "--revision" && i + 1 < argc && argv[i + 1][0]) {
            // An empty revision does not get here: it fails the condition, and the option then
            // falls through to the usage text.
            revision = argv[++i];
        } else if (arg == "--download-base" && i + 1 < argc) {
            downloadBase = fs::path(argv[++i]);
        } else if (arg == "--weights" && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value == "keep") options.storage = WhisperConversionOptions::Storage::keep;
            else if (value == "float16") options.storage = WhisperConversionOptions::Storage::float16;
            else if (value == "float32") options.storage = WhisperConversionOptions::Storage::float32;
            else {
                usage();
                return 2;
            }
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            usage();
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        usage();
        return 2;
    }

    fs::path checkpoint = positional[0];
    // An existing path wins over the hub: if openai/whisper-base exists below the current folder,
    // it is converted and nothing is fetched.
    if (!fs::exists(checkpoint)) {
        if (!isHubRepositoryId(positional[0])) {
            std::fprintf(stderr,
                         "whisper-convert: %s is neither a folder nor a model hub repository id "
                         "(such as openai/whisper-base)\n",
                         positional[0].c_str());
            return 1;
        }
        const HubApiWrapper hub(downloadBase);
        const hub::Repo repo{positional[0], hub::RepoType::models};
        std::fprintf(stderr, "Fetching %s (%s) from the model hub at %s into %s\n", repo.id.c_str(), revision.c_str(),
                     hub.impl->settings().endpoint.c_str(), hub.localRepoLocation(repo).c_str());
        ProgressLine progress(repo.id);
        try {
            // Lives only for the download, so during the conversion further down Ctrl-C ends the
            // process as usual. The inner try exists because the cancellation handler still needs
            // this object for received(); the outer handlers run after it is gone.
            InterruptWatch interrupt;
            try {
                // The fourth argument tells the fetch whether a tokenizer folder was asked for.
                // std::ref makes it report to this very object; with a copy, the handlers below
                // would not know whether a line is still open.
                checkpoint = fetchWhisperCheckpoint(hub, repo, revision, options.tokenizerBase.has_value(),
                                                    std::ref(progress), interrupt.token());
            } catch (const CancellationError&) {
                progress.finishLine();
                std::fprintf(stderr,
                             "whisper-convert: download interrupted; the files downloaded so far are kept in %s\n",
                             hub.localRepoLocation(repo).c_str());
                // Follows the shell convention for a process ended by a signal: SIGINT (2) gives
                // 130 and SIGTERM (15) gives 143.
                return 128 + interrupt.received();
            }
        } catch (const hub::HubError& error) {
            progress.finishLine();
            // These two statuses mean that access was refused, where a token may help, so only
            // they get the hint about HF_TOKEN.
            if (error.status == 401 || error.status == 403)
                std::fprintf(stderr, "whisper-convert: %s (set HF_TOKEN for a gated or private repository)\n",
                             error.what());
            else
                std::fprintf(stderr, "whisper-convert: fetching %s: %s\n", repo.id.c_str(), error.what());
            return 1;
        } catch (const std::exception& error) {
            progress.finishLine();
            std::fprintf(stderr, "whisper-convert: %s\n", error.what());
            return 1;
        }
    }

    try {
        // From here on a fetched checkpoint and a local folder are treated alike. A failure in the
        // conversion gives exit code 1, while wrong arguments gave 2.
        const auto result = convertWhisperCheckpoint(checkpoint, positional[1], options);
        std::printf("model folder: %s\n", result.modelFolder.c_str());
        // Set only when the tokenizer was placed; otherwise the message names the option that
        // would do it.
        if (result.tokenizerFolder)
            std::printf("tokenizer (%s): %s\n", result.tokenizerName.c_str(), result.tokenizerFolder->c_str());
        else
            std::printf("tokenizer not copied (its name would be %s; pass --tokenizer-base)\n",
                        result.tokenizerName.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "whisper-convert: %s\n", error.what());
        return 1;
    }
}
