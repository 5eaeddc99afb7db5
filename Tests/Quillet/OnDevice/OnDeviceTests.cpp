#include "Quillet/OnDevice/OnDevice.h"

#include <cstdlib>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Base/Cancellation.h"
#include "Support/TempFolder.h"

namespace {

const std::string sentence = "please call me back when you get home tonight";
const std::string second = "my mother lives in a small house near the river";

// Runs a shell command of fixed parts and quoted paths; fails the test when it fails.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The recordings, AAC in M4A like the recorder's, each made when a case first asks for it (CTest runs
// every case in a process of its own, so making them all up front would repeat the work for each).
class OnDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder = new TempFolder(); }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override {
        if (!OnDevice::transcriberInstalled()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    }

    static std::filesystem::path file(const std::string& name) { return folder->path() / name; }
    static std::filesystem::path spoken(const std::string& name, const std::string& text) {
        const auto wav = file(name + ".wav");
        if (!std::filesystem::exists(wav)) run("espeak-ng -v en-us+f3 -s 150 -w " + quoted(wav) + " '" + text + "'");
        return wav;
    }
    // The sentence followed by a pause of 1.5 s.
    static std::filesystem::path paused() {
        const auto wav = file("paused.wav");
        if (!std::filesystem::exists(wav)) run("sox " + quoted(spoken("speech", sentence)) + " " + quoted(wav) + " pad 0 1.5");
        return wav;
    }
    static std::filesystem::path m4a(const std::string& name, const std::string& input, const std::string& options) {
        const auto out = file(name + ".m4a");
        if (!std::filesystem::exists(out)) run("ffmpeg -y " + input + " " + options + " -c:a aac " + quoted(out));
        return out;
    }
    static std::filesystem::path recording(const std::string& name) {
        if (name == "speech") return m4a(name, "-i " + quoted(spoken("speech", sentence)), "-ar 16000 -ac 1");
        // The same speech as a 44.1 kHz stereo file, as a file from elsewhere might be.
        if (name == "speech-stereo") return m4a(name, "-i " + quoted(spoken("speech", sentence)), "-ar 44100 -ac 2");
        // Two sentences a long pause apart: two utterances for the recognizer.
        if (name == "two") {
            const auto wav = file("two.wav");
            if (!std::filesystem::exists(wav))
                run("sox " + quoted(paused()) + " " + quoted(spoken("second", second)) + " " + quoted(wav));
            return m4a(name, "-i " + quoted(wav), "");
        }
        // A long recording: the paused sentence six times over, about half a minute.
        if (name == "long") {
            const auto wav = file("long.wav");
            std::string copies;
            for (int i = 0; i < 6; ++i) copies += quoted(paused()) + " ";
            if (!std::filesystem::exists(wav)) run("sox " + copies + quoted(wav));
            return m4a(name, "-i " + quoted(wav), "");
        }
        if (name == "silent") return m4a(name, "-f lavfi -i anullsrc=r=16000:cl=mono -t 2", "");
        if (name == "tone") return m4a(name, "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 2", "");
        ADD_FAILURE() << "no recording " << name;
        return {};
    }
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
    // Two recordings at once: each call has a decoder of its own.
    const std::filesystem::path files[] = {recording("speech"), recording("speech-stereo")};
    std::string texts[2];
    {
        std::jthread other([&] { texts[1] = OnDevice::transcribe(files[1], std::nullopt, {}); });
        texts[0] = OnDevice::transcribe(files[0], std::nullopt, {"Ferrandel"});
    }
    for (const std::string& text : texts) {
        EXPECT_GE(wordsHeard(text), 6) << text;
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');
        EXPECT_EQ(text.find("  "), std::string::npos) << text;
    }
}

TEST_F(OnDeviceTest, AudioWithoutSpeechGivesNothing) {
    EXPECT_EQ(OnDevice::transcribe(recording("silent"), std::nullopt, {}), "");
    EXPECT_EQ(OnDevice::transcribe(recording("tone"), "en", {}), "");
}


TEST_F(OnDeviceTest, UtterancesAreJoinedWithOneSpace) {
    const std::string text = OnDevice::transcribe(recording("two"), std::nullopt, {});
    EXPECT_GE(wordsHeard(text), 6) << text;
    EXPECT_GE(wordsHeard(text, second), 3) << text;
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
    EXPECT_EQ(text.find("tonightmy"), std::string::npos) << text;
}

TEST_F(OnDeviceTest, MissingModelIsToldBeforeTheFileIsRead) {
    const OnDevice::Recognizer recognizer(
        speech::ModelFiles{folder->path() / "no-model", folder->path() / "no.lm.bin", folder->path() / "no.dict"});
    EXPECT_FALSE(recognizer.installed());
    for (const auto& name : {recording("speech"), file("missing.m4a")}) {
        try {
            recognizer.transcribe(name, std::nullopt, {});
            ADD_FAILURE() << name << " was transcribed without a model";
        } catch (const speech::SpeechError& error) {
            EXPECT_STREQ(error.what(), "The system speech recognizer (pocketsphinx-en-us) isn't installed.");
        }
    }
}

TEST_F(OnDeviceTest, UnreadableFilesAreTheAudioLoadersErrors) {
    const auto notAudio = folder->write("notes.m4a", "these are not the bytes of a recording");
    for (const auto& path : {notAudio, file("missing.m4a")}) {
        try {
            OnDevice::transcribe(path, std::nullopt, {});
            ADD_FAILURE() << path << " was transcribed";
        } catch (const speech::SpeechError& error) {
            ADD_FAILURE() << path << " blamed the recognizer: " << error.what();
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()), "") << path;
        }
    }
}

TEST_F(OnDeviceTest, StopEndsTheWorkBetweenBlocks) {
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(OnDevice::transcribe(recording("speech"), std::nullopt, {}, stopped.get_token()), CancellationError);

    // A stop that comes while a long recording is being recognised.
    const auto recordingOfHalfAMinute = recording("long");
    std::stop_source later;
    std::jthread stopper([&later] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        later.request_stop();
    });
    EXPECT_THROW(OnDevice::transcribe(recordingOfHalfAMinute, std::nullopt, {}, later.get_token()), CancellationError);
}

}  // namespace
