// The facade's transcription entry points on scripted stages: which path an array takes, offsets,
// chunks, batches and their order, files whole and piece by piece, states, and stopping.

#include "AudioTestSupport.h"
#include "FakeStages.h"
#include "LogCapture.h"
#include "Support/ProcessMemory.h"
#include "Base/Cancellation.h"
#include "Tarvik/Tarvik.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <fstream>

namespace {

// A facade over the fakes: "loading" only marks the models loaded.
class FakeEngine : public Tarvik {
public:
    using Tarvik::Tarvik;
    // Counts the call and sets the loaded state at once. That state is what keeps a second
    // transcription from loading again, so an override that only counted would break the test of
    // loading on demand.
    void loadModels(bool) override {
        ++loads;
        setModelState(ModelState::loaded);
    }
    std::atomic<int> loads{0};
};

// Builds an engine of the wanted class over the rig's four stages, with downloading off, and gives
// it the tokenizer once it exists. Engine and rig share the same stage objects, so a test may
// still set a script on the rig after this returns and the engine will follow it.
template <class Engine = FakeEngine> std::shared_ptr<Engine> engineOver(const FakeRig& rig) {
    TarvikConfig config;
    config.featureExtractor = rig.extractor;
    config.audioEncoder = rig.encoder;
    config.textDecoder = rig.decoder;
    config.segmentSeeker = rig.seeker;
    config.download = false;
    auto engine = Tarvik::create<Engine>(config);
    engine->setTokenizer(rig.tokenizer);
    return engine;
}

// A constant level at 16 kHz, so seconds(5) is 80000 samples. With the default level there is no
// silence in it, hence no natural place for a cut.
std::vector<float> seconds(double s, float level = 0.2f) {
    return std::vector<float>(static_cast<std::size_t>(s * 16000), level);
}

// Speech-like bursts of a tone with silences between them, for the chunker to cut.
std::vector<float> bursts(double totalSeconds) {
    std::vector<float> out;
    // Each turn adds 9 s, 8 of tone and 1 of silence, so the loop usually overshoots and the
    // resize trims the end. For 60 s it runs seven times, makes 63 s and drops the last 3.
    while (out.size() < static_cast<std::size_t>(totalSeconds * 16000)) {
        for (int i = 0; i < 8 * 16000; ++i) out.push_back(0.3f * static_cast<float>(std::sin(i * 0.05)));
        out.insert(out.end(), 16000, 0.0f);
    }
    out.resize(static_cast<std::size_t>(totalSeconds * 16000));
    return out;
}

// Matches only the beginning of a line, so that counts and other details after the prefix don't
// matter.
bool logged(const LogCapture& log, const std::string& prefix) {
    return std::any_of(log.lines.begin(), log.lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
}

// The outcome gives up its error only by throwing from value(), so this catches it and keeps the
// text. A success gives the empty string.
std::string errorOf(const Tarvik::ResultsOutcome& outcome) {
    try {
        outcome.value();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A facade over fakes that keeps the states it reports, and a folder for files.
struct StateRig {
    // The callback holds this object's address, so a StateRig has to stay where it was made. Tests
    // bind to its members by reference and never copy it.
    StateRig() {
        engine->setTranscriptionStateCallback([this](TranscriptionState s) { states.push_back(s); });
    }
    FakeRig fakes;
    // Built from fakes, which therefore must be declared before it: members are initialised in
    // order of declaration. The tests' structured bindings also follow this order, so a new or
    // moved member means changing them too.
    std::shared_ptr<FakeEngine> engine = engineOver(fakes);
    std::vector<TranscriptionState> states;
    TempFolder folder;
};

}  // namespace

TEST(TarvikTranscribe, AnArrayIsChunkedOnlyWhenLongerThanAWindowAndAskedTo) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::optional<ChunkingStrategy> strategy;
        bool withOptions;
        bool chunked;
    };
    // The window is 480000 samples, 30 s at 16 kHz. The first two cases stand on either side of
    // that limit; the other three are twice as long, so only the missing strategy can keep them
    // whole.
    const std::vector<Case> cases = {
        {"one window exactly", 480000, ChunkingStrategy::vad, true, false},
        {"one sample more", 480001, ChunkingStrategy::vad, true, true},
        {"no strategy", 960000, std::nullopt, true, false},
        {"strategy none", 960000, ChunkingStrategy::none, true, false},
        {"no options", 960000, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        const auto engine = engineOver(rig);
        LogCapture log;
        DecodingOptions options;
        options.chunkingStrategy = c.strategy;
        // Bursts of 60 s are 960000 samples, so the resize only shortens or keeps them. Even the
        // shortest case still has silences at 8, 17 and 26 s where the chunker can cut.
        auto audio = bursts(60);
        audio.resize(c.samples);
        const auto results =
            c.withOptions ? engine->transcribe(audio, options) : engine->transcribe(audio, std::nullopt);
        // The log is the outward sign that the chunker ran: its line begins with "Found ". The
        // capture has to exist before the transcription starts, or the line would be missed.
        EXPECT_EQ(logged(log, "Found "), c.chunked);
        if (!c.chunked) {
            ASSERT_EQ(results.size(), 1u);
            // Audio that was not chunked has no place on a longer time line, so its result carries
            // no seek time at all, not a zero.
            EXPECT_FALSE(results[0]->seekTime().has_value());
            continue;
        }
        // Stops here on fewer than two results, because the checks below read the first two by
        // index.
        ASSERT_GE(results.size(), 2u);
        // Each chunk's result on the whole audio's time line, starting where its chunk starts.
        EXPECT_EQ(results[0]->seekTime(), 0.0f);
        for (const auto& result : results) {
            ASSERT_TRUE(result->seekTime().has_value());
            for (const auto& segment : result->segments()) {
                // Segment times are seconds in float, so a start may fall slightly below its
                // chunk's start through rounding; the millisecond allows for that.
                EXPECT_GE(segment.start, *result->seekTime() - 1e-3f);
                EXPECT_EQ(segment.seek, static_cast<std::int64_t>(*result->seekTime() * 16000));
            }
        }
        EXPECT_LT(*results[0]->seekTime(), *results[1]->seekTime());
    }
}

TEST(TarvikTranscribe, AnOffsetMovesWhatTheSegmentCallbackSeesButNotTheResult) {
    FakeRig rig;
    // Fixed times replace the seeker's usual ones: a segment from 1 to 2 s with a word at 1.5 s.
    // Every shift seen below can then only come from the offset.
    rig.seeker->script = [](const FakeSegmentSeeker::Call& call) {
        auto answer = FakeSegmentSeeker::wholeWindow(call);
        auto& segment = answer.second->front();
        segment.start = 1.0f;
        segment.end = 2.0f;
        segment.words = std::vector<WordTiming>{{" hi", {}, 1.5f, 1.75f, 0.9f}};
        return answer;
    };
    const auto engine = engineOver(rig);
    std::vector<TranscriptionSegment> seen;
    // The offset is in samples: 16000 is one second. The callback should get the segment at 2 to 3
    // s, its word at 2.5 s and its seek at 16000.
    const auto results = engine->transcribe(seconds(5), 16000, std::nullopt, nullptr,
                                            [&](const auto& segments) { seen = segments; });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seek, 16000);
    EXPECT_FLOAT_EQ(seen[0].start, 2.0f);
    EXPECT_FLOAT_EQ(seen[0].end, 3.0f);
    EXPECT_FLOAT_EQ((*seen[0].words)[0].start, 2.5f);
    // The returned segment keeps the window's own times, 1.0 s and seek 0. The shift must
    // therefore be made on what the callback gets, not on the segments that end up in the result.
    const auto segment = results.at(0)->segments().at(0);
    EXPECT_EQ(segment.seek, 0);
    EXPECT_FLOAT_EQ(segment.start, 1.0f);

    // Without a callback of its own the facade's hears the windows.
    int facadeHeard = 0;
    // Five seconds fit in one window, so one call is expected. This callback is set only now,
    // after the run that brought its own.
    engine->setSegmentDiscoveryCallback([&](const auto&) { ++facadeHeard; });
    engine->transcribe(seconds(5), std::nullopt);
    EXPECT_EQ(facadeHeard, 1);
}

TEST(TarvikTranscribe, AFailedChunkIsLoggedAndLeftOut) {
    FakeRig rig;
    DecodingOptions options;
    options.chunkingStrategy = ChunkingStrategy::vad;
    options.concurrentWorkerCount = 1;  // one chunk after another, so the windows count the chunks
    const auto engine = engineOver(rig);
    const auto audio = bursts(70);
    std::vector<float> starts;
    // A first run without failures records where the chunks start; the second run is compared with
    // this list.
    for (const auto& result : engine->transcribe(audio, options)) starts.push_back(*result->seekTime());
    ASSERT_GE(starts.size(), 3u);

    // The second chunk's encoder gives nothing: its result is missing, the others keep their places.
    const int second = rig.journal->encoderCalls + 1;
    rig.encoder->givesNothing = [second](int window) { return window == second; };
    LogCapture log(Logging::LogLevel::error);
    std::vector<float> left;
    for (const auto& result : engine->transcribe(audio, options)) left.push_back(*result->seekTime());
    // The chunk number in the message counts from 0, so the second chunk is chunk 1.
    EXPECT_TRUE(logged(log, "Error transcribing chunk 1: Encoder output is nil"));
    // Only the failed chunk's start is taken out. The equality then shows both that one result is
    // missing and that the later ones did not move up to fill its place.
    starts.erase(starts.begin() + 1);
    EXPECT_EQ(left, starts);
}

TEST(TarvikTranscribe, BatchesRunConcurrentlyAndAnswerInInputOrder) {
    FakeRig rig;
    // Arrays of 2, 3 and 4 s: the seeker knows them by their window size. The first batch's two wait
    // for each other, then the 3-s one finishes first; the 4-s one runs alone.
    std::mutex seekerMutex;
    // Shared by the seeker calls of different workers, under seekerMutex: running is the number
    // inside the script now, most the highest it has been.
    std::condition_variable changed;
    int running = 0, most = 0;
    rig.seeker->script = [&](const FakeSegmentSeeker::Call& call) {
        std::unique_lock lock(seekerMutex);
        most = std::max(most, ++running);
        changed.notify_all();
        // The 4-s array is alone in the second batch and would wait in vain for a partner. For the
        // other two the wait has a limit, so if they ran in turn the check on most would fail
        // instead of the test hanging.
        if (call.segmentSize != 64000) {
            changed.wait_for(lock, std::chrono::seconds(3), [&] { return running >= 2; });
            // The wait gives up the lock, which lets the 3-s window leave first. Answers collected
            // in order of finishing would then put 48000 before 32000 and fail the check below.
            if (call.segmentSize == 32000) changed.wait_for(lock, std::chrono::milliseconds(50));
        }
        --running;
        return FakeSegmentSeeker::wholeWindow(call);
    };
    const auto engine = engineOver(rig);
    std::mutex mutex;
    std::vector<std::int64_t> windowIds;
    // The decoder reports a default progress for its window. The different window ids that the
    // caller's callback sees must therefore be filled in on the way up from here.
    rig.decoder->script = [&](const FakeTextDecoder::Call& call) {
        (*call.callback)(TranscriptionProgress{});
        return acceptedResult(rig.tokenizer->encode(" x"));
    };
    DecodingOptions options;
    options.concurrentWorkerCount = 2;
    const auto outcomes = engine->transcribeWithResults(
        std::vector<std::vector<float>>{seconds(2), seconds(3), seconds(4)}, options, [&](const TranscriptionProgress& p) {
            // The callback is called from the batch's workers, two of which run at once, so the
            // list needs its own lock.
            std::lock_guard lock(mutex);
            windowIds.push_back(p.windowId);
            return std::optional<bool>();
        });
    ASSERT_EQ(outcomes.size(), 3u);
    std::vector<std::int64_t> sizes;
    // A segment's end identifies its array: 3.0 s gives 48000. The added half makes the conversion
    // to an integer round to the nearest sample instead of dropping a fraction.
    for (const auto& outcome : outcomes) sizes.push_back(outcome.value().at(0)->segments().at(0).end * 16000 + 0.5f);
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{32000, 48000, 64000}));
    EXPECT_EQ(most, 2);
    // Progress from the first two arrays may come in either order, so only the set of ids is
    // compared, not their sequence.
    std::sort(windowIds.begin(), windowIds.end());
    EXPECT_EQ(windowIds, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(TarvikTranscribe, BatchSizeAndBalance) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::int64_t>> workers;  // none: an absent options value
        std::size_t arrays;
        std::optional<std::size_t> seekOffsets;
        int mostAtOnce;   // -1: nothing runs
        std::string failure;
        std::size_t outcomes;
    };
    // Batches follow the largest worker count, limited by the number of arrays: 4, 8 and an absent
    // one give 8, and with three arrays three run at once. Unbalanced input is answered by a
    // single failure, not one per array, hence 1 outcome for three arrays.
    const std::vector<Case> cases = {
        {"the largest count decides", {4, 8, std::nullopt}, 3, std::nullopt, 3, "", 3},
        {"0 is one batch", {0, 0, 0, 0}, 4, std::nullopt, 4, "", 4},
        {"absent options are one batch", {std::nullopt, std::nullopt, std::nullopt}, 3, std::nullopt, 3, "", 3},
        {"one at a time", {1, 1, 1}, 3, std::nullopt, 1, "", 3},
        {"a negative count runs nothing", {-1, -1}, 2, std::nullopt, -1, "", 0},
        {"no arrays", {}, 0, std::nullopt, -1, "", 0},
        {"options unbalanced", {2, 2}, 3, std::nullopt, -1,
         "The number of audio arrays and decoding options must be balanced.", 1},
        {"offsets unbalanced", {2, 2, 2}, 3, 2, -1,
         "The number of audio arrays and seek offset indexes must be balanced.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        // Each window waits a while for the others the batch should run with it.
        std::mutex mutex;
        std::condition_variable changed;
        // Begins at -1 so that it stays there when no window reaches the seeker, which is what the
        // cases that run nothing expect.
        int running = 0, most = -1;
        rig.seeker->script = [&](const FakeSegmentSeeker::Call& call) {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            // Holds a window back until the expected number is inside, so that fast windows can't
            // slip past each other unnoticed. After 3 s it goes on anyway, and too small a number
            // shows up in most.
            changed.wait_for(lock, std::chrono::seconds(3), [&] { return running >= c.mostAtOnce; });
            --running;
            return FakeSegmentSeeker::wholeWindow(call);
        };
        const auto engine = engineOver(rig);
        std::vector<std::optional<DecodingOptions>> options;
        for (const auto& w : c.workers) {
            if (!w) {
                // Adds an empty optional, which is not the same as options with default values:
                // this array has no options at all.
                options.emplace_back();
                continue;
            }
            DecodingOptions o;
            o.concurrentWorkerCount = *w;
            options.emplace_back(o);
        }
        std::optional<std::vector<std::int64_t>> offsets;
        // The case gives a count of offsets, not the offsets themselves. Two zeros for three
        // arrays are enough to make the balance check refuse the call.
        if (c.seekOffsets) offsets = std::vector<std::int64_t>(*c.seekOffsets, 0);
        const auto outcomes =
            engine->transcribeWithOptions(std::vector<std::vector<float>>(c.arrays, seconds(2)), options, offsets);
        EXPECT_EQ(outcomes.size(), c.outcomes);
        EXPECT_EQ(most, c.mostAtOnce);
        if (!c.failure.empty()) {
            EXPECT_EQ(errorOf(outcomes.at(0)), c.failure);
        }
    }
}

TEST(TarvikTranscribe, FilesWholeOneFailingToLoad) {
    StateRig r;
    // These names refer to the members of r in their declared order, so rig is its fakes. Nothing
    // is copied: clearing states clears the list that the callback writes to.
    auto& [rig, engine, states, folder] = r;
    writeFloatWav(folder / "a.wav", 16000, 1, seconds(3));
    writeFloatWav(folder / "c.wav", 16000, 1, seconds(4));
    const std::vector<std::string> paths{(folder / "a.wav").string(), (folder / "missing.wav").string(),
                                         (folder / "c.wav").string()};
    const auto outcomes = engine->transcribeWithResults(paths, std::nullopt);
    const std::vector<TranscriptionState> whole{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                                TranscriptionState::finished};
    // The three states come once for the whole call, not once per file, and the file that could
    // not be loaded does not change them.
    EXPECT_EQ(states, whole);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].isSuccess());
    // Needed as well as the try below, which would pass silently if value() did not throw.
    EXPECT_FALSE(outcomes[1].isSuccess());
    try {
        outcomes[1].value();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Case::loadAudioFailed);
    }
    // The third outcome ends at 4 s, the length of c.wav, so the failure in the middle keeps its
    // own slot and doesn't shift its neighbour.
    EXPECT_FLOAT_EQ(outcomes[2].value().at(0)->segments().at(0).end, 4.0f);
    // This form drops the reason: a file that failed is just an absent entry at its index.
    EXPECT_EQ(engine->transcribe(paths, std::nullopt)[1], std::nullopt);

    // A negative worker count transcribes nothing: the loaded files say so instead of vanishing.
    DecodingOptions negative;
    negative.concurrentWorkerCount = -1;
    // For arrays a negative count gives an empty list. Files must still get one outcome per path,
    // so those that did load carry an error about the worker count.
    const auto none = engine->transcribeWithResults(paths, std::nullopt, negative);
    ASSERT_EQ(none.size(), 3u);
    EXPECT_NE(errorOf(none[0]).find("worker count"), std::string::npos);

    states.clear();
    // An empty list of paths gives no outcomes, yet the call still goes through all three states.
    EXPECT_TRUE(engine->transcribeWithResults(std::vector<std::string>{}, std::nullopt).empty());
    EXPECT_EQ(states, whole);
}

TEST(TarvikTranscribe, OneFileStatesAndFailures) {
    StateRig r;
    auto& [rig, engine, states, folder] = r;
    writeFloatWav(folder / "a.wav", 16000, 1, seconds(3));

    const auto results = engine->transcribe((folder / "a.wav").string());
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                       TranscriptionState::transcribing, TranscriptionState::finished}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->text(), "hello");
    EXPECT_GT(engine->currentTimings().audioLoading, 0);

    states.clear();
    EXPECT_THROW(engine->transcribe((folder / "missing.wav").string()), WhisperError);
    // Loading fails before the transcription begins, so neither transcribing nor finished follows.
    // Whoever watches the states can't count on finished here and has to handle the exception.
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio}));

    // A transcription that fails still reports its end.
    states.clear();
    // The file loads this time and the failure comes from the mel stage, after transcribing was
    // reported. From that point on finished must follow, even though the call throws.
    rig.extractor->givesNothing = [](int) { return true; };
    EXPECT_THROW(engine->transcribe((folder / "a.wav").string()), WhisperError);
    EXPECT_EQ(states.back(), TranscriptionState::finished);
}

TEST(TarvikTranscribe, AFilePieceByPieceLandsOnTheFilesTimeLine) {
    StateRig r;
    auto& [rig, engine, states, folder] = r;
    std::vector<TranscriptionSegment> heard;
    // Appends instead of replacing, since the callback is called again for later windows and the
    // count is compared with the results.
    engine->setSegmentDiscoveryCallback([&](const auto& segments) { heard.insert(heard.end(), segments.begin(), segments.end()); });
    writeFloatWav(folder / "long.wav", 16000, 1, bursts(80));
    const AudioInputOptions incremental(AudioInputOptions::ChannelMode::sumChannels(),
                                        AudioInputOptions::AudioLoadingMode::incremental(20.0, 2));
    const auto results = engine->transcribe((folder / "long.wav").string(), incremental);
    // There is no convertingAudio in this mode: pieces are read while others are transcribed, not
    // in a phase of their own.
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::transcribing, TranscriptionState::finished}));
    ASSERT_GE(results.size(), 3u);
    float covered = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto seekTime = results[i]->seekTime();
        ASSERT_TRUE(seekTime);
        if (i) {
            EXPECT_GT(*seekTime, *results[i - 1]->seekTime());
        }
        for (const auto& segment : results[i]->segments()) {
            // Seconds held as float and multiplied back may come out just below the whole sample,
            // and plain truncation would then give one less, hence the rounding.
            EXPECT_EQ(segment.seek, static_cast<std::int64_t>(std::lround(*seekTime * 16000)));
            EXPECT_FLOAT_EQ(segment.start, *seekTime);
            covered = std::max(covered, segment.end);
        }
    }
    // The 9-s pattern repeats eight times up to 72 s and the last burst fills 72 to 80 s, so the
    // segments should reach almost to the end. The tolerance is a little more than one silence.
    EXPECT_NEAR(covered, 80.0f, 1.01f);
    // The facade's callback heard the same windows on the file's time line.
    ASSERT_EQ(heard.size(), results.size());
    EXPECT_FLOAT_EQ(heard.back().start, *results.back()->seekTime());

    // Clip times are refused before anything is read or reported.
    states.clear();
    DecodingOptions clipped;
    // One clip time is enough to be refused. The empty state list below shows that the check comes
    // before the first state is reported.
    clipped.clipTimestamps = {1.0f};
    try {
        engine->transcribe((folder / "long.wav").string(), incremental, clipped);
        // Without this the test would pass when nothing is thrown, as the checks stand in the
        // catch block.
        ADD_FAILURE() << "no failure";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(),
                  "clipTimestamps is not supported with AudioLoadingMode.incremental. Use .fullFile, or transcribe the "
                  "desired range as a separate call.");
    }
    EXPECT_TRUE(states.empty());

    // A chunk that fails ends the file's transcription with its error, reported finished once.
    const int third = rig.journal->melCalls + 2;
    rig.extractor->givesNothing = [third](int window) { return window == third; };
    try {
        engine->transcribe((folder / "long.wav").string(), incremental);
        ADD_FAILURE() << "no failure";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "Mel output is nil");
    }
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::transcribing, TranscriptionState::finished}));

    // Many files piece by piece: one outcome each, and the states once for the call.
    rig.extractor->givesNothing = [](int) { return false; };
    states.clear();
    const auto outcomes = engine->transcribeWithResults(
        std::vector<std::string>{(folder / "long.wav").string(), (folder / "missing.wav").string()}, incremental);
    ASSERT_EQ(outcomes.size(), 2u);
    // The same file and options must give as many results as the first run did, so neither the
    // failed run nor the missing second file may leave a trace in it.
    EXPECT_EQ(outcomes[0].value().size(), results.size());
    EXPECT_FALSE(outcomes[1].isSuccess());
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::transcribing, TranscriptionState::finished}));
}

TEST(TarvikTranscribe, AStoppedTranscriptionThrowsAndLeavesAFreshProgress) {
    FakeRig rig;
    const auto engine = engineOver(rig);
    // Progress objects are compared by identity. Keeping this pointer also keeps the old object
    // alive, so a new one can't turn up at the same address.
    const auto before = engine->progress();
    std::stop_source stop;
    stop.request_stop();
    // The stop was requested before the call, so it must throw before the first mel is made, as
    // the count of 0 below confirms.
    EXPECT_THROW(engine->transcribe(seconds(5), std::nullopt, nullptr, nullptr, stop.get_token()), CancellationError);
    EXPECT_NE(engine->progress(), before);
    EXPECT_EQ(rig.journal->melCalls, 0);

    // Stopped while chunks run: no result made of the chunks that were done.
    std::stop_source later;
    // Window 1 is the second one, since the stopped call above made no mel and the numbering still
    // stands at 0. With one worker the first chunk is done by then.
    rig.extractor->during = [&](int window) {
        if (window == 1) later.request_stop();
    };
    DecodingOptions options;
    options.chunkingStrategy = ChunkingStrategy::vad;
    options.concurrentWorkerCount = 1;
    // A chunk that fails is left out of the results, but a stop must not be treated that way: the
    // caller would take the chunks already done for a complete transcription.
    EXPECT_THROW(engine->transcribe(bursts(70), options, nullptr, nullptr, later.get_token()), CancellationError);
}

TEST(TarvikTranscribe, ModelsAreLoadedOnDemandAndProgressGrowsAChildPerRun) {
    FakeRig rig;
    const auto engine = engineOver(rig);
    EXPECT_EQ(engine->loads, 0);
    const auto progress = engine->progress();
    engine->transcribe(seconds(5), std::nullopt);
    // Creating the engine loads nothing; the first transcription does. The second finds the models
    // loaded, so the count stays at 1.
    EXPECT_EQ(engine->loads, 1);
    engine->transcribe(seconds(5), std::nullopt);
    EXPECT_EQ(engine->loads, 1);
    // A finished progress is replaced by a fresh one at the end of its run.
    EXPECT_NE(engine->progress(), progress);
    // The old progress is still reachable through the pointer taken before the runs, and must have
    // been completed before it was replaced.
    EXPECT_DOUBLE_EQ(progress->fractionCompleted(), 1.0);
}

namespace {

// A 16-bit mono WAV of `seconds` at 8 kHz, written piece by piece: a burst of tone every 20 s.
void writeLongWav(const std::filesystem::path& path, int seconds) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes per sample at 8000 samples a second: 7200 s give 115200000 bytes. The header needs
    // this size before the data is written.
    const std::uint32_t bytes = static_cast<std::uint32_t>(seconds) * 8000u * 2u;
    // The usual 44-byte header for PCM, written in order through the comma operator. Numbers go
    // out in the machine's own byte order, so this relies on a little-endian machine, as WAV
    // requires.
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(8000), u32(16000),
        u16(2), u16(16), out.write("data", 4), u32(bytes);
    std::vector<std::int16_t> piece(20 * 8000, 0);
    for (int i = 0; i < 8 * 8000; ++i) piece[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.1));
    // Writes whole 20-s pieces, so the length must be a multiple of 20 for the data to match the
    // size in the header. Two hours are 360 pieces.
    for (int s = 0; s < seconds; s += 20)
        out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size() * 2));
}

}  // namespace

// Two hours read piece by piece: memory stays near one window's worth, never the whole file's samples
// (460 MB at 16 kHz).
TEST(TarvikTranscribe, TwoHoursPieceByPieceInBoundedMemory) {
    FakeRig rig;
    const auto engine = engineOver(rig);
    TempFolder folder;
    writeLongWav(folder / "two-hours.wav", 2 * 3600);
    // Measured after the file is written and the engine built, so the growth counted is that of
    // the transcription alone.
    const double before = residentMegabytes();
    double most = before;
    std::size_t windows = 0;
    engine->setSegmentDiscoveryCallback([&](const auto&) {
        most = std::max(most, residentMegabytes());
        ++windows;
    });
    const AudioInputOptions incremental(AudioInputOptions::ChannelMode::sumChannels(),
                                        AudioInputOptions::AudioLoadingMode::incremental());
    const auto results = engine->transcribe((folder / "two-hours.wav").string(), incremental);
    // 7200 s divided into windows of at most 30 s make at least 240; fewer would mean that part of
    // the file was skipped.
    EXPECT_GE(windows, 240u);
    EXPECT_EQ(results.size(), windows);
    // The file ends with 12 s of silence after its last tone, so the last segment may stop short
    // of 7200 s by up to a window's length.
    EXPECT_NEAR(results.back()->segments().back().end, 7200.0f, 30.0f);
    // About 40 MB are expected (the chunks in flight, the loader's unread samples, one window's arrays); the
    // whole file's samples would be 460 MB, and a heap that keeps every window's freed arrays gets there.
    EXPECT_LT(most - before, 250.0) << "resident memory grew from " << before << " MB to " << most << " MB";
}

namespace {

// Engines that replace one operation each: the facade's own call chains must reach the replacement.
class ArrayWatcher : public FakeEngine {
public:
    using FakeEngine::FakeEngine;
    using FakeEngine::transcribe;
    // Overriding one overload hides the others of that name, which is why the using declaration
    // above brings them back. The call to the base is qualified, because an unqualified one would
    // come straight back here.
    Results transcribe(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options,
                       const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
                       std::stop_token stop) override {
        {
            // The lock covers only the list and is released before the transcription, so the
            // arrays of a batch can still run at the same time.
            std::lock_guard lock(mutex);
            sizes.push_back(audioArray.size());
        }
        return FakeEngine::transcribe(audioArray, options, callback, segmentCallback, stop);
    }
    std::mutex mutex;
    std::vector<std::size_t> sizes;
};

// Every array the facade transcribes through the form with an offset: its length, its offset and the
// chunking strategy it was asked for.
class OffsetWatcher : public FakeEngine {
public:
    using FakeEngine::FakeEngine;
    using FakeEngine::transcribe;
    Results transcribe(const std::vector<float>& audioArray, std::int64_t offset,
                       const std::optional<DecodingOptions>& options, const TranscriptionCallback& callback,
                       const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex);
            // Absent options and options without a strategy are both recorded as an absent
            // strategy.
            calls.push_back({audioArray.size(), offset, options ? options->chunkingStrategy : std::nullopt});
        }
        return FakeEngine::transcribe(audioArray, offset, options, callback, segmentCallback, stop);
    }
    struct Call {
        std::size_t samples;
        std::int64_t offset;
        std::optional<ChunkingStrategy> strategy;
        // Compares samples first, then offset, then strategy. Sorting calls therefore orders them
        // by length, and the same member list serves the equality checks.
        auto operator<=>(const Call&) const = default;
    };
    std::mutex mutex;
    std::vector<Call> calls;
};

class OneSegmentTasks : public FakeEngine {
public:
    using FakeEngine::FakeEngine;
    // Replaces the task for each array the engine transcribes, so what the task does with its
    // windows takes effect without touching the facade's transcribe operations.
    std::shared_ptr<TranscribeTask> setupTranscribeTask(TranscriptionTimings timings, std::shared_ptr<Progress> progress,
                                                        Stages stages) override {
        return std::make_shared<FirstSegmentTask>(timings, std::move(progress), std::move(stages));
    }
};

}  // namespace

TEST(TarvikTranscribe, ASubclassesTranscriptionOperationsServeTheFacadesOtherOperations) {
    TempFolder folder;
    const auto file = (folder.path() / "speech.wav").string();
    writeFloatWav(file, 16000, 1, bursts(40));
    const AudioInputOptions incremental(AudioInputOptions::ChannelMode::sumChannels(),
                                        AudioInputOptions::AudioLoadingMode::incremental(10.0, 2));
    {
        // A file's samples, and each array of a batch, go through the array form.
        FakeRig rig;
        const auto engine = engineOver<ArrayWatcher>(rig);
        engine->transcribe(file);
        engine->transcribeWithResults(std::vector<std::vector<float>>{seconds(2), seconds(3)}, std::nullopt);
        // The file ran first and alone, so its entry stays in front: 40 s, 640000 samples. The two
        // arrays of the batch may have arrived in either order and are sorted behind it.
        std::sort(engine->sizes.begin() + 1, engine->sizes.end());
        EXPECT_EQ(engine->sizes, (std::vector<std::size_t>{640000, 32000, 48000}));
    }
    {
        // The array form, and each piece of a file read piece by piece, go through the form with an offset.
        FakeRig rig;
        const auto engine = engineOver<OffsetWatcher>(rig);
        engine->transcribe(seconds(2), std::nullopt);
        engine->transcribe(file, incremental);
        ASSERT_GE(engine->calls.size(), 3u);
        EXPECT_EQ(engine->calls[0].offset, 0);
        // The first call came from the plain array form, which passes offset 0. The second is the
        // file's first piece, also at 0, and only the next piece starts further on.
        EXPECT_EQ(engine->calls[1].offset, 0);
        EXPECT_GT(engine->calls[2].offset, 0);
    }
    {
        // Every array's task is the subclass's: its window hook decides what the callback hears.
        FakeRig rig;
        rig.seeker->script = FakeSegmentSeeker::twoSegments;
        const auto engine = engineOver<OneSegmentTasks>(rig);
        std::vector<std::string> heard;
        engine->setSegmentDiscoveryCallback([&](const auto& segments) {
            for (const auto& segment : segments) heard.push_back(segment.text);
        });
        const auto results = engine->transcribe(seconds(5), std::nullopt);
        // The seeker gives two segments and the task's hook keeps one. The callback and the final
        // result must agree on that choice, hence the check on both.
        EXPECT_EQ(heard, std::vector<std::string>{"kept"});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]->segments().size(), 1u);
    }
}

// Audio just over a window with no place to cut in its last second: two chunks, each transcribed once
// as it is, never chunked again.
TEST(TarvikTranscribe, AChunkIsNeverChunkedAgain) {
    FakeRig rig;
    const auto engine = engineOver<OffsetWatcher>(rig);
    DecodingOptions options;
    options.chunkingStrategy = ChunkingStrategy::vad;
    // That is 490000 samples, 10000 more than a window, at a constant level. Without a silence the
    // chunker has to cut somewhere all the same.
    const auto results = engine->transcribe(seconds(490000.0 / 16000, 0.3f), options);
    ASSERT_EQ(results.size(), 2u);
    // The cut falls at sample 473999, so the chunks are 473999 and 16001 samples long and together
    // make the 490000.
    EXPECT_FLOAT_EQ(*results[1]->seekTime(), 473999.0f / 16000);
    std::sort(engine->calls.begin() + 1, engine->calls.end());
    // The first call is the whole array with vad; each chunk then comes back through the same form
    // with none, which keeps it from being split again. The chunks' offset is 0, so their place in
    // the audio is added to their results afterwards.
    EXPECT_EQ(engine->calls, (std::vector<OffsetWatcher::Call>{{490000, 0, ChunkingStrategy::vad},
                                                               {16001, 0, ChunkingStrategy::none},
                                                               {473999, 0, ChunkingStrategy::none}}));
}
