// The facade's transcription entry points: one file or sample array, many of them, and a file read
// piece by piece. Every transcription of one array ends in one TranscribeTask run.

#include "Tarvik/Core/Tarvik.h"

#include "Base/FormatC.h"
#include "Base/Cancellation.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Audio/VADAudioChunker.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Core/Text/SegmentSeeker.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Core/TranscribeTask.h"
#include "Tarvik/Utilities/TranscriptionUtilities.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Results = Tarvik::Results;
using ResultsOutcome = Tarvik::ResultsOutcome;

// Measured on the steady clock, so a change of the system's wall time during a long transcription
// can't make the result jump or turn negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What a batch thread throws when it can't lock its weak pointer to the facade. runInBatches turns
// it into the failure outcome of that one input.
WhisperError deallocated() { return WhisperError::transcriptionFailed("Tarvik instance was deallocated"); }

// Runs child(i) for every input, in batches of `workers` (0: one batch of all) on a thread each; a
// batch ends before the next one starts. A negative count forms no batch. Outcomes in input order.
template <class Child>
std::vector<ResultsOutcome> runInBatches(std::size_t count, std::int64_t workers, const Child& child) {
    std::vector<ResultsOutcome> answer;
    // The answer is empty here, so with a negative count it is shorter than the input. A caller
    // that pairs outcomes with inputs by index has to allow for that.
    if (workers < 0 || count == 0) return answer;
    // With 5 inputs and 2 workers the size is 2 and the batches are [0, 2), [2, 4) and [4, 5).
    // With 0 workers the size is 5 and one batch covers everything.
    const std::size_t size = workers == 0 ? count : static_cast<std::size_t>(workers);
    answer.reserve(count);
    for (std::size_t begin = 0; begin < count; begin += size) {
        const std::size_t end = std::min(count, begin + size);
        // A thread writes just the slot of its own input, and the vector isn't resized while
        // threads run, so no lock is needed. The optional stands for a slot that hasn't been
        // filled yet.
        std::vector<std::optional<ResultsOutcome>> slots(end - begin);
        {
            // One thread per input, never a fixed pool: a chunked array inside a batch opens a batch
            // of its own, and parents waiting for children a full pool never runs would never end.
            std::vector<std::jthread> threads;
            threads.reserve(end - begin);
            // The index is captured by value because the loop goes on changing it while the
            // threads run. The slots and the child are captured by reference, which holds because
            // the threads are joined before either goes away.
            for (std::size_t i = begin; i < end; ++i)
                threads.emplace_back([&slots, &child, begin, i] {
                    // An exception that left a thread's function would end the whole process
                    // through std::terminate. Kept as an outcome, it fails this input and lets its
                    // neighbours run on.
                    try {
                        slots[i - begin] = ResultsOutcome::success(child(i));
                    } catch (...) {
                        slots[i - begin] = ResultsOutcome::failure(std::current_exception());
                    }
                });
        }
        // The jthreads joined when the inner scope closed, so the slots are filled by now and can
        // be dereferenced. Reading them inside that scope would race with the threads.
        for (auto& slot : slots) answer.push_back(std::move(*slot));
    }
    return answer;
}

// The same segments later by `offset` samples (and its seconds).
std::vector<TranscriptionSegment> shifted(const std::vector<TranscriptionSegment>& segments, std::int64_t offset) {
    std::vector<TranscriptionSegment> out;
    out.reserve(segments.size());
    for (const auto& segment : segments) out.push_back(TranscriptionUtilities::updateSegmentTimings(segment, offset));
    return out;
}

// Wraps a callback so that it receives segments moved by the offset. An empty callback stays empty
// instead of becoming a wrapper around nothing, so callers can still test the result;
// transcribeWithOptions depends on that.
Tarvik::SegmentDiscoveryCallback shifting(Tarvik::SegmentDiscoveryCallback callback, std::int64_t offset) {
    if (!callback) return nullptr;
    return [callback = std::move(callback), offset](const std::vector<TranscriptionSegment>& segments) {
        callback(shifted(segments, offset));
    };
}

}  // namespace

// The callback is fetched once into a local, so the one tested is the one called, even if another
// is set in between.
void Tarvik::announce(TranscriptionState state) const {
    if (const auto callback = transcriptionStateCallback()) callback(state);
}

// --- One file or array

Tarvik::Results Tarvik::transcribe(const std::string& audioPath, const std::optional<AudioInputOptions>& audioInputOptions,
                                   const std::optional<DecodingOptions>& decodeOptions,
                                   const TranscriptionCallback& callback, std::stop_token stop) {
    // Options passed with the call replace the facade's own as a whole; the two aren't merged
    // field by field.
    const AudioInputOptions options = audioInputOptions.value_or(this->audioInputOptions());
    const auto start = Clock::now();
    if (options.audioLoadingMode.isIncremental()) {
        // Runs on success and on failure alike, so the timing is recorded either way. Reading and
        // transcribing alternate in this mode, so the time stored as audio loading covers both.
        const auto finish = [&] {
            const double elapsed = secondsSince(start);
            updateCurrentTimings([&](TranscriptionTimings& t) { t.audioLoading = elapsed; });
            Logging::debug("Audio streaming and transcription time: " + shortestDoubleText(elapsed));
            Logging::logCurrentMemoryUsage("Audio Streaming");
        };
        try {
            auto stream = AudioProcessor::loadFileIncrementally(
                audioPath, options.channelMode, options.audioLoadingMode.chunkDurationSeconds(),
                options.audioLoadingMode.maxBufferedChunks(), windowSamplesOrDefault(), voiceActivityDetector());
            // The true makes transcribeFileStream announce the transcribing and finished states
            // itself, which is why nothing is announced in this branch.
            Results results = transcribeFileStream(stream, decodeOptions, callback, true, stop);
            finish();
            return results;
        } catch (...) {
            finish();
            throw;
        }
    }

    announce(TranscriptionState::convertingAudio);
    std::vector<float> samples;
    // A load error is held back until the timing and the log lines are written, then rethrown. In
    // that case neither transcribing nor finished is announced after convertingAudio.
    std::exception_ptr loadFailure;
    try {
        samples = AudioProcessor::loadAudioAsFloatArray(audioPath, options.channelMode, 0.0, std::nullopt);
    } catch (...) {
        loadFailure = std::current_exception();
    }
    const double elapsed = secondsSince(start);
    updateCurrentTimings([&](TranscriptionTimings& t) { t.audioLoading = elapsed; });
    Logging::debug("Audio loading and convert time: " + shortestDoubleText(elapsed));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    if (loadFailure) std::rethrow_exception(loadFailure);

    announce(TranscriptionState::transcribing);
    try {
        // The null segment callback makes the array overload fall back to the one set on the
        // facade.
        Results results = transcribe(samples, decodeOptions, callback, nullptr, stop);
        announce(TranscriptionState::finished);
        return results;
    } catch (...) {
        // Finished means that the work has ended, not that it succeeded: it is announced for
        // errors and cancellations too, before the exception goes on to the caller.
        announce(TranscriptionState::finished);
        throw;
    }
}

Tarvik::Results Tarvik::transcribe(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
                                   const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
                                   std::stop_token stop) {
    return transcribe(audioArray, 0, decodeOptions, callback, segmentCallback, stop);
}

// The offset is the position of this array within a longer recording, in samples. It moves the
// segments handed to live callbacks, while the returned results still count from the start of this
// array; transcribeFileStream shifts those afterwards.
Tarvik::Results Tarvik::transcribe(const std::vector<float>& audioArray, std::int64_t audioArrayOffset,
                                   const std::optional<DecodingOptions>& decodeOptions,
                                   const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
                                   std::stop_token stop) {
    const std::int64_t window = windowSamplesOrDefault();
    Results results;
    // Chunking needs both a request for it and more than one window of audio. With a window of 100
    // samples, an array of 100 goes straight to one task and an array of 101 is chunked.
    if (static_cast<std::int64_t>(audioArray.size()) > window && decodeOptions &&
        decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
        auto detector = voiceActivityDetector();
        VADAudioChunker chunker(Constants::sampleRate, detector);
        const std::vector<AudioChunk> chunks = chunker.chunkAll(audioArray, window, decodeOptions);
        Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
        const auto shared = progress();
        // The runs below attach one child of one unit per chunk, so the total has to be in place
        // before they start. Taking the maximum keeps a larger total that is already set from
        // shrinking.
        shared->setTotalUnitCount(std::max<std::int64_t>(shared->totalUnitCount(), static_cast<std::int64_t>(chunks.size())));

        // A chunk is transcribed as it is: it is never chunked again.
        DecodingOptions chunked = *decodeOptions;
        // The chunker has already been given the original options with their clip timestamps. Left
        // in this copy, they would be passed on to the run of each chunk as well.
        chunked.clipTimestamps.clear();
        chunked.chunkingStrategy = ChunkingStrategy::none;
        std::vector<std::vector<float>> arrays;
        std::vector<std::optional<DecodingOptions>> options;
        std::vector<std::int64_t> offsets;
        arrays.reserve(chunks.size());
        for (const auto& chunk : chunks) {
            arrays.push_back(chunk.audioSamples);
            options.emplace_back(chunked);
            // Counted from the start of the whole recording: a chunk at 1000 in an array that
            // itself begins at 50000 gets 51000. These offsets serve the live segment callbacks;
            // the returned results are adjusted separately below, from the chunks.
            offsets.push_back(audioArrayOffset + chunk.seekOffsetIndex);
        }
        const auto outcomes = transcribeWithOptions(arrays, options, offsets, callback, stop);
        // A stopped transcription is not a transcription with a few chunks missing.
        throwIfCancelled(stop);
        // A chunk that fails is logged and doesn't fail the transcription, so the caller can get a
        // result without that chunk's text. A cancellation is the exception and ends the call.
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            if (!outcomes[i].isSuccess()) {
                try {
                    // Rethrowing is how the type inside an exception_ptr is found. The
                    // cancellation handler has to stay first, since the general one would swallow
                    // a cancellation derived from std::exception.
                    std::rethrow_exception(outcomes[i].error());
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception& error) {
                    Logging::error("Error transcribing chunk " + std::to_string(i) + ": " + error.what());
                } catch (...) {
                    Logging::error("Error transcribing chunk " + std::to_string(i) + ": unknown error");
                }
            }
        // Outcomes and chunks pair up by index because runInBatches keeps the input order, even
        // though the chunks of a batch finish in any order.
        results = AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);
    } else {
        // The callback given with the call wins and the facade's is the fallback. This is why
        // transcribeWithOptions passes a callback that does nothing when it wants silence: an
        // empty one would bring the facade's back.
        SegmentDiscoveryCallback windowCallback = segmentCallback ? segmentCallback : segmentDiscoveryCallback();
        // Arrays that come from transcribeWithOptions arrive with offset 0 and a callback that is
        // already shifted, so their segments aren't moved twice.
        if (audioArrayOffset > 0) windowCallback = shifting(std::move(windowCallback), audioArrayOffset);
        results = runTranscribeTask(audioArray, decodeOptions, callback, windowCallback, stop);
    }
    if (decodeOptions && decodeOptions->verbose) {
        Logging::info("Total Transcription Results: " + std::to_string(results.size()));
        for (std::size_t i = 0; i < results.size(); ++i) {
            Logging::debug("[Result " + std::to_string(i) + "]");
            results[i]->logSegments();
        }
    }
    return results;
}

// Called once per run, so arrays transcribed in parallel don't share a task.
std::shared_ptr<TranscribeTask> Tarvik::setupTranscribeTask(TranscriptionTimings currentTimings,
                                                            std::shared_ptr<Progress> progress, Stages stages) {
    return std::make_shared<TranscribeTask>(currentTimings, std::move(progress), std::move(stages));
}

Tarvik::Results Tarvik::runTranscribeTask(const std::vector<float>& audioArray,
                                          const std::optional<DecodingOptions>& decodeOptions,
                                          const TranscriptionCallback& callback,
                                          const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) {
    // Models are loaded on demand, so the first transcription may also carry the cost of loading
    // them.
    if (modelState() != ModelState::loaded) loadModels(false);
    // Taken after the load, and once: the tokenizer checked here is the one in the stages that the
    // task receives.
    const Stages stagesNow = stages();
    if (!stagesNow.tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    try {
        // Inside the try block, so that a stop requested before or during loading also resets the
        // progress in the handler below.
        throwIfCancelled(stop);
        const auto child = std::make_shared<Progress>();
        const auto shared = progress();
        // The child added next takes one unit, so the total must be at least 1. A lone array
        // raises 0 to 1 and its child is the whole; with 4 chunks the total is already 4 and this
        // child is a quarter.
        shared->setTotalUnitCount(std::max<std::int64_t>(1, shared->totalUnitCount()));
        shared->addChild(child, 1);
        const auto task = setupTranscribeTask(currentTimings(), child, stagesNow);
        task->setSegmentDiscoveryCallback(segmentCallback);
        auto result = task->run(audioArray, decodeOptions, callback, stop);
        if (decodeOptions && decodeOptions->verbose) result->logTimings();
        // Tests the progress object this run attached to, not whichever one is current by now.
        // Replacing a finished one lets the next transcription begin with a fresh count.
        if (shared->isFinished()) setProgress(std::make_shared<Progress>());
        return {result};
    } catch (const CancellationError&) {
        // A cancelled run leaves its unit incomplete. Without a new object, the next transcription
        // would attach its child to that abandoned count.
        setProgress(std::make_shared<Progress>());
        throw;
    }
}

// --- Many files or arrays

std::vector<Tarvik::ResultsOutcome> Tarvik::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets, const TranscriptionCallback& callback,
    std::stop_token stop) {
    // A mismatch is returned, not thrown, and as a single failure however many arrays were passed.
    // A caller must therefore not assume one outcome per array before looking at the first.
    if (decodeOptionsArray.size() != audioArrays.size())
        return {ResultsOutcome::failure(std::make_exception_ptr(WhisperError::transcriptionFailed(
            "The number of audio arrays and decoding options must be balanced.")))};
    if (seekOffsets && seekOffsets->size() != audioArrays.size())
        return {ResultsOutcome::failure(std::make_exception_ptr(WhisperError::transcriptionFailed(
            "The number of audio arrays and seek offset indexes must be balanced.")))};
    // The largest count decides (an absent value counting as 0), so a negative one only when all are.
    std::optional<std::int64_t> largest;
    // Counts of 2, absent and -1 give 2; -1 and absent give 0, one batch of all; -1 alone gives
    // -1, no batch. A positive count also beats 0, so 0 and 4 run four at a time. An empty list
    // leaves the optional empty and falls to 0.
    for (const auto& options : decodeOptionsArray)
        largest = std::max(largest.value_or(std::numeric_limits<std::int64_t>::min()),
                           options ? options->concurrentWorkerCount : 0);
    const std::int64_t workers = largest.value_or(0);

    // Threads lock this per input, so if the facade goes away, inputs not yet started fail instead
    // of touching a dead object. The facade has to be owned by a shared_ptr: otherwise the weak
    // pointer is empty from the start and every input fails.
    const std::weak_ptr<Tarvik> weak = weak_from_this();
    return runInBatches(audioArrays.size(), workers, [&](std::size_t index) -> Results {
        const auto self = weak.lock();
        if (!self) throw deallocated();
        TranscriptionCallback report = [callback, index](const TranscriptionProgress& progress) -> std::optional<bool> {
            if (!callback) return std::nullopt;
            TranscriptionProgress copy = progress;
            // Tells the caller which array the progress belongs to; the copy is needed because the
            // argument is const. When a chunked array lies inside a batch, the wrappers nest and
            // the outer one runs last, so the caller sees the index of the outer array.
            copy.windowId = static_cast<std::int64_t>(index);
            return callback(copy);
        };
        SegmentDiscoveryCallback segments = self->segmentDiscoveryCallback();
        if (seekOffsets) {
            // A segment 2 seconds into a chunk that starts 30 seconds into the recording is
            // reported at 32 seconds.
            segments = shifting(std::move(segments), (*seekOffsets)[index]);
            // Nothing to call: no window of this array reaches the facade's callback later either.
            if (!segments) segments = [](const std::vector<TranscriptionSegment>&) {};
        }
        // This overload passes offset 0 on. The shift is already in the callback, and giving the
        // offset here as well would apply it twice.
        return self->transcribe(audioArrays[index], decodeOptionsArray[index], report, segments, stop);
    });
}

std::vector<Tarvik::ResultsOutcome> Tarvik::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                  const std::optional<DecodingOptions>& decodeOptions,
                                                                  const TranscriptionCallback& callback,
                                                                  std::stop_token stop) {
    // The options are repeated once per array, so the size check can't fail here. Without seek
    // offsets, the segments of each array count from its own start.
    return transcribeWithOptions(audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
                                 std::nullopt, callback, stop);
}

std::vector<std::optional<Tarvik::Results>> Tarvik::transcribe(const std::vector<std::vector<float>>& audioArrays,
                                                               const std::optional<DecodingOptions>& decodeOptions,
                                                               const TranscriptionCallback& callback,
                                                               std::stop_token stop) {
    // The returned type has no room for an error. A caller that needs to know why an array failed
    // should use transcribeWithResults.
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback, stop));
}

std::vector<Tarvik::ResultsOutcome> Tarvik::transcribeWithResults(const std::vector<std::string>& audioPaths,
                                                                  const std::optional<AudioInputOptions>& audioInputOptions,
                                                                  const std::optional<DecodingOptions>& decodeOptions,
                                                                  const TranscriptionCallback& callback,
                                                                  std::stop_token stop) {
    const AudioInputOptions options = audioInputOptions.value_or(this->audioInputOptions());
    const auto start = Clock::now();
    if (options.audioLoadingMode.isIncremental()) {
        // The state is announced once for all the files, not per file; that is why
        // transcribeFileStream is given false below.
        announce(TranscriptionState::transcribing);
        const std::int64_t workers = decodeOptions ? decodeOptions->concurrentWorkerCount : 0;
        const std::weak_ptr<Tarvik> weak = weak_from_this();
        auto answer = runInBatches(audioPaths.size(), workers, [&](std::size_t index) -> Results {
            const auto self = weak.lock();
            if (!self) throw deallocated();
            // Opened inside the batch thread, so a file that can't be opened fails alone, and
            // files of later batches aren't opened until their turn.
            auto stream = AudioProcessor::loadFileIncrementally(
                audioPaths[index], options.channelMode, options.audioLoadingMode.chunkDurationSeconds(),
                options.audioLoadingMode.maxBufferedChunks(), self->windowSamplesOrDefault(),
                self->voiceActivityDetector());
            return self->transcribeFileStream(stream, decodeOptions, callback, false, stop);
        });
        const double elapsed = secondsSince(start);
        updateCurrentTimings([&](TranscriptionTimings& t) { t.audioProcessing = elapsed; });
        Logging::debug("Total Audio Streaming and Transcription Time: " + shortestDoubleText(elapsed));
        // No catch is needed to reach this: runInBatches has turned the errors of single files
        // into outcomes.
        announce(TranscriptionState::finished);
        return answer;
    }

    announce(TranscriptionState::convertingAudio);
    auto loaded = AudioProcessor::loadAudio(audioPaths, options.channelMode);
    // Holds just the files that loaded, so its indexes can differ from those of the paths. If the
    // second of three files fails to load, the third sits at index 1, and the progress callback
    // reports it with window id 1.
    std::vector<std::vector<float>> arrays;
    for (auto& outcome : loaded)
        if (outcome.isSuccess()) {
            arrays.push_back(outcome.value());
            // Each file's samples are held once: the copy replaces the loader's.
            outcome = Outcome<std::vector<float>>::success({});
        }
    const double elapsed = secondsSince(start);
    updateCurrentTimings([&](TranscriptionTimings& t) { t.audioLoading = elapsed; });
    Logging::debug("Total Audio Loading and Converting Time: " + shortestDoubleText(elapsed));
    announce(TranscriptionState::transcribing);
    auto transcribed = transcribeWithResults(arrays, decodeOptions, callback, stop);
    arrays.clear();

    std::vector<ResultsOutcome> answer;
    answer.reserve(audioPaths.size());
    // Walks the transcribed outcomes while the loop walks the loaded ones, and moves on just for
    // files that loaded. For three files whose second failed to load, the answer is transcribed 0,
    // the load error, transcribed 1, which is path order again.
    std::size_t next = 0;
    for (const auto& outcome : loaded) {
        if (!outcome.isSuccess()) {
            answer.push_back(ResultsOutcome::failure(outcome.error()));
        } else if (next < transcribed.size()) {
            answer.push_back(std::move(transcribed[next++]));
        } else {
            // A negative worker count runs no batch; the file was loaded but never transcribed.
            answer.push_back(ResultsOutcome::failure(std::make_exception_ptr(WhisperError::transcriptionFailed(
                "The file was not transcribed: the concurrent worker count is negative."))));
        }
    }
    announce(TranscriptionState::finished);
    return answer;
}

std::vector<std::optional<Tarvik::Results>> Tarvik::transcribe(const std::vector<std::string>& audioPaths,
                                                               const std::optional<AudioInputOptions>& audioInputOptions,
                                                               const std::optional<DecodingOptions>& decodeOptions,
                                                               const TranscriptionCallback& callback,
                                                               std::stop_token stop) {
    return toOptionalArrays(transcribeWithResults(audioPaths, audioInputOptions, decodeOptions, callback, stop));
}

// --- A file read piece by piece

Tarvik::Results Tarvik::transcribeFileStream(IncrementalFileStream& audioStream,
                                             const std::optional<DecodingOptions>& decodeOptions,
                                             const TranscriptionCallback& callback, bool emitStateCallbacks,
                                             std::stop_token stop) {
    // Checked before a state is announced, so a refused call doesn't leave a listener waiting for
    // finished.
    if (decodeOptions && !decodeOptions->clipTimestamps.empty())
        throw WhisperError::transcriptionFailed(
            "clipTimestamps is not supported with AudioLoadingMode.incremental. Use .fullFile, or transcribe the "
            "desired range as a separate call.");
    if (emitStateCallbacks) announce(TranscriptionState::transcribing);
    Results answer;
    try {
        // Chunks are transcribed one after another, and the next is asked for once the current one
        // has been signalled as complete.
        while (auto chunk = audioStream.next(stop)) {
            const std::int64_t offset = chunk->audioChunk.seekOffsetIndex;
            // At 16000 samples a second, an offset of 480000 gives 30.0. The cast comes before the
            // division so that a fraction of a second isn't lost.
            const float seconds = static_cast<float>(offset) / Constants::sampleRate;
            Results results;
            try {
                results = transcribe(chunk->audioChunk.audioSamples, offset, decodeOptions, callback, nullptr, stop);
            } catch (...) {
                // Signalled on failure as well as on success, so that whoever waits for this
                // chunk's completion isn't left waiting when the loop is abandoned.
                chunk->completionSignal();
                throw;
            }
            for (const auto& result : results) {
                // The offset passed to transcribe moved just the segments seen by live callbacks.
                // The returned ones still count from the start of the chunk and are moved here,
                // once.
                result->setSegments(shifted(result->segments(), offset));
                // An absent seek time counts as the start of the chunk. For a chunk at 30 seconds,
                // absent becomes 30 and 2.5 becomes 32.5, so results of different chunks can be
                // compared in the sort below.
                result->setSeekTime(seconds + result->seekTime().value_or(0.0f));
            }
            answer.insert(answer.end(), results.begin(), results.end());
            chunk->completionSignal();
        }
        // The stream also ends when a stop is asked for: that is no finished transcription.
        throwIfCancelled(stop);
    } catch (...) {
        if (emitStateCallbacks) announce(TranscriptionState::finished);
        throw;
    }
    // Orders the results by their place in the recording. The sort is stable, so results with
    // equal seek times keep the order in which they were produced.
    std::stable_sort(answer.begin(), answer.end(), [](const auto& a, const auto& b) {
        return a->seekTime().value_or(0.0f) < b->seekTime().value_or(0.0f);
    });
    if (emitStateCallbacks) announce(TranscriptionState::finished);
    return answer;
}

// Falls back to the default both when there is no extractor and when the extractor reports no
// window size. The array overload asks for the window before runTranscribeTask loads the models,
// so a call that triggers the load may be working with the default.
std::int64_t Tarvik::windowSamplesOrDefault() const {
    const auto extractor = featureExtractor();
    return (extractor ? extractor->windowSamples() : std::nullopt).value_or(Constants::defaultWindowSamples);
}
