// The controller with the real recorder on the private sound server, when the microphone goes away in the
// middle of a dictation: the microphone's virtual source is unloaded while the speech plays into it.
#include <gtest/gtest.h>

#include <QProcess>

#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Store/Scratch.h"
#include "Support/EventLoop.h"
#include "Support/DecodedSeconds.h"
#include "Support/PulseRig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = PillPhase::Kind;

namespace {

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
            heardSeconds.push_back(decodedSeconds(audio));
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

    // Plays the rig's phrase into the USB sink while the event loop runs; `meanwhile` runs once the
    // microphone has heard the speech for `after`. `keyDown`, when given, runs as the phrase sets off.
    void speak(std::chrono::milliseconds after = 0ms, const std::function<void()>& meanwhile = {},
               const std::function<void()>& keyDown = {}) {
        QProcess play;
        play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(rig->speech())});
        ASSERT_TRUE(play.waitForStarted(3000));
        if (keyDown) keyDown();
        if (meanwhile) {
            ASSERT_TRUE(pumpUntil([&] { return recorder().peak() > 0.3; }, 5s)) << "the speech never began";
            pumpFor(after);
            meanwhile();
        }
        ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }, 10s));
        ASSERT_EQ(play.exitCode(), 0);
    }

    const PulseRig* rig = nullptr;
    ScratchFolder folder;
    Prefs prefs{QString::fromStdString((folder / "Quillet.conf").string())};
    Store store{folder / "data.sqlite"};
    std::unique_ptr<Dictation> dictation;
    std::vector<double> heardSeconds, speechSeconds;
    std::vector<std::string> pasted;
};

}  // namespace

// Unplugged 0.6, 1.0 and 1.4 s into the phrase (the first words, the middle, near its end), also with the
// speaking begun as the key goes down: the pill and the notice say the microphone was lost at once,
// without waiting for the key; everything the microphone sent from the start of the recording until the
// loss is in a whole file and is dictated, the words of the first moments too, which the microphone sends
// while the backup microphone is still opening and before the file has started. The next dictation, with
// the lost microphone still chosen, records from the default one.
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
        std::optional<Recorder::Clock::time_point> startedAt;
        // When the microphone is open and sending: the time it takes to open, most of a second on a loaded
        // machine, cannot be in the file.
        Recorder::Clock::time_point opened;
        const auto keyDown = [&] {
            dictation->begin(Dictation::Mode::hold);
            opened = Recorder::Clock::now();
            ASSERT_EQ(phase(), K::recording) << toastText();
            startedAt = recorder().startedAt();
            ASSERT_TRUE(startedAt);
        };
        if (!c.speakingAtKeyDown) {
            keyDown();
            ASSERT_TRUE(startedAt);
        }
        double recordedUntilLoss = 0;
        std::chrono::steady_clock::time_point unplugged;
        speak(c.into, [&] {
            ASSERT_TRUE(startedAt);
            recordedUntilLoss = std::chrono::duration<double>(Recorder::Clock::now() - opened).count();
            PulseRig::unloadModule(module);
            unplugged = std::chrono::steady_clock::now();
            EXPECT_TRUE(pumpUntil([&] { return phase() != K::recording; }, 2s)) << "still recording after the loss";
            EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 500ms);
            EXPECT_EQ(dictation->phase(), PillPhase::error("Lost the microphone \u201Cdesk_mic\u201D."));
            EXPECT_EQ(toastText(), "Lost the microphone \u201Cdesk_mic\u201D.");
        }, c.speakingAtKeyDown ? std::function<void()>(keyDown) : std::function<void()>());
        ASSERT_TRUE(startedAt);
        dictation->handle(HotkeyEvent::pttUp);  // the key let go later changes nothing
        ASSERT_TRUE(pumpUntil([&] { return phase() == K::idle; }, 10s)) << toastText();

        ASSERT_EQ(heardSeconds.size(), ++losses) << "not dictated; " << toastText();
        // What came in until the loss, but for the last blocks on their way when the source went.
        EXPECT_GT(heardSeconds.back(), recordedUntilLoss - 0.15)
            << "the audio until the loss; the microphone took "
            << std::chrono::duration<double>(opened - *startedAt).count() << " s to open";
        EXPECT_GT(speechSeconds.back(), 0.3);
        EXPECT_EQ(pasted, std::vector<std::string>(losses, "call me back"));
        EXPECT_EQ(recorder().lastDevice(), "desk_mic");
        EXPECT_NE(readFile(debugLogPath()).find("microphone lost: desk_mic\n"), std::string::npos);
    }

    const std::size_t before = pasted.size();
    dictation->begin(Dictation::Mode::hold);
    ASSERT_EQ(phase(), K::recording) << toastText();
    speak();
    pumpFor(200ms);
    dictation->finish();
    ASSERT_TRUE(pumpUntil([&] { return phase() == K::idle; }, 10s)) << toastText();
    ASSERT_EQ(speechSeconds.size(), before + 1) << toastText();
    EXPECT_GT(speechSeconds.back(), 0.6) << "the whole phrase, from the default microphone";
    EXPECT_EQ(recorder().lastDevice(), "USB Microphone");
    EXPECT_EQ(pasted.size(), before + 1);
}
