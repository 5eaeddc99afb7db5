// The stream transcriber's rules, on a scripted capture (samples and energies the test feeds) and a
// scripted transcription task (segments and progress reports the test chooses per pass).
#include "LiveTestSupport.h"
#include "TinyModelRig.h"
#include "WhisperTestSupport.h"

#include "LogCapture.h"
#include "Base/Cancellation.h"
#include "Tarvik/Core/AudioStreamTranscriber.h"
#include "Tarvik/Core/TranscribeTask.h"
#include "Tarvik/Utilities/TextUtilities.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using State = AudioStreamTranscriber::State;

namespace {

// A microphone the test speaks into by hand: each fed 0.1 s buffer holds one value and one energy.
class ScriptedCapture : public AudioProcessing {
public:
    std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& audio, std::int64_t startAt,
                                                      std::int64_t toLength) override {
        if (auto window = padOrTrimAudio(audio, startAt, toLength)) return AudioProcessorOutputType(std::move(*window));
        return std::nullopt;
    }
    // A refused start throws before anything changes, so `starts` stays 0 and no callback is kept.
    // A start that succeeds empties both buffers, so audio fed before it is lost;
    // Streaming::start() waits for `starts` for that reason.
    void startRecordingLive(std::optional<DeviceID> device, BufferCallback callback) override {
        std::lock_guard lock(mutex);
        if (refuseStart) throw WhisperError::microphoneUnavailable("No microphone here.");
        ++starts;
        startedWith = device;
        callback_ = std::move(callback);
        samples_.clear();
        energy_.clear();
    }
    void stopRecording() override {
        std::lock_guard lock(mutex);
        ++stops;
    }
    // Takes no more than is stored and returns what it really took: asked for 80000 samples with
    // 48000 stored, it drops and returns 48000. The energies are left alone, so they go on
    // covering the whole capture while the samples shrink.
    std::int64_t dropOldestAudioSamples(std::int64_t count) override {
        std::lock_guard lock(mutex);
        const auto dropped = std::min<std::ptrdiff_t>(count, samples_.size());
        samples_.erase(samples_.begin(), samples_.begin() + dropped);
        return dropped;
    }
    // Read once at the start of every round of the transcriber's loop.
    std::vector<float> audioSamples() const override {
        std::lock_guard lock(mutex);
        // ScriptedTask::done() compares this count with the one noted when a pass finished, to
        // tell that the loop has come round again.
        ++reads;
        return samples_;
    }
    std::vector<float> relativeEnergy() const override {
        std::lock_guard lock(mutex);
        return energy_;
    }

    // All at once, so a pass sees either none of it or all of it.
    void feed(float seconds, float energy) {
        // Rounded, not truncated, so that a product just under a whole number does not lose a
        // buffer. 0.8 s gives 8 buffers: 12800 samples at 16 kHz and 8 energies.
        const int buffers = int(std::lround(seconds * 10));
        BufferCallback callback;
        {
            std::lock_guard lock(mutex);
            samples_.insert(samples_.end(), std::size_t(buffers) * 1600, energy);
            energy_.insert(energy_.end(), std::size_t(buffers), energy);
            // Copied under the lock but called after it is released: a callback that read the
            // samples or energies back would otherwise lock the same non-recursive mutex twice.
            callback = callback_;
        }
        for (int i = 0; i < buffers && callback; ++i) callback(std::vector<float>(1600, energy));
    }
    std::size_t stored() const {
        std::lock_guard lock(mutex);
        return samples_.size();
    }

    // Public because the task and the tests lock it themselves to read the counters below. Where
    // the task's own mutex is held too, that one is taken first.
    mutable std::mutex mutex;
    bool refuseStart = false;
    int starts = 0, stops = 0;
    mutable std::size_t reads = 0;
    std::optional<DeviceID> startedWith;

private:
    BufferCallback callback_;
    std::vector<float> samples_;
    std::vector<float> energy_;
};

// Segments from `start` to each end in turn, in seconds of the array it is given.
std::vector<TranscriptionSegment> segmentsEnding(float start, std::vector<float> ends) {
    // The segments touch: start 0 with ends 1 and 2 gives 0–1 and 1–2, with ids 0 and 1. Only id,
    // times and text are set; the other fields, the seek among them, keep their defaults.
    std::vector<TranscriptionSegment> segments;
    for (float end : ends) {
        TranscriptionSegment segment;
        segment.id = std::int64_t(segments.size());
        segment.start = start;
        segment.end = end;
        segment.text = " words until " + std::to_string(end);
        segments.push_back(segment);
        start = end;
    }
    return segments;
}

// A transcription task whose passes the test scripts: each pass takes the next script, or gives no
// segments when none is left. It records what each pass was handed.
class ScriptedTask : public TranscribeTask {
public:
    using Pass = std::function<std::vector<TranscriptionSegment>(const TranscriptionCallback&)>;
    // What one pass was handed: the length of its audio array and its clip timestamps, which are
    // empty when it came without options.
    struct Call {
        std::size_t samples;
        std::vector<float> clipTimestamps;
    };

    // The base gets empty parts because run() is overridden here and uses none of them.
    explicit ScriptedTask(std::shared_ptr<ScriptedCapture> capture)
        : TranscribeTask({}, nullptr, {}), capture_(std::move(capture)) {}

    // Runs in three steps: note the call and take a script under the lock, run the script
    // unlocked, then note how often the capture had been read by the end. A script that throws
    // skips the last step, so done() never counts a failed pass.
    std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                             const std::optional<DecodingOptions>& options,
                                             const TranscriptionCallback& callback, std::stop_token) override {
        Pass pass;
        {
            std::lock_guard lock(mutex_);
            // Noted before the script runs, so a script finds its own pass in calls().back().
            calls_.push_back({audioArray.size(), options ? options->clipTimestamps : std::vector<float>{}});
            if (!passes_.empty()) {
                pass = std::move(passes_.front());
                passes_.pop_front();
            }
        }
        // The lock must be free here: a script may call calls(), which takes it, and may also
        // block while it waits for a state.
        auto result = std::make_shared<TranscriptionResult>("", pass ? pass(callback) : std::vector<TranscriptionSegment>{}, "en");
        std::lock_guard lock(mutex_);
        // The task's mutex first, then the capture's, as in done(). Taking them in opposite orders
        // on two threads could deadlock.
        std::lock_guard captureLock(capture_->mutex);
        readsWhenFinished_.push_back(capture_->reads);
        return result;
    }

    void script(Pass pass) {
        std::lock_guard lock(mutex_);
        passes_.push_back(std::move(pass));
    }
    void scriptSegments(std::vector<TranscriptionSegment> segments) {
        script([segments](const TranscriptionCallback&) { return segments; });
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Whether `count` passes have run and the loop has come round after the last of them, which it
    // does only once that pass's result is in the state.
    bool done(std::size_t count) const {
        // `count` must be at least 1, since it indexes the entry count - 1. If the first pass
        // finished after 5 reads of the capture, done(1) turns true at the 6th, which opens the
        // next round.
        std::lock_guard lock(mutex_);
        if (readsWhenFinished_.size() < count) return false;
        std::lock_guard captureLock(capture_->mutex);
        return capture_->reads > readsWhenFinished_[count - 1];
    }

private:
    const std::shared_ptr<ScriptedCapture> capture_;
    mutable std::mutex mutex_;
    std::deque<Pass> passes_;
    std::vector<Call> calls_;
    std::vector<std::size_t> readsWhenFinished_;
};

// A transcriber over the scripted parts, streaming on a thread of its own; every state it announces
// is kept.
struct Streaming {
    // Sets up the transcriber but does not start it, so a test can still change the capture first.
    // The state callback keeps a pointer to this object, which must therefore stay where it is
    // until the loop has ended.
    explicit Streaming(std::function<void(AudioStreamTranscriber::Parameters&)> adjust = nullptr) {
        PulseRig::get();  // recording is allowed when a sound server answers
        AudioStreamTranscriber::Parameters parameters;
        parameters.audioProcessor = capture;
        parameters.transcribeTask = task;
        parameters.useVAD = false;
        parameters.stateChangeCallback = [this](const State& before, const State& after) {
            std::lock_guard lock(mutex);
            // Each announced `before` must equal the previous `after`; the first is compared with
            // a default State. A lost or reordered change therefore fails whichever test is
            // running.
            EXPECT_EQ(before, latest) << "a change announced out of order";
            latest = after;
            states.push_back(after);
        };
        // Runs after the defaults so that a test can override them, and before create() so that
        // the transcriber is built with the result.
        if (adjust) adjust(parameters);
        transcriber = AudioStreamTranscriber::create(parameters);
    }
    ~Streaming() {
        // Stop first, then join, also when a test leaves early on a failed ASSERT. The join has to
        // happen here: `failure` and `returned` are declared after `loop`, so they would be
        // destroyed before the jthread's own destructor joined a thread that still writes them. A
        // test that never called start() has no thread to join.
        transcriber->stopStreamTranscription();
        if (loop.joinable()) loop.join();
    }

    // Returns once the capture has started, because starting clears its buffers and installs the
    // callback; audio fed earlier would vanish. The ASSERT leaves only this helper, not the test
    // that called it.
    void start() {
        // The token is the jthread's own, so `loop.request_stop()` cancels the caller of the
        // start, a different way out from stopStreamTranscription().
        loop = std::jthread([this](std::stop_token stop) {
            try {
                transcriber->startStreamTranscription(stop);
            } catch (...) {
                // An exception that left the thread function would terminate the process, so it is
                // kept for the test to examine.
                failure = std::current_exception();
            }
            // Set last: a test that sees it true can read `failure` without a lock, since the
            // atomic store publishes the write before it.
            returned = true;
        });
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(capture->mutex);
                return capture->starts > 0;
            },
            testwait::kHangBound));
    }
    State last() {
        std::lock_guard lock(mutex);
        return latest;
    }
    bool waitForState(const std::function<bool(const State&)>& holds) {
        return waitUntil([&] { return holds(last()); }, testwait::kHangBound);
    }
    // Once this holds, the state already shows the result of pass `count`, so tests can check it
    // without further waiting.
    bool waitForPasses(std::size_t count) {
        return waitUntil([&] { return task->done(count); }, testwait::kHangBound);
    }

    std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
    std::shared_ptr<ScriptedTask> task = std::make_shared<ScriptedTask>(capture);
    std::shared_ptr<AudioStreamTranscriber> transcriber;
    std::mutex mutex;
    State latest;
    std::vector<State> states;
    std::jthread loop;
    std::exception_ptr failure;
    std::atomic<bool> returned{false};
};

// Matches a whole line, not a part of one.
bool logged(LogCapture& log, const std::string& line) {
    const auto lines = log.snapshot();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(AudioStreamTranscriber, WaitsForMoreThanASecondOfNewAudio) {
    Streaming streaming;
    streaming.start();
    // 8 buffers, 12800 samples: less than a second, so no pass may start.
    streaming.capture->feed(0.8f, 0.9f);
    EXPECT_TRUE(streaming.waitForState([](const State& s) { return s.currentText == "Waiting for speech..."; }));
    // A pass that does not happen gives no signal to wait for, so the loop gets some time in which
    // it could wrongly start one.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(streaming.task->calls().empty());

    // Now 12 buffers are held, 12 × 1600 = 19200 samples or 1.2 s. The earlier 0.8 s still counts
    // as new because no pass took it.
    streaming.capture->feed(0.4f, 0.9f);
    ASSERT_TRUE(streaming.waitForPasses(1));
    const auto calls = streaming.task->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples, 19200u);
    EXPECT_EQ(calls[0].clipTimestamps, std::vector<float>{0.0f});
    EXPECT_EQ(streaming.last().lastBufferSize, 19200);
    EXPECT_TRUE(streaming.waitForState([](const State& s) { return s.bufferEnergy.size() == 12; }))
        << "the energies follow the capture";
}

TEST(AudioStreamTranscriber, SkipsPassesWhileTheNewAudioHoldsNoVoice) {
    LogCapture log;
    Streaming streaming([](auto& p) {
        p.useVAD = true;
        p.silenceThreshold = 0.3f;
    });
    streaming.start();
    streaming.capture->feed(1.0f, 0.3f);  // at the threshold is not voice
    streaming.capture->feed(1.0f, 0.1f);
    EXPECT_TRUE(
        waitUntil([&] { return logged(log, "No voice detected, skipping transcribe"); }, testwait::kHangBound));
    // A skipped round does not mark the audio as handled: the 2 s stay new and are examined again
    // with whatever follows.
    EXPECT_EQ(streaming.last().lastBufferSize, 0);
    EXPECT_TRUE(streaming.task->calls().empty());

    // Voice in the examined part of the new audio (all but its newest second) starts a pass.
    streaming.capture->feed(0.5f, 0.6f);
    // After the previous feed alone, 2.5 s are held and the voice at 2.0–2.5 s lies in the newest
    // second, so no pass starts. With this silent second the examined part reaches 2.5 s and takes
    // the voice in, and the pass gets all 3.5 s: 35 × 1600 = 56000 samples.
    streaming.capture->feed(1.0f, 0.0f);
    ASSERT_TRUE(streaming.waitForPasses(1));
    EXPECT_EQ(streaming.last().lastBufferSize, 56000);
}

// All but the newest segments of a pass are confirmed, and once confirmed, what they cover is dropped:
// the next pass gets only the audio from the confirmed end on, and its times are moved back into the
// capture's.
TEST(AudioStreamTranscriber, ConfirmsAllButTheNewestSegmentsAndDropsWhatTheyCover) {
    Streaming streaming([](auto& p) { p.requiredSegmentsForConfirmation = 2; });
    auto& task = *streaming.task;
    streaming.start();

    // Scripted before the audio is fed, here and below: a pass may start as soon as enough audio
    // is there, and one that finds no script returns no segments.
    task.scriptSegments(segmentsEnding(0, {1.0f, 2.0f}));  // no more than the two kept back: none confirmed
    streaming.capture->feed(3.0f, 0.5f);
    ASSERT_TRUE(streaming.waitForPasses(1));
    State state = streaming.last();
    EXPECT_TRUE(state.confirmedSegments.empty());
    EXPECT_EQ(state.unconfirmedSegments, segmentsEnding(0, {1.0f, 2.0f}));
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 0.0f);

    // Five segments less the two kept back leave three to confirm, the last of which ends at 9 s.
    // The capture then holds 15 - 9 = 6 s.
    task.scriptSegments(segmentsEnding(0, {4.0f, 7.5f, 9.0f, 12.0f, 14.5f}));
    streaming.capture->feed(12.0f, 0.5f);
    ASSERT_TRUE(streaming.waitForPasses(2));
    state = streaming.last();
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 9.0f);
    const auto five = segmentsEnding(0, {4.0f, 7.5f, 9.0f, 12.0f, 14.5f});
    EXPECT_EQ(state.confirmedSegments, std::vector<TranscriptionSegment>(five.begin(), five.begin() + 3));
    EXPECT_EQ(state.unconfirmedSegments, std::vector<TranscriptionSegment>(five.begin() + 3, five.end()));
    EXPECT_EQ(streaming.capture->stored(), 6u * 16000) << "the confirmed 9 s are dropped";

    // Candidates that end no later than the confirmed end confirm nothing.
    task.scriptSegments(segmentsEnding(0, {0.0f, 3.0f, 5.0f}));
    // The third pass gets 6 + 2 = 8 s, and its time 0 is 9 s in the capture. Its one candidate is
    // 0–0, which becomes 9–9 and does not pass the confirmed end. The two kept back become 9–12
    // and 12–14.
    streaming.capture->feed(2.0f, 0.5f);
    ASSERT_TRUE(streaming.waitForPasses(3));
    state = streaming.last();
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 9.0f);
    EXPECT_EQ(state.confirmedSegments.size(), 3u);
    ASSERT_EQ(state.unconfirmedSegments.size(), 2u);
    EXPECT_EQ(state.unconfirmedSegments[0].start, 9.0f);
    EXPECT_EQ(state.unconfirmedSegments[1].end, 14.0f);

    // Nothing was dropped after the third pass, so this one gets 8 + 2 = 10 s, still from 9 s on.
    // Its first two segments are confirmed as 9–12 and 12–14.5, and the rest wait as 14.5–16 and
    // 16–17.
    task.scriptSegments(segmentsEnding(0, {3.0f, 5.5f, 7.0f, 8.0f}));
    streaming.capture->feed(2.0f, 0.5f);
    ASSERT_TRUE(streaming.waitForPasses(4));
    const auto calls = task.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].samples, 15u * 16000);
    EXPECT_EQ(calls[2].samples, 8u * 16000) << "the third pass starts at the confirmed end";
    EXPECT_EQ(calls[2].clipTimestamps, std::vector<float>{0.0f});
    EXPECT_EQ(calls[3].samples, 10u * 16000);
    state = streaming.last();
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 14.5f);
    ASSERT_EQ(state.confirmedSegments.size(), 5u);
    EXPECT_EQ(state.confirmedSegments[3].start, 9.0f);
    EXPECT_EQ(state.confirmedSegments[3].end, 12.0f);
    // The scripted seek is left at its default, so this is the offset alone: 9 s × 16000 samples.
    EXPECT_EQ(state.confirmedSegments[3].seek, 144000) << "seeks move back into the capture too";
    EXPECT_EQ(state.confirmedSegments[4].end, 14.5f);
    ASSERT_EQ(state.unconfirmedSegments.size(), 2u);
    EXPECT_EQ(state.unconfirmedSegments[1].end, 17.0f);
    // Holds for every announced state, not just those at the end of a pass: the confirmed end
    // never moves back.
    for (std::size_t i = 1; i < streaming.states.size(); ++i)
        ASSERT_GE(streaming.states[i].lastConfirmedSegmentEndSeconds,
                  streaming.states[i - 1].lastConfirmedSegmentEndSeconds);
}

// Decoded times inside the padded window can end past the captured audio: only what was captured is
// dropped, and later passes still start and land where the capture says.
TEST(AudioStreamTranscriber, AConfirmedEndPastTheCaptureDropsOnlyWhatWasCaptured) {
    Streaming streaming([](auto& p) { p.requiredSegmentsForConfirmation = 1; });
    auto& task = *streaming.task;
    streaming.start();
    // With one segment kept back, 0–2 and 2–5 are confirmed, yet only 3 s were captured. The
    // confirmed end is 5 s while the drop can take just 3 s, which leaves the capture empty.
    task.scriptSegments(segmentsEnding(0, {2.0f, 5.0f, 6.0f}));
    streaming.capture->feed(3.0f, 0.5f);
    ASSERT_TRUE(streaming.waitForPasses(1));
    EXPECT_EQ(streaming.last().lastConfirmedSegmentEndSeconds, 5.0f);
    EXPECT_EQ(streaming.capture->stored(), 0u);

    // The array now starts at 3 s in the capture, the amount dropped, not at the confirmed 5 s.
    // The clip therefore starts at 5 - 3 = 2 s, and the segments 2–3 and 3–4 land at 5–6 and 6–7,
    // the first of them confirmed.
    task.scriptSegments(segmentsEnding(2.0f, {3.0f, 4.0f}));  // times of the array it is handed
    streaming.capture->feed(2.0f, 0.5f);
    ASSERT_TRUE(streaming.waitForPasses(2));
    const auto calls = task.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].samples, 2u * 16000);
    EXPECT_EQ(calls[1].clipTimestamps, std::vector<float>{2.0f}) << "the confirmed end, 3 s into what is left";
    const State state = streaming.last();
    // Counted from the start of the capture, dropped audio included: 3 s dropped and 2 s still
    // stored.
    EXPECT_EQ(state.lastBufferSize, 5 * 16000);
    ASSERT_EQ(state.confirmedSegments.size(), 3u);
    EXPECT_EQ(state.confirmedSegments[2].start, 5.0f);
    EXPECT_EQ(state.confirmedSegments[2].end, 6.0f);
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 6.0f);
}

// However long the stream runs, a pass gets only the unconfirmed tail and the capture keeps only that.
TEST(AudioStreamTranscriber, PassesStayBoundedAsTheStreamGrows) {
    Streaming streaming([](auto& p) { p.requiredSegmentsForConfirmation = 1; });
    streaming.start();
    std::size_t largest = 0;
    for (std::size_t pass = 1; pass <= 20; ++pass) {
        // Each pass: a segment for all but the last second, and that second kept back.
        streaming.task->script([&](const TranscriptionCallback&) {
            // run() notes the call before it runs the script, so the last entry is this very pass.
            // The first gets 4 s and confirms 3; each later one gets the 1 s kept back plus 4 new
            // ones and confirms 4.
            const float seconds = float(streaming.task->calls().back().samples) / 16000;
            return segmentsEnding(0, {seconds - 1, seconds});
        });
        streaming.capture->feed(4.0f, 0.5f);
        ASSERT_TRUE(streaming.waitForPasses(pass));
        largest = std::max(largest, streaming.capture->stored());
    }
    const State state = streaming.last();
    EXPECT_EQ(state.confirmedSegments.size(), 20u);
    // 3 s from the first pass and 4 s from each of the other 19: 3 + 76 = 79, one second short of
    // the 80 s fed.
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 79.0f);
    EXPECT_EQ(state.lastBufferSize, 80 * 16000);
    for (const auto& call : streaming.task->calls()) ASSERT_LE(call.samples, 5u * 16000);
    EXPECT_LE(largest, 5u * 16000);
}

TEST(AudioStreamTranscriber, ProgressReportsShowTheWindowBeingDecoded) {
    LogCapture log(Logging::LogLevel::info);
    Streaming streaming;
    streaming.start();
    auto report = [](std::string text, double fallbacks) {
        TranscriptionProgress progress;
        progress.text = std::move(text);
        progress.timings.totalDecodingFallbacks = fallbacks;
        return progress;
    };
    std::vector<State> during;
    streaming.task->script([&](const TranscriptionCallback& callback) {
        // Three reports in a row. "second" is shorter than "first window" with the fallbacks
        // unchanged, so the earlier text moves to the unconfirmed texts. "s" is shorter too, but
        // the fallbacks rose from 0 to 1, so it replaces "second" without keeping it.
        callback(report("first window", 0));
        callback(report("second", 0));  // shorter, same fallbacks: a new window began
        callback(report("s", 1));       // shorter, one more fallback: a retry of it
        // Checked from inside the pass, because its end clears both the current and the
        // unconfirmed text.
        EXPECT_TRUE(streaming.waitForState([](const State& s) { return s.currentText == "s"; }));
        during.push_back(streaming.last());
        return segmentsEnding(0, {1.0f});
    });
    streaming.capture->feed(1.5f, 0.5f);
    ASSERT_TRUE(streaming.waitForPasses(1));
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].unconfirmedText, std::vector<std::string>{"first window"});
    EXPECT_EQ(during[0].currentFallbacks, 1);
    EXPECT_TRUE(logged(log, "Fallback occured: 1"));
    // The pass's end shows its segments instead (and the loop then waits for more audio).
    const State after = streaming.last();
    EXPECT_TRUE(after.currentText.empty() || after.currentText == "Waiting for speech...") << after.currentText;
    EXPECT_TRUE(after.unconfirmedText.empty());
    EXPECT_EQ(after.unconfirmedSegments.size(), 1u);
}

// The answer to each progress report: stop the window when its newest tokens repeat too much or its
// tokens are too unlikely; otherwise let it go on.
TEST(AudioStreamTranscriber, StopsWindowsThatRepeatThemselvesOrLoseConfidence) {
    const std::vector<std::int64_t> repeating(80, 440);
    // A fixed seed gives the same tokens on every run. The upper 16 bits are used because the low
    // bits of such a generator repeat after short periods.
    std::vector<std::int64_t> varied;
    std::uint32_t seed = 12345;
    for (int t = 0; t < 80; ++t) {
        seed = seed * 1664525u + 1013904223u;
        varied.push_back(std::int64_t(seed >> 16));
    }
    // Checks the test's own data: if the newest 60 varied tokens compressed to 2.4 or more, the
    // "varied tokens" case would expect the wrong answer.
    ASSERT_LT(TextUtilities::compressionRatio(std::vector<std::int64_t>(varied.end() - 60, varied.end())), 2.4f);
    // One progress report and the answer expected for it: false stops the window, no value lets it
    // go on. The compression check needs more tokens than its window of 60, so 80 repeating ones
    // are stopped and exactly 60 are not.
    struct Case {
        const char* what;
        std::vector<std::int64_t> tokens;
        std::optional<float> avgLogprob;
        std::optional<float> compressionThreshold;
        std::optional<float> logProbThreshold;
        std::optional<bool> answer;
    } cases[] = {
        {"repeating tokens past the window", repeating, -0.1f, 2.4f, -1.0f, false},
        {"as many tokens as the window are not checked", std::vector<std::int64_t>(60, 440), -0.1f, 2.4f, -1.0f,
         std::nullopt},
        {"varied tokens", varied, -0.1f, 2.4f, -1.0f, std::nullopt},
        {"no compression threshold checks no ratio", repeating, -0.1f, std::nullopt, -1.0f, std::nullopt},
        {"too unlikely", varied, -1.5f, 2.4f, -1.0f, false},
        {"no log-probability threshold", varied, -1.5f, 2.4f, std::nullopt, std::nullopt},
        {"no average yet", varied, std::nullopt, 2.4f, -1.0f, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Streaming streaming([&](auto& p) {
            p.compressionCheckWindow = 60;
            p.decodingOptions.compressionRatioThreshold = c.compressionThreshold;
            p.decodingOptions.logProbThreshold = c.logProbThreshold;
        });
        streaming.start();
        // The outer optional tells whether the callback was asked at all, the inner one is its
        // answer. A single optional could not tell a pass that never ran from an answer to go on.
        std::optional<std::optional<bool>> answer;
        streaming.task->script([&](const TranscriptionCallback& callback) {
            TranscriptionProgress progress;
            progress.tokens = c.tokens;
            progress.avgLogprob = c.avgLogprob;
            answer = callback(progress);
            return std::vector<TranscriptionSegment>{};
        });
        streaming.capture->feed(1.5f, 0.5f);
        ASSERT_TRUE(streaming.waitForPasses(1));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.answer);
    }
}

TEST(AudioStreamTranscriber, StartsOnceAndStopsOnRequest) {
    LogCapture log(Logging::LogLevel::info);
    Streaming streaming([](auto& p) { p.inputDeviceID = 7; });
    streaming.start();
    // Called on the test's own thread, so a second start that streamed instead of returning would
    // block the test here.
    streaming.transcriber->startStreamTranscription();  // already streaming: returns at once
    {
        std::lock_guard lock(streaming.capture->mutex);
        EXPECT_EQ(streaming.capture->startedWith, std::optional<AudioProcessing::DeviceID>(7));
        EXPECT_EQ(streaming.capture->starts, 1);
    }

    streaming.transcriber->stopStreamTranscription();
    ASSERT_TRUE(waitUntil([&] { return streaming.returned.load(); }, testwait::kHangBound));
    // A requested stop ends the start with a normal return; only a failure or a cancelled caller
    // makes it throw.
    EXPECT_FALSE(streaming.failure);
    EXPECT_FALSE(streaming.last().isRecording);
    EXPECT_GE(streaming.capture->stops, 1);
    const auto lines = log.snapshot();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Realtime transcription has started"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Realtime transcription has ended"), lines.end());
}

// A failed pass ends streaming, and its error reaches the caller of the start, not only the log.
TEST(AudioStreamTranscriber, AFailedPassEndsStreamingWithItsError) {
    LogCapture log;
    Streaming streaming;
    streaming.start();
    // The return type is spelled out because a body that only throws would be deduced to return
    // void, which does not fit Pass.
    streaming.task->script([](const TranscriptionCallback&) -> std::vector<TranscriptionSegment> {
        throw WhisperError::transcriptionFailed("Encoder output is nil");
    });
    streaming.capture->feed(1.5f, 0.5f);
    // Waits for the start to return, not for the pass: a script that throws is never counted by
    // done().
    ASSERT_TRUE(waitUntil([&] { return streaming.returned.load(); }, testwait::kHangBound));
    ASSERT_TRUE(streaming.failure);
    EXPECT_THROW(std::rethrow_exception(streaming.failure), WhisperError);
    EXPECT_FALSE(streaming.last().isRecording) << "the end of streaming reaches the state callback";
    EXPECT_GE(streaming.capture->stops, 1);
    const auto lines = log.snapshot();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Error: ") && line.find("Encoder output is nil") != std::string::npos;
    }));
}

TEST(AudioStreamTranscriber, ACaptureThatCannotStartEndsStreamingAtOnce) {
    Streaming streaming;
    streaming.capture->refuseStart = true;
    // Called directly, not through Streaming::start(), which waits for a start the refusing
    // capture never counts. By the time it throws, both changes have been announced: recording on,
    // then off.
    EXPECT_THROW(streaming.transcriber->startStreamTranscription(), WhisperError);
    ASSERT_GE(streaming.states.size(), 2u);
    EXPECT_TRUE(streaming.states.front().isRecording);
    EXPECT_FALSE(streaming.states.back().isRecording);
}

TEST(AudioStreamTranscriber, ACancelledCallerEndsStreamingWithTheCancellation) {
    Streaming streaming;
    streaming.start();
    // Cancels the token handed to the start, with no call to stopStreamTranscription(), so the
    // start ends with CancellationError instead of a normal return.
    streaming.loop.request_stop();
    ASSERT_TRUE(waitUntil([&] { return streaming.returned.load(); }, testwait::kHangBound));
    ASSERT_TRUE(streaming.failure);
    EXPECT_THROW(std::rethrow_exception(streaming.failure), CancellationError);
    EXPECT_FALSE(streaming.last().isRecording);
}

// The whole path on the private sound server: speech played into the default microphone, captured
// live, and transcribed pass after pass by a tiny random-weight model (what it says is noise; the
// states are what count).
TEST(AudioStreamTranscriberOnTheMicrophone, StreamsSpeechPlayedIntoTheMicrophone) {
    const auto& rig = PulseRig::get();
    TinyModelRig models;
    const auto engine = models.engine();
    SKIP_UNLESS_PRODUCTS_RUN();
    std::mutex mutex;
    std::vector<State> states;
    AudioStreamTranscriber::Parameters parameters;
    parameters.audioEncoder = engine->audioEncoder();
    parameters.featureExtractor = engine->featureExtractor();
    parameters.segmentSeeker = engine->segmentSeeker();
    parameters.textDecoder = engine->textDecoder();
    parameters.tokenizer = engine->tokenizer();
    parameters.decodingOptions = TinyModelRig::quickOptions();
    parameters.stateChangeCallback = [&](const State&, const State& after) {
        std::lock_guard lock(mutex);
        states.push_back(after);
    };
    const auto transcriber = AudioStreamTranscriber::create(parameters);
    // The callback can run on another thread, so the newest state is copied under the lock. Before
    // the first announcement a default State stands in.
    auto last = [&] {
        std::lock_guard lock(mutex);
        return states.empty() ? State() : states.back();
    };

    std::exception_ptr failure;
    std::jthread loop([&] {
        try {
            transcriber->startStreamTranscription();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Speech played before the capture runs would not be recorded, so playing waits until the loop
    // reports that it is waiting for audio.
    ASSERT_TRUE(waitUntil([&] { return last().currentText == "Waiting for speech..."; }, testwait::kHangBound));
    rig.playSpeech("usb_sink");
    rig.playSpeech("usb_sink");
    // The buffer size moves only when a pass takes the audio, so more than 16000 samples shows
    // that a pass ran on over a second of it.
    EXPECT_TRUE(waitUntil([&] { return last().lastBufferSize > 16000; }, testwait::kHangBound))
        << "no pass ran on the speech";
    transcriber->stopStreamTranscription();
    // Joined before `failure` and the final states are read, so the loop can no longer change
    // them. The stop was requested, so any exception is a real failure and is thrown on to the
    // test.
    loop.join();
    if (failure) std::rethrow_exception(failure);

    std::lock_guard lock(mutex);
    ASSERT_FALSE(states.empty());
    EXPECT_FALSE(states.back().isRecording);
    const State& final = states.back();
    ASSERT_GT(final.bufferEnergy.size(), 30u);
    EXPECT_GT(*std::max_element(final.bufferEnergy.begin(), final.bufferEnergy.end()), 0.3f) << "the speech is voice";
    // One energy covers 0.1 s, so 50 of them mean 5 s captured.
    const float captured = float(final.bufferEnergy.size()) * 0.1f;
    for (std::size_t i = 1; i < states.size(); ++i)
        ASSERT_GE(states[i].lastConfirmedSegmentEndSeconds, states[i - 1].lastConfirmedSegmentEndSeconds);
    for (const auto* list : {&final.confirmedSegments, &final.unconfirmedSegments})
        for (const auto& segment : *list) {
            EXPECT_GE(segment.start, 0.0f);
            EXPECT_LE(segment.start, segment.end);
            // Audio is padded to a 30 s window for decoding, so random weights can give times past
            // the captured end, but by no more than one window: with 5 s captured, nothing may end
            // after 35 s.
            EXPECT_LE(segment.end, captured + 30.0f) << "a segment beyond its window";
        }
}
