// The controller with the real recorder on the private sound server, when the microphone goes away in the
// middle of a dictation: the microphone's virtual source is unloaded while the speech plays into it.
#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <atomic>
#include <mutex>
#include <thread>

#include "Base/FormatC.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Platform/Audio/PulseClient.h"
#include "Store/Scratch.h"
#include "Support/EventLoop.h"
#include "Support/DecodedSeconds.h"
#include "Support/PulseRig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = PillPhase::Kind;

namespace {

constexpr int rate = Recorder::format.sampleRate;
constexpr std::size_t step = rate / 100;  // 10 ms

// The level of each 10 ms, in dB, with all below -60 dB as -60.
std::vector<float> levelsOf(const std::vector<float>& samples) {
    std::vector<float> out;
    for (std::size_t at = 0; at + step <= samples.size(); at += step)
        out.push_back(std::max(-60.0f, audio::rmsDB(samples.data() + at, step)));
    return out;
}

// Where the speech begins, in 10 ms steps: the first above -35 dB (0.3 on the meter).
std::optional<std::size_t> speechOnset(const std::vector<float>& level) {
    auto loud = std::find_if(level.begin(), level.end(), [](float dB) { return dB > -35.0f; });
    if (loud == level.end()) return std::nullopt;
    return std::size_t(loud - level.begin());
}

// Where a recording of the same sound begins in `whole`, in 10 ms steps: where the levels of the part's start,
// until 0.3 s into its speech, agree best with those of `whole` (the recording's codec alters the samples
// themselves).
std::optional<std::size_t> startIn(const std::vector<float>& whole, const std::vector<float>& part) {
    const auto onset = speechOnset(part);
    if (!onset) return std::nullopt;
    const std::size_t span = std::min(part.size(), *onset + 30);
    if (span > whole.size()) return std::nullopt;
    std::optional<std::size_t> best;
    double bestDistance = 0;
    for (std::size_t at = 0; at + span <= whole.size(); ++at) {
        double distance = 0;
        for (std::size_t i = 0; i < span; ++i) distance += std::abs(whole[at + i] - part[i]);
        if (!best || distance < bestDistance) best = at, bestDistance = distance;
    }
    return best;
}

// What a microphone sends, heard beside the recorder on the program's own connection to the sound server:
// the same source, delivered the same way, until the source goes away. What the server still holds for
// its streams when the source goes is sent to neither. Kept as 10 ms levels, made as the samples come.
class Listener {
public:
    explicit Listener(const std::string& source) {
        stream_ = audio::PulseClient::shared()->openCapture(source, rate, 1, [this](const float* frames, std::size_t n) {
            std::lock_guard lock(mutex_);
            pending_.insert(pending_.end(), frames, frames + n);
            const std::vector<float> more = levelsOf(pending_);
            level_.insert(level_.end(), more.begin(), more.end());
            pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(more.size() * step));
        });
    }
    std::vector<float> levels() const {
        std::lock_guard lock(mutex_);
        return level_;
    }
    bool ended() const { return stream_->ended(); }
    // The speech has come and gone: 0.3 s of quiet after the last 10 ms above -35 dB.
    bool speechOver() const {
        const std::vector<float> level = levels();
        auto last = std::find_if(level.rbegin(), level.rend(), [](float dB) { return dB > -35.0f; });
        return last != level.rend() && last - level.rbegin() >= 30;
    }
    // Seconds of it since the speech began; none before it has.
    std::optional<double> secondsOfSpeech() const {
        const std::vector<float> level = levels();
        const auto onset = speechOnset(level);
        if (!onset) return std::nullopt;
        return double(level.size() - *onset) / 100;
    }

private:
    mutable std::mutex mutex_;
    std::vector<float> pending_, level_;  // the samples short of a whole 10 ms; the levels
    std::unique_ptr<audio::CaptureStream> stream_;  // after what its callback fills: it goes first
};

class MicrophoneLoss : public ::testing::Test {
protected:
    void SetUp() override {
        rig = &PulseRig::get();
        fs::create_directories(dataFolder() / "audio");
        fs::remove(debugLogPath());
        Dictation::Parts parts;
        parts.prefs = &prefs;
        parts.store = &store;
        parts.frontApp = [] { return FrontApp::Info{"Mail", "thunderbird", AppCategory::email}; };
        parts.keyboardAccess = [] { return true; };
        dictation = std::make_unique<Dictation>(std::move(parts));
        // What the recording holds when it is handed on, read before the pipeline deletes it.
        dictation->transcribe = [this](const fs::path& audio, const std::optional<std::string>&,
                                       const std::vector<std::string>&, std::stop_token) {
            const std::vector<float> samples = decodedSamples(audio);
            heard.push_back(levelsOf(samples));
            fileSeconds.push_back(double(samples.size()) / rate);
            speechSeconds.push_back(Recorder::speechSeconds(audio));
            return std::string("call me back");
        };
        dictation->pasteText = [this](const std::string& text, const PasteTarget&) {
            pasted.push_back(text);
            return PasteOutcome::pasted;
        };
        prefs.setCleanup(CleanupLevel::none);
    }

    Recorder& recorder() { return dynamic_cast<Recorder&>(dictation->recorder()); }
    K phase() const { return dictation->phase().kind; }
    std::string toastText() const { return dictation->toast() ? dictation->toast()->message : "(none)"; }

    // Plays the rig's phrase (or `sound`) into the USB sink while the event loop runs; `meanwhile` runs once
    // `listener`'s microphone has sent `after` of the speech. `keyDown`, when given, runs as the phrase sets off.
    void speak(std::chrono::milliseconds after = 0ms, const Listener* listener = nullptr,
               const std::function<void()>& meanwhile = {}, const std::function<void()>& keyDown = {},
               const std::string& sound = {}) {
        QProcess play;
        play.start("paplay", {"--latency-msec=40", "-d", "usb_sink",
                              QString::fromStdString(sound.empty() ? rig->speech() : sound)});
        ASSERT_TRUE(play.waitForStarted(testwait::kHangBoundMs));
        if (keyDown) keyDown();
        if (meanwhile) {
            const double wanted = std::chrono::duration<double>(after).count();
            ASSERT_TRUE(pumpUntil([&] { return listener->secondsOfSpeech().value_or(-1) >= wanted; }))
                << "the microphone never sent " << wanted << " s of the speech";
            meanwhile();
        }
        ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }));
        ASSERT_EQ(play.exitCode(), 0);
    }

    const PulseRig* rig = nullptr;
    ScratchFolder folder;
    Prefs prefs{QString::fromStdString((folder / "Quillet.conf").string())};
    Store store{folder / "data.sqlite"};
    std::unique_ptr<Dictation> dictation;
    std::vector<std::vector<float>> heard;  // the 10 ms levels of each recording handed on
    std::vector<double> speechSeconds;
    std::vector<double> fileSeconds;  // the decoded length of each recording handed on
    std::vector<std::string> pasted;
};

}  // namespace

// Unplugged 0.6, 1.0 and 1.4 s into the phrase (the first words, the middle, near its end), also with the
// speaking begun as the key goes down: the pill and the notice say the microphone was lost while the key
// is still down; everything the microphone sent from the start of the recording until the loss is in a
// whole file and is dictated, the words of the first moments too, which the microphone sends while the
// backup microphone is still opening and before the file has started. The next dictation, with the lost
// microphone still chosen, records from the default one.
TEST_F(MicrophoneLoss, WhatWasSaidBeforeTheLossIsDictatedAndTheNextDictationUsesTheDefault) {
    prefs.setMicID("desk_mic");
    struct Case {
        std::chrono::milliseconds into;
        bool speakingAtKeyDown;
    };
    std::size_t losses = 0;
    for (const Case c : {Case{600ms, false}, Case{1000ms, false}, Case{1000ms, true}, Case{1400ms, false}}) {
        SCOPED_TRACE(std::to_string(c.into.count()) + " ms into the phrase" +
                     (c.speakingAtKeyDown ? ", spoken as the key went down" : ""));
        const std::string module = PulseRig::loadMicrophone("desk_mic", "usb_sink", "usb");
        const Listener sent("desk_mic");
        const auto keyDown = [&] {
            dictation->begin(Dictation::Mode::hold);
            ASSERT_EQ(phase(), K::recording) << toastText();
            ASSERT_TRUE(recorder().startedAt());
        };
        if (!c.speakingAtKeyDown) {
            keyDown();
            ASSERT_EQ(phase(), K::recording);
        }
        speak(c.into, &sent, [&] {
            ASSERT_EQ(phase(), K::recording);
            PulseRig::unloadModule(module);
            EXPECT_TRUE(pumpUntil([&] { return phase() != K::recording; })) << "still recording after the loss";
            EXPECT_EQ(dictation->phase(), PillPhase::error("Lost the microphone \u201Cdesk_mic\u201D."));
            EXPECT_EQ(toastText(), "Lost the microphone \u201Cdesk_mic\u201D.");
        }, c.speakingAtKeyDown ? std::function<void()>(keyDown) : std::function<void()>());
        dictation->handle(HotkeyEvent::pttUp);  // the key let go later changes nothing
        ASSERT_TRUE(pumpUntil([&] { return phase() == K::idle; })) << toastText();
        ASSERT_TRUE(pumpUntil([&] { return sent.ended(); }));

        ASSERT_EQ(heard.size(), ++losses) << "not dictated; " << toastText();
        // All the microphone sent from the start of the file until the loss, but for the last blocks on
        // their way when the source went; when the key went down before the speaking, the first words too.
        const std::vector<float> microphone = sent.levels(), file = heard.back();
        const auto start = startIn(microphone, file);
        ASSERT_TRUE(start) << "the file does not hold the speech";
        EXPECT_GT(double(file.size()) / 100, double(microphone.size() - *start) / 100 - 0.15)
            << "the file starts " << double(*start) / 100 << " s into the " << double(microphone.size()) / 100
            << " s the microphone sent";
        if (!c.speakingAtKeyDown) {
            EXPECT_LT(*start, speechOnset(microphone).value_or(0)) << "the first words are missing";
        }
        EXPECT_GT(speechSeconds.back(), 0.3);
        EXPECT_EQ(pasted, std::vector<std::string>(losses, "call me back"));
        EXPECT_EQ(recorder().lastDevice(), "desk_mic");
        EXPECT_NE(readFile(debugLogPath()).find("microphone lost: desk_mic\n"), std::string::npos);
    }

    const std::size_t before = pasted.size();
    dictation->begin(Dictation::Mode::hold);
    ASSERT_EQ(phase(), K::recording) << toastText();
    const Listener sent("usb_mic");
    speak();
    ASSERT_TRUE(pumpUntil([&] { return sent.speechOver(); })) << "the microphone never sent the whole phrase";
    dictation->finish();
    ASSERT_TRUE(pumpUntil([&] { return phase() == K::idle; })) << toastText();
    ASSERT_EQ(speechSeconds.size(), before + 1) << toastText();
    EXPECT_GT(speechSeconds.back(), 0.6) << "the whole phrase, from the default microphone";
    EXPECT_EQ(recorder().lastDevice(), "USB Microphone");
    EXPECT_EQ(pasted.size(), before + 1);
}

// A voice loud from end to end, its loudest under 3 dB above its quietest, spoken as the key goes down
// and cut off 0.5 s in by the microphone's loss: the take has no pause to find its background in, where
// the rule that keeps a loud fan out took the voice itself for the background and dropped it as nothing
// heard. It is dictated, and its file holds what the microphone sent until it went, within an encoder
// frame of what the recorder counted.
TEST_F(MicrophoneLoss, ATakeLoudFromEndToEndIsDictatedAsTheMicrophoneSentIt) {
    prefs.setMicID("desk_mic");
    const std::string voice = (folder / "loud.wav").string();
    PulseRig::run("sox -n -r 16000 -c 1 -b 16 " + voice + " synth 2 sine 300 tremolo 5.5 20 gain -n -20");
    const std::string module = PulseRig::loadMicrophone("desk_mic", "usb_sink", "usb");
    const Listener sent("desk_mic");
    double sentAtTheLoss = 0;
    speak(500ms, &sent, [&] {
        sentAtTheLoss = sent.secondsOfSpeech().value_or(0);
        PulseRig::unloadModule(module);
        EXPECT_TRUE(pumpUntil([&] { return phase() != K::recording; })) << "still recording after the loss";
    }, [&] {
        dictation->begin(Dictation::Mode::hold);
        ASSERT_EQ(phase(), K::recording) << toastText();
    }, voice);
    dictation->handle(HotkeyEvent::pttUp);
    ASSERT_TRUE(pumpUntil([&] { return phase() == K::idle; })) << toastText();
    ASSERT_TRUE(pumpUntil([&] { return sent.ended(); }));

    ASSERT_EQ(heard.size(), 1u) << "dropped: " << toastText() << "\n" << readFile(debugLogPath());
    EXPECT_EQ(pasted, std::vector<std::string>{"call me back"});
    EXPECT_GT(fileSeconds[0], sentAtTheLoss - 0.15) << "the microphone had sent " << sentAtTheLoss << " s";

    const std::string log = readFile(debugLogPath());
    const std::string counted = "desk_mic went away after sending ";
    const auto at = log.find(counted);
    ASSERT_NE(at, std::string::npos) << log;
    double received = -1;
    std::from_chars(log.data() + at + counted.size(), log.data() + log.size(), received);
    // The encoder fills its last frame of 1,024 samples.
    EXPECT_GE(fileSeconds[0], received - 0.001);
    EXPECT_LT(fileSeconds[0], received + 1024.0 / rate);
}

namespace {

// A quarter of the machine's processors kept busy while it lives, as a build or a video call beside the
// program keeps them (the other tests of a parallel run add theirs).
class BusyMachine {
public:
    BusyMachine() {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency() / 4);
        for (unsigned i = 0; i < count; ++i)
            spinners_.emplace_back([this] {
                volatile double x = 1;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
            });
    }
    ~BusyMachine() {
        stop_ = true;
        for (auto& spinner : spinners_) spinner.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

}  // namespace

// The microphone goes 0.6, 1.0 or 1.4 s into the speech, ten times each, on a busy machine and with no
// other reader of the source beside the recorder (another reader's shorter latency would hurry the
// server's deliveries for both): each take's file holds what the microphone heard from the start of the
// recording until it went, but for a fraction of a second still on its way, and is dictated.
TEST_F(MicrophoneLoss, ThirtyLossesBesideABusyMachineKeepWhatTheMicrophoneHeard) {
    prefs.setMicID("desk_mic");
    const double phraseOnset = double(speechOnset(levelsOf(decodedSamples(rig->speech()))).value_or(0)) / 100;
    const BusyMachine busy;
    const std::chrono::milliseconds points[] = {600ms, 1000ms, 1400ms};
    std::vector<std::string> short_;
    int dictated = 0;
    double worst = 0;  // the most a take missed of what the microphone heard, in seconds
    for (int i = 0; i < 30; ++i) {
        const auto into = points[i % 3];
        const std::string module = PulseRig::loadMicrophone("desk_mic", "usb_sink", "usb");
        dictation->begin(Dictation::Mode::hold);
        ASSERT_EQ(phase(), K::recording) << toastText();
        QProcess play;
        play.start("paplay", {"--latency-msec=40", "-d", "usb_sink", QString::fromStdString(rig->speech())});
        ASSERT_TRUE(play.waitForStarted(testwait::kHangBoundMs));
        const auto began = std::chrono::steady_clock::now();
        // How long the phrase has played when the microphone goes: the scenario, not a wait for a state.
        pumpFor(into);
        // The speech the microphone had heard: the phrase played so far, less its own silence before the
        // words and the playback's latency.
        const double heardFor =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() - phraseOnset - 0.04;
        PulseRig::unloadModule(module);
        EXPECT_TRUE(pumpUntil([&] { return phase() != K::recording; })) << "still recording after the loss";
        ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }));
        dictation->handle(HotkeyEvent::pttUp);
        ASSERT_TRUE(pumpUntil([&] { return phase() == K::idle; })) << toastText();
        if (heard.size() == std::size_t(dictated) + 1) ++dictated;
        else continue;
        // The speech the file holds: from the words' start to its end.
        const double kept = double(heard.back().size() - speechOnset(heard.back()).value_or(heard.back().size())) / 100;
        worst = std::max(worst, heardFor - kept);
        if (kept < heardFor - 0.3)
            short_.push_back(formatC("%.1f s in: %.2f of %.2f s", double(into.count()) / 1000, kept, heardFor));
    }
    std::printf("%d of 30 dictated, %zu short; at most %.2f s missing\n", dictated, short_.size(), worst);
    EXPECT_EQ(dictated, 30) << toastText();
    EXPECT_TRUE(short_.empty()) << short_.size() << " of 30 takes kept less than the microphone heard:\n"
                                << [&] {
                                       std::string all;
                                       for (const std::string& s : short_) all += "  " + s + "\n";
                                       return all;
                                   }();
}
