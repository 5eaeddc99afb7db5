/*
 * Turns sentences into recordings with command-line tools, sends them to speech engines and
 * renders the scores as Markdown. The public run() builds a Run, whose call operator works in a
 * fixed order: make a temporary folder, load the local engine if asked, then let record() produce
 * the audio and turn() score it. The report's sections come after that, because speechSection()
 * reads the rows and details the turns have collected; cleanupComparison() appends its own table
 * and needs neither. An engine that throws becomes a failed row or cell, so the run carries on to
 * the other engines.
 */
#include "Quillet/DevTools/Bakeoff.h"

#include <algorithm>
#include <memory>
#include <ostream>

#include <unicode/datefmt.h>

#include "Base/FormatC.h"
#include "Base/TemporaryFiles.h"
#include "Base/UserError.h"
#include "Quillet/API/APIError.h"
#include "Base/UnicodeText.h"
#include "QuilletCore/TextRules/TextRules.h"
#include "Base/AtomicFile.h"

namespace fs = std::filesystem;

namespace Bakeoff {
namespace {

// Adds the same Gaussian noise (sigma 700, seed 7) to every sample of a 16-bit WAV file, in place.
constexpr const char* noiseScript = R"(import random, struct, sys, wave
path = sys.argv[1]
r = wave.open(path, "rb")
params = r.getparams()
frames = r.readframes(r.getnframes())
r.close()
random.seed(7)
n = len(frames) // 2
samples = struct.unpack("<%dh" % n, frames[:2 * n])
out = [max(-32768, min(32767, int(x + random.gauss(0, 700)))) for x in samples]
w = wave.open(path, "wb")
w.setparams(params)
w.writeframes(struct.pack("<%dh" % n, *out))
w.close()
)";

// One engine's result for one recording. A failed turn keeps a wer of 1, so it weighs on the
// average like a transcript with as many errors as spoken words.
struct Row {
    std::string engine;
    double wer = 0;
    double seconds = 0;
    bool failed = false;
};

// Pads with blanks to a width in user-perceived characters.
std::string padded(const std::string& s, std::size_t width) {
    // Counting bytes would pad accented text too little, because such a character takes more than
    // one byte in UTF-8.
    const std::size_t n = text::graphemeCount(s);
    // Text at or over the width comes back whole, so a long label pushes its line out rather than
    // being cut.
    return n >= width ? s : s + std::string(width - n, ' ');
}

// Works on its own copy, left to right. The search resumes after the inserted text, so a
// replacement that contains the searched text isn't replaced again. The searched text must not be
// empty, or the loop would never end.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The separator goes before each part but the first, so one part comes back unchanged and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(separator) : "") + parts[i];
    return out;
}

// Local date and time for the report's heading, in ICU's default locale and time zone, so the
// wording differs between computers.
std::string now() {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
    // ICU answers null when it can't build the format; the report then goes out with no date.
    if (!format) return "";
    icu::UnicodeString rendered;
    format->format(icu::Calendar::getNow(), rendered);
    return text::toUtf8(rendered);
}

// State of a single bake-off. Rows and details pile up and are never cleared, so a second call on
// the same object would mix two runs. It keeps references to the services and the config, which
// must both outlive it.
class Run {
public:
    // The output stream is dereferenced here, so it must be set before a Run is built.
    Run(const DevServices& s, const Config& config) : s_(s), c_(config), out_(*s.out) {}

    int operator()(const fs::path& path) {
        std::string report = "# On-device vs cloud bake-off (with local Whisper)\n\nRun: " + now() + " on this computer.\n\n";
        const std::string availability = s_.languageModelAvailability();
        out_ << "On-device language model: " << availability << "\n";
        report += "On-device language model availability: " + availability + ".\n\n";

        // Without a folder, tool() refuses each command, so no recordings are made and the speech
        // table shows zero counts, but the clean-up section still runs.
        folder_ = temporaryfiles::createPrivateFolder("tavro-bakeoff-");
        // Done ahead of the first turn, so that a long download happens outside the timed calls.
        if (c_.loadLocalEngine) loadLocalEngine();

        out_ << "\nSpeech\n";
        for (const std::string& voice : c_.voices) {
            // The lookup goes from the spoken voices to the noisy ones, so a noisy voice that
            // isn't also in the voices list is never recorded.
            const bool noisy = std::find(c_.noisyVoices.begin(), c_.noisyVoices.end(), voice) != c_.noisyVoices.end();
            for (std::size_t i = 0; i < c_.clips.size(); ++i) {
                record(voice, i, false);
                // The noisy recording comes in addition to the plain one. With the default lists
                // that makes 8 clips x (4 voices + 2 noisy) = 48 recordings.
                if (noisy) record(voice, i, true);
            }
        }
        report += speechSection();
        cleanupComparison(report, s_, c_.cleanupCases);

        int status = 0;
        try {
            writeFileAtomically(path, report);
            out_ << "\nReport: " << path.string() << "\n";
        } catch (const std::exception& e) {
            *s_.err << "Couldn't write the report to " << path.string() << ": " << e.what() << "\n";
            // Remembered rather than returned at once, so the temporary folder is still removed
            // below.
            status = 1;
        }
        out_.flush();
        if (folder_) {
            // The overload with an error code doesn't throw on a file it can't delete, so
            // leftovers don't change the status of a report already written.
            std::error_code ignored;
            fs::remove_all(*folder_, ignored);
        }
        return status;
    }

private:
    void loadLocalEngine() {
        out_ << "Loading local Whisper (downloads about 600 MB the first time)\u2026\n";
        out_.flush();
        const double start = s_.now();
        try {
            s_.localLoad([this](double p) {
                const double x = p * 100;
                // Prints when the percentage, cut to a whole number, is a multiple of ten. A
                // fraction of 0.307 gives 30.7, which is cut to 30 and passes, and is then printed
                // rounded as 31%; 0.317 is skipped. Several calls within the same percent each
                // print a line.
                if (static_cast<long long>(x) % 10 == 0) {
                    out_ << formatC("  download %.0f%%", x) << "\n";
                    out_.flush();
                }
            });
            out_ << formatC("  ready in %.0f s", s_.now() - start) << "\n";
        } catch (...) {
            // A failed load is reported but doesn't remove the engine from the config. It still
            // takes its turns, and what it throws there is counted as failures.
            out_ << "  local Whisper failed to load: " << describe(std::current_exception()) << "\n";
        }
    }

    // The folder test comes first, so no process starts when there is nowhere to put the files.
    bool tool(const std::string& executable, const std::vector<std::string>& arguments) {
        return folder_ && s_.run(executable, arguments);
    }

    // Makes one recording and hands it to the engines in turn. The steps depend on each other's
    // files: espeak-ng writes the raw WAV, ffmpeg converts it, noise may be added, and ffmpeg
    // encodes the result as AAC. If speaking, converting or encoding fails, the recording is
    // dropped for all engines alike, so their row counts stay equal and no engine is blamed.
    void record(const std::string& voice, std::size_t index, bool noisy) {
        const Clip& clip = c_.clips[index];
        // Voice, clip index and noise together make the name unique within a run, for example
        // "en-029-3-noisy".
        const std::string name = voice + "-" + std::to_string(index) + (noisy ? "-noisy" : "");
        // The stand-by path merely lets the names be built; with no folder, tool() stops before
        // any of them is used.
        const fs::path base = folder_ ? *folder_ : fs::path("/nonexistent");
        const std::string raw = (base / (name + ".raw.wav")).string();
        const std::string wav = (base / (name + ".wav")).string();
        const std::string m4a = (base / (name + ".m4a")).string();
        // Arguments travel as a list without a shell, so apostrophes and commas in the sentence
        // need no quoting.
        if (!tool(c_.tools.espeak, {"-v", voice, "-w", raw, clip.said}) ||
            !tool(c_.tools.ffmpeg,
                  {"-nostdin", "-loglevel", "error", "-y", "-i", raw, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav}))
            return;
        // Must follow the conversion, because the script unpacks 16-bit samples, and come before
        // the encoding, because it rewrites the WAV in place.
        if (noisy) tool(c_.tools.python, {"-c", noiseScript, wav});
        if (!tool(c_.tools.ffmpeg, devtools::aacArguments(wav, m4a))) return;
        for (const Engine& engine : c_.engines) turn(engine, clip, voice, noisy, m4a);
    }

    void turn(const Engine& engine, const Clip& clip, const std::string& voice, bool noisy, const fs::path& m4a) {
        const double start = s_.now();
        std::string heard;
        bool failed = false;
        // Stays at 1 when the engine throws, which is what a failed turn scores.
        double w = 1.0;
        try {
            heard = engine.transcribe(m4a, clip);
            w = wer(clip.said, heard);
        } catch (...) {
            heard = "ERROR: " + describe(std::current_exception());
            failed = true;
        }
        const double seconds = s_.now() - start;
        rows_.push_back({engine.label, w, seconds, failed});
        // A failure is listed too, with its error text in the "heard" column.
        if (failed || w > 0)
            details_.push_back("| " + engine.label + " | " + voice + (noisy ? " + noise" : "") + " | " + clip.said +
                               " | " + replaced(heard, "|", "/") + " |");
        // The blank status is as wide as "FAIL", which keeps the numbers lined up.
        out_ << "  " << padded(engine.label, 32) << " " << padded(voice + (noisy ? "+n" : ""), 10) << " "
             << (failed ? "FAIL" : "    ") << formatC(" WER %.0f%%  %.2fs", w * 100, seconds) << "\n";
        out_.flush();
    }

    // Renders the table from what the turns collected, so it must run after the last of them. Rows
    // are matched to engines by label; two engines sharing a label would each show the results of
    // both.
    std::string speechSection() const {
        // Sorted in a copy because the config is read-only here.
        std::vector<std::string> noisy = c_.noisyVoices;
        std::sort(noisy.begin(), noisy.end());
        // A recording adds one row per engine, so the division is exact: 144 rows from 3 engines
        // are 48 recordings. With no engines it would divide by zero, hence the test.
        const std::size_t perEngine = c_.engines.empty() ? 0 : rows_.size() / c_.engines.size();
        std::string s = "## Speech to text\n\n" + std::to_string(c_.clips.size()) + " sentences x " +
                        std::to_string(c_.voices.size()) + " voices (" + join(c_.voices, ", ") +
                        "), plus room noise on " + join(noisy, " and ") + ": " + std::to_string(perEngine) +
                        " recordings per engine.\n";
        s += "Word error rate counts words wrong, missing or extra after ignoring punctuation, capitals, filler sounds "
             "and digits-vs-words.\n\n";
        s += "| engine | word error rate | clips perfect | failures | median time | slowest |\n"
             "| --- | --- | --- | --- | --- | --- |\n";
        for (const Engine& engine : c_.engines) {
            double sum = 0, slowest = 0;
            int perfect = 0, failures = 0, count = 0;
            std::vector<double> times;
            for (const Row& r : rows_) {
                if (r.engine != engine.label) continue;
                ++count;
                sum += r.wer;
                // Comparing with exactly zero is fine here, since no wrong words over any word
                // count is exactly 0. Failed rows hold 1 and never count as perfect.
                perfect += r.wer == 0;
                failures += r.failed;
                times.push_back(r.seconds);
                slowest = std::max(slowest, r.seconds);
            }
            // The rate is the mean of the clips' rates, not errors over all words, so short
            // sentences weigh as much as long ones: clips at 0 and 0.25 give 12.5%. With no rows
            // it prints zeros.
            s += formatC("| %s | %.1f%% | %d of %d | %d | %.2f s | %.2f s |\n", engine.label.c_str(),
                         count ? sum / count * 100 : 0.0, perfect, count, failures, median(times), slowest);
        }
        s += "\nOn-device times include loading the model for each clip; in the app it would stay loaded.\n\n"
             "<details><summary>Every clip with a mistake</summary>\n\n| engine | voice | said | heard |\n"
             "| --- | --- | --- | --- |\n" +
             join(details_, "\n") + "\n\n</details>\n\n";
        return s;
    }

    const DevServices& s_;
    const Config& c_;
    std::ostream& out_;
    std::optional<fs::path> folder_;
    std::vector<Row> rows_;
    std::vector<std::string> details_;
};

}  // namespace

// The sentences aim at different difficulties: rare names, which are also given as hints, filler
// sounds, self-corrections, lists, numbers and dates. words() drops fillers on both sides, so an
// engine loses nothing by leaving out "um" and "uh".
const std::vector<Clip>& clips() {
    static const std::vector<Clip> table = {
        {"Can we move the review to Thursday at three?", {}},
        {"Please email Ferrandel about the Kubernetes cluster migration.", {"Ferrandel", "Kubernetes"}},
        {"Um, I think we should, uh, leave at five.", {}},
        {"Let's meet at two, actually three.", {}},
        {"Three things for the shop: one, milk. Two, eggs. Three, bread.", {}},
        {"The quarterly revenue grew by twelve percent compared to last year.", {}},
        {"Tell Marelle the deadline moved to the fourteenth of November.", {"Marelle"}},
        {"I'll push the fix to the staging branch after lunch.", {}},
    };
    return table;
}

// Four English voices of espeak-ng: American female, British, Caribbean, American male.
const std::vector<std::string>& voices() {
    static const std::vector<std::string> table = {"en-us+f3", "en-gb", "en-029", "en-us+m3"};
    return table;
}

// Each name here must also be in voices(), or it has no effect on the run.
const std::vector<std::string>& noisyVoices() {
    static const std::vector<std::string> table = {"en-029", "en-us+f3"};
    return table;
}

// The engine keeps a reference to the services, which must outlive it; the two waits are copied.
Engine cloudEngine(const DevServices& services, double pause, double retryWait) {
    return {"Cloud: Groq Whisper", [&services, pause, retryWait](const fs::path& recording, const Clip& clip) {
                services.sleep(pause);
                int retries = 0;
                for (;;) {
                    try {
                        return services.accept(services.segments(recording, std::string("en"), clip.hints), clip.hints);
                    } catch (const APIError& e) {
                        // Rate limiting is recognised by the words of the error message, so
                        // rewording that message would turn the retries off. Other errors leave at
                        // once. The fourth rate-limited attempt is rethrown, so with the default
                        // waits a clip sleeps at most 3.5 + 3 x 20 = 63.5 seconds.
                        if (std::string_view(e.what()).find("rate limiting") == std::string::npos || ++retries > 3) throw;
                        services.sleep(retryWait);
                    }
                }
            }};
}

// The engines it adds hold a reference to the services, so the returned config must not be used
// after they are gone.
Config Config::defaults(const DevServices& services) {
    Config config;
    // The qualified names are needed because the members of the same name hide the functions
    // inside Config.
    config.clips = Bakeoff::clips();
    config.voices = Bakeoff::voices();
    config.noisyVoices = Bakeoff::noisyVoices();
    config.cleanupCases = SelfTest::cleanupCases();
    // The waits are read now; changing them in the returned config later doesn't affect this
    // engine.
    config.engines.push_back(cloudEngine(services, config.cloudPause, config.retryWait));
    config.engines.push_back({"On-device: pocketsphinx", [&services](const fs::path& recording, const Clip& clip) {
                                  return services.systemTranscribe(recording, clip.hints);
                              }});
    // Our own engine takes part when its model is on disk; the bake-off never downloads one.
    config.loadLocalEngine = services.localIsDownloaded();
    if (config.loadLocalEngine)
        config.engines.push_back({"On-device: Whisper (Tarvik)", [&services](const fs::path& recording, const Clip& clip) {
                                      return services.localTranscribe(recording, std::string("en"), clip.hints);
                                  }});
    return config;
}

// The temporary config lives until the inner call returns, which covers the references that Run
// keeps to it.
int run(const fs::path& report, const DevServices& services) { return run(report, services, Config::defaults(services)); }

int run(const fs::path& report, const DevServices& services, const Config& config) {
    try {
        return Run(services, config)(report);
    } catch (...) {
        // Whatever escapes the run, such as an exception from a service called outside the guarded
        // turns, ends as status 1 without a message.
        return 1;
    }
}

// Gives each case to the cloud and then to the local model, so index 0 is the cloud and index 1
// the local model in all the arrays. Failures count as failed cases and their times still enter
// the medians.
void cleanupComparison(std::string& report, const DevServices& services, const std::vector<SelfTest::Case>& cases) {
    std::ostream& out = *services.out;
    out << "\nClean-up\n";
    report += "## Clean-up\n\nThe self-test's " + std::to_string(cases.size()) +
              " checks (fillers, self-corrections, spoken punctuation, lists, not answering questions, tone, "
              "spellings, other languages).\n\n| case | Claude Haiku (cloud) | Local model |\n| --- | --- | --- |\n";
    long long passes[2] = {0, 0};
    std::vector<double> times[2];
    for (const SelfTest::Case& c : cases) {
        std::string cells[2];
        for (int engine = 0; engine < 2; ++engine) {
            const double start = services.now();
            std::string output;
            try {
                if (engine == 0) {
                    output = services.cleanup(c.said, c.level, c.style, c.words);
                } else if (const auto problem = services.cleanupProblem()) {
                    output = "ERROR: " + *problem;
                } else {
                    output = text::trim(services.localCleanup(c.said, c.level, c.style, c.words),
                                        text::TrimSet::whitespaceAndNewlines);
                }
            } catch (...) {
                output = "ERROR: " + describe(std::current_exception());
            }
            const double elapsed = services.now() - start;
            times[engine].push_back(elapsed);
            // The tests run from left to right and stop at the first that fails: error texts never
            // reach the case's own check, and an output that satisfies the check must also be one
            // TextRules accepts for the spoken text.
            const bool passed = !output.starts_with("ERROR") && c.check(output) && TextRules::acceptCleanup(c.said, output);
            passes[engine] += passed;
            cells[engine] = std::string(passed ? "pass" : "**fail**") + " " + formatC("%.2fs", elapsed);
            if (!passed)
                cells[engine] += ": \u201c" + devtools::firstCharacters(replaced(replaced(output, "\n", " \u23ce "), "|", "/"), 90) +
                                 "\u201d";
            out << "  " << (engine == 0 ? "cloud " : "device") << " " << (passed ? "PASS" : "FAIL") << " "
                << formatC("%.2fs", elapsed) << " " << c.name;
            if (!passed) out << "  got: " << devtools::firstCharacters(devtools::quoted(output), 100);
            out << "\n";
            out.flush();
        }
        report += "| " + c.name + " | " + cells[0] + " | " + cells[1] + " |\n";
    }
    // Converted to match %d in the format; the pass counters are long long and use %lld.
    const int n = static_cast<int>(cases.size());
    report += formatC("| **total** | **%lld of %d**, median %.2f s | **%lld of %d**, median %.2f s |\n", passes[0], n,
                      median(times[0]), passes[1], n, median(times[1]));
}

}  // namespace Bakeoff
