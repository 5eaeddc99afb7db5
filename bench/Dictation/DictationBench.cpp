// Key release to text in the target window for a five-second dictation, with the real listener, recorder,
// paster and store on a private Xvfb and sound server, and what of that time the pipeline itself adds:
// the total less the time spent inside the transcribe and clean-up steps (the recognizer, or the round
// trips to a cloud fake on 127.0.0.1 that answers at once), measured in the same dictation.
//
// Run by hand: build/bench/Dictation/DictationBench (it starts and stops its own Xvfb and sound server).
// The reported time of each benchmark is the pipeline's share; the counters give the total and the steps.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "Base/TemporaryFiles.h"
#include "Paster/PasteTargetClient.h"
#include "Quillet/API/API.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Quillet/Prefs/Prefs.h"
#include "Support/LoopbackHttp.h"
#include "Support/XTestClient.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A private Xvfb and sound server for the whole run, from the tests' own scripts.
struct Desktop {
    fs::path dir;
    std::string display;
    std::string wav;  // five seconds of speech

    Desktop() {
        dir = temporaryfiles::createPrivateFolder("quillet-dictation-bench.").value();
        const std::string support = QUILLET_TEST_SUPPORT;
        run(support + "/xvfb.sh start " + (dir / "x").string());
        std::ifstream(dir / "x" / "display") >> display;
        run(support + "/pulse-rig.sh start " + (dir / "pulse.env").string() + " > /dev/null");
        std::ifstream env(dir / "pulse.env");
        for (std::string line; std::getline(env, line);)
            if (line.rfind("PULSE_SERVER=", 0) == 0) setenv("PULSE_SERVER", line.substr(13).c_str(), 1);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QUILLET_HOME", (dir / "home").c_str(), 1);  // also keeps the keyring out
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        wav = (dir / "speech.wav").string();
        run("espeak-ng -v en-us+f3 -s 150 -w " + (dir / "spoken.wav").string() +
            " 'please call me back when you get home tonight and bring the large blue folder'");  // five seconds
        run("sox " + (dir / "spoken.wav").string() + " -r 16000 -c 1 -b 16 " + wav + " trim 0 5");
    }
    ~Desktop() {
        const std::string support = QUILLET_TEST_SUPPORT;
        std::system((support + "/pulse-rig.sh stop " + (dir / "pulse.env").string()).c_str());
        std::system((support + "/xvfb.sh stop " + (dir / "x").string()).c_str());
        fs::remove_all(dir);
    }
};

Desktop* desktop = nullptr;

// One controller with its steps timed, and the window it pastes into.
struct Session {
    std::unique_ptr<testx::XTestClient> keyboard;
    PasteTargetClient target;
    LoopbackHttp cloud;
    std::unique_ptr<Dictation> dictation;
    std::shared_ptr<std::atomic<int64_t>> inSteps = std::make_shared<std::atomic<int64_t>>(0);  // nanoseconds

    explicit Session(bool privateMode) {
        keyboard = std::make_unique<testx::XTestClient>(desktop->display);
        if (!target.start({}, desktop->display, nullptr)) throw std::runtime_error("no paste target");
        Prefs::shared().setPrivateMode(privateMode);
        Prefs::shared().setCleanup(CleanupLevel::light);
        Prefs::shared().setStorage(HistoryStorage::keep);
        dictation = std::make_unique<Dictation>(Dictation::Parts{
            .cloud = std::make_shared<const API::Client>(API::Services{
                .endpoints = {cloud.base() + "/relay/", cloud.base() + "/groq", cloud.base() + "/anthropic"},
                .keys = [](const std::string&) -> std::optional<std::string> { return "key"; },
                .cloudSource = [] { return CloudSource::own; },
            }),
        });
        if (!dictation->hotkey().start()) throw std::runtime_error("the key listener did not start");
        auto transcribe = dictation->transcribe;
        dictation->transcribe = [transcribe, spent = inSteps](const fs::path& audio,
                                                               const std::optional<std::string>& language,
                                                               const std::vector<std::string>& hints,
                                                               std::stop_token stop) {
            const auto start = Steady::now();
            auto text = transcribe(audio, language, hints, stop);
            *spent += (Steady::now() - start).count();
            return text;
        };
        auto cleanup = dictation->cleanup;
        dictation->cleanup = [cleanup, spent = inSteps](const std::string& text, CleanupLevel level, Tone style,
                                                         const std::vector<std::string>& words, std::stop_token stop) {
            const auto start = Steady::now();
            auto answer = cleanup(text, level, style, words, stop);
            *spent += (Steady::now() - start).count();
            return answer;
        };
    }

    void play() {
        QProcess paplay;
        paplay.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(desktop->wav)});
        paplay.waitForStarted(3000);
        pumpUntil([&] { return paplay.state() == QProcess::NotRunning; }, 15s);
    }

    // One dictation; answers (key release to text, time inside the steps).
    std::pair<Steady::duration, Steady::duration> dictate() {
        const std::string before = target.text();
        // Each connection takes the next answer: transcription, then clean-up.
        cloud.script({LoopbackHttp::json(200, R"({"segments":[{"text":"please call me back","avg_logprob":-0.1}]})"),
                      LoopbackHttp::json(200, R"({"stop_reason":"end_turn","content":[{"type":"text","text":"Please call me back."}]})")});
        keyboard->press(testx::kc::controlR);
        keyboard->sync();
        pumpUntil([&] { return dictation->isRecording(); }, 3s);
        play();
        *inSteps = 0;
        keyboard->release(testx::kc::controlR);
        keyboard->sync();
        const auto released = Steady::now();
        if (!pumpUntil([&] { return target.text() != before; }, 30s))
            throw std::runtime_error("no text arrived: " + (dictation->toast() ? dictation->toast()->message : ""));
        const auto arrived = Steady::now();
        pumpUntil([&] { return dictation->phase().kind == PillPhase::Kind::idle; }, 5s);
        pumpFor(700ms);  // the clipboard restore
        return {arrived - released, Steady::duration(inSteps->load())};
    }
};

void dictations(benchmark::State& state, bool privateMode) {
    if (privateMode && !OnDevice::transcriberInstalled()) {
        state.SkipWithError("needs pocketsphinx-en-us");
        return;
    }
    Session session(privateMode);
    double total = 0, steps = 0;
    for (auto _ : state) {
        const auto [elapsed, inSteps] = session.dictate();
        const double added = std::chrono::duration<double>(elapsed - inSteps).count();
        state.SetIterationTime(added);
        total += std::chrono::duration<double, std::milli>(elapsed).count();
        steps += std::chrono::duration<double, std::milli>(inSteps).count();
    }
    state.counters["release_to_text_ms"] = benchmark::Counter(total / double(state.iterations()));
    state.counters["in_steps_ms"] = benchmark::Counter(steps / double(state.iterations()));
}

void PrivateFiveSecondDictation(benchmark::State& state) { dictations(state, true); }
void CloudFiveSecondDictation(benchmark::State& state) { dictations(state, false); }
BENCHMARK(PrivateFiveSecondDictation)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CloudFiveSecondDictation)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Desktop rig;
    desktop = &rig;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
