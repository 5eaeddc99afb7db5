#include "Quillet/OnDevice/OnDevice.h"

#include <cstdlib>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Audio/AudioError.h"
#include "Platform/Common/Cancellation.h"
#include "Support/TempFolder.h"

namespace {

const std::string sentence = "please call me back when you get home tonight";
const std::string second = "my mother lives in a small house near the river";

// Runs a shell command of fixed parts and quoted paths; fails the test when it fails.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Recordings made once for the whole suite: speech, silence and a tone, as AAC in M4A like the recorder's.
class OnDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TempFolder();
        const auto wav = folder->path() / "speech.wav";
        run("espeak-ng -v en-us+f3 -s 150 -w " + quoted(wav) + " '" + sentence + "'");
        run("ffmpeg -y -i " + quoted(wav) + " -ar 16000 -ac 1 -c:a aac " + quoted(path("speech.m4a")));
        // The same speech as a 44.1 kHz stereo file, as a file from elsewhere might be.
        run("ffmpeg -y -i " + quoted(wav) + " -ar 44100 -ac 2 -c:a aac " + quoted(path("speech-stereo.m4a")));
        // Two sentences a long pause apart: two utterances for the recognizer.
        const auto first = folder->path() / "first.wav";
        const auto next = folder->path() / "second.wav";
        run("sox " + quoted(wav) + " " + quoted(first) + " pad 0 1.5");
        run("espeak-ng -v en-us+f3 -s 150 -w " + quoted(next) + " '" + second + "'");
        run("sox " + quoted(first) + " " + quoted(next) + " " + quoted(folder->path() / "two.wav"));
        run("ffmpeg -y -i " + quoted(folder->path() / "two.wav") + " -c:a aac " + quoted(path("two.m4a")));
        // A long recording: the speech sixteen times over.
        std::string copies;
        for (int i = 0; i < 16; ++i) copies += quoted(first) + " ";
        run("sox " + copies + quoted(folder->path() / "long.wav"));
        run("ffmpeg -y -i " + quoted(folder->path() / "long.wav") + " -c:a aac " + quoted(path("long.m4a")));
        run("ffmpeg -y -f lavfi -i anullsrc=r=16000:cl=mono -t 2 -c:a aac " + quoted(path("silent.m4a")));
        run("ffmpeg -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 2 -c:a aac " + quoted(path("tone.m4a")));
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override {
        if (!OnDevice::transcriberInstalled()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    }
    void TearDown() override { OnDevice::setModelFiles(std::nullopt); }

    static std::filesystem::path path(const std::string& name) { return folder->path() / name; }
    static TempFolder* folder;
};
TempFolder* OnDeviceTest::folder = nullptr;

// How many of the words of `spoken` the text holds.
int wordsHeard(const std::string& text, const std::string& spoken = sentence) {
    std::istringstream words(spoken);
    int heard = 0;
    for (std::string word; words >> word;)
        if (text.find(word) != std::string::npos) ++heard;
    return heard;
}

TEST_F(OnDeviceTest, SpeechGivesMostOfItsWordsTrimmed) {
    for (const char* name : {"speech.m4a", "speech-stereo.m4a"}) {
        const std::string text = OnDevice::transcribe(path(name), std::nullopt, {"Ferrandel"});
        EXPECT_GE(wordsHeard(text), 6) << name << ": " << text;
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');
        EXPECT_EQ(text.find("  "), std::string::npos) << text;
    }
}

TEST_F(OnDeviceTest, AudioWithoutSpeechGivesNothing) {
    EXPECT_EQ(OnDevice::transcribe(path("silent.m4a"), std::nullopt, {}), "");
    EXPECT_EQ(OnDevice::transcribe(path("tone.m4a"), "en", {}), "");
}


TEST_F(OnDeviceTest, UtterancesAreJoinedWithOneSpace) {
    const std::string text = OnDevice::transcribe(path("two.m4a"), std::nullopt, {});
    EXPECT_GE(wordsHeard(text), 6) << text;
    EXPECT_GE(wordsHeard(text, second), 3) << text;
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
    EXPECT_EQ(text.find("tonightmy"), std::string::npos) << text;
}

TEST_F(OnDeviceTest, MissingModelIsToldBeforeTheFileIsRead) {
    OnDevice::setModelFiles(speech::ModelFiles{folder->path() / "no-model", folder->path() / "no.lm.bin",
                                               folder->path() / "no.dict"});
    EXPECT_FALSE(OnDevice::transcriberInstalled());
    for (const char* name : {"speech.m4a", "missing.m4a"}) {
        try {
            OnDevice::transcribe(path(name), std::nullopt, {});
            ADD_FAILURE() << name << " was transcribed without a model";
        } catch (const speech::SpeechError& error) {
            EXPECT_STREQ(error.what(), "The system speech recognizer (pocketsphinx-en-us) isn't installed.");
        }
    }
}

TEST_F(OnDeviceTest, UnreadableFilesAreAudioErrors) {
    const auto notAudio = folder->write("notes.m4a", "these are not the bytes of a recording");
    for (const auto& file : {notAudio, path("missing.m4a")})
        EXPECT_THROW(OnDevice::transcribe(file, std::nullopt, {}), audio::AudioError) << file;
}

TEST_F(OnDeviceTest, StopEndsTheWorkBetweenBlocks) {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(OnDevice::transcribe(path("speech.m4a"), std::nullopt, {}, stopped.get_token()), CancellationError);

    // A stop that comes while a long recording is being recognised.
    std::stop_source later;
    std::jthread stopper([&later] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        later.request_stop();
    });
    EXPECT_THROW(OnDevice::transcribe(path("long.m4a"), std::nullopt, {}, later.get_token()), CancellationError);
}

}  // namespace
