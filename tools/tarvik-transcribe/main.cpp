// tarvik-transcribe: transcribes one audio file with the local engine and prints the text, or SubRip
// or WebVTT cues, on standard output. While standard error is a terminal it shows how far it got.

#include "Base/TemporaryFiles.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Tarvik/Tarvik.h"
#include "Tarvik/Utilities/ResultWriting.h"
#include "Tarvik/Utilities/TranscriptionUtilities.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: tarvik-transcribe FILE --model DIR [--format text|srt|vtt] [--language CODE]\n"
                 "         [--word-timestamps] [--incremental] [--output DIR]\n"
                 "         [--no-fallback] [--no-timestamps] [--threads N]\n"
                 "  Transcribes FILE with the model folder DIR (MelSpectrogram, AudioEncoder, TextDecoder and\n"
                 "  the tokenizer) and prints the text, or SubRip or WebVTT cues. With --output DIR the cues go\n"
                 "  to DIR/<file name>.srt or .vtt instead. --incremental reads the file piece by piece.\n"
                 "  For comparisons with other engines on equal terms: --no-fallback decodes greedily once per\n"
                 "  window (temperature 0, never again at a higher one), --no-timestamps predicts no timestamp\n"
                 "  tokens (one segment per window), --threads N computes on N threads (default: every core\n"
                 "  this process may use).\n");
}

struct Arguments {
    std::string file;
    std::string model;
    std::string format = "text";
    std::optional<std::string> language;
    std::optional<std::string> output;
    bool wordTimestamps = false;
    bool incremental = false;
    bool noFallback = false;
    bool noTimestamps = false;
    std::optional<int> threads;
};

// A positive thread count, as typed.
std::optional<int> threadCount(const std::string& text) {
    // from_chars has to consume the whole text: "8x" stops before the x and is refused, as are
    // "0", "-2", "+4" and numbers too large for an int.
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

// Returns nothing for an unknown option, a missing value, a bad thread count, a second file or an
// unknown format; main answers all of these with the usage text and exit code 2. A repeated option
// keeps its last value.
std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Without a following argument, an option that needs a value matches no branch below and
        // reaches the final else.
        const bool hasValue = i + 1 < argc;
        if (arg == "--model" && hasValue) a.model = argv[++i];
        else if (arg == "--format" && hasValue) a.format = argv[++i];
        else if (arg == "--language" && hasValue) a.language = argv[++i];
        else if (arg == "--output" && hasValue) a.output = argv[++i];
        else if (arg == "--word-timestamps") a.wordTimestamps = true;
        else if (arg == "--incremental") a.incremental = true;
        else if (arg == "--no-fallback") a.noFallback = true;
        else if (arg == "--no-timestamps") a.noTimestamps = true;
        else if (arg == "--threads" && hasValue) {
            a.threads = threadCount(argv[++i]);
            if (!a.threads) return std::nullopt;
        }
        else if (!arg.empty() && arg[0] != '-' && a.file.empty()) a.file = arg;
        else return std::nullopt;
    }
    if (a.file.empty() || a.model.empty()) return std::nullopt;
    // main relies on this check: there, whatever is neither text nor srt is written as WebVTT.
    if (a.format != "text" && a.format != "srt" && a.format != "vtt") return std::nullopt;
    return a;
}

// Drops the fraction and shows hours only when there are some: 65.9 gives 01:05 and 3725 gives
// 1:02:05. Negative values and NaN fail the comparison and show as 00:00.
std::string clock(float seconds) {
    const int s = seconds > 0 ? static_cast<int>(seconds) : 0;
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%02d:%02d", s / 60, s % 60);
    return text;
}

// Shows, on standard error, how much audio is transcribed, until stopped.
class ProgressLine {
public:
    // When not shown, no thread starts: reached() then only stores a number and stop() returns at
    // once, so callers need not ask whether the line is visible.
    explicit ProgressLine(bool shown) : shown_(shown) {
        if (shown_) thread_ = std::thread([this] { loop(); });
    }
    ~ProgressLine() { stop(); }
    // Keeps the largest time seen, without a lock. A failed exchange reloads seen, and the loop
    // ends as soon as the stored value is at least as large, so a report of 12 s after one of 30 s
    // leaves 30.
    void reached(float seconds) {
        float seen = reached_.load();
        while (seconds > seen && !reached_.compare_exchange_weak(seen, seconds)) {
        }
    }
    // May be called more than once, since after the join the thread is no longer joinable. main
    // calls it before printing the result, and the destructor covers the path where transcribe
    // throws.
    void stop() {
        if (!thread_.joinable()) return;
        {
            // done_ changes under the mutex that loop() holds from its check until it waits.
            // Without it, the notification could fall between the two and the join would last
            // until the next timeout.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
        // Returns to the start of the line and erases it, so no spinner remains on the terminal.
        // The join before it ensures that the thread cannot draw again.
        std::fputs("\r\033[K", stderr);
    }

private:
    void loop() {
        static const char* spinner = "|/-\\";
        std::unique_lock lock(mutex_);
        for (int tick = 0; !done_; ++tick) {
            std::fprintf(stderr, "\r\033[K%c transcribed %s", spinner[tick % 4], clock(reached_.load()).c_str());
            std::fflush(stderr);
            // Gives up the lock while waiting, which is when stop() can set done_. The timeout
            // redraws the line about five times a second; an early wake-up only redraws it sooner.
            changed_.wait_for(lock, std::chrono::milliseconds(200));
        }
    }

    bool shown_;
    // Atomic because the segment callback writes it while the drawing thread reads it; the mutex
    // guards done_ alone.
    std::atomic<float> reached_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// The cues as the engine's writer makes them: written into a private folder, then read back.
std::string cues(ResultWriting& writer, const TranscriptionResult& result) {
    const auto written = writer.write(result, "transcript");
    const std::string url = written.value();
    const fs::path path = url.substr(std::string("file://").size());
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        usage();
        return 2;
    }
    const Arguments& a = *arguments;
    try {
        // The pool is shared by the whole process, so its size is set before the engine is created
        // and loads the model.
        if (a.threads) ComputePool::shared().setThreadCount(*a.threads);
        const auto engine = Tarvik::create(TarvikConfig{.modelFolder = a.model, .load = true, .download = false});

        DecodingOptions options;
        options.language = a.language;
        options.wordTimestamps = a.wordTimestamps;
        options.skipSpecialTokens = true;
        if (a.noFallback) {
            options.temperature = 0;
            options.temperatureFallbackCount = 0;
        }
        options.withoutTimestamps = a.noTimestamps;
        // Stays empty without --incremental, so that no loading mode is passed to the engine.
        std::optional<AudioInputOptions> input;
        if (a.incremental)
            input = AudioInputOptions{.audioLoadingMode = AudioInputOptions::AudioLoadingMode::incremental()};

        ProgressLine progress(isatty(STDERR_FILENO) == 1);
        // The callback holds progress by reference, so it must not run after this block has ended.
        // The end of the last segment in the list counts as the position reached; the check for an
        // empty list is needed because back() on one is undefined.
        engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
            if (!segments.empty()) progress.reached(segments.back().end);
        });
        const auto results = engine->transcribe(a.file, input, options);
        // Ends the drawing thread before anything is printed; otherwise the spinner could draw
        // into the transcript on a shared terminal.
        progress.stop();

        const auto merged = TranscriptionUtilities::mergeTranscriptionResults(
            std::vector<std::shared_ptr<TranscriptionResult>>(results.begin(), results.end()));
        // Plain text needs no writer and no folder, so the run ends here and --output plays no
        // part in it.
        if (a.format == "text") {
            std::cout << merged->text() << "\n";
            return 0;
        }
        std::unique_ptr<ResultWriting> writer;
        // The private folder the cues are written into before printing, removed however this ends.
        struct Scratch {
            // Set only for the temporary folder. With --output it stays empty, so the user's own
            // folder is never removed.
            std::optional<fs::path> path;
            ~Scratch() {
                // The overload with an error code does not report a failed removal by throwing; an
                // exception leaving a destructor would end the process.
                std::error_code ignored;
                if (path) fs::remove_all(*path, ignored);
            }
        } scratch;
        std::string folder;
        if (a.output) {
            folder = *a.output;
        } else {
            scratch.path = temporaryfiles::createPrivateFolder("tarvik-transcribe-");
            if (!scratch.path) throw std::runtime_error("Cannot make a temporary folder.");
            folder = *scratch.path;
        }
        if (a.format == "srt") writer = std::make_unique<WriteSRT>(folder);
        else writer = std::make_unique<WriteVTT>(folder);
        if (a.output) {
            // The file name without folder and last extension names the result: talks/intro.mp3
            // gives intro.
            const auto written = writer->write(*merged, fs::path(a.file).stem().string());
            // Goes to standard error, as do the progress line and the error messages, which leaves
            // standard output to the transcript itself.
            std::cerr << "Wrote " << written.value() << "\n";
        } else {
            std::cout << cues(*writer, *merged);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvik-transcribe: %s\n", error.what());
        return 1;
    }
}
