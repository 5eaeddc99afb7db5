/*
 * Runs the pipeline checks in a fixed order against the injected services and prints one result
 * line for each. Every check times its service calls, turns what it finds into passed or failed,
 * and hands that to one reporting method, which keeps the failure count behind the exit status.
 * The sound sections share a private temporary folder. The speech section leaves its recordings
 * there under their case numbers and the private section transcribes those same files, so it must
 * come second.
 */
#include "Quillet/DevTools/SelfTest.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <ostream>

#include "Base/FormatC.h"
#include "Base/TemporaryFiles.h"
#include "Base/UserError.h"
#include "Base/UnicodeText.h"
#include "QuilletCore/TextRules/TextRules.h"

namespace fs = std::filesystem;

namespace SelfTest {
namespace {

// Writes a 6 s, 16 kHz, 16-bit mono WAV of seeded Gaussian noise: "silence" (all zero), "hiss"
// (sigma 60) or "room" (sigma 900 with a 25 ms knock at 0.1 s).
constexpr const char* noiseScript = R"(import random, struct, sys, wave
kind, path = sys.argv[1], sys.argv[2]
amp = {"silence": 0, "hiss": 60, "room": 900}[kind]
random.seed(1)
n = 16000 * 6
s = [0] * n if amp == 0 else [int(random.gauss(0, amp)) for _ in range(n)]
if kind == "room":
    for j in range(400):
        s[1600 + j] = int(12000 * (1 - j / 400) * random.uniform(-1, 1))
w = wave.open(path, "wb")
w.setnchannels(1)
w.setsampwidth(2)
w.setframerate(16000)
w.writeframes(b"".join(struct.pack("<h", max(-32768, min(32767, x))) for x in s))
w.close()
)";

// Each name goes to the script as its first argument and must be a key of its amp table: an
// unknown one stops the script with a KeyError before a file is written.
const char* const noiseKinds[] = {"silence", "hiss", "room"};
// Given to the transcription and to the filter alike, so a transcript that merely echoes these
// words must be filtered out for a noise check to pass.
const std::vector<std::string> noiseHints = {"Ferrandel", "Kubernetes"};

// Only the word is lowered here; the caller lowers the text once and reuses it for several words.
// The match is a plain substring, so "three" is also found inside "threefold".
bool containsLowered(const std::string& lowered, const std::string& word) {
    return lowered.find(text::lower(word)) != std::string::npos;
}

// The host part of a base address ("https://relay.example/" gives "relay.example"); empty without one.
std::string hostOf(const std::string& base) {
    const auto scheme = base.find("://");
    if (scheme == std::string::npos) return {};
    std::string rest = base.substr(scheme + 3);
    // The path goes first, so an '@' or ':' in it can't be taken for the end of a user name or the
    // start of a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    // An IPv6 host has colons of its own, so it is cut at the bracket before the port rule
    // applies: in "[::1]:8080" the ']' is at 4, and three characters from 1 give "::1".
    if (rest.starts_with('[')) return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

// Meant for a single call: the failure count starts at zero with the object and is not reset. The
// services, the tools and the output stream are held by reference and must outlive it.
class Run {
public:
    Run(const DevServices& s, const Tools& tools) : s_(s), tools_(tools), out_(*s.out) {}

    int operator()() {
        if (s_.hosted() && !s_.hasInvite()) {
            // Every check would fail at the relay for want of a code: nothing to test.
            out_ << "SKIP: no invite code or keys are readable from this process.\n";
            return 2;
        }
        // With own accounts both keys are needed, since a speech check transcribes with one
        // provider and cleans up with the other.
        if (s_.hosted()) {
            out_ << "Testing through Tavro Cloud (" << hostOf(s_.hostedBase()) << ")\n";
        } else if (!s_.keychainGet("groq") || !s_.keychainGet("anthropic")) {
            out_ << "SKIP: keys are not readable from this process.\n";
            return 2;
        }
        cleanupSection();
        // The clean-up checks need no files, so the folder is made only now. If it can't be made,
        // the run goes on and tool() refuses to start anything, which reports the sound checks as
        // failed.
        folder_ = temporaryfiles::createPrivateFolder("quillet-selftest-");
        speechSection();
        if (s_.localIsDownloaded()) privateSection();
        noiseSection();

        const std::size_t total = cleanupCases().size() + 2 * speechCases().size() + 3;
        out_ << "\n" << (failures_ == 0 ? std::string("ALL PASSED") : std::to_string(failures_) + " FAILED") << " of "
             << total << "\n";
        out_.flush();
        if (folder_) {
            // With an error code, a folder that can't be removed is ignored; the throwing overload
            // would reach run() and turn a passed test into status 1.
            std::error_code ignored;
            fs::remove_all(*folder_, ignored);
        }
        return failures_ > 0 ? 1 : 0;
    }

private:
    // The only place that counts failures. The detail is printed for a failed check alone, so
    // callers can pass the text they got in either case.
    void report(bool passed, double seconds, const std::string& name, const std::string& detail) {
        out_ << (passed ? "PASS" : "FAIL") << "  " << formatC("%.2fs", seconds) << "  " << name << "\n";
        if (!passed) {
            out_ << "        got: " << devtools::quoted(detail) << "\n";
            ++failures_;
        }
        // Later checks can take seconds, so each result is pushed out at once.
        out_.flush();
    }

    // Without a folder the path points under /nonexistent rather than at the bare name, which
    // would be looked up in the working directory.
    fs::path file(const std::string& name) const { return folder_ ? *folder_ / name : fs::path("/nonexistent") / name; }

    // False without a folder, before any process is started, so callers handle both failures in
    // one branch.
    bool tool(const std::string& executable, const std::vector<std::string>& arguments) {
        return folder_ && s_.run(executable, arguments);
    }

    // Failed cases are timed too and count towards the median and the slowest time.
    void cleanupSection() {
        out_ << "Clean-up (Anthropic)\n";
        std::vector<double> times;
        for (const Case& c : cleanupCases()) {
            const double start = s_.now();
            bool passed = false;
            std::string detail;
            try {
                detail = s_.cleanup(c.said, c.level, c.style, c.words);
                // Besides the case's own rule, the text must pass the acceptance test Dictation
                // applies to a clean-up; an answer it would discard fails here even if the rule is
                // met.
                passed = c.check(detail) && TextRules::acceptCleanup(c.said, detail);
            } catch (...) {
                // The error's description takes the place of the text, and the loop goes on with
                // the next case.
                detail = describe(std::current_exception());
            }
            const double elapsed = s_.now() - start;
            times.push_back(elapsed);
            report(passed, elapsed, c.name, detail);
        }
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        // With seventeen times the index is 8, the true middle; an even number would give the
        // upper of the two middle ones.
        const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        const double slowest = sorted.empty() ? 0 : sorted.back();
        out_ << "  median " << formatC("%.2f", median) << " s, slowest " << formatC("%.2f", slowest) << " s\n\n";
    }

    void speechSection() {
        out_ << "Speech to text (Groq), then clean-up\n";
        for (std::size_t i = 0; i < speechCases().size(); ++i) {
            const SpeechCase& c = speechCases()[i];
            const fs::path wav = file(std::to_string(i) + ".wav");
            const fs::path m4a = file(std::to_string(i) + ".m4a");
            // The conversion reads the file the synthesis writes, so the || skips it when the
            // first tool fails.
            if (!tool(tools_.espeak, {"-w", wav.string(), c.sentence}) ||
                !tool(tools_.ffmpeg, devtools::aacArguments(wav.string(), m4a.string()))) {
                report(false, 0, "synthesise: " + c.sentence, "espeak-ng/ffmpeg failed");
                continue;
            }
            // Taken before the voice check, so the printed speech time covers that check as well
            // as the transcription.
            const double start = s_.now();
            const double speech = s_.speechSeconds(m4a);
            // The noise section uses the same 0.15 s limit the other way round: sentences must
            // reach it, noise must stay below it.
            if (speech < 0.15) {
                report(false, 0, "real speech wrongly treated as silence: " + c.sentence,
                       shortestDoubleText(speech) + " s");
                continue;
            }
            try {
                const std::string heard = s_.accept(s_.segments(m4a, std::string("en"), c.hints), c.hints);
                const double speechTime = s_.now() - start;
                const std::string cleaned = s_.cleanup(heard, CleanupLevel::light, Tone::formal, c.hints);
                const double elapsed = s_.now() - start;
                const std::string lowered = text::lower(cleaned);
                bool passed = std::all_of(c.expected.begin(), c.expected.end(),
                                          [&](const std::string& w) { return containsLowered(lowered, w); });
                // The third sentence says "at two, actually three". Its expected words only prove
                // that "three" is there; this proves that the corrected "two" is gone. The test
                // depends on the sentence's place in speechCases().
                if (i == 2 && lowered.find("two") != std::string::npos) passed = false;
                report(passed, elapsed, "\"" + c.sentence + "\" (speech " + formatC("%.2f", speechTime) + " s)",
                       "heard " + devtools::quoted(heard) + ", wrote " + cleaned);
            } catch (...) {
                report(false, s_.now() - start, c.sentence, describe(std::current_exception()));
            }
        }
    }

    // Reads the .m4a files speechSection() made. The text is tidied by rules instead of a model,
    // so the third sentence may keep its "two" here.
    void privateSection() {
        out_ << "\nPrivate mode (Whisper on this computer)\n";
        for (std::size_t i = 0; i < speechCases().size(); ++i) {
            const SpeechCase& c = speechCases()[i];
            const double start = s_.now();
            try {
                const std::string heard = s_.localTranscribe(file(std::to_string(i) + ".m4a"), std::string("en"), c.hints);
                const std::string tidied = TextRules::basicTidy(heard);
                const std::string lowered = text::lower(tidied);
                // all_of is true for an empty list, so the text is also required not to be empty.
                const bool passed = !tidied.empty() &&
                                    std::all_of(c.expected.begin(), c.expected.end(),
                                                [&](const std::string& w) { return containsLowered(lowered, w); });
                report(passed, s_.now() - start, "private: \"" + c.sentence + "\"",
                       "heard " + devtools::quoted(heard) + ", wrote " + tidied);
            } catch (...) {
                report(false, s_.now() - start, "private: " + c.sentence, describe(std::current_exception()));
            }
        }
    }

    void noiseSection() {
        out_ << "\nSilence and noise (must produce no text)\n";
        // The std::string copy is needed: the array holds plain pointers, which can't be joined to
        // ".wav" with +.
        for (const std::string kind : noiseKinds) {
            const fs::path wav = file(kind + ".wav");
            const fs::path m4a = file(kind + ".m4a");
            if (!tool(tools_.python, {"-c", noiseScript, kind, wav.string()}) ||
                !tool(tools_.ffmpeg, devtools::aacArguments(wav.string(), m4a.string()))) {
                report(false, 0, "make " + kind, "could not generate audio");
                continue;
            }
            const double start = s_.now();
            try {
                const double speech = s_.speechSeconds(m4a);
                // Asked for even when the voice check found nothing, and without a language, so
                // the line below can show what the model makes of noise by itself.
                const std::vector<API::Segment> segments = s_.segments(m4a, std::nullopt, noiseHints);
                const std::string filtered = s_.accept(segments, noiseHints);
                std::string said;
                for (const API::Segment& segment : segments) said += segment.text;
                out_ << "        " << kind << ": local check found " << formatC("%.2f", speech)
                     << " s of speech; model alone said " << devtools::quoted(said) << ", after filtering "
                     << devtools::quoted(filtered) << "\n";
                // Both guards must hold on their own. If only the voice check fails, the "got"
                // text is empty and the seconds are in the line above.
                report(speech < 0.15 && filtered.empty(), s_.now() - start, kind + " with dictionary hints gives no text",
                       filtered);
            } catch (...) {
                report(false, s_.now() - start, kind, describe(std::current_exception()));
            }
        }
    }

    const DevServices& s_;
    const Tools& tools_;
    std::ostream& out_;
    // Empty until the clean-up section is over, and afterwards if the folder could not be made.
    std::optional<fs::path> folder_;
    int failures_ = 0;
};

}  // namespace

int run(const DevServices& services, const Tools& tools) {
    try {
        return Run(services, tools)();
    } catch (...) {
        // Every service error becomes a failed check; this is only for a broken console.
        return 1;
    }
}

}  // namespace SelfTest
