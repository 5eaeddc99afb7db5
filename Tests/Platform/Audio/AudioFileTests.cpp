#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Base/TemporaryFiles.h"
#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/AudioFileOutput.h"
#include "Platform/Audio/AudioFileReader.h"
#include "Platform/Audio/AudioLimits.h"
#include "Platform/Audio/SampleRateConverter.h"
#include "Platform/Audio/M4aWriter.h"
#include "Support/FullDisk.h"
#include "Support/KilledRecording.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;
using namespace audio;

namespace {

std::vector<float> sine(double seconds, double hz, double amplitude, int rate = 16000) {
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    return out;
}

double rms(const float* x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

std::vector<float> readAll(const fs::path& path, std::size_t block = 4800) {
    AudioFileReader reader(path);
    std::vector<std::vector<float>> out;
    while (reader.read(out, block) > 0) {}
    return out.empty() ? std::vector<float>{} : out[0];
}

std::string probe(const fs::path& path) {
    std::string command = "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels,bit_rate"
                          ":format_tags=major_brand -of default=nw=1 '" + path.string() + "'";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

// Half a second of a 440 Hz tone at 1/8 full scale, encoded by ffmpeg as MPEG audio layer II in each
// of the formats asked for (channels, rate), in one run of ffmpeg.
std::map<std::pair<int, int>, std::string> mp2Tones(const fs::path& dir, const std::set<std::pair<int, int>>& formats) {
    std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=0.5:r=48000";
    auto name = [&](std::pair<int, int> f) {
        return dir / ("tone-" + std::to_string(f.first) + "-" + std::to_string(f.second) + ".mp2");
    };
    for (auto f : formats)
        command += " -ac " + std::to_string(f.first) + " -ar " + std::to_string(f.second) + " -c:a mp2 '" +
                   name(f).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::pair<int, int>, std::string> out;
    for (auto f : formats) out[f] = readFile(name(f));
    return out;
}

std::size_t zeroCrossings(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from + 1; i < std::min(to, x.size()); ++i) n += (x[i - 1] < 0) != (x[i] < 0);
    return n;
}

// 16-bit PCM WAV, interleaved.
void writeWav(const fs::path& path, int rate, int channels, const std::vector<int16_t>& samples) {
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    uint32_t data = uint32_t(samples.size() * 2);
    std::string wav = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(uint16_t(channels)) +
                      u32(uint32_t(rate)) + u32(uint32_t(rate * channels * 2)) + u16(uint16_t(channels * 2)) +
                      u16(16) + "data" + u32(data);
    wav.append(reinterpret_cast<const char*>(samples.data()), data);
    writeFile(path, wav);
}

}  // namespace

// The recorder's format: AAC-LC, 16 kHz, mono, about 24 kbit/s in an Apple M4A file, and it reads back
// from its first sample with the length written (rounded up to a whole encoder frame at most).
TEST(M4aWriter, WritesSixteenKilohertzMonoAacThatReadsBack) {
    TempFolder dir;
    fs::path file = dir.path() / "tone.m4a";
    std::vector<float> tone = sine(2.0, 440, 0.1);
    {
        M4aWriter writer(file, AacSettings{16000, 1, 24000});
        // Odd block sizes: the writer must cut whole encoder frames itself.
        for (std::size_t at = 0; at < tone.size(); at += 333)
            writer.write(tone.data() + at, std::min<std::size_t>(333, tone.size() - at));
        writer.finish();
    }
    std::string info = probe(file);
    EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
    EXPECT_NE(info.find("profile=LC"), std::string::npos) << info;
    EXPECT_NE(info.find("sample_rate=16000"), std::string::npos) << info;
    EXPECT_NE(info.find("channels=1"), std::string::npos) << info;
    EXPECT_NE(info.find("TAG:major_brand=M4A"), std::string::npos) << info;
    auto rate = info.find("bit_rate=");
    ASSERT_NE(rate, std::string::npos) << info;
    int bitRate = std::atoi(info.c_str() + rate + 9);
    EXPECT_GT(bitRate, 16000);
    EXPECT_LT(bitRate, 24000 * 14 / 10);  // the native encoder overshoots low targets

    AudioFileReader reader(file);
    EXPECT_EQ(reader.sampleRate(), 16000);
    EXPECT_EQ(reader.channelCount(), 1);
    std::vector<float> back = readAll(file);
    EXPECT_GE(back.size(), tone.size());
    EXPECT_LE(back.size(), tone.size() + 1024);
    // No priming silence in front: the first 20 ms already carry the tone.
    EXPECT_GT(rms(back.data() + 80, 320), 0.05);
    EXPECT_NEAR(rms(back.data() + 1600, 16000), 0.1 / std::sqrt(2.0), 0.01);
}

// A recording stopped before any sound came in is still a file that plays: one frame of silence.
TEST(M4aWriter, EmptyRecordingIsAPlayableMomentOfSilence) {
    TempFolder dir;
    fs::path file = dir.path() / "empty.m4a";
    M4aWriter(file, AacSettings{}).finish();
    std::vector<float> back = readAll(file);
    EXPECT_LE(back.size(), 2048u);
    EXPECT_EQ(rms(back.data(), back.size()), 0.0);
}

TEST(M4aWriter, UnfinishedFileIsRemovedAndBadPlacesFail) {
    TempFolder dir;
    fs::path file = dir.path() / "left.m4a";
    {
        M4aWriter writer(file, AacSettings{});
        std::vector<float> tone = sine(0.5, 440, 0.1);
        writer.write(tone.data(), tone.size());
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_THROW(M4aWriter(dir.path() / "no" / "such" / "folder.m4a", AacSettings{}), AudioError);
    EXPECT_THROW(M4aWriter(dir.path() / "rate.m4a", AacSettings{15000, 1, 24000}), AudioError);
    EXPECT_FALSE(fs::exists(dir.path() / "rate.m4a"));
    EXPECT_TRUE(M4aWriter::canEncode(AacSettings{16000, 1, 24000}));
    EXPECT_FALSE(M4aWriter::canEncode(AacSettings{15000, 1, 24000}));
}

// The file is on disk while it records, all but its last half second or so, and it plays as it is; the
// finish makes it the ordinary file, which reads back from its first sample.
TEST(M4aWriter, TheFileIsOnDiskAsItRecords) {
    TempFolder dir;
    fs::path file = dir.path() / "growing.m4a";
    std::vector<float> tone = sine(3.0, 440, 0.1);
    M4aWriter writer(file, AacSettings{});
    for (std::size_t at = 0; at < tone.size(); at += 320) writer.write(tone.data() + at, 320);
    std::vector<float> meanwhile = readAll(file);
    EXPECT_GT(meanwhile.size(), tone.size() - 16000 * 6 / 10);
    EXPECT_LE(meanwhile.size(), tone.size() + 1024);
    EXPECT_NEAR(rms(meanwhile.data() + 1600, 16000), 0.1 / std::sqrt(2.0), 0.01);
    writer.finish();
    std::vector<float> back = readAll(file);
    EXPECT_GE(back.size(), tone.size());
    EXPECT_LE(back.size(), tone.size() + 1024);
    EXPECT_GT(rms(back.data() + 80, 320), 0.05);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A file kept in memory until its finish (a backup take's) is not on the disk while it records, so a
// disk that fills takes nothing of it; the finish writes the ordinary file, and on a disk with no room
// it says why and leaves nothing.
TEST(M4aWriter, AFileKeptInMemoryTakesNoRoomUntilItsFinish) {
    const std::vector<float> tone = sine(2.0, 440, 0.1);
    {
        TempFolder dir;
        const fs::path file = dir.path() / "backup.m4a";
        M4aWriter writer(file, AacSettings{}, M4aWriter::OnDisk::atTheFinish);
        for (std::size_t at = 0; at < tone.size(); at += 320) writer.write(tone.data() + at, 320);
        EXPECT_TRUE(fs::is_empty(dir.path())) << "on the disk before its finish";
        writer.finish();
        const std::vector<float> back = readAll(file);
        EXPECT_GE(back.size(), tone.size());
        EXPECT_LE(back.size(), tone.size() + 1024);
        EXPECT_NEAR(rms(back.data() + 1600, 16000), 0.1 / std::sqrt(2.0), 0.01);
    }
    TempFolder dir;
    FullDisk disk(dir / "disk", FullDisk::noRoomForData);
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    const std::set<fs::path> before(fs::directory_iterator(disk.path()), fs::directory_iterator());
    M4aWriter writer(disk.path() / "backup.m4a", AacSettings{}, M4aWriter::OnDisk::atTheFinish);
    for (std::size_t at = 0; at < tone.size(); at += 320) writer.write(tone.data() + at, 320);
    try {
        writer.finish();
        ADD_FAILURE() << "a finish with no room on the disk said nothing";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.systemError(), ENOSPC) << e.what();
    }
    EXPECT_FALSE(writer.keepWritten());
    EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()), before);
}

// Other formats come through as planar float: 16-bit stereo WAV converts exactly.
TEST(AudioFileReader, ConvertsPcmToPlanarFloatAndHandsOutExactBlocks) {
    TempFolder dir;
    fs::path file = dir.path() / "stereo.wav";
    std::vector<int16_t> samples;
    for (int i = 0; i < 22050; ++i) {
        samples.push_back(16384);   // left 0.5
        samples.push_back(-8192);   // right -0.25
    }
    writeWav(file, 44100, 2, samples);
    AudioFileReader reader(file);
    EXPECT_EQ(reader.sampleRate(), 44100);
    ASSERT_EQ(reader.channelCount(), 2);
    std::vector<std::vector<float>> out;
    std::vector<std::size_t> counts;
    for (std::size_t n; (n = reader.read(out, 10000)) > 0;) counts.push_back(n);
    EXPECT_EQ(counts, (std::vector<std::size_t>{10000, 10000, 2050}));
    ASSERT_EQ(out[0].size(), 22050u);
    EXPECT_FLOAT_EQ(out[0][0], 0.5f);
    EXPECT_FLOAT_EQ(out[1][22049], -0.25f);
    EXPECT_EQ(reader.read(out, 100), 0u);
}

// Two MPEG audio streams one after the other are one file to FFmpeg, and its frames change channels or
// rate where the second begins. Everything comes out in the format announced at opening, with the tone
// at its pitch on every channel of both halves.
TEST(AudioFileReader, FramesThatChangeFormatMidStreamComeOutInTheAnnouncedFormat) {
    struct Case {
        const char* name;
        int firstChannels, firstRate, secondChannels, secondRate;
    };
    const Case cases[] = {
        {"stereo then mono", 2, 44100, 1, 44100},
        {"mono then stereo", 1, 44100, 2, 44100},
        {"44.1 kHz then 22.05 kHz", 1, 44100, 1, 22050},
        {"48 kHz stereo then 32 kHz mono", 2, 48000, 1, 32000},
    };
    TempFolder dir;
    std::set<std::pair<int, int>> formats;
    for (const Case& c : cases) formats.insert({{c.firstChannels, c.firstRate}, {c.secondChannels, c.secondRate}});
    auto tones = mp2Tones(dir.path(), formats);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir.path() / "joined.mp2";
        writeFile(file, tones[{c.firstChannels, c.firstRate}] + tones[{c.secondChannels, c.secondRate}]);
        AudioFileReader reader(file);
        const auto rate = std::size_t(reader.sampleRate());
        const int channels = reader.channelCount();
        EXPECT_TRUE(channels == c.firstChannels || channels == c.secondChannels) << channels;
        std::vector<std::vector<float>> out;
        while (reader.read(out, 1000) > 0) {}
        ASSERT_EQ(out.size(), std::size_t(channels));
        for (const auto& channel : out) {
            EXPECT_NEAR(double(channel.size()), double(rate), 0.05 * double(rate));
            // The middle 0.3 s of each half: 440 Hz crosses zero 264 times, at any rate it was stored in.
            for (std::size_t start : {rate / 10, rate * 6 / 10}) {
                EXPECT_NEAR(double(zeroCrossings(channel, start, start + rate * 3 / 10)), 264, 4) << start;
                EXPECT_GT(rms(channel.data() + start, rate * 3 / 10), 0.05);
            }
        }
    }
}

TEST(AudioFileReader, RefusesWhatIsNotAudio) {
    TempFolder dir;
    writeFile(dir.path() / "notes.txt", "shopping list: bread, milk\n");
    writeFile(dir.path() / "empty.m4a", "");
    writeFile(dir.path() / "cut.m4a", std::string("\0\0\0\x20" "ftypM4A ", 12));
    for (const char* name : {"missing.m4a", "notes.txt", "empty.m4a", "cut.m4a"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(AudioFileReader(dir.path() / name), AudioError);
    }
}

// A header decides the rate and channel count, and with them what reading and converting cost: one
// no audio has is refused at opening, with the file and the limit named.
TEST(AudioFileReader, RefusesRatesAndChannelCountsNoAudioHas) {
    TempFolder dir;
    // Sun AU: big-endian header, 16-bit PCM, then the samples.
    auto writeAu = [](const fs::path& path, uint32_t rate, uint32_t channels, std::size_t bytes) {
        auto u32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
        writeFile(path, ".snd" + u32(24) + u32(uint32_t(bytes)) + u32(3) + u32(rate) + u32(channels) +
                            std::string(bytes, '\x01'));
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* refusal;  // none: it opens
    };
    const Case cases[] = {
        {"huge-rate.wav", [&](const fs::path& p) { writeWav(p, 167794210, 1, std::vector<int16_t>(480, 100)); },
         "has a sample rate of 167794210 Hz; audio from 1000 to 768000 Hz can be read."},
        {"one-hertz.wav", [&](const fs::path& p) { writeWav(p, 1, 1, std::vector<int16_t>(32000, 100)); },
         "has a sample rate of 1 Hz; audio from 1000 to 768000 Hz can be read."},
        {"999.wav", [&](const fs::path& p) { writeWav(p, 999, 1, std::vector<int16_t>(999, 100)); }, "999 Hz"},
        {"1000.wav", [&](const fs::path& p) { writeWav(p, 1000, 1, std::vector<int16_t>(1000, 100)); }, nullptr},
        {"768000.wav", [&](const fs::path& p) { writeWav(p, 768000, 2, std::vector<int16_t>(1000, 100)); }, nullptr},
        {"768001.wav", [&](const fs::path& p) { writeWav(p, 768001, 1, std::vector<int16_t>(1000, 100)); }, "768001 Hz"},
        {"512-channels.au", [&](const fs::path& p) { writeAu(p, 44100, 512, 4072); },
         "has 512 channels; at most 24 can be read."},
        {"25-channels.au", [&](const fs::path& p) { writeAu(p, 44100, 25, 5000); }, "has 25 channels"},
        {"24-channels.au", [&](const fs::path& p) { writeAu(p, 44100, 24, 4800); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / c.name;
        c.make(file);
        try {
            AudioFileReader reader(file);
            EXPECT_EQ(c.refusal, nullptr) << "opened";
        } catch (const AudioError& error) {
            ASSERT_NE(c.refusal, nullptr) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind(file.string(), 0), 0u) << error.what();
        }
    }
    EXPECT_EQ(maxChannelCount(), 24);
    // The converter refuses such rates too, before its filter is set up.
    EXPECT_THROW(SampleRateConverter(167794210, 1, 16000, 1), AudioError);
    EXPECT_THROW(SampleRateConverter(44100, 1, 1, 1), AudioError);
    EXPECT_NO_THROW(SampleRateConverter(768000, 2, 1000, 1));
}

// The capture runs before its file's recording starts (the recorder starts the file on a queue of its
// own, after opening every microphone): what it hands in meanwhile is the file's beginning, where it used
// to be dropped, and with it the first words.
TEST(AudioFileOutput, SamplesFromAnotherThreadBecomeOneCompleteFile) {
    TempFolder dir;
    fs::path file = dir.path() / "take.m4a";
    AudioFileOutput output(AacSettings{});
    std::promise<std::optional<std::string>> finished;
    std::vector<float> tone = sine(1.0, 300, 0.2);
    const std::size_t early = 12 * 320;  // about the first quarter second, before the start
    for (std::size_t at = 0; at < early; at += 320) output.append(tone.data() + at, 320);
    EXPECT_FALSE(output.isRecording());
    output.startRecording(file, [&](const fs::path& url, std::optional<AudioError> error) {
        EXPECT_EQ(url, file);
        finished.set_value(error ? std::optional<std::string>(error->what()) : std::nullopt);
    });
    EXPECT_TRUE(output.isRecording());
    std::thread feeder([&] {
        for (std::size_t at = early; at < tone.size(); at += 320) output.append(tone.data() + at, 320);
    });
    feeder.join();
    output.stopRecording();
    EXPECT_FALSE(output.isRecording());
    output.append(tone.data(), 320);  // after the stop: dropped
    auto result = finished.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    std::vector<float> back = readAll(file);
    EXPECT_GE(back.size(), tone.size());
    EXPECT_LE(back.size(), tone.size() + 1024);
    // The tone from its first samples on (the encoder's first frame aside).
    ASSERT_GE(back.size(), early);
    EXPECT_NEAR(rms(back.data() + 1024, early - 1024), 0.2 / std::sqrt(2.0), 0.02);
    // Only the finished file is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AudioFileOutput, RecordingThatCannotStartReportsAtOnceAndLeavesNoFile) {
    TempFolder dir;
    AudioFileOutput output(AacSettings{});
    std::promise<std::optional<std::string>> finished;
    output.startRecording(dir.path() / "gone" / "take.m4a", [&](const fs::path&, std::optional<AudioError> error) {
        finished.set_value(error ? std::optional<std::string>(error->what()) : std::nullopt);
    });
    auto result = finished.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get().has_value());
    EXPECT_FALSE(output.isRecording());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A discarded recording, on the disk as it records or in memory, ends without a file and without an error.
TEST(AudioFileOutput, ADiscardedRecordingLeavesNoFile) {
    for (M4aWriter::OnDisk onDisk : {M4aWriter::OnDisk::asItRecords, M4aWriter::OnDisk::atTheFinish}) {
        SCOPED_TRACE(onDisk == M4aWriter::OnDisk::asItRecords ? "as it records" : "in memory");
        TempFolder dir;
        AudioFileOutput output(AacSettings{}, onDisk);
        std::promise<std::optional<AudioError>> finished;
        output.startRecording(dir.path() / "take.m4a", [&](const fs::path&, std::optional<AudioError> error) {
            finished.set_value(std::move(error));
        });
        const std::vector<float> tone = sine(2.0, 440, 0.1);
        for (std::size_t at = 0; at < tone.size(); at += 320) output.append(tone.data() + at, 320);
        output.discardRecording();
        auto result = finished.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the recording never ended";
        const std::optional<AudioError> error = result.get();
        EXPECT_FALSE(error.has_value()) << (error ? error->what() : "");
        EXPECT_FALSE(output.isRecording());
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// A recording onto a full disk: with no room for its file, for what it encodes while it records (well
// over the writer's buffer, so a write fails before the stop), or for its last bytes at the stop. Each
// reports the system's reason when it ends, takes no more samples, and leaves no part of a file behind.
namespace {

// Noise, which the encoder cannot make small.
std::vector<float> noise(double seconds) {
    std::vector<float> out(std::size_t(seconds * 16000));
    unsigned seed = 7;
    for (float& x : out) x = float((seed = seed * 1103515245u + 12345u) >> 8) / float(1u << 24) - 0.5f;
    return out;
}

// What ffmpeg says decoding the whole file: nothing for a whole file.
std::string decodeErrors(const fs::path& file) {
    std::string out;
    FILE* pipe = popen(("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1").c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

}  // namespace

TEST(AudioFileOutput, AFullDiskEndsTheRecordingWithTheReasonAndLeavesNoFile) {
    struct Case {
        const char* name;
        FullDisk::Kind disk;
        double seconds;       // of sound handed in before the stop
        bool failsBeforeStop;
    } cases[] = {
        {"no room for the file", FullDisk::noRoomForFiles, 0, true},
        {"no room while recording", FullDisk::noRoomForData, 60, true},
        {"no room for the end", FullDisk::noRoomForData, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        FullDisk disk(dir / "disk", c.disk);
        if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
        const std::set<fs::path> before(fs::directory_iterator(disk.path()), fs::directory_iterator());
        AudioFileOutput output(AacSettings{});
        std::promise<std::optional<AudioError>> finished;
        output.startRecording(disk.path() / "take.m4a", [&](const fs::path&, std::optional<AudioError> error) {
            finished.set_value(std::move(error));
        });
        auto result = finished.get_future();
        const std::vector<float> sound = noise(c.seconds);
        for (std::size_t at = 0; at < sound.size(); at += 320) output.append(sound.data() + at, std::min<std::size_t>(320, sound.size() - at));
        if (c.failsBeforeStop) {
            ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no failure reported";
            EXPECT_FALSE(output.isRecording());
        }
        output.stopRecording();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the recording never ended";
        std::optional<AudioError> error = result.get();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->systemError(), ENOSPC) << error->what();
        EXPECT_NE(std::string(error->what()).find("No space left on device"), std::string::npos) << error->what();
        EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()), before);
    }
}

// A disk that fills while the recording runs, or that has room for the take but not for its ordinary
// copy at the stop: what reached the disk before is a whole file that plays to its end, where the take
// used to be lost; when all of it is there, nothing is said.
TEST(AudioFileOutput, ADiskThatFillsKeepsWhatCameBefore) {
    struct Case {
        const char* name;
        std::size_t room;      // bytes left on the disk
        double seconds;        // of sound handed in
        bool cutShort;
    } cases[] = {
        {"fills while recording", 3 * 4096, 60, true},
        {"no room for the copy", 3 * 4096, 2.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        FullDisk disk(dir / "disk", FullDisk::noRoomForData, c.room);
        if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
        std::set<fs::path> expected(fs::directory_iterator(disk.path()), fs::directory_iterator());
        const fs::path file = disk.path() / "take.m4a";
        expected.insert(file);
        AudioFileOutput output(AacSettings{});
        std::promise<std::optional<AudioError>> finished;
        output.startRecording(file, [&](const fs::path&, std::optional<AudioError> error) {
            finished.set_value(std::move(error));
        });
        auto result = finished.get_future();
        const std::vector<float> sound = noise(c.seconds);
        for (std::size_t at = 0; at < sound.size(); at += 320) output.append(sound.data() + at, 320);
        if (c.cutShort) {
            ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no failure reported";
        }
        output.stopRecording();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the recording never ended";
        std::optional<AudioError> error = result.get();
        EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(disk.path()), fs::directory_iterator()), expected);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(decodeErrors(file), "");
        const std::vector<float> back = readAll(file);
        if (c.cutShort) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->systemError(), ENOSPC) << error->what();
            EXPECT_GT(back.size(), 16000u) << "at least a second of it";
            EXPECT_LT(back.size(), sound.size() / 4);
        } else {
            EXPECT_FALSE(error.has_value()) << (error ? error->what() : "");
            EXPECT_GE(back.size(), sound.size());
            EXPECT_LE(back.size(), sound.size() + 2048);
        }
        EXPECT_GT(rms(back.data() + 2048, back.size() - 2048), 0.1) << "the noise, not silence";
    }
}

// A file whose writer was killed as it recorded is cut to its whole fragments and plays; what holds no
// whole fragment, or is no M4A, is left as it is and refused. A finished file keeps every byte.
TEST(M4aWriter, AFileLeftUnfinishedIsCutToItsWholeFragments) {
    TempFolder dir;
    const fs::path whole = dir.path() / "whole.m4a";
    const std::vector<float> tone = sine(3.0, 440, 0.1);
    {
        M4aWriter writer(whole, AacSettings{});
        for (std::size_t at = 0; at < tone.size(); at += 320) writer.write(tone.data() + at, 320);
        // What reached the disk before its finish: the header and every fragment but the last.
        fs::copy_file(whole, dir.path() / "fragments.m4a");
        writer.finish();
    }
    const std::uintmax_t size = fs::file_size(dir.path() / "fragments.m4a");
    const std::size_t played = readAll(dir.path() / "fragments.m4a").size();
    ASSERT_GT(played, 16000u);
    const struct {
        const char* name;
        std::uintmax_t cut;  // bytes kept of the fragmented file
        bool kept;
        double lost = 0;  // seconds at most, at half a second a fragment
    } cases[] = {
        {"cut mid-fragment", size - 100, true, 0.6},
        {"cut two fragments back", size - 2000, true, 1.6},
        {"whole", size, true, 0},
        {"only the header", 600, false},
        {"a few bytes", 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "cut.m4a";
        fs::copy_file(dir.path() / "fragments.m4a", file, fs::copy_options::overwrite_existing);
        fs::resize_file(file, c.cut);
        EXPECT_EQ(M4aWriter::keepWhole(file), c.kept);
        if (!c.kept) {
            EXPECT_EQ(fs::file_size(file), c.cut) << "changed a file it refused";
            continue;
        }
        const std::vector<float> back = readAll(file);
        EXPECT_GE(back.size(), played - std::size_t(16000 * c.lost));
        EXPECT_LE(back.size(), played);
        EXPECT_NEAR(rms(back.data() + 1600, 8000), 0.1 / std::sqrt(2.0), 0.01);
    }
    const std::uintmax_t finished = fs::file_size(whole);
    EXPECT_TRUE(M4aWriter::keepWhole(whole));
    EXPECT_EQ(fs::file_size(whole), finished);
    writeFile(dir.path() / "text.m4a", std::string(4000, 'x'));
    EXPECT_FALSE(M4aWriter::keepWhole(dir.path() / "text.m4a"));
}

// The next process finds what a recording killed mid-way left: the file is cut to its whole fragments and
// takes the name it was being recorded to. A live writer's file, one whose name is taken, and other files
// are left alone; one that holds nothing playable goes.
TEST(AudioFileOutput, ARecordingWhoseProcessWasKilledIsRecoveredUnderItsName) {
    TempFolder dir;
    const pid_t killed = recordAndGetKilled(dir.path() / "take.m4a", 4.0, 6000);
    std::vector<fs::path> left(fs::directory_iterator(dir.path()), fs::directory_iterator());
    ASSERT_EQ(left.size(), 1u);
    const fs::path part = left[0];
    EXPECT_EQ(part.filename().string().rfind(".take.m4a.tmp-" + std::to_string(killed) + "-", 0), 0u) << part;

    // A live writer's (this process's), a dead one's with nothing playable, and a file of another kind.
    const fs::path ours = temporaryfiles::nameFor(dir.path() / "ours.m4a", "AbCdEf");
    writeFile(ours, "being written");
    const fs::path empty = dir.path() / (".empty.m4a.tmp-" + std::to_string(killed) + "-AbCdEf");
    writeFile(empty, "");
    writeFile(dir.path() / "notes.txt", "kept");

    const std::vector<AudioFileOutput::Recovered> recovered = AudioFileOutput::recoverAbandoned(dir.path());
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].url, dir.path() / "take.m4a");
    EXPECT_FALSE(fs::exists(part));
    const double seconds = double(readAll(dir.path() / "take.m4a").size()) / 16000;
    EXPECT_NEAR(recovered[0].seconds, seconds, 0.01);
    EXPECT_GT(seconds, 1.0);
    EXPECT_LE(seconds, 4.1);
    EXPECT_TRUE(fs::exists(ours));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(AudioFileOutput::recoverAbandoned(dir.path()).empty()) << "twice";

    // Its name taken: a file finished after all, whose leftover is not ours to judge.
    recordAndGetKilled(dir.path() / "take.m4a", 4.0, 6000);
    const std::uintmax_t taken = fs::file_size(dir.path() / "take.m4a");
    EXPECT_TRUE(AudioFileOutput::recoverAbandoned(dir.path()).empty());
    EXPECT_EQ(fs::file_size(dir.path() / "take.m4a"), taken);
}
