#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Audio/VADAudioChunker.h"
#include "Tarvik/Core/Audio/VoiceActivityDetector.h"

#include "PellarCore/Logging/Logging.h"
#include "Platform/Audio/AudioError.h"
#include "Tarvik/Utilities/WhisperError.h"

#include "AudioTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

using ChannelMode = AudioInputOptions::ChannelMode;

namespace {

// Engine log lines from any thread.
class SharedLog {
public:
    SharedLog() {
        Logging::updateLogLevel(Logging::LogLevel::debug);
        Logging::updateCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~SharedLog() {
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Logging::LogLevel::none);
    }
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::size_t(std::count_if(lines_.begin(), lines_.end(),
                                         [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A 16 kHz mono file, so that every chunk can be checked sample for sample.
std::vector<float> writeSpeechLike(const std::filesystem::path& path, double seconds,
                                   std::vector<std::pair<double, double>> silences = {}) {
    auto samples = tone(seconds, 300, 0.4, 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += 0.001f * float(i % 7);  // no two alike
    for (const auto& [from, to] : silences)
        std::fill(samples.begin() + long(from * 16000), samples.begin() + long(to * 16000), 0.0f);
    writeFloatWav(path, 16000, 1, samples);
    return samples;
}

std::vector<IncrementalFileChunk> takeAll(IncrementalFileStream& stream) {
    std::vector<IncrementalFileChunk> chunks;
    while (auto chunk = stream.next()) {
        chunk->completionSignal();
        chunks.push_back(std::move(*chunk));
    }
    return chunks;
}

// Chunks follow one another without gap or overlap and hold exactly the file's samples.
void expectCovers(const std::vector<IncrementalFileChunk>& chunks, const std::vector<float>& samples) {
    std::int64_t next = 0;
    for (const auto& chunk : chunks) {
        ASSERT_EQ(chunk.audioChunk.seekOffsetIndex, next);
        const auto& piece = chunk.audioChunk.audioSamples;
        ASSERT_LE(next + std::int64_t(piece.size()), std::int64_t(samples.size()));
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), samples.begin() + next)) << "at " << next;
        next += std::int64_t(piece.size());
    }
    EXPECT_EQ(next, std::int64_t(samples.size()));
}

TEST(IncrementalLoading, ChunksCoverTheFileInOrder) {
    TempFolder folder;
    struct Case {
        const char* name;
        double seconds;
        std::vector<std::pair<double, double>> silences;
        double pieceSeconds;
        std::vector<std::int64_t> offsets;
    };
    const Case cases[] = {
        // Four pieces of 10 s make more than a window; cut in the silence at frames 100-110 of the second half.
        {"forty seconds", 40, {{25.0, 26.0}}, 10, {0, 408000}},
        // Only the first chunk is final after the first round; later ones count from the file's start.
        {"hundred seconds", 100, {}, 10, {0, 480000, 960000, 1440000}},
        {"shorter than a window", 12.5, {}, 120, {0}},
        {"pieces longer than the file", 50, {}, 600, {0, 480000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path() / "file.wav";
        const auto samples = writeSpeechLike(file, c.seconds, c.silences);
        auto stream = AudioProcessor::loadFileIncrementally(file.string(), ChannelMode::sumChannels(), c.pieceSeconds,
                                                            2, 480000, std::make_shared<EnergyVAD>());
        const auto chunks = takeAll(stream);
        std::vector<std::int64_t> offsets;
        for (const auto& chunk : chunks) offsets.push_back(chunk.audioChunk.seekOffsetIndex);
        EXPECT_EQ(offsets, c.offsets);
        expectCovers(chunks, samples);
    }
}

// The cuts of a file are those of the whole file's samples, whatever the read size: lengths just over
// one, two and three windows, with and without a silence to cut at, read 1, 10, 31 and 100 s at a time.
TEST(IncrementalLoading, CutsDoNotDependOnTheReadSize) {
    TempFolder folder;
    struct Case {
        std::int64_t samples;
        std::vector<std::pair<double, double>> silences;
    };
    const Case cases[] = {
        {490000, {}}, {496000, {}}, {1000000, {}}, {970000, {{45.0, 46.0}}}, {1455000, {{20.0, 20.5}, {59.5, 60.2}}},
    };
    VADAudioChunker chunker(16000);
    for (const auto& c : cases) {
        const auto file = folder.path() / "file.wav";
        const auto samples = writeSpeechLike(file, double(c.samples) / 16000, c.silences);
        ASSERT_EQ(std::int64_t(samples.size()), c.samples);
        std::vector<std::pair<std::int64_t, std::size_t>> whole;
        for (const auto& chunk : chunker.chunkAll(samples, 480000, std::nullopt))
            whole.emplace_back(chunk.seekOffsetIndex, chunk.audioSamples.size());
        for (const double readSeconds : {1.0, 10.0, 31.0, 100.0}) {
            SCOPED_TRACE(std::to_string(c.samples) + " samples read " + std::to_string(readSeconds) + " s at a time");
            auto stream = AudioProcessor::loadFileIncrementally(file.string(), ChannelMode::sumChannels(), readSeconds,
                                                                4, 480000, std::make_shared<EnergyVAD>());
            const auto chunks = takeAll(stream);
            std::vector<std::pair<std::int64_t, std::size_t>> cuts;
            for (const auto& chunk : chunks) cuts.emplace_back(chunk.audioChunk.seekOffsetIndex, chunk.audioChunk.audioSamples.size());
            EXPECT_EQ(cuts, whole);
            expectCovers(chunks, samples);
        }
    }
}

// A converted file (44.1 kHz stereo) goes through one converter however it is read: the same samples
// as loading it whole, with no seam where one piece ends and the next begins, cut the same way.
TEST(IncrementalLoading, ConvertedFilesArriveWhole) {
    TempFolder folder;
    const auto file = folder.path() / "stereo.wav";
    writeFloatWav(file, 44100, 2, interleave({tone(45, 300, 0.4, 44100), tone(45, 500, 0.3, 44100)}));
    const auto whole = AudioProcessor::loadAudioAsFloatArray(file.string(), ChannelMode::specificChannel(1));
    ASSERT_EQ(whole.size(), 720000u);
    for (const double pieceSeconds : {15.0, 7.0, 1.3}) {
        SCOPED_TRACE(std::to_string(pieceSeconds) + " s pieces");
        auto stream = AudioProcessor::loadFileIncrementally(file.string(), ChannelMode::specificChannel(1),
                                                            pieceSeconds, 2, 480000, nullptr);
        const auto chunks = takeAll(stream);
        ASSERT_EQ(chunks.size(), 2u);
        expectCovers(chunks, whole);
        EXPECT_NEAR(toneAmplitude(chunks[1].audioChunk.audioSamples, 500, 16000, 1000, 16000), 0.3, 0.01);
    }
}

// With one chunk allowed out, the next waits for the first one's completion signal.
TEST(IncrementalLoading, TheReaderWaitsForCompletionSignals) {
    TempFolder folder;
    const auto file = folder.path() / "long.wav";
    const auto samples = writeSpeechLike(file, 100);
    auto stream = AudioProcessor::loadFileIncrementally(file.string(), ChannelMode::sumChannels(), 10, 1, 480000,
                                                        nullptr);
    auto first = stream.next();
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stream.tryNext());
    first->completionSignal();
    auto second = stream.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->audioChunk.seekOffsetIndex, 480000);
    second->completionSignal();
    std::vector<IncrementalFileChunk> chunks = {std::move(*first), std::move(*second)};
    for (auto& rest : takeAll(stream)) chunks.push_back(std::move(rest));
    expectCovers(chunks, samples);
}

// A consumer that stops while the reader waits for a slot ends it: no error, nothing more read.
TEST(IncrementalLoading, StoppingEndsTheReader) {
    TempFolder folder;
    const auto file = folder.path() / "long.wav";
    writeSpeechLike(file, 100);
    SharedLog log;
    {
        auto stream = AudioProcessor::loadFileIncrementally(file.string(), ChannelMode::sumChannels(), 10, 1, 480000,
                                                            nullptr);
        ASSERT_TRUE(stream.next());
        // Four pieces made the first chunk; three more make the next one, which waits for a slot.
        for (int i = 0; i < 400 && log.count("Audio buffer details") < 7; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(log.count("Audio buffer details"), 7u);
    }  // the stream is dropped without signalling: the reader is released and joined
    EXPECT_EQ(log.count("Audio buffer details"), 7u);
    EXPECT_EQ(log.count("Error loading audio file incrementally"), 0u);

    // Stopping through the consumer's stop token ends the stream the same way.
    auto stream = AudioProcessor::loadFileIncrementally(file.string(), ChannelMode::sumChannels(), 10, 1, 480000,
                                                        nullptr);
    std::stop_source stop;
    ASSERT_TRUE(stream.next(stop.get_token()));
    stop.request_stop();
    EXPECT_FALSE(stream.next(stop.get_token()));
    EXPECT_FALSE(stream.next());
}

TEST(IncrementalLoading, BadArgumentsFailAtOnceAndBadFilesEndTheStream) {
    TempFolder folder;
    const auto file = folder.path() / "short.wav";
    writeSpeechLike(file, 1);
    struct Case {
        std::string path;
        double seconds;
        std::int64_t buffered;
        const char* message;
    };
    const Case cases[] = {
        {file.string(), 0, 2, "Incremental chunk duration must be greater than 0"},
        {file.string(), -5, 2, "Incremental chunk duration must be greater than 0"},
        {file.string(), std::nan(""), 2, "Incremental chunk duration must be greater than 0"},
        {file.string(), INFINITY, 2, "Incremental chunk duration must be greater than 0"},
        {"/no/such.wav", 0, 0, "Incremental chunk duration must be greater than 0"},
        {file.string(), 10, 0, "Incremental chunk buffer size must be greater than 0"},
        {"/no/such.wav", 10, 0, "Incremental chunk buffer size must be greater than 0"},
        {"/no/such.wav", 10, 2, "Audio file not found at path: /no/such.wav"},
    };
    for (const auto& c : cases) {
        try {
            AudioProcessor::loadFileIncrementally(c.path, ChannelMode::sumChannels(), c.seconds, c.buffered, 480000);
            ADD_FAILURE() << c.message;
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Case::loadAudioFailed);
            EXPECT_EQ(error.message(), c.message);
        }
    }

    // A file without frames ends at once; a file that is not audio ends with the audio layer's error.
    writeFloatWav(folder.path() / "empty.wav", 16000, 1, {});
    auto empty = AudioProcessor::loadFileIncrementally((folder.path() / "empty.wav").string(),
                                                       ChannelMode::sumChannels(), 10, 2, 480000);
    EXPECT_FALSE(empty.next());
    folder.write("text.wav", "not audio\n");
    SharedLog log;
    auto text = AudioProcessor::loadFileIncrementally((folder.path() / "text.wav").string(), ChannelMode::sumChannels(),
                                                      10, 2, 480000);
    EXPECT_THROW(text.next(), audio::AudioError);
    EXPECT_FALSE(text.next());
    EXPECT_EQ(log.count("Error loading audio file incrementally: "), 1u);
}

}  // namespace
