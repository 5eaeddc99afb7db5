// Live capture of the engine's audio processor: the energy history on exact buffers, the trims, and
// captures from the private sound server's virtual microphones (usb_mic, the default, hears what is
// played into usb_sink; int_mic hears digital silence meanwhile).
#include "LiveTestSupport.h"

#include "LogCapture.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Tarvik.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The root mean square of a constant signal is its level, so a buffer's decibels can be worked out
// by hand: 0.001 is -60 dB, 0.01 is -40 dB. The default size of 1600 samples is 0.1 s at 16 kHz.
std::vector<float> constantBuffer(float level, std::size_t size = 1600) { return std::vector<float>(size, level); }

// Takes the largest magnitude, so a negative swing counts as much as a positive one. An empty list
// gives 0.
float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float s : samples) p = std::max(p, std::abs(s));
    return p;
}

// The buffers a callback received, in order.
struct Buffers {
    // Guards the list below, because a test polls the count while a running capture is still
    // adding buffers.
    std::mutex mutex;
    std::vector<std::vector<float>> received;
    // The callback keeps a plain pointer to this object, so the object must outlive the capture
    // that calls it.
    AudioProcessing::BufferCallback callback() {
        return [this](const std::vector<float>& buffer) {
            std::lock_guard lock(mutex);
            received.push_back(buffer);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    // Hands out a copy made under the lock, so a test can walk the buffers without holding up the
    // callback.
    std::vector<std::vector<float>> all() {
        std::lock_guard lock(mutex);
        return received;
    }
};

// Looks the id up by name at run time, so no test depends on the numbers the server hands out. A
// missing device throws and fails the test instead of letting it record from elsewhere.
AudioProcessing::DeviceID deviceNamed(const std::string& name) {
    for (const auto& device : AudioProcessor::getAudioDevices())
        if (device.name == name) return device.id;
    throw std::runtime_error("no device named " + name);
}

}  // namespace

// Each buffer's relative energy is its level in decibels against the quietest of the 20 buffers before.
TEST(LiveCaptureEnergy, RelativeToTheQuietestOfTheLastTwentyBuffers) {
    // The expected value is the level's distance from the reference divided by the reference's
    // distance from 0 dB, held within 0 and 1. For -40 dB against -60 dB that is 20 / 60 = 1/3; a
    // level of 2.0 is about +6 dB, and 66 / 60 is cut to 1.
    struct Case {
        const char* what;
        std::vector<float> levels;  // root mean square of each buffer in turn
        float expectedLast;
    } cases[] = {
        {"the first buffer has nothing to compare with", {0.5f}, 0.0f},
        {"-40 dB against -60 dB is a third of the way", {0.001f, 0.01f}, 1.0f / 3.0f},
        {"full scale is 1", {0.001f, 1.0f}, 1.0f},
        {"above full scale is still 1", {0.001f, 2.0f}, 1.0f},
        {"as quiet as the quietest is 0", {0.001f, 0.01f, 0.001f}, 0.0f},
        {"quieter than the reference is 0", {0.01f, 0.001f}, 0.0f},
        {"silence after silence is 0", {0.0f, 0.0f}, 0.0f},
        // 0.001 lies 21 buffers back, out of reach: the reference is 0.01, and 0.1 is half way.
        {"only the last 20 buffers count",
         [] {
             // Makes 22 buffers. If the oldest still counted, the reference would be -60 dB and
             // the last buffer, at -20 dB, would come out at 40 / 60 = 0.67 instead of 20 / 40 =
             // 0.5.
             std::vector<float> levels{0.001f};
             levels.insert(levels.end(), 20, 0.01f);
             levels.push_back(0.1f);
             return levels;
         }(),
         0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh processor for each case keeps the levels of one case out of the next one's
        // reference.
        AudioProcessor processor;
        for (float level : c.levels) processor.processBuffer(constantBuffer(level));
        const auto energy = processor.audioEnergy();
        // The three histories grow in step: one energy entry and one relative value per buffer,
        // and 1600 samples.
        ASSERT_EQ(energy.size(), c.levels.size());
        EXPECT_NEAR(energy.back().rel, c.expectedLast, 1e-6);
        EXPECT_FLOAT_EQ(energy.back().avg, c.levels.back());
        EXPECT_EQ(processor.relativeEnergy().size(), c.levels.size());
        EXPECT_EQ(processor.audioSamples().size(), c.levels.size() * 1600);
    }
}

TEST(LiveCaptureEnergy, EntriesHoldLevelPeakAndFloorAndTheProgressLineComesEveryTwoSeconds) {
    AudioProcessor processor;
    LogCapture log;
    std::vector<float> ramp(1600);
    // The signs alternate while the magnitude climbs from 0 to 1599 / 3200 = 0.4996875. The
    // largest swing is negative (the last index is odd), so the maximum checked below must be
    // taken from magnitudes.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = (i % 2 ? -1.0f : 1.0f) * float(i) / 3200.0f;
    // The ramp is the 20th buffer, which brings the total to 20 * 1600 = 32,000 samples, so the
    // first progress line reports it as the most recent buffer.
    for (int i = 0; i < 40; ++i) processor.processBuffer(i == 19 ? ramp : constantBuffer(0.0f));
    const auto energy = processor.audioEnergy();
    EXPECT_FLOAT_EQ(energy[19].max, 1599.0f / 3200.0f);
    EXPECT_FLOAT_EQ(energy[19].min, 0.0f);
    // The squares of 0 to n - 1 average (n - 1)(2n - 1) / 6, which for n = 1600 is 1599 * 3199 /
    // 6. The root divided by 3200 is about 0.2885.
    EXPECT_NEAR(energy[19].avg, std::sqrt(1599.0 * 3199.0 / 6.0) / 3200.0, 1e-6);
    // The four numbers are relative energy, average, maximum and minimum. The average of 0.2885 is
    // about -10.8 dB, and 0.9325 matches 1 - 10.8 / 160, a reference of -160 dB standing for the
    // digital silence before it.
    const std::vector<std::string> expected{
        "Current audio size: 32000 samples, most recent buffer: 1600 samples, most recent energy: (0.93252575, "
        "0.28853983, 0.4996875, 0.0)",
        "Current audio size: 64000 samples, most recent buffer: 1600 samples, most recent energy: (0.0, 0.0, 0.0, "
        "0.0)"};
    // Comparing the whole list also proves that no line was written between the two.
    EXPECT_EQ(log.lines, expected);

    // Buffers of another size never land on a multiple of 32,000 here, and no line is written.
    log.lines.clear();
    // Forty buffers of 1500 make 60,000 samples, which passes 32,000 without hitting it; the first
    // common multiple, 96,000, would take 64 buffers. So the line depends on the exact total, not
    // on two seconds having gone by.
    AudioProcessor odd;
    for (int i = 0; i < 40; ++i) odd.processBuffer(constantBuffer(0.1f, 1500));
    EXPECT_TRUE(log.lines.empty());
}

TEST(LiveCaptureHistory, TrimsTouchTheSamplesOnly) {
    struct Case {
        const char* what;
        std::function<void(AudioProcessor&)> trim;
        std::size_t samplesLeft;
        // Tells which end was cut, since the three stored buffers differ in level. Dropping 2000
        // of 4800 samples removes all of the 0.1 buffer and 400 samples of the next, so the first
        // one left is 0.2.
        float firstLeft;
    } cases[] = {
        {"keeping none empties", [](AudioProcessor& p) { p.purgeAudioSamples(0); }, 0, 0},
        {"keeping the newest", [](AudioProcessor& p) { p.purgeAudioSamples(1600); }, 1600, 0.3f},
        {"keeping as many as stored changes nothing", [](AudioProcessor& p) { p.purgeAudioSamples(4800); }, 4800, 0.1f},
        {"keeping more than stored changes nothing", [](AudioProcessor& p) { p.purgeAudioSamples(99999); }, 4800,
         0.1f},
        {"dropping the oldest", [](AudioProcessor& p) { p.dropOldestAudioSamples(2000); }, 2800, 0.2f},
        {"dropping more than stored empties", [](AudioProcessor& p) { p.dropOldestAudioSamples(99999); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioProcessor processor;
        for (float level : {0.1f, 0.2f, 0.3f}) processor.processBuffer(constantBuffer(level));
        c.trim(processor);
        const auto samples = processor.audioSamples();
        ASSERT_EQ(samples.size(), c.samplesLeft);
        if (!samples.empty()) {
            EXPECT_FLOAT_EQ(samples.front(), c.firstLeft);
        }
        // The energy history keeps its three entries whatever was cut, so after a trim the sample
        // count can no longer be derived from the number of entries.
        EXPECT_EQ(processor.audioEnergy().size(), 3u);
    }
    AudioProcessor processor;
    // Zero is a valid amount for a trim, as the first case shows, so only negative counts are
    // refused there. A window or a buffer length of zero is refused as well.
    EXPECT_THROW(processor.purgeAudioSamples(-1), std::invalid_argument);
    EXPECT_THROW(processor.dropOldestAudioSamples(-1), std::invalid_argument);
    EXPECT_THROW(processor.setRelativeEnergyWindow(0), std::invalid_argument);
    EXPECT_THROW(processor.setMinBufferLength(0), std::invalid_argument);
}

// A processor of the caller's that only cuts windows has no microphone: starts fail plainly.
TEST(LiveCaptureInterface, AProcessorWithoutCaptureRefusesToStart) {
    // Overrides only the window cutting, so the calls below run the interface's own default
    // versions.
    struct WindowsOnly : AudioProcessing {
        std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>&, std::int64_t,
                                                          std::int64_t) override {
            return std::nullopt;
        }
    } processor;
    EXPECT_THROW(processor.startRecordingLive(), WhisperError);
    EXPECT_THROW(processor.resumeRecordingLive(), WhisperError);
    // Asking for the stream does not throw, unlike the two starts above: the error reaches the
    // consumer at its first next().
    auto [stream, continuation] = processor.startStreamingRecordingLive();
    EXPECT_THROW(stream.next(), WhisperError);
    processor.stopRecording();
    EXPECT_TRUE(processor.audioSamples().empty());
}

TEST(LiveCapture, ListsTheServersMicrophonesAndGrantsRecording) {
    PulseRig::get();
    const auto devices = AudioProcessor::getAudioDevices();
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device.name);
    // The exact comparison fixes the order too, and leaves no room for other sources such as the
    // monitors of the sinks.
    EXPECT_EQ(names, (std::vector<std::string>{"USB Microphone", "Built-in Microphone"}));
    EXPECT_NE(devices.at(0).id, devices.at(1).id);
    EXPECT_TRUE(AudioProcessor::requestRecordPermission());
}

// Speech into the default microphone arrives as whole 0.1-s buffers, each stored with its energy; no
// buffer arrives once the capture has stopped.
TEST(LiveCapture, CapturesSpeechInWholeBuffersUntilStopped) {
    const auto& rig = PulseRig::get();
    AudioProcessor processor;
    Buffers buffers;
    // No device is named, so the capture uses the default microphone, which hears usb_sink.
    processor.startRecordingLive(std::nullopt, buffers.callback());
    // The speech is measured against the silence before it: a loaded machine can start the stream late.
    ASSERT_TRUE(waitUntil([&] { return buffers.count() >= 3; }, testwait::kHangBound));
    rig.playSpeech("usb_sink");
    // Stops before reading, so the callback's list and the two histories describe the same buffers
    // and their sizes can be compared exactly.
    processor.stopRecording();
    const auto received = buffers.all();
    const auto samples = processor.audioSamples();
    const auto energy = processor.relativeEnergy();
    ASSERT_GT(received.size(), 15u);  // the phrase lasts about 1.8 s
    for (const auto& buffer : received) ASSERT_EQ(buffer.size(), 1600u);
    EXPECT_EQ(samples.size(), received.size() * 1600);
    EXPECT_EQ(energy.size(), received.size());
    EXPECT_GT(peak(samples), 0.1f);
    // The first buffer has no earlier one to be measured against, so its relative energy is 0.
    EXPECT_EQ(energy.front(), 0.0f);
    EXPECT_GT(*std::max_element(energy.begin(), energy.end()), 0.5f);  // speech against the silence before it
    // Longer than one 0.1-s buffer, so a capture still running would have delivered another by
    // now.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(buffers.count(), received.size()) << "buffers after the stop";
    processor.stopRecording();  // a second stop is harmless
    processor.pauseRecording();  // and so is a pause with no capture
    EXPECT_EQ(processor.audioSamples().size(), samples.size()) << "the histories stay after a stop";
}

TEST(LiveCapture, RecordsFromTheChosenMicrophoneAndFallsBackToTheDefault) {
    // The rig has to come before the table, because building the table already asks the server for
    // device ids.
    const auto& rig = PulseRig::get();
    struct Case {
        const char* what;
        std::optional<AudioProcessing::DeviceID> device;
        bool hearsSpeech;
        // Only the start of the log line is compared, so whatever follows the error prefix may
        // vary.
        const char* logged;
    } cases[] = {
        {"the USB microphone by its id", deviceNamed("USB Microphone"), true, "Successfully set input device."},
        {"the built-in microphone hears nothing of it", deviceNamed("Built-in Microphone"), false,
         "Successfully set input device."},
        {"an unknown id records from the default input", 999999, true, "Error setting Audio Unit property: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(Logging::LogLevel::info);
        AudioProcessor processor;
        processor.startRecordingLive(c.device);
        // Remembers the device that was asked for, even the unknown id whose recording came from
        // the default input.
        EXPECT_EQ(processor.lastInputDevice(), c.device);
        playTone(rig, "usb_sink");
        processor.stopRecording();
        const auto samples = processor.audioSamples();
        // Playing the tone and the wait after it take at least 0.8 s, about 12,800 samples. Asking
        // for half a second leaves room for a stream that starts late.
        EXPECT_GT(samples.size(), 8000u);
        // Works both ways: the tone peaks near 0.5, so the USB microphone must exceed 0.1 and the
        // built-in one must not.
        EXPECT_EQ(peak(samples) > 0.1f, c.hearsSpeech);
        const auto lines = log.snapshot();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.starts_with(c.logged); }));
    }
}

TEST(LiveCapture, PauseHoldsTheHistoriesAndResumeAppendsToThem) {
    const auto& rig = PulseRig::get();
    AudioProcessor processor;
    processor.startRecordingLive();
    // Waits for two stored buffers, so there is a history that the pause could lose.
    ASSERT_TRUE(waitUntil([&] { return processor.audioSamples().size() >= 3200; }, testwait::kHangBound));
    processor.pauseRecording();
    const auto paused = processor.audioSamples();
    playTone(rig, "usb_sink");  // nobody listens
    const auto afterPause = processor.audioSamples();
    EXPECT_LE(afterPause.size(), paused.size() + 3200) << "at most what was on its way when paused";
    // Only silence was captured before the pause, so a tone in the history would mean the capture
    // was still listening.
    EXPECT_LT(peak(afterPause), 0.01f);

    Buffers buffers;
    processor.resumeRecordingLive(std::nullopt, buffers.callback());
    playTone(rig, "usb_sink");
    processor.stopRecording();
    const auto resumed = processor.audioSamples();
    EXPECT_GT(resumed.size(), afterPause.size() + 8000);
    // Checks the old samples one by one, as a greater length alone would not show that they were
    // kept in place.
    EXPECT_TRUE(std::equal(afterPause.begin(), afterPause.end(), resumed.begin())) << "the histories go on";
    EXPECT_GT(peak(resumed), 0.1f);
    EXPECT_GT(buffers.count(), 5u) << "the resume's callback replaces the start's";
    // One energy entry per 1600 samples still holds across the pause, so neither history lost or
    // gained a part at the seam.
    EXPECT_EQ(processor.relativeEnergy().size() * 1600, resumed.size());

    // After a stop, a resume on the same device starts nothing; on another device it starts anew.
    processor.resumeRecordingLive();
    // Three buffers' worth of time, so a capture started by mistake would show up in the sample
    // count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(processor.audioSamples().size(), resumed.size());
    const auto builtIn = deviceNamed("Built-in Microphone");
    processor.resumeRecordingLive(builtIn);
    EXPECT_EQ(processor.lastInputDevice(), builtIn);
    EXPECT_TRUE(
        waitUntil([&] { return processor.audioSamples().size() >= resumed.size() + 3200; }, testwait::kHangBound));
    processor.stopRecording();
}

TEST(LiveCapture, SuppressedInputIsStoredAndHandedOnAsSilence) {
    const auto& rig = PulseRig::get();
    AudioProcessor processor;
    Buffers buffers;
    // Set before the start, so that even the first buffer is silenced.
    processor.setInputSuppressed(true);
    processor.startRecordingLive(std::nullopt, buffers.callback());
    playTone(rig, "usb_sink");
    processor.stopRecording();
    // Without buffers the loops below would check nothing and pass.
    ASSERT_GT(buffers.count(), 5u);
    for (const auto& buffer : buffers.all()) ASSERT_EQ(peak(buffer), 0.0f);
    EXPECT_EQ(peak(processor.audioSamples()), 0.0f);
    for (const auto& entry : processor.audioEnergy())
        ASSERT_EQ(entry, (AudioProcessor::EnergyEntry{0, 0, 0, 0}));
}

// A second start replaces the first capture: it is stopped, so one history is never fed twice over.
TEST(LiveCapture, ARestartStopsTheCaptureBefore) {
    PulseRig::get();
    AudioProcessor processor;
    Buffers first;
    processor.startRecordingLive(std::nullopt, first.callback());
    ASSERT_TRUE(waitUntil([&] { return first.count() >= 5; }, testwait::kHangBound));
    processor.startRecordingLive();
    const auto restarted = std::chrono::steady_clock::now();
    // Read once the second start has returned; from then on the first callback must stay quiet.
    const std::size_t firstCount = first.count();
    std::this_thread::sleep_for(1s);
    const auto samples = processor.audioSamples().size();
    // The clock is read after the sample count, so the time covers at least the span in which
    // those samples came in.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    processor.stopRecording();
    EXPECT_EQ(first.count(), firstCount) << "the first capture still delivers";
    EXPECT_GT(samples, 3200u);
    // After about one second the limit is near 24,000 samples. Two captures feeding one history
    // would bring about 32,000.
    EXPECT_LE(double(samples), 16000 * seconds + 8000) << "more than one capture feeds the history";
}

TEST(LiveCapture, AStreamEndsTheCaptureWhenItsConsumerStops) {
    const auto& rig = PulseRig::get();
    AudioProcessor processor;
    {
        auto [stream, continuation] = processor.startStreamingRecordingLive();
        // Plays from a second thread, so this one can take buffers from the stream while the
        // speech is sounding.
        std::thread speaker([&] { rig.playSpeech("usb_sink"); });
        std::size_t taken = 0;
        float loudest = 0;
        // Twenty-five buffers are 2.5 s, longer than the phrase, so its loud part falls within
        // what is taken.
        while (taken < 25) {
            auto buffer = stream.next();
            ASSERT_TRUE(buffer.has_value());
            EXPECT_EQ(buffer->size(), 1600u);
            loudest = std::max(loudest, peak(*buffer));
            ++taken;
        }
        speaker.join();
        EXPECT_GT(loudest, 0.1f);
        stream.cancel();
    }
    // Read after the block has ended, when both the cancel and the release of the stream are done.
    const auto stopped = processor.audioSamples().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(processor.audioSamples().size(), stopped) << "the capture runs on after its stream ended";
}

// Destroying the processor ends its capture: nothing is delivered to a callback afterwards.
TEST(LiveCapture, ReleasingTheProcessorStopsItsCapture) {
    PulseRig::get();
    Buffers buffers;
    {
        AudioProcessor processor;
        processor.startRecordingLive(std::nullopt, buffers.callback());
        ASSERT_TRUE(waitUntil([&] { return buffers.count() >= 3; }, testwait::kHangBound));
    }
    // The processor is gone at this point, while the list it delivered to was declared outside the
    // block and lives on.
    const std::size_t delivered = buffers.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(buffers.count(), delivered);
}

// The engine's facade ends a live recording of its audio processor when it clears its state, and
// when it is released.
TEST(LiveCapture, TheEngineEndsItsProcessorsRecording) {
    PulseRig::get();
    // Shared with the engine, so the test can still read the history after the engine has let go
    // of it.
    const auto processor = std::make_shared<AudioProcessor>();
    TarvikConfig config;
    config.audioProcessor = processor;
    // With neither download nor load the engine comes up without a model, which this test does not
    // need.
    config.download = false;
    config.load = false;
    auto engine = Tarvik::create(config);
    // A running capture would add about 4800 samples in 300 ms, so an unchanged count means it has
    // ended.
    const auto stopsGrowing = [&] {
        const std::size_t stopped = processor->audioSamples().size();
        std::this_thread::sleep_for(300ms);
        return processor->audioSamples().size() == stopped;
    };

    processor->startRecordingLive();
    ASSERT_TRUE(waitUntil([&] { return processor->audioSamples().size() >= 3200; }, testwait::kHangBound));
    engine->clearState();
    EXPECT_TRUE(stopsGrowing()) << "recording after clearState";

    processor->startRecordingLive();
    ASSERT_TRUE(waitUntil([&] { return processor->audioSamples().size() >= 3200; }, testwait::kHangBound));
    // The test's own pointer keeps the processor alive here, so it is the engine's release, not
    // the processor's destructor, that must end the recording.
    engine.reset();
    EXPECT_TRUE(stopsGrowing()) << "recording after the engine was released";
}
