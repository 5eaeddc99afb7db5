// The window loop on the engine's own stages: a tiny random-weight model loaded by the facade,
// transcribing espeak-ng speech. Random weights say nothing sensible, so the checks are of shape:
// windows, timings, progress, segments inside the audio.

#include "AudioTestSupport.h"
#include "Platform/CoreML/Whisper/WhisperModelWriter.h"
#include "Tarvik/Core/TranscribeTask.h"
#include "Tarvik/Tarvik.h"
#include "TinyModelRig.h"
#include "WhisperTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

// Runs a whole transcription through the engine's real stages. The two callbacks collect segments
// and window ids, which are then compared with the timings and with the length of the audio.
TEST(TinyModelTranscribe, SpeechOverTwoWindowsGivesTimedSegmentsInsideTheAudio) {
    TinyModelRig rig;
    // Longer than one 30 s window, so at least two must be encoded. The exact number depends on
    // where the random weights make the next window start.
    const auto audio = rig.speech(35.0);
    const auto engine = rig.engine();

    const auto progress = std::make_shared<Progress>();
    TranscribeTask task(engine->currentTimings(), progress, engine->audioProcessor(), engine->audioEncoder(),
                        engine->featureExtractor(), engine->segmentSeeker(), engine->textDecoder(), engine->tokenizer());
    std::vector<std::vector<TranscriptionSegment>> windows;
    task.setSegmentDiscoveryCallback([&](const auto& segments) { windows.push_back(segments); });
    // Guards the id set, since progress reports may come from another thread than the one running
    // the task.
    std::mutex mutex;
    std::set<std::int64_t> windowIds;
    const auto result = task.run(audio, TinyModelRig::quickOptions(true), [&](const TranscriptionProgress& p) {
        std::lock_guard lock(mutex);
        windowIds.insert(p.windowId);
        return std::optional<bool>();
    });

    const auto timings = result->timings();
    EXPECT_GE(timings.totalEncodingRuns, 2);
    // Each window is cut, turned into a mel spectrogram and encoded once, so the three counts
    // agree.
    EXPECT_EQ(timings.totalLogmelRuns, timings.totalEncodingRuns);
    EXPECT_EQ(timings.totalAudioProcessingRuns, timings.totalEncodingRuns);
    EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, 35.0);
    EXPECT_GT(timings.encoding, 0);
    EXPECT_GT(timings.logmels, 0);
    EXPECT_GT(timings.totalDecodingLoops, 0);
    EXPECT_GT(timings.fullPipeline, timings.encoding);
    EXPECT_LT(timings.firstTokenTime, engineClockNow());
    // Progress is counted in samples: 35 s at 16000 per second is 560000 units, all completed at
    // the end.
    EXPECT_EQ(progress->completedUnitCount(), static_cast<std::int64_t>(audio.size()));
    EXPECT_EQ(progress->totalUnitCount(), static_cast<std::int64_t>(audio.size()));

    const auto segments = result->segments();
    // Window ids count from zero, so they stay below the number of encoding runs.
    std::size_t fromWindows = 0;
    for (const auto& w : windows) fromWindows += w.size();
    // Every segment of the result was handed to the discovery callback once.
    EXPECT_EQ(fromWindows, segments.size());
    EXPECT_EQ(result->language(), "en");
    for (const auto& s : segments) {
        SCOPED_TRACE(s.text);
        // `seek` is a sample index, so 480000 / 16000 = 30.0 s is the earliest start for a segment
        // of a window beginning there. The millisecond allows for float rounding.
        EXPECT_GE(s.start, s.seek / 16000.0f - 1e-3f);
        EXPECT_LE(s.start, s.end);
        EXPECT_LE(s.end, 35.0f + 1e-3f);
        EXPECT_LT(s.seek, static_cast<std::int64_t>(audio.size()));
        if (s.words)
            for (const auto& word : *s.words) {
                EXPECT_GE(word.start, s.start - 1e-3f);
                EXPECT_LE(word.end, s.end + 1e-3f);
            }
    }
    // Every report names a window of this run.
    for (const auto id : windowIds) EXPECT_LT(id, static_cast<std::int64_t>(timings.totalEncodingRuns));
}
