// The window loop's rules on scripted stages: clips, windows, seeks, segments, fallbacks, language,
// word timings, progress, callbacks, failures and stopping.

#include "FakeStages.h"
#include "LogCapture.h"
#include "Base/Cancellation.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace {

// Quiet constant audio at 16 kHz: seconds(2.5) is 40000 samples. The stages are scripted, so the
// length is what matters and not the sound.
std::vector<float> seconds(double s) { return std::vector<float>(static_cast<std::size_t>(s * 16000), 0.01f); }

// Start and length of the windows in the order they were journalled, both in samples, so that a
// run can be compared with a plain list of pairs.
std::vector<std::pair<std::int64_t, std::int64_t>> windowsOf(const StageJournal& journal) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& w : journal.windows) out.emplace_back(w.seek, w.segmentSize);
    return out;
}

// Matches a complete log line, not a part of one.
bool hasLine(const LogCapture& log, const std::string& text) {
    return std::find(log.lines.begin(), log.lines.end(), text) != log.lines.end();
}

}  // namespace

// Clip times are a flat list of start and end pairs in seconds, turned into samples by 16000: a
// clip from 1 to 3 s becomes a window at 16000 of 32000 samples. A last start without an end runs
// to the end of the audio, and a clip longer than 480000 samples is split, as 70 s is into 480000,
// 480000 and 160000.
TEST(TranscribeTask, ClipsDecideTheWindows) {
    using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* name;
        double audioSeconds;
        std::vector<float> clips;
        Windows windows;
        // The audio's length less the first clip's start, not the sum of the clips: two clips in
        // 20 s starting at 1 s give 19. The start is taken before it is limited to the audio, so
        // -3 in 10 s gives 13.
        double inputAudioSeconds;
    };
    const std::vector<Case> cases = {
        {"no clips, 70 s", 70, {}, {{0, 480000}, {480000, 480000}, {960000, 160000}}, 70},
        {"one closed clip", 10, {2.5f, 5.0f}, {{40000, 40000}}, 7.5},
        {"an open clip runs to the end", 10, {2.5f}, {{40000, 120000}}, 7.5},
        {"two clips", 20, {1.0f, 3.0f, 10.0f, 12.5f}, {{16000, 32000}, {160000, 40000}}, 19},
        {"a start before the audio starts at 0", 10, {-3.0f, 4.0f}, {{0, 64000}}, 13},
        {"an end past the audio stops with it", 10, {5.0f, 40.0f}, {{80000, 80000}}, 5},
        {"a clip no longer than the margin is skipped", 10, {2.0f, 3.0f}, {}, 8},
        {"a clip running backwards is empty", 10, {6.0f, 2.0f}, {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        DecodingOptions options;
        options.clipTimestamps = c.clips;
        const auto task = rig.task();
        const auto result = task->run(seconds(c.audioSeconds), options);
        EXPECT_EQ(windowsOf(*rig.journal), c.windows);
        EXPECT_DOUBLE_EQ(result->timings().inputAudioSeconds, c.inputAudioSeconds);
        // The scripted seeker answers with one segment per window unless told otherwise, so the
        // two counts must match.
        EXPECT_EQ(result->segments().size(), c.windows.size());
        // Holds for skipped and backward clips too: a run that decodes nothing still has to finish
        // its progress.
        EXPECT_EQ(task->progress()->completedUnitCount(), task->progress()->totalUnitCount());
    }
}

// The run's start is a wall-clock time since the Unix epoch (checked against time(), which counts from
// it by definition); the whole pipeline counts from a start set before the run, else from the run's own.
TEST(TranscribeTask, PipelineStartIsSecondsSinceTheUnixEpoch) {
    struct Case {
        const char* name;
        double startedSecondsAgo;  // 0: no start set before the run
    };
    for (const Case& c : {Case{"a fresh run", 0}, Case{"a start set five seconds before", 5}}) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        // time() has whole-second resolution, so the comparison below allows two seconds for the
        // lost fraction and the run itself.
        const double unixNow = static_cast<double>(std::time(nullptr));
        TranscriptionTimings seed;
        // Without this the seed keeps its default start, and the run has to put in its own.
        if (c.startedSecondsAgo > 0)
            seed.pipelineStart = secondsSinceEpoch(std::chrono::system_clock::now()) - c.startedSecondsAgo;
        TranscribeTask task(seed, nullptr, rig.stages());
        const auto timings = task.run(seconds(10))->timings();
        EXPECT_NEAR(timings.pipelineStart, unixNow - c.startedSecondsAgo, 2.0);
        // The five seconds before the run belong to the pipeline's time, so they are its lower
        // bound. The upper bound of a minute more would catch a start measured from another epoch,
        // which would be off by far more.
        EXPECT_GE(timings.fullPipeline, c.startedSecondsAgo);
        EXPECT_LT(timings.fullPipeline, c.startedSecondsAgo + 60);
        EXPECT_GE(timings.fullPipeline, timings.decodingLoop);
        EXPECT_GT(timings.decodingLoop, 0);
    }
}

// 16000 samples are exactly the one-second margin, the edge case: audio has to be longer than the
// margin to be decoded. The run still succeeds, with the default language and its progress
// complete.
TEST(TranscribeTask, AudioWithinTheMarginDecodesNothing) {
    FakeRig rig;
    LogCapture log(Logging::LogLevel::info);
    const auto task = rig.task();
    const auto result = task->run(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(result->text(), "");
    EXPECT_TRUE(result->segments().empty());
    EXPECT_EQ(result->language(), "en");
    EXPECT_EQ(rig.journal->melCalls, 0);
    EXPECT_EQ(task->progress()->totalUnitCount(), 16000);
    EXPECT_EQ(task->progress()->completedUnitCount(), 16000);
    for (const auto& line : log.lines) EXPECT_EQ(line.find("Decoding 0"), std::string::npos) << line;
}

// The start at 10 s is sample 160000, just past the last of 160000 samples. Unlike an end beyond
// the audio, which is cut back, or a short clip, which is skipped, this ends the run with an error
// before features are made.
TEST(TranscribeTask, AClipStartingAtTheEndOfTheAudioFails) {
    FakeRig rig;
    DecodingOptions options;
    options.clipTimestamps = {10.0f, 12.0f};
    try {
        rig.task()->run(seconds(10), options);
        FAIL() << "no failure";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Case::transcriptionFailed);
        EXPECT_EQ(error.message(), "Audio samples are nil");
    }
    EXPECT_EQ(rig.journal->melCalls, 0);
}

// The audio is 640000 samples long. Taking the seeker's steps of 100000 as they are, the last
// window starts at 600000 with 40000 left, more than the margin, and the next seek of 700000 is
// past the end. With the cap of 160000 a proposed 480000 becomes 160000, and so on until 640000. A
// proposal or cap that would not move forward falls back to the window's full size, which keeps
// the loop from running forever.
TEST(TranscribeTask, NextSeekRules) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> maxWindowSeek;
        std::function<std::int64_t(std::int64_t seek, std::int64_t size)> proposed;
        std::vector<std::int64_t> seeks;
    };
    const std::vector<Case> cases = {
        // The seeker's seek is taken as it is.
        {"the seeker decides", std::nullopt, [](auto seek, auto) { return seek + 100000; },
         {0, 100000, 200000, 300000, 400000, 500000, 600000}},
        // A seek that does not move counts the window as consumed, so the run ends.
        {"no progress takes the whole window", std::nullopt, [](auto seek, auto) { return seek; }, {0, 480000}},
        {"a seek going back never goes back", std::nullopt, [](auto, auto) { return 0; }, {0, 480000}},
        {"capped at 10 s", 160000, [](auto seek, auto) { return seek + 480000; }, {0, 160000, 320000, 480000}},
        {"a cap of 0 still moves", 0, [](auto seek, auto) { return seek + 480000; }, {0, 480000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        // Only the seek is replaced. The segments of the ordinary answer stay, so the windows do
        // not count as empty and the seek rules are tested alone.
        rig.seeker->script = [&](const FakeSegmentSeeker::Call& call) {
            auto answer = FakeSegmentSeeker::wholeWindow(call);
            answer.first = c.proposed(call.seek, call.segmentSize);
            return answer;
        };
        DecodingOptions options;
        options.maxWindowSeek = c.maxWindowSeek;
        rig.task()->run(seconds(40), options);
        std::vector<std::int64_t> seeks;
        for (const auto& w : rig.journal->windows) seeks.push_back(w.seek);
        EXPECT_EQ(seeks, c.seeks);
    }
}

TEST(TranscribeTask, AWindowWithoutSegmentsLeavesNoTraceButTheReset) {
    FakeRig rig;
    rig.seeker->script = [](const FakeSegmentSeeker::Call& call) -> FakeSegmentSeeker::Answer {
        // No segments, though the seek moves on by the full window: the loop has to continue at
        // 480000.
        if (call.window == 0) return {call.seek + call.segmentSize, std::nullopt};
        return FakeSegmentSeeker::wholeWindow(call);
    };
    std::vector<std::vector<TranscriptionSegment>> seen;
    const auto task = rig.task();
    task->setSegmentDiscoveryCallback([&](const auto& segments) { seen.push_back(segments); });
    const auto result = task->run(seconds(50));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].front().seek, 480000);
    // Two windows were decoded, but the one without segments is not counted, and its text is
    // missing below. The decoder is reset after both, since state left from the first would leak
    // into the second.
    EXPECT_EQ(result->timings().totalDecodingWindows, 1);
    EXPECT_EQ(rig.journal->resets, 2);
    ASSERT_EQ(result->segments().size(), 1u);
    EXPECT_EQ(result->segments()[0].seek, 480000);
    EXPECT_EQ(result->text(), "hello");
}

TEST(TranscribeTask, SegmentsAndTokensCollectWindowByWindow) {
    FakeRig rig;
    const auto hello = rig.tokenizer->encode(" hello");
    const auto world = rig.tokenizer->encode(" world");
    const auto& special = rig.tokenizer->specialTokens();
    rig.decoder->script = [&](const FakeTextDecoder::Call& call) {
        // Special tokens anywhere never reach the text.
        std::vector<std::int64_t> tokens{special.timeTokenBegin};
        const auto& words = call.window == 0 ? hello : world;
        tokens.insert(tokens.end(), words.begin(), words.end());
        tokens.push_back(special.endToken);
        return acceptedResult(tokens);
    };
    std::vector<std::int64_t> ids;
    const auto task = rig.task();
    task->setSegmentDiscoveryCallback([&](const auto& segments) {
        // Ids run on through the whole transcription instead of starting again at 0 in the second
        // window.
        for (const auto& s : segments) ids.push_back(s.id);
    });
    const auto result = task->run(seconds(45));
    // The leading blank of the first word is trimmed, while that of the second stays and separates
    // the two.
    EXPECT_EQ(result->text(), "hello world");
    ASSERT_EQ(result->segments().size(), 2u);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1}));
    // Times are shifted by the window's start, and the second window ends with the audio at 45 s,
    // not at the 60 s of a full window.
    EXPECT_FLOAT_EQ(result->segments()[1].start, 30.0f);
    EXPECT_FLOAT_EQ(result->segments()[1].end, 45.0f);
    // Segments keep their special tokens; only the text is made without them.
    EXPECT_EQ(result->segments()[0].tokens.front(), special.timeTokenBegin);
}

TEST(TranscribeTask, FallbackSchedule) {
    struct Case {
        const char* name;
        std::int64_t count;
        int acceptedAt;  // attempt that is accepted; -1 for none
        // These are steps of 0.2 in half precision, where 0.2 is 0.199951171875. Three of them
        // make 0.599853515625, halfway between two representable values, and round to the even
        // one, 0.599609375. Computing the steps in float or rounding 0.6 directly would give
        // another number and fail the comparison.
        std::vector<float> temperatures;
        // One less than the attempts made: six attempts are five fallbacks, and a single attempt
        // is none, even if it was not accepted.
        double fallbacks;   // attempts made again
        int fallbackLines;  // attempts that asked for another, the last one allowed included
    };
    const std::vector<Case> cases = {
        {"every attempt fails", 5, -1, {0.0f, 0.199951171875f, 0.39990234375f, 0.599609375f, 0.7998046875f, 1.0f}, 5, 6},
        {"accepted at the third", 5, 2, {0.0f, 0.199951171875f, 0.39990234375f}, 2, 2},
        {"no fallbacks allowed", 0, -1, {0.0f}, 0, 1},
        {"a negative count is one attempt", -3, -1, {0.0f}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        LogCapture log(Logging::LogLevel::debug);
        rig.decoder->script = [&](const FakeTextDecoder::Call& call) {
            // The attempt's number goes into the text, so the final text shows which attempt was
            // kept.
            auto tokens = rig.tokenizer->encode(" try" + std::to_string(call.attempt));
            return call.attempt == c.acceptedAt ? acceptedResult(tokens)
                                                : fallbackResult(tokens, "compressionRatioThreshold");
        };
        DecodingOptions options;
        options.temperatureFallbackCount = c.count;
        const auto result = rig.task()->run(seconds(10), options);
        std::vector<float> temperatures;
        for (const auto& a : rig.journal->attempts) temperatures.push_back(a.temperature);
        EXPECT_EQ(temperatures, c.temperatures);
        EXPECT_EQ(result->timings().totalDecodingFallbacks, c.fallbacks);
        // Time is booked as fallback time only when another attempt followed; a sole failed
        // attempt adds none.
        EXPECT_EQ(result->timings().decodingFallback > 0, c.fallbacks > 0);
        // The last attempt is kept even when it asked for another.
        EXPECT_EQ(result->text(), "try" + std::to_string(temperatures.size() - 1));
        EXPECT_EQ(result->timings().totalDecodingLoops, static_cast<double>(temperatures.size()));
        // Numbering starts at 1, and every case here has at least one failed attempt, so the line
        // must appear in all of them.
        EXPECT_TRUE(hasLine(log, "Fallback #1 (compressionRatioThreshold)"));
        EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                [](const auto& l) { return l.starts_with("Fallback #"); }),
                  static_cast<long>(c.fallbackLines));
        // A reset after each failed attempt and after the window.
        EXPECT_EQ(rig.journal->resets, c.fallbackLines + 1);
    }
    FakeRig rig;
    LogCapture log(Logging::LogLevel::debug);
    rig.task()->run(seconds(10));
    // The schedule is logged in full, even though this run accepts its first attempt and uses only
    // 0.0. The 0.5996 is the half-precision rounding seen in the cases above.
    EXPECT_TRUE(hasLine(log, "Decoding with temperatures [0.0, 0.2, 0.4, 0.5996, 0.8, 1.0]"));
    EXPECT_TRUE(hasLine(log, "Decoding Temperature: 0.0"));
}

TEST(TranscribeTask, FallbackCountIsOfTheLatestWindowAndTimeOfEveryFailedAttempt) {
    FakeRig rig;
    rig.decoder->script = [&](const FakeTextDecoder::Call& call) {
        // Two failures and an accepted attempt in the first window, one failure and an accepted
        // attempt in the second: five attempts in all.
        const int failures = call.window == 0 ? 2 : 1;
        const auto tokens = rig.tokenizer->encode(" x");
        return call.attempt < failures ? fallbackResult(tokens, "logProbThreshold") : acceptedResult(tokens);
    };
    const auto result = rig.task()->run(seconds(45));
    // The second window's count of 1 replaces the first one's 2; the counts are not summed to 3.
    EXPECT_EQ(result->timings().totalDecodingFallbacks, 1);
    EXPECT_EQ(rig.journal->attempts.size(), 5u);
    EXPECT_GT(result->timings().decodingFallback, 0);
}

TEST(TranscribeTask, WithNoFallbackAllowedNoneIsCountedAndEachWindowKeepsItsId) {
    FakeRig rig;
    std::vector<std::int64_t> windowIds;
    rig.decoder->script = [&](const FakeTextDecoder::Call& call) {
        (*call.callback)(TranscriptionProgress{});
        return fallbackResult(rig.tokenizer->encode(" x"), "compressionRatioThreshold");
    };
    DecodingOptions options;
    options.temperatureFallbackCount = 0;
    const auto result = rig.task()->run(seconds(70), options, [&](const TranscriptionProgress& p) {
        windowIds.push_back(p.windowId);
        return std::optional<bool>();
    });
    // 70 s are three windows with one attempt each. The failed attempts are kept as results
    // without counting as fallbacks, and the window ids still move on.
    EXPECT_EQ(rig.journal->attempts.size(), 3u);
    EXPECT_EQ(result->timings().totalDecodingFallbacks, 0);
    EXPECT_EQ(result->timings().decodingFallback, 0);
    EXPECT_EQ(windowIds, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(TranscribeTask, LanguageDetection) {
    struct Case {
        const char* name;
        bool multilingual;
        std::optional<std::string> language;
        std::function<std::optional<std::string>(int)> detection;
        int detections;
        std::vector<std::optional<std::string>> decodedWith;
        // The language the last window was decoded with, so "fr" replaces the earlier "de". With
        // neither a set nor a detected language it is "en".
        std::string resultLanguage;
        // Two successful detections add 1.0 in total, half a second each from the scripted
        // decoder. A failed detection adds nothing.
        double predictions;  // the detections' model time, counted with the decoding's
    };
    const std::vector<Case> cases = {
        {"detected per window", true, std::nullopt,
         [](int w) { return std::optional<std::string>(w == 0 ? "de" : "fr"); }, 2, {"de", "fr"}, "fr", 1.0},
        {"a failed detection leaves the decoded language", true, std::nullopt,
         [](int) { return std::optional<std::string>(); }, 2, {std::nullopt, std::nullopt}, "en", 0},
        {"a set language is not detected", true, "nl", [](int) { return std::optional<std::string>("de"); }, 0,
         {"nl", "nl"}, "nl", 0},
        {"an English-only model is not detected", false, std::nullopt,
         [](int) { return std::optional<std::string>("de"); }, 0, {std::nullopt, std::nullopt}, "en", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        rig.decoder->multilingual = c.multilingual;
        rig.decoder->detection = c.detection;
        DecodingOptions options;
        options.language = c.language;
        // Detection is asked for in all cases, so where it does not happen, the set language or
        // the English-only model prevented it.
        options.detectLanguage = true;
        const auto task = rig.task();
        const auto result = task->run(seconds(45), options);
        EXPECT_EQ(rig.journal->detectCalls, c.detections);
        std::vector<std::optional<std::string>> decodedWith;
        // The language each attempt was given, which shows that a detection reaches the decoding
        // of its own window.
        for (const auto& a : rig.journal->attempts) decodedWith.push_back(a.language);
        EXPECT_EQ(decodedWith, c.decodedWith);
        EXPECT_EQ(result->language(), c.resultLanguage);
        EXPECT_DOUBLE_EQ(result->timings().decodingPredictions, c.predictions);
    }
}

TEST(TranscribeTask, WordTimingsDropEmptySegmentsAndMoveTheSeek) {
    FakeRig rig;
    rig.decoder->script = [&](const FakeTextDecoder::Call&) {
        auto result = acceptedResult(rig.tokenizer->encode(" a b"));
        // Word timing works on alignment weights from the decoder's cache, so the scripted result
        // has to bring an array along; its contents do not matter here.
        result.cache = DecodingCache{std::nullopt, std::nullopt, MLMultiArray({4, 2}, MLMultiArrayDataType::float16)};
        return result;
    };
    rig.seeker->script = [](const FakeSegmentSeeker::Call& call) {
        TranscriptionSegment a, b;
        a.start = call.seek / 16000.0f + 1.0f;
        a.end = call.seek / 16000.0f + 2.0f;
        // Start and end are equal, so this segment has no duration left and must be dropped,
        // leaving one per window.
        b.start = b.end = a.end;  // emptied by the word timing
        // The seeker would start the next window at 1.5 s into this one.
        return FakeSegmentSeeker::Answer{call.seek + 24000, std::vector<TranscriptionSegment>{a, b}};
    };
    // Each kept segment ends 2 s into its window, so the seek moves by 32000 samples and not by
    // the proposed 24000. The third window starts at 64000, and its segment ends at 6 s, the end
    // of the audio. Three windows with one kept segment each give the three segments.
    DecodingOptions options;
    options.wordTimestamps = true;
    const auto result = rig.task()->run(seconds(6), options);
    // Windows at 0 and 2 s (the end of the kept segment), then 4 s, past which only the margin is left.
    std::vector<std::int64_t> seeks;
    for (const auto& w : rig.journal->windows) seeks.push_back(w.seek);
    EXPECT_EQ(seeks, (std::vector<std::int64_t>{0, 32000, 64000}));
    EXPECT_EQ(result->segments().size(), 3u);
    EXPECT_EQ(result->timings().totalTimestampAlignmentRuns, 3);
}

TEST(TranscribeTask, ProgressReportsCarryTheWindowAndAFalseAnswerNeverEndsTheRun) {
    FakeRig rig;
    std::vector<std::int64_t> windowIds;
    std::vector<std::optional<bool>> answers;
    rig.decoder->script = [&](const FakeTextDecoder::Call& call) {
        TranscriptionProgress report;
        // A deliberately wrong id: the task must overwrite it with the window's own number before
        // the caller sees the report.
        report.windowId = 99;
        answers.push_back((*call.callback)(report));
        return acceptedResult(rig.tokenizer->encode(" x"));
    };
    const auto result = rig.task()->run(seconds(70), std::nullopt, [&](const TranscriptionProgress& p) {
        windowIds.push_back(p.windowId);
        return std::optional<bool>(false);
    });
    EXPECT_EQ(windowIds, (std::vector<std::int64_t>{0, 1, 2}));
    // The caller's answer goes back to the decoder unchanged. Acting on it is the decoder's
    // business, so the task still decodes all three windows.
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{false, false, false}));
    EXPECT_EQ(result->segments().size(), 3u);

    // A report that arrives after the run returned never reaches the caller, whose callback may be gone.
    FakeRig late;
    TranscriptionCallback kept;
    late.decoder->script = [&](const FakeTextDecoder::Call& call) {
        // The callback is copied, because it is called again after the run and the pointer belongs
        // to this call.
        kept = *call.callback;
        return acceptedResult({});
    };
    int calledLate = 0;
    late.task()->run(seconds(10), std::nullopt, [&](const TranscriptionProgress&) {
        ++calledLate;
        return std::optional<bool>(true);
    });
    ASSERT_TRUE(static_cast<bool>(kept));
    // Once the run is over the callback has to answer nothing instead of calling into the lambda
    // above, which captured local state by reference.
    EXPECT_EQ(kept(TranscriptionProgress{}), std::nullopt);
    EXPECT_EQ(calledLate, 0);

    // Without a caller's callback the decoder still gets one, which answers nothing.
    FakeRig bare;
    std::vector<std::optional<bool>> bareAnswers;
    bare.decoder->script = [&](const FakeTextDecoder::Call& call) {
        // The decoder can therefore call the callback without checking for an empty one.
        EXPECT_TRUE(static_cast<bool>(*call.callback));
        bareAnswers.push_back((*call.callback)(TranscriptionProgress{}));
        return acceptedResult({});
    };
    bare.task()->run(seconds(10));
    EXPECT_EQ(bareAnswers, (std::vector<std::optional<bool>>{std::nullopt}));
}

TEST(TranscribeTask, ProgressCountsDecodedSamplesOfEachClip) {
    FakeRig rig;
    std::vector<std::int64_t> completed;
    const auto progress = std::make_shared<Progress>();
    const auto task = rig.task(progress);
    task->setSegmentDiscoveryCallback([&](const auto&) { completed.push_back(progress->completedUnitCount()); });
    DecodingOptions options;
    // 40 s and 10 s are 640000 and 160000 samples, 800000 in total; the gap between the clips and
    // the audio after them do not count. The first clip takes windows of 480000 and 160000, so the
    // second clip starts with 640000 done, although its position in the audio is 800000.
    options.clipTimestamps = {0.0f, 40.0f, 50.0f, 60.0f};
    task->run(seconds(70), options);
    // The callback runs before a window's count: it sees the count of the window before.
    EXPECT_EQ(completed, (std::vector<std::int64_t>{0, 480000, 640000}));
    EXPECT_EQ(progress->totalUnitCount(), 800000);
    EXPECT_EQ(progress->completedUnitCount(), 800000);
}

// All failures are set for the second window, so the first one completes. This shows that the
// error passes through with its kind and message, and that segments already reported are not
// followed by more.
TEST(TranscribeTask, StageFailuresEndTheRun) {
    struct Case {
        const char* name;
        std::function<void(FakeRig&)> breakIt;
        WhisperError::Case kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no features", [](FakeRig& r) { r.extractor->givesNothing = [](int w) { return w == 1; }; },
         WhisperError::Case::transcriptionFailed, "Mel output is nil"},
        {"no embeddings", [](FakeRig& r) { r.encoder->givesNothing = [](int w) { return w == 1; }; },
         WhisperError::Case::transcriptionFailed, "Encoder output is nil"},
        {"the decoder fails",
         [](FakeRig& r) {
             r.decoder->script = [](const FakeTextDecoder::Call& call) -> DecodingResult {
                 if (call.window == 1) throw WhisperError::decodingFailed("Invalid model output");
                 return acceptedResult({});
             };
         },
         WhisperError::Case::decodingFailed, "Invalid model output"},
        {"word timing fails",
         [](FakeRig& r) {
             r.decoder->script = [](const FakeTextDecoder::Call&) {
                 auto result = acceptedResult({});
                 // An array has to be present for the run to get as far as word timing, where this
                 // case fails.
                 result.cache = DecodingCache{std::nullopt, std::nullopt, MLMultiArray({1, 1}, MLMultiArrayDataType::float16)};
                 return result;
             };
             r.seeker->words = [](const auto& segments) -> std::vector<TranscriptionSegment> {
                 // This hook is given segments but no window number, so a seek above 0 identifies
                 // the second window. The empty check protects the access to the first element.
                 if (!segments.empty() && segments[0].seek > 0)
                     throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
                 return segments;
             };
         },
         WhisperError::Case::segmentingFailed, "Invalid shape in alignmentWeights"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        c.breakIt(rig);
        int windowsSeen = 0;
        const auto task = rig.task();
        task->setSegmentDiscoveryCallback([&](const auto&) { ++windowsSeen; });
        DecodingOptions options;
        options.wordTimestamps = true;
        try {
            task->run(seconds(45), options);
            ADD_FAILURE() << "no failure";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.message(), c.message);
        }
        // Exactly the first window was reported. The failing one must not reach the callback, not
        // even in the cases where decoding had already succeeded.
        EXPECT_EQ(windowsSeen, 1);
    }
}

// 100 s would take four windows, so there is work left wherever the stop lands. The stage that is
// running may finish, but the next one must not start.
TEST(TranscribeTask, AStopEndsTheRunBeforeTheNextModelCall) {
    struct Case {
        const char* name;
        bool inSegmentCallback;
        std::function<void(FakeRig&, std::stop_source&)> stopAt;
        // The counts show how far the run got: a stop during the second feature extraction leaves
        // 2 feature calls but 1 encoding, and one during the second encoding leaves 2 encodings
        // but 1 decoding.
        int melCalls, encoderCalls, decodeCalls;
    };
    const std::vector<Case> cases = {
        {"after the first window's segments", true, [](FakeRig&, std::stop_source&) {}, 1, 1, 1},
        {"while the second window's features are made", false,
         [](FakeRig& r, std::stop_source& s) { r.extractor->during = [&s](int w) { if (w == 1) s.request_stop(); }; }, 2,
         1, 1},
        {"while the second window is encoded", false,
         [](FakeRig& r, std::stop_source& s) { r.encoder->during = [&s](int w) { if (w == 1) s.request_stop(); }; }, 2, 2,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        std::stop_source stop;
        // The hooks keep a reference to stop, so it is declared outside the run and lives until
        // the run has ended.
        c.stopAt(rig, stop);
        int windowsSeen = 0;
        const auto task = rig.task();
        task->setSegmentDiscoveryCallback([&](const auto&) {
            ++windowsSeen;
            if (c.inSegmentCallback) stop.request_stop();
        });
        // A stop surfaces as its own exception type rather than a WhisperError, so callers can
        // tell it from a failure.
        EXPECT_THROW(task->run(seconds(100), std::nullopt, nullptr, stop.get_token()), CancellationError);
        EXPECT_EQ(rig.journal->melCalls, c.melCalls);
        EXPECT_EQ(rig.journal->encoderCalls, c.encoderCalls);
        EXPECT_EQ(static_cast<int>(rig.journal->attempts.size()), c.decodeCalls);
        EXPECT_EQ(windowsSeen, 1);
    }
}

TEST(TranscribeTask, FinalTextKeepsTextTokensAndTrimsBlanks) {
    FakeRig rig;
    const auto task = rig.task();
    const auto& special = rig.tokenizer->specialTokens();
    auto tokens = rig.tokenizer->encode("\t Hi\n");
    // Placed behind the first text token, so the filter has to work in the middle of the text and
    // not just at its ends.
    tokens.insert(tokens.begin() + 1, special.timeTokenBegin + 5);
    tokens.push_back(special.endToken);
    const auto result = task->finalizeTranscriptionResult(tokens, {}, std::nullopt, TranscriptionTimings());
    // The leading tab and blank go, but the newline at the end stays: trimming covers blanks and
    // not line breaks.
    EXPECT_EQ(result->text(), "Hi\n");
    EXPECT_EQ(result->language(), "en");
    // The task leaves the seek time unset here; no position is made up for a result without one.
    EXPECT_FALSE(result->seekTime().has_value());
    EXPECT_EQ(task->finalizeTranscriptionResult({}, {}, "de", TranscriptionTimings())->text(), "");
}

TEST(TranscribeTask, WindowLengthComesFromTheFeatureExtractor) {
    FakeRig rig;
    // Ten seconds instead of thirty: 25 s then split into 10, 10 and 5 s. A window length fixed in
    // the loop would give a single window.
    rig.extractor->windowSamples_ = 160000;
    rig.task()->run(seconds(25));
    EXPECT_EQ(windowsOf(*rig.journal),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 160000}, {160000, 160000}, {320000, 80000}}));
}

namespace {

// Tasks that replace one hook each; the run must reach every replacement.
class TaskOnStages : public TranscribeTask {
public:
    // Starts from default timings and without a shared progress, so the derived tasks need only a
    // rig and can inherit this constructor.
    explicit TaskOnStages(const FakeRig& rig) : TranscribeTask(TranscriptionTimings(), nullptr, rig.stages()) {}
};

class WindowWatcher : public TaskOnStages {
public:
    using TaskOnStages::TaskOnStages;
    // Records the position and the real length of a window along with the size of the array that
    // holds it; the two differ when the window is padded.
    void windowPreprocess(const AudioProcessorOutputType& window, std::int64_t seek, std::int64_t segmentSize) override {
        seen.emplace_back(seek, segmentSize);
        lengths.push_back(window.multiArray()->count());
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    std::vector<std::size_t> lengths;
};

class LoudResult : public TaskOnStages {
public:
    using TaskOnStages::TaskOnStages;
    std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
        const std::vector<std::int64_t>& tokens, const std::vector<TranscriptionSegment>& segments,
        const std::optional<std::string>& language, const TranscriptionTimings& timings) override {
        // The base class builds the result first, and only its text is changed afterwards, so
        // segments, language and timings stay as they were.
        auto result = TranscribeTask::finalizeTranscriptionResult(tokens, segments, language, timings);
        result->modifyText([](std::string& text) { text += "!"; });
        return result;
    }
};

}  // namespace

TEST(TranscribeTask, ASubclassesWindowHooksAndFinalResultAreUsed) {
    {
        FakeRig rig;
        WindowWatcher task(rig);
        task.run(seconds(45));
        EXPECT_EQ(task.seen, windowsOf(*rig.journal));
        EXPECT_EQ(task.seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 480000}, {480000, 240000}}));
        // The second window holds 240000 samples of audio but arrives as an array of 480000: the
        // hook sees it already padded to the full window.
        EXPECT_EQ(task.lengths, (std::vector<std::size_t>{480000, 480000}));
    }
    {
        FakeRig rig;
        rig.seeker->script = FakeSegmentSeeker::twoSegments;
        FirstSegmentTask task(rig);
        std::vector<std::string> heard;
        task.setSegmentDiscoveryCallback([&](const auto& segments) {
            for (const auto& s : segments) heard.push_back(s.text);
        });
        const auto result = task.run(seconds(45));
        // The seeker gives two segments per window, yet one is heard from each. The task's choice
        // has to apply before the callback and in the final result alike, or the two would
        // disagree.
        EXPECT_EQ(heard, (std::vector<std::string>{"kept", "kept"}));
        ASSERT_EQ(result->segments().size(), 2u);
        EXPECT_EQ(result->segments()[1].text, "kept");
    }
    {
        FakeRig rig;
        LoudResult task(rig);
        // A single exclamation mark, as the final result is made once for the run.
        EXPECT_EQ(task.run(seconds(5))->text(), "hello!");
    }
}
