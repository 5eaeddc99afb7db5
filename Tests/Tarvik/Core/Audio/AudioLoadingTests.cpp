#include "Tarvik/Core/Audio/AudioProcessor.h"

#include "Platform/Audio/AudioError.h"
#include "Tarvik/Utilities/WhisperError.h"

#include "LogCapture.h"
#include "AudioTestSupport.h"
#include "Support/ProcessMemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using ChannelMode = AudioInputOptions::ChannelMode;

namespace {

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    return std::size_t(std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

double decibels(double ratio) { return 20 * std::log10(ratio); }

// Every container FFmpeg reads comes out as 16 kHz mono at the tone's frequency and level. Lossless
// files keep their exact length and level; lossy ones stay within their codec's frame of the length.
TEST(AudioFileLoading, EveryFormatBecomesSixteenKilohertzMono) {
    TempFolder folder;
    const auto source = folder.path() / "source.wav";
    runTool("sox -n -r 44100 -c 2 -b 16 " + quoted(source.string()) + " synth 3 sine 1000 sine 1000 vol 0.5");
    struct Case {
        const char* name;
        std::string make;  // ffmpeg arguments between the source and the output
        double levelDb;    // allowed level change
        std::size_t lengthSlack;
    };
    const Case cases[] = {
        {"same.wav", "", 0.05, 0},
        {"mono48k.flac", "-ac 1 -ar 48000", 0.05, 0},
        {"mono16k.wav", "-ac 1 -ar 16000", 0.05, 0},
        {"mono8k.wav", "-ac 1 -ar 8000", 0.05, 0},
        {"stereo.m4a", "-c:a aac -b:a 128k", 0.3, 1024},
        {"stereo.mp3", "-c:a libmp3lame -b:a 128k", 0.6, 1152},
        {"stereo.ogg", "-c:a libvorbis", 0.3, 1024},
        {"stereo.opus", "-c:a libopus", 0.5, 960},
        {"stereo.mka", "-c:a libvorbis", 0.3, 1024},
        {"video.mp4", "-f lavfi -i testsrc=d=3:s=64x48:r=10 -map 1:v -map 0:a -c:v mpeg4 -c:a aac", 0.3, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path() / c.name;
        runTool("ffmpeg -v error -y -i " + quoted(source.string()) + " " + c.make + " " + quoted(file.string()));
        const auto samples = AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels());
        EXPECT_NEAR(double(samples.size()), 48000.0, double(c.lengthSlack) * 16000 / 8000 + 1);
        if (c.lengthSlack == 0) {
            EXPECT_EQ(samples.size(), 48000u);
        }
        const double level = toneAmplitude(samples, 1000, 16000, 8000, 32000);
        EXPECT_NEAR(decibels(level / 0.5), 0.0, c.levelDb);
        EXPECT_LT(toneAmplitude(samples, 3000, 16000, 8000, 32000), 0.005);
    }
}

// The conversion matches scipy's polyphase resampler on the mixed-down signal, away from the edges
// where the two filters see different padding.
TEST(AudioFileLoading, ConversionAgreesWithAPolyphaseReference) {
    TempFolder folder;
    const auto file = folder.path() / "two-tones.wav";
    auto left = tone(4, 440, 0.6, 44100);
    auto right = tone(4, 3150, 0.3, 44100);
    writeFloatWav(file, 44100, 2, interleave({left, right}));
    runAudioReference({"resample", file.string(), (folder.path() / "reference.f32").string()});
    const auto reference = readRawFloats(folder.path() / "reference.f32");
    const auto samples = AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels());
    ASSERT_EQ(samples.size(), 64000u);
    ASSERT_EQ(reference.size(), 64000u);
    double error = 0, signal = 0;
    for (std::size_t i = 200; i < samples.size() - 200; ++i) {
        error += std::pow(double(samples[i]) - reference[i], 2);
        signal += std::pow(double(reference[i]), 2);
    }
    EXPECT_LT(std::sqrt(error / signal), 2e-3);
}

// A file's samples number the frames' count times 16,000 over the rate, truncated: what the converter
// gives beyond that is cut with a debug line. One buffer converted alone rounds its count instead.
TEST(AudioFileLoading, PiecesConvertToExactSampleCounts) {
    TempFolder folder;
    struct Case {
        int rate;
        std::uint32_t frames;
        std::size_t samples;
        const char* line;  // a debug line that must be there, or none
        bool rounds;
    };
    const Case cases[] = {
        {44100, 1323000, 480000, nullptr, false},
        {48000, 1323000, 441000, nullptr, false},
        {48000, 1000001, 333333, "Insufficient space in buffer, reducing frame count to fit", false},
        {44100, 1000, 362, "Insufficient space in buffer, reducing frame count to fit", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const auto file = folder.path() / "piece.wav";
        writeFloatWav(file, c.rate, 1, tone(double(c.frames) / c.rate, 440, 0.5, c.rate));
        LogCapture log;
        auto buffer = AudioProcessor::loadAudio(file.string(), ChannelMode::sumChannels());
        EXPECT_EQ(buffer.frameLength(), c.samples);
        EXPECT_EQ(buffer.format().sampleRate, 16000);
        EXPECT_EQ(buffer.format().channelCount, 1u);
        if (c.line) {
            EXPECT_EQ(countLines(log.lines, c.line), 1u);
        }
        EXPECT_EQ(countLines(log.lines, "Rounding buffer frame capacity") > 0, c.rounds);
        EXPECT_EQ(countLines(log.lines, "Audio source details - Sample Rate: " + std::to_string(c.rate) +
                                            ".0 Hz, Channel Count: 1, Frame Length: " + std::to_string(c.frames)),
                  1u);
    }
    PcmBuffer piece(AudioFormat{44100, 1, false}, 1000);
    piece.setFrameLength(1000);
    LogCapture log;
    const auto converted = AudioProcessor::resampleAudio(piece, 16000, 1);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->frameCapacity(), 363u);
    EXPECT_EQ(countLines(log.lines, "Rounding buffer frame capacity from 362.81179138321994 to 363.0 to better fit new "
                                    "sample rate"),
              1u);
}

// A resampler fed a file range by range gives exactly the samples of one call over the whole file,
// whatever the ranges and the read pieces inside them, ranges too short to give a sample of their own
// included; a range that does not go on from the last one starts it afresh, as a new call would. One
// channel is picked from several: a mix is levelled read piece by read piece, so its samples follow the cut.
TEST(AudioFileLoading, ResamplerFedInRangesMatchesOneCall) {
    TempFolder folder;
    struct Case {
        int rate;
        int channels;
        double seconds;
        std::vector<std::uint32_t> ranges;  // frames per range, repeated to the end of the file
        std::uint32_t maxReadFrameSize;
    };
    const Case cases[] = {
        {44100, 2, 3.0, {44100}, 1323000},
        {44100, 2, 3.0, {1000, 7, 30011}, 4096},
        {48000, 1, 2.0, {1, 2, 3, 4799}, 1323000},
        {8000, 3, 2.0, {333}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, ranges of " +
                     std::to_string(c.ranges.front()) + " frames first");
        const auto file = folder.path() / "ranges.wav";
        std::vector<std::vector<float>> channels;
        for (int k = 0; k < c.channels; ++k) channels.push_back(tone(c.seconds, 300 + 200 * k, 0.3, c.rate));
        writeFloatWav(file, c.rate, c.channels, interleave(channels));
        const auto mode = c.channels > 1 ? ChannelMode::specificChannel(c.channels - 1) : ChannelMode::sumChannels();

        AudioFile once(file);
        auto whole = AudioProcessor::resampleAudio(once, 16000, 1, mode, std::nullopt, c.maxReadFrameSize);
        ASSERT_TRUE(whole);
        const auto expected = AudioProcessor::convertBufferToArray(*whole);
        ASSERT_EQ(expected.size(), std::size_t(c.seconds * 16000));

        AudioFile read(file);
        AudioProcessor::Resampler resampler(16000, 1);
        std::vector<float> pieced;
        const std::int64_t length = read.length();
        for (std::size_t i = 0; read.framePosition() < length; ++i) {
            const auto frames = std::uint32_t(std::min<std::int64_t>(c.ranges[i % c.ranges.size()], length - read.framePosition()));
            const bool last = read.framePosition() + frames >= length;
            auto part = resampler.feed(read, mode, frames, c.maxReadFrameSize, last);
            ASSERT_TRUE(part);
            AudioProcessor::appendBufferTo(pieced, *part);
        }
        EXPECT_EQ(pieced, expected);

        // Half a reading, then back to the start: what the converter held of the first half is dropped.
        read.setFramePosition(0);
        ASSERT_TRUE(resampler.feed(read, mode, std::uint32_t(length / 2), c.maxReadFrameSize, false));
        read.setFramePosition(0);
        auto again = resampler.feed(read, mode, std::nullopt, c.maxReadFrameSize, true);
        ASSERT_TRUE(again);
        EXPECT_EQ(AudioProcessor::convertBufferToArray(*again), expected);
    }
}

// A 16 kHz mono file is read as it is, whatever the channel mode; a range of it is exactly those samples.
TEST(AudioFileLoading, SixteenKilohertzMonoIsReadWithoutConversion) {
    TempFolder folder;
    const auto file = folder.path() / "mono.wav";
    std::vector<float> samples(40000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 977) / 977.0f - 0.5f;
    writeFloatWav(file, 16000, 1, samples);
    LogCapture log;
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::specificChannel(3)), samples);
    EXPECT_EQ(countLines(log.lines, "Resampling"), 0u);
    const auto range = AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels(), 0.5, 1.25);
    EXPECT_EQ(range, std::vector<float>(samples.begin() + 8000, samples.begin() + 20000));
    // Reading backwards in one open file starts decoding again and still lands on the exact frame.
    AudioFile open(file);
    auto later = AudioProcessor::loadAudio(open, ChannelMode::sumChannels(), 2.0, 2.5);
    auto earlier = AudioProcessor::loadAudio(open, ChannelMode::sumChannels(), 0.25, 0.5);
    EXPECT_EQ(AudioProcessor::convertBufferToArray(later),
              std::vector<float>(samples.begin() + 32000, samples.begin() + 40000));
    EXPECT_EQ(AudioProcessor::convertBufferToArray(earlier),
              std::vector<float>(samples.begin() + 4000, samples.begin() + 8000));
}

// Times past the end read nothing; an end past the end is the end.
TEST(AudioFileLoading, StartAndEndTimes) {
    TempFolder folder;
    const auto file = folder.path() / "stereo.wav";
    writeFloatWav(file, 44100, 2, interleave({tone(2, 500, 0.5, 44100), tone(2, 500, 0.5, 44100)}));
    LogCapture log;
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels(), 2.0).empty());
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels(), 9.0, 10.0).empty());
    EXPECT_EQ(countLines(log.lines, "Resampling"), 0u);
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels(), 1.0, 60.0).size(),
              16000u);
    EXPECT_EQ(messageOf([&] { AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels(), -1.0); }),
              "Start time must be zero or more seconds");
    EXPECT_EQ(messageOf([&] { AudioProcessor::loadAudio(file.string(), ChannelMode::sumChannels(), 3.0); }),
              "Start time lies past the end of the audio to read");
}

// A long file is read in pieces of 600 seconds: 25 minutes are 600 + 600 + 300.
TEST(AudioFileLoading, LongFilesAreReadInTenMinutePieces) {
    TempFolder folder;
    const auto file = folder.path() / "long.wav";
    writePcm16Wav(file, 4000, 1, std::vector<float>(1500 * 4000, 0.1f));
    LogCapture log;
    const auto samples = AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels());
    EXPECT_EQ(samples.size(), 1500u * 16000);
    EXPECT_EQ(countLines(log.lines, "Resampling 600.00 seconds of audio"), 2u);
    EXPECT_EQ(countLines(log.lines, "Resampling 300.00 seconds of audio"), 1u);
    EXPECT_EQ(countLines(log.lines, "Resampling 600.00s - 930.75s"), 1u);
}

// Each channel mode on a four-channel file at 16 kHz, where conversion keeps samples as they are.
TEST(AudioFileLoading, ChannelModesPickOrMixChannels) {
    TempFolder folder;
    const auto file = folder.path() / "four.wav";
    const std::vector<std::vector<float>> channels = {tone(1, 300, 0.8, 16000), tone(1, 300, 0.4, 16000),
                                                      tone(1, 700, 0.2, 16000), tone(1, 300, -0.4, 16000)};
    writeFloatWav(file, 16000, 4, interleave(channels));
    auto load = [&](const ChannelMode& mode) { return AudioProcessor::loadAudioAsFloatArray(file.string(), mode); };
    auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::fabs(a[i] - b[i]) > 1e-6f) return false;
        return true;
    };
    struct Case {
        const char* name;
        ChannelMode mode;
        std::vector<float> expected;
        bool defaultsLine;
    };
    // Channels 1 and 3 cancel; 0 + 1 is in phase, scaled back to channel 0's peak of 0.8.
    std::vector<float> inPhase(16000);
    for (std::size_t i = 0; i < inPhase.size(); ++i) inPhase[i] = (channels[0][i] + channels[1][i]) * (0.8f / 1.2f);
    const Case cases[] = {
        {"channel 2", ChannelMode::specificChannel(2), channels[2], false},
        {"channel 7 is channel 0", ChannelMode::specificChannel(7), channels[0], false},
        {"no valid index", ChannelMode::sumChannels(std::vector<std::int64_t>{5, -1}), channels[0], true},
        {"one channel twice", ChannelMode::sumChannels(std::vector<std::int64_t>{1, 1}), channels[1], false},
        {"in phase", ChannelMode::sumChannels(std::vector<std::int64_t>{0, 1}), inPhase, false},
        {"cancelling", ChannelMode::sumChannels(std::vector<std::int64_t>{1, 3}), std::vector<float>(16000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_TRUE(near(load(c.mode), c.expected));
        EXPECT_EQ(countLines(log.lines, "No valid channel indices provided, defaulting to first channel"),
                  c.defaultsLine ? 1u : 0u);
    }
    // Every channel, with or without an empty list: the mix keeps the loudest channel's peak.
    const auto all = load(ChannelMode::sumChannels());
    EXPECT_EQ(load(ChannelMode::sumChannels(std::vector<std::int64_t>{})), all);
    EXPECT_NEAR(std::fabs(*std::max_element(all.begin(), all.end(),
                                            [](float a, float b) { return std::fabs(a) < std::fabs(b); })),
                0.8f, 1e-3f);
}

// Bad input gets a clear error, or what the file really holds, and never a crash or a hang.
TEST(AudioFileLoading, BadFilesFailClearly) {
    TempFolder folder;
    const auto good = folder.path() / "good.wav";
    writePcm16Wav(good, 22050, 1, tone(2, 440, 0.5, 22050));
    const std::string bytes = readFile(good);

    folder.write("empty.wav", "");
    folder.write("text.wav", "This is not audio at all, only a line of text.\n");
    folder.write("truncated.mp3", "");
    runTool("ffmpeg -v error -y -i " + quoted(good.string()) + " " + quoted((folder.path() / "full.mp3").string()));
    {
        const std::string data = readFile(folder.path() / "full.mp3");
        folder.write("truncated.mp3", data.substr(0, data.size() / 2));
        std::string corrupt = data;
        for (std::size_t i = data.size() / 4; i < data.size() / 2; ++i) corrupt[i] = char(i * 131);
        folder.write("corrupt.mp3", corrupt);
    }
    runTool("ffmpeg -v error -y -f lavfi -i testsrc=d=1:s=32x32:r=5 -c:v mpeg4 " +
            quoted((folder.path() / "silent-video.mp4").string()));
    folder.write("cut-short.wav", bytes.substr(0, 44 + 22050));  // header says 2 s, 0.5 s there
    writePcm16Wav(folder.path() / "huge-header.wav", 22050, 1, tone(1, 440, 0.5, 22050), 0xFFFFFF00u);
    writePcm16Wav(folder.path() / "zero-rate.wav", 22050, 1, tone(1, 440, 0.5, 22050), 0, 0xFFFFFFFFu);
    {
        std::string zero = bytes;
        zero.replace(24, 4, std::string(4, '\0'));  // the sample rate field
        folder.write("rate-zero.wav", zero);
    }
    fs::create_directory(folder.path() / "folder.wav");
    // Headers no audio has: each would decide the memory and time of the load.
    writePcm16Wav(folder.path() / "512-channels.wav", 44100, 512, std::vector<float>(2048, 0.1f));
    writePcm16Wav(folder.path() / "huge-rate.wav", 22050, 1, std::vector<float>(500, 0.1f), 0, 167794210);
    writePcm16Wav(folder.path() / "one-hertz.wav", 22050, 1, std::vector<float>(32000, 0.1f), 0, 1);

    struct Case {
        const char* name;
        bool fails;
        std::size_t samples;  // when it loads
    };
    const Case cases[] = {
        {"empty.wav", true, 0},          {"text.wav", true, 0},
        {"silent-video.mp4", true, 0},   {"rate-zero.wav", true, 0},
        {"zero-rate.wav", true, 0},      {"folder.wav", true, 0},
        {"512-channels.wav", true, 0},   {"huge-rate.wav", true, 0},
        {"one-hertz.wav", true, 0},
        {"cut-short.wav", false, 8000},  {"huge-header.wav", false, 16000},
        {"truncated.mp3", false, 16000}, {"corrupt.mp3", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = (folder.path() / c.name).string();
        if (c.fails) {
            EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels()), audio::AudioError);
            continue;
        }
        std::vector<float> samples;
        try {
            samples = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::sumChannels());
        } catch (const audio::AudioError&) {
            continue;  // a decoder may refuse a damaged stream outright: also a clear answer
        }
        // A damaged stream ends where the decoder gives up: at most what the intact file holds.
        if (c.samples == 0) {
            EXPECT_LE(samples.size(), 32000u + 2400u);
        } else {
            EXPECT_NEAR(double(samples.size()), double(c.samples), 2400.0);
        }
    }
    EXPECT_EQ(messageOf([&] { AudioProcessor::loadAudioAsFloatArray("/no/such.wav", ChannelMode::sumChannels()); }),
              "Resource path does not exist /no/such.wav");
    try {
        AudioProcessor::loadAudio("/no/such.wav", ChannelMode::sumChannels());
        ADD_FAILURE();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Case::loadAudioFailed);
    }
}

namespace {

// The most memory the call adds while it runs, in megabytes.
double peakMegabytesOf(const std::function<void()>& call) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
    const std::size_t before = statusKilobytes("VmRSS");
    call();
    return double(statusKilobytes("VmHWM") - std::min(before, statusKilobytes("VmHWM"))) / 1024;
}

}  // namespace

// What a load takes follows what the file holds, not what its header states: 4 KB of 24 channels whose
// header claims 2 GB (a quarter of an hour), and the same claim at 16 kHz mono.
TEST(AudioFileLoading, MemoryFollowsTheFilesRealLength) {
    TempFolder folder;
    const auto many = folder.path() / "24-channels.au";
    writeSunAu(many, 44100, 24, 4032, 0x7FFFFF00u);
    const auto mono = folder.path() / "mono.au";
    writeSunAu(mono, 16000, 1, 4032, 0x7FFFFF00u);
    for (const auto& file : {many, mono}) {
        SCOPED_TRACE(file.filename().string());
        std::size_t samples = 0;
        const double megabytes = peakMegabytesOf(
            [&] { samples = AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::sumChannels()).size(); });
        EXPECT_LT(megabytes, 48.0);
        EXPECT_NEAR(double(samples), file == mono ? 2016.0 : 84 * 16000.0 / 44100, 2.0);
    }
}

// Every frame is read, also where a file's duration in seconds comes back a hair short of its length:
// 1,001 frames at 16 kHz are 1,001 samples from each loader, whole or piece by piece.
TEST(AudioFileLoading, EveryLoaderKeepsTheLastFrame) {
    TempFolder folder;
    for (const std::size_t frames : {1001, 1023, 2002, 16000}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const auto file = (folder.path() / (std::to_string(frames) + ".wav")).string();
        std::vector<float> samples(frames);
        for (std::size_t i = 0; i < frames; ++i) samples[i] = float(i + 1) / float(frames);
        writeFloatWav(file, 16000, 1, samples);
        EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(file, ChannelMode::sumChannels()), samples);
        auto buffer = AudioProcessor::loadAudio(file, ChannelMode::sumChannels());
        EXPECT_EQ(AudioProcessor::convertBufferToArray(buffer), samples);
        for (const double pieceSeconds : {0.01, 10.0}) {
            auto stream = AudioProcessor::loadFileIncrementally(file, ChannelMode::sumChannels(), pieceSeconds, 2, 480000);
            std::vector<float> read;
            while (auto chunk = stream.next()) {
                read.insert(read.end(), chunk->audioChunk.audioSamples.begin(), chunk->audioChunk.audioSamples.end());
                chunk->completionSignal();
            }
            EXPECT_EQ(read, samples) << pieceSeconds << " s pieces";
        }
    }
}

// Several files load at once; a bad one fails only its own entry.
TEST(AudioFileLoading, SeveralFilesLoadTogether) {
    TempFolder folder;
    std::vector<std::string> paths;
    for (int i = 1; i <= 3; ++i) {
        paths.push_back((folder.path() / ("f" + std::to_string(i) + ".wav")).string());
        writeFloatWav(paths.back(), 16000, 1, std::vector<float>(std::size_t(i) * 1000, float(i) / 10));
    }
    paths.insert(paths.begin() + 1, (folder.path() / "missing.wav").string());
    const auto outcomes = AudioProcessor::loadAudio(paths, ChannelMode::sumChannels());
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].value().size(), 1000u);
    EXPECT_FALSE(outcomes[1].isSuccess());
    EXPECT_EQ(outcomes[2].value().size(), 2000u);
    EXPECT_EQ(outcomes[3].value(), std::vector<float>(3000, 0.3f));
}

TEST(AudioWindows, PadOrTrimMakesOneWindow) {
    AudioProcessor processor;
    std::vector<float> hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = float(i + 1);
    std::vector<float> long_(600000, 0.25f);
    long_[479999] = 9;
    long_[480000] = 7;
    struct Case {
        const std::vector<float>* samples;
        std::int64_t start, length;
        bool some;
        std::vector<std::pair<std::size_t, float>> expected;  // positions and values
    };
    const Case cases[] = {
        {&hundred, 0, 480000, true, {{0, 1}, {99, 100}, {100, 0}, {479999, 0}}},
        {&hundred, 98, 5, true, {{0, 99}, {1, 100}, {2, 0}, {4, 0}}},
        {&long_, 0, 480000, true, {{0, 0.25f}, {479999, 9}}},
        {&long_, 480000, 480000, true, {{0, 7}, {119999, 0.25f}, {120000, 0}}},
        {&hundred, 100, 480000, false, {}},
        {&hundred, -1, 480000, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " of " + std::to_string(c.samples->size()));
        LogCapture log(Logging::LogLevel::error);
        const auto window = processor.padOrTrim(*c.samples, c.start, c.length);
        ASSERT_EQ(window.has_value(), c.some);
        if (!c.some) {
            EXPECT_EQ(log.lines, std::vector<std::string>{"startIndex is outside the buffer size"});
            continue;
        }
        const MLMultiArray& array = *window->multiArray();
        EXPECT_EQ(array.shape(), std::vector<int>{int(c.length)});
        EXPECT_EQ(array.dataType(), MLMultiArrayDataType::float32);
        for (const auto& [at, value] : c.expected) EXPECT_EQ(array.data<float>()[at], value) << at;
    }
    EXPECT_FALSE(processor.padOrTrim({}, 0, 480000));
}

TEST(AudioWindows, CopyingABufferOutZeroesIt) {
    PcmBuffer buffer(AudioFormat{16000, 1, false}, 3000);
    buffer.setFrameLength(2500);
    for (int i = 0; i < 3000; ++i) buffer.channelData(0)[i] = float(i);
    const auto samples = AudioProcessor::convertBufferToArray(buffer, 1024);
    ASSERT_EQ(samples.size(), 2500u);
    EXPECT_EQ(samples[2499], 2499.0f);
    EXPECT_EQ(samples[1024], 1024.0f);
    EXPECT_TRUE(std::all_of(buffer.channelData(0), buffer.channelData(0) + 2500, [](float x) { return x == 0; }));
}

}  // namespace
