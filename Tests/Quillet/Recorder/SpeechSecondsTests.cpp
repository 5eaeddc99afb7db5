#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/Audio/M4aWriter.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/Store/Scratch.h"
#include "QuilletCore/TextRules/VoiceCheck.h"

namespace fs = std::filesystem;

namespace {

void writeM4a(const fs::path& path, const std::vector<float>& samples) {
    audio::M4aWriter writer(path, Recorder::format);
    writer.write(samples.data(), samples.size());
    writer.finish();
}

// 16-bit mono PCM WAV at 16 kHz: decoded exactly, so frame boundaries show.
void writeWav(const fs::path& path, const std::vector<float>& samples) {
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    uint32_t data = uint32_t(samples.size() * 2);
    std::string wav = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) +
                      u16(2) + u16(16) + "data" + u32(data);
    for (float s : samples) wav += u16(uint16_t(int16_t(std::lround(s * 32767))));
    writeFile(path, wav);
}

// Noise with an RMS of -50 dBFS, and a -20 dBFS tone from `toneStart` for `toneLength` samples.
std::vector<float> noiseWithTone(std::size_t total, std::size_t toneStart, std::size_t toneLength) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1, 1);
    const float noise = float(std::pow(10, -50 / 20.0) * std::sqrt(3.0));  // uniform noise: RMS = a / sqrt 3
    const float tone = float(std::pow(10, -20 / 20.0) * std::sqrt(2.0));
    std::vector<float> out(total);
    for (std::size_t i = 0; i < total; ++i) {
        out[i] = noise * uniform(random);
        if (i >= toneStart && i < toneStart + toneLength) out[i] += tone * float(std::sin(2 * M_PI * 500 * i / 16000.0));
    }
    return out;
}

std::size_t logLines() {
    std::string log = readFile(debugLogPath());
    return std::size_t(std::count(log.begin(), log.end(), '\n'));
}

std::string lastLogLine() {
    std::string log = readFile(debugLogPath());
    if (log.empty()) return "";
    auto end = log.size() - 1;
    auto start = log.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start + 9, end - start - 9);  // without "HH:MM:SS "
}

}  // namespace

TEST(RecorderMeter, ScalesMinusFiftyToZeroDecibels) {
    struct Case {
        float dB;
        double value;
    } cases[] = {{-160, 0}, {-50, 0}, {-25, 0.5}, {-10, 0.8}, {0, 1}, {6, 1}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(Recorder::meterValue(c.dB), c.value) << c.dB;
}

TEST(RecorderSpeechSeconds, DigitalSilenceIsNoSpeechAndLogsTheFloor) {
    ScratchFolder dir;
    writeM4a(dir / "silence.m4a", std::vector<float>(16000, 0.0f));
    EXPECT_EQ(Recorder::speechSeconds(dir / "silence.m4a"), 0.0);
    EXPECT_EQ(lastLogLine(), "voice check: background -99 dB, median -140 dB, loudest 5% above -140 dB");
}

// Thirty-millisecond frames are cut from one continuous stream: a tone of exactly twenty frames, on frame
// boundaries, counts exactly 0.6 s (cutting each decoded packet apart would not).
TEST(RecorderSpeechSeconds, CountsFramesAboveTheBackground) {
    ScratchFolder dir;
    writeWav(dir / "tone.wav", noiseWithTone(16000 * 5, 48000 + 480 * 7, 9600));
    EXPECT_NEAR(Recorder::speechSeconds(dir / "tone.wav"), 0.6, 1e-9);
    EXPECT_EQ(lastLogLine(), "voice check: background -50 dB, median -50 dB, loudest 5% above -20 dB");

    // Through the recorder's own format the length survives within a few frames.
    writeM4a(dir / "tone.m4a", noiseWithTone(16000 * 3, 16000, 9600));
    EXPECT_NEAR(Recorder::speechSeconds(dir / "tone.m4a"), 0.6, 0.09);
}

// Syllables of a -21 dB tone between -28 dB ones, from the first sample to the last, as a microphone lost
// mid-word leaves a take: no frame of it is quiet, and its louder half is speech, not nothing heard. A
// steady noise as loud is still nothing.
TEST(RecorderSpeechSeconds, ATakeLoudThroughoutIsSpeechASteadyNoiseIsNot) {
    ScratchFolder dir;
    std::vector<float> syllables(16000 * 6 / 10);
    for (std::size_t i = 0; i < syllables.size(); ++i) {
        const double dB = (i / 1440) % 2 == 0 ? -28 : -21;  // 90 ms each
        syllables[i] = float(std::pow(10, dB / 20) * std::sqrt(2.0) * std::sin(2 * M_PI * 500 * double(i) / 16000));
    }
    writeM4a(dir / "cut.m4a", syllables);
    EXPECT_NEAR(Recorder::speechSeconds(dir / "cut.m4a"), 0.27, 0.09);

    std::mt19937 random(7);
    std::normal_distribution<float> gauss(0, float(std::pow(10, -25 / 20.0)));
    std::vector<float> noise(16000 * 2);
    for (float& x : noise) x = gauss(random);
    writeM4a(dir / "fan.m4a", noise);
    EXPECT_LT(Recorder::speechSeconds(dir / "fan.m4a"), VoiceCheck::minimumSeconds);
}

TEST(RecorderSpeechSeconds, UnreadableOrTinyFilesAreNoSpeechWithoutALogLine) {
    ScratchFolder dir;
    writeFile(dir / "notes.m4a", "not audio at all");
    writeWav(dir / "short.wav", std::vector<float>(100, 0.5f));  // shorter than one 30 ms frame
    debugLog("marker");
    std::size_t before = logLines();
    for (const char* name : {"missing.m4a", "notes.m4a", "short.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Recorder::speechSeconds(dir / name), 0.0);
    }
    EXPECT_EQ(logLines(), before);
}
