// The microphone test on a real recorder: the private sound server's microphone, and no server at all.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QProcess>
#include <QTest>

#include <chrono>
#include <thread>

#include "Platform/Audio/PulseClient.h"
#include "Quillet/Onboarding/MicTest.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Recorder/Recorder.h"
#include "Support/PulseRig.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(20);
    }
    return true;
}

class MicTestRecording : public testing::Test {
protected:
    MicTestRecording() : prefs(QString::fromStdString((folder.path() / "Quillet.conf").string())) {}
    std::unique_ptr<MicTest> make(std::optional<std::string> server) {
        return std::make_unique<MicTest>(std::make_unique<Recorder>(std::make_shared<audio::PulseClient>(server)),
                                         prefs, recording, nullptr);
    }
    static QString heard(MicTest& test) { return test.levelDescription(); }

    TempFolder folder;
    TempFolder scratch;
    fs::path recording = scratch / "mic-test.m4a";
    Prefs prefs;
};

TEST_F(MicTestRecording, HearsTheMicrophoneAndLeavesNoFileOnceTheStepCloses) {
    const PulseRig& rig = PulseRig::get();
    prefs.setMicID("usb_mic");
    auto test = make(rig.server);
    test->show();
    ASSERT_FALSE(test->error()) << test->error()->toStdString();
    EXPECT_TRUE(pumpUntil([&] { return !fs::is_empty(scratch.path()); }, 5s)) << "nothing is being recorded";
    EXPECT_EQ(heard(*test), "Quiet");

    QProcess play;
    play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(rig.speech())});
    ASSERT_TRUE(play.waitForStarted(3000));
    EXPECT_TRUE(pumpUntil([&] { return heard(*test) == "Hearing you"; }, 10s)) << "peak " << test->peak();
    pumpUntil([&] { return play.state() == QProcess::NotRunning; }, 10s);

    test.reset();
    EXPECT_TRUE(pumpUntil([&] { return fs::is_empty(scratch.path()); }, 5s)) << "the test recording outlived the step";
}

TEST_F(MicTestRecording, WithNoSoundServerTheStepSaysSoInsteadOfTheMeter) {
    auto test = make("unix:" + (folder.path() / "nobody-home").string());
    test->show();
    ASSERT_TRUE(test->error());
    EXPECT_EQ(*test->error(), "No microphone found.");
    test.reset();
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
