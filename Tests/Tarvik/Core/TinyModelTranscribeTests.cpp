// The window loop on the engine's own stages: a tiny random-weight model loaded by the facade,
// transcribing espeak-ng speech. Random weights say nothing sensible, so the checks are of shape:
// windows, timings, progress, segments inside the audio.

#include "AudioTestSupport.h"
#include "Tarvik/Core/TranscribeTask.h"
#include "Tarvik/Tarvik.h"
#include "TinyModelRig.h"
#include "Tarvik/Utilities/WhisperError.h"
#include "WhisperTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <limits>
#include <set>

// At 16 kHz, 35 s is 560000 samples, more than one 30 s window of 480000, so the loop has to go
// round at least twice.
TEST(TinyModelTranscribe, SpeechOverTwoWindowsGivesTimedSegmentsInsideTheAudio) {
    TinyModelRig rig;
    const auto audio = rig.speech(35.0);
    const auto engine = rig.engine();
    SKIP_UNLESS_PRODUCTS_RUN();

    const auto progress = std::make_shared<Progress>();
    TranscribeTask task(engine->currentTimings(), progress, engine->stages());
    std::vector<std::vector<TranscriptionSegment>> windows;
    task.setSegmentDiscoveryCallback([&](const auto& segments) { windows.push_back(segments); });
    // windowIds is filled under a lock, so the test does not depend on which thread reports
    // progress.
    std::mutex mutex;
    std::set<std::int64_t> windowIds;
    const auto result = task.run(audio, TinyModelRig::quickOptions(true), [&](const TranscriptionProgress& p) {
        std::lock_guard lock(mutex);
        windowIds.insert(p.windowId);
        // An empty optional gives the decoder no opinion on whether to go on.
        return std::optional<bool>();
    });

    const auto timings = result->timings();
    EXPECT_GE(timings.totalEncodingRuns, 2);
    // Features and audio preparation run once for an encoded window; a count out of step would
    // mean a stage was repeated or skipped.
    EXPECT_EQ(timings.totalLogmelRuns, timings.totalEncodingRuns);
    EXPECT_EQ(timings.totalAudioProcessingRuns, timings.totalEncodingRuns);
    EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, 35.0);
    EXPECT_GT(timings.encoding, 0);
    EXPECT_GT(timings.logmels, 0);
    EXPECT_GT(timings.totalDecodingLoops, 0);
    EXPECT_GT(timings.fullPipeline, timings.encoding);
    EXPECT_LT(timings.firstTokenTime, secondsSinceEpoch(std::chrono::system_clock::now()));
    EXPECT_EQ(progress->completedUnitCount(), static_cast<std::int64_t>(audio.size()));
    EXPECT_EQ(progress->totalUnitCount(), static_cast<std::int64_t>(audio.size()));

    const auto segments = result->segments();
    // The callback and the final result must agree on the number of segments: nothing may be added
    // or lost after a window was reported.
    std::size_t fromWindows = 0;
    for (const auto& w : windows) fromWindows += w.size();
    EXPECT_EQ(fromWindows, segments.size());
    EXPECT_EQ(result->language(), "en");
    for (const auto& s : segments) {
        SCOPED_TRACE(s.text);
        // seek counts samples while start and end are seconds, so a seek of 480000 stands for
        // 30.0. The millisecond of slack absorbs float rounding.
        EXPECT_GE(s.start, s.seek / 16000.0f - 1e-3f);
        EXPECT_LE(s.start, s.end);
        EXPECT_LE(s.end, 35.0f + 1e-3f);
        EXPECT_LT(s.seek, static_cast<std::int64_t>(audio.size()));
        // Words are optional even with word timestamps asked for, so only segments that carry them
        // are checked.
        if (s.words)
            for (const auto& word : *s.words) {
                EXPECT_GE(word.start, s.start - 1e-3f);
                EXPECT_LE(word.end, s.end + 1e-3f);
            }
    }
    // Every report names a window of this run.
    for (const auto id : windowIds) EXPECT_LT(id, static_cast<std::int64_t>(timings.totalEncodingRuns));
}

TEST(TinyModelTranscribe, AFileThroughTheFacadeWholeAndPieceByPiece) {
    TinyModelRig rig;
    const auto file = rig.speechFile(40.0);
    const auto engine = rig.engine();
    SKIP_UNLESS_PRODUCTS_RUN();
    std::vector<TranscriptionState> states;
    engine->setTranscriptionStateCallback([&](TranscriptionState s) { states.push_back(s); });
    const auto whole = engine->transcribe(file.string(), std::nullopt, TinyModelRig::quickOptions());
    ASSERT_EQ(whole.size(), 1u);
    // The whole sequence is compared, order included. It is checked before the second
    // transcription because the callback stays set.
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                       TranscriptionState::transcribing, TranscriptionState::finished}));
    EXPECT_DOUBLE_EQ(whole[0]->timings().inputAudioSeconds, 40.0);
    EXPECT_GT(whole[0]->timings().audioLoading, 0);

    // The same file is now loaded in pieces, which gives a result per piece instead of the single
    // one above.
    const AudioInputOptions incremental(AudioInputOptions::ChannelMode::sumChannels(),
                                        AudioInputOptions::AudioLoadingMode::incremental(15.0, 2));
    const auto pieces = engine->transcribe(file.string(), incremental, TinyModelRig::quickOptions());
    ASSERT_GE(pieces.size(), 2u);
    for (const auto& result : pieces) {
        ASSERT_TRUE(result->seekTime());
        for (const auto& segment : result->segments()) {
            // Segment times count from the start of the file, not of the piece: a piece starting
            // at 15 s may not hold a segment starting at 2 s.
            EXPECT_GE(segment.start, *result->seekTime() - 1e-3f);
            EXPECT_LE(segment.end, 40.0f + 1e-3f);
        }
    }
}

TEST(TinyModelTranscribe, BadInput) {
    TinyModelRig rig;
    const auto engine = rig.engine();
    SKIP_UNLESS_PRODUCTS_RUN();

    // No samples: nothing to decode, an empty transcript rather than an error.
    const auto empty = engine->transcribe(std::vector<float>{}, std::nullopt);
    // Even with nothing to decode the caller gets one result, so reading the first element stays
    // valid.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0]->text(), "");
    EXPECT_TRUE(empty[0]->segments().empty());

    // Samples that are not numbers come from a broken source: refused, with no model call.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> samples(5 * 16000, 0.1f);
        // One bad sample among 80000 is enough to refuse the whole input, wherever it lies.
        samples[12345] = bad;
        try {
            engine->transcribe(samples, std::nullopt);
            ADD_FAILURE() << "no failure";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), WhisperError::Case::transcriptionFailed);
            EXPECT_EQ(error.message(), "The audio holds samples that are not numbers.");
        }
    }

    // Models unloaded while a transcription runs: it fails instead of decoding with half a model.
    const auto audio = rig.speech(45.0);
    // The callback runs between windows, and 45 s needs a second one, so the unload falls in the
    // middle of the run. After the last window it would come too late to make the run fail.
    engine->setSegmentDiscoveryCallback([&](const auto&) { engine->unloadModels(); });
    try {
        engine->transcribe(audio, TinyModelRig::quickOptions());
        ADD_FAILURE() << "no failure";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Case::modelsUnavailable);
    }
    // The next transcription loads them again.
    engine->setSegmentDiscoveryCallback(nullptr);
    // The failed run must not have reloaded anything by itself. This has to be read before the
    // next call, which loads the models on demand.
    EXPECT_EQ(engine->modelState(), ModelState::unloaded);
    EXPECT_EQ(engine->transcribe(audio, TinyModelRig::quickOptions()).size(), 1u);
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
}
