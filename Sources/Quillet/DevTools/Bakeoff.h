#pragma once
// The engine bake-off (`--bakeoff FILE`): fixed sentences spoken by several synthetic voices (some
// with room noise added) go to every speech engine, are scored by word error rate and timed; then the
// self-test's clean-up cases go to the cloud and to the local language model. One Markdown report.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Quillet/DevTools/BakeoffScoring.h"
#include "Quillet/DevTools/DevServices.h"
#include "Quillet/DevTools/SelfTestCases.h"

namespace Bakeoff {

struct Clip {
    std::string said;  // spoken exactly so, and scored against
    std::vector<std::string> hints;
};

// One speech engine: its label (console, report and result rows) and how it transcribes a recording.
struct Engine {
    std::string label;
    std::function<std::string(const std::filesystem::path& recording, const Clip& clip)> transcribe;
};

struct Tools {
    std::string espeak = "/usr/bin/espeak-ng";
    std::string ffmpeg = "/usr/bin/ffmpeg";
    std::string python = "/usr/bin/python3";
};

// What one run does. The defaults are the full bake-off; tests run one clip and one voice.
struct Config {
    std::vector<Clip> clips;
    std::vector<std::string> voices;       // espeak-ng voice names
    std::vector<std::string> noisyVoices;  // those whose recordings also get a noisy copy
    std::vector<Engine> engines;
    std::vector<SelfTest::Case> cleanupCases;
    double cloudPause = 3.5;   // seconds before every cloud call
    double retryWait = 20;     // seconds between rate-limited cloud calls
    bool loadLocalEngine = true;
    Tools tools;

    // The full run over these services: the cloud, the system recognizer, and our own Whisper engine
    // when its model is on disk.
    static Config defaults(const DevServices& services);
};

const std::vector<Clip>& clips();
const std::vector<std::string>& voices();
const std::vector<std::string>& noisyVoices();  // ascending

// The cloud engine's turn: a pause, then the call, retried on rate limiting up to three times.
Engine cloudEngine(const DevServices& services, double pause, double retryWait);

// Writes the report; 0 when it was written (whatever the engines did), 1 when it could not be.
int run(const std::filesystem::path& report, const DevServices& services = DevServices::real());
int run(const std::filesystem::path& report, const DevServices& services, const Config& config);

// The "## Clean-up" section for these cases, appended to the report; prints its own lines.
void cleanupComparison(std::string& report, const DevServices& services, const std::vector<SelfTest::Case>& cases);

}  // namespace Bakeoff
