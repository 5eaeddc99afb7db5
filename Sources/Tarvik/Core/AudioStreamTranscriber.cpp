/*
 * Transcribes microphone audio while it is being captured, by decoding the samples still held in
 * repeated passes. Each pass starts at the last confirmed end; updateWithResult then confirms all
 * but the newest segments and drops the audio they cover. droppedSamples_ ties the trimmed capture
 * to the time line of the whole stream. Callbacks from the capture and the decoder queue their
 * updates on queue_, and state changes go through changeState. mutex_ guards the state and
 * counters, announceMutex_ keeps state callbacks in order, and where both are held announceMutex_
 * is taken first.
 */
#include "Tarvik/Core/AudioStreamTranscriber.h"

#include "PellarCore/Logging/Logging.h"
#include "Base/Cancellation.h"
#include "Base/SerialQueue.h"
#include "Base/UnicodeText.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/TranscribeTask.h"
#include "Tarvik/Utilities/TextUtilities.h"
#include "Tarvik/Utilities/TranscriptionUtilities.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace {

constexpr auto waitBetweenChecks = std::chrono::milliseconds(100);
const char* const waitingText = "Waiting for speech...";

// Whether the decoder should stop the window now: its newest tokens repeat themselves too much, or it
// is too unsure of them. None lets it go on.
std::optional<bool> earlyStopAnswer(const TranscriptionProgress& progress, const DecodingOptions& options,
                                    std::int64_t compressionCheckWindow) {
    const auto window = std::size_t(compressionCheckWindow);
    // Without a threshold there is nothing to compare the ratio with, and no window is stopped for it.
    if (progress.tokens.size() > window && options.compressionRatioThreshold) {
        // Only the newest tokens are measured, so repetition that starts late is not hidden by the
        // ordinary text before it. With a window of 60 and 200 tokens, the last 60 are compressed.
        const std::vector<std::int64_t> newest(progress.tokens.end() - std::ptrdiff_t(window), progress.tokens.end());
        if (TextUtilities::compressionRatio(newest) > *options.compressionRatioThreshold) return false;
    }
    if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold)
        return false;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<AudioStreamTranscriber> AudioStreamTranscriber::create(Parameters parameters) {
    // Both counts are later converted to an unsigned size, where -1 would become a huge number.
    if (parameters.requiredSegmentsForConfirmation < 0)
        throw std::invalid_argument("The number of segments required for confirmation must be 0 or more");
    if (parameters.compressionCheckWindow < 0)
        throw std::invalid_argument("The compression check window must be 0 or more tokens");
    return std::make_shared<AudioStreamTranscriber>(Private{}, std::move(parameters));
}

// The default task is built with audioProcessor_, so that member must be declared before
// transcribeTask_: members are initialised in the order of their declaration. When a task is
// passed in, the separate stage parameters are not used.
AudioStreamTranscriber::AudioStreamTranscriber(Private, Parameters p)
    : stateChangeCallback_(std::move(p.stateChangeCallback)),
      requiredSegmentsForConfirmation_(p.requiredSegmentsForConfirmation),
      useVAD_(p.useVAD),
      silenceThreshold_(p.silenceThreshold),
      compressionCheckWindow_(p.compressionCheckWindow),
      audioProcessor_(p.audioProcessor ? p.audioProcessor : std::make_shared<AudioProcessor>()),
      transcribeTask_(p.transcribeTask ? p.transcribeTask
                                       : std::make_shared<TranscribeTask>(TranscriptionTimings(), nullptr,
                                                                          Stages{.audioProcessor = audioProcessor_,
                                                                                 .audioEncoder = p.audioEncoder,
                                                                                 .featureExtractor = p.featureExtractor,
                                                                                 .segmentSeeker = p.segmentSeeker,
                                                                                 .textDecoder = p.textDecoder,
                                                                                 .tokenizer = p.tokenizer})),
      decodingOptions_(std::move(p.decodingOptions)),
      inputDeviceID_(p.inputDeviceID),
      queue_(std::make_shared<SerialQueue>("tarvik-stream")) {}

// Stops the capture directly instead of through stopStreamTranscription, so no state callback runs
// during destruction. Updates still queued hold weak references and do nothing once the object is
// gone.
AudioStreamTranscriber::~AudioStreamTranscriber() {
    bool recording = false;
    {
        std::lock_guard lock(mutex_);
        recording = state_.isRecording;
    }
    if (recording) audioProcessor_->stopRecording();
}

AudioStreamTranscriber::State AudioStreamTranscriber::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Applies one change and reports the state before and after it. The callback runs on the calling
// thread after mutex_ is released, so it can take a snapshot without deadlock. announceMutex_
// stays held until it returns, so callbacks arrive in the order of the changes and a slow one
// delays the next change.
void AudioStreamTranscriber::changeState(const std::function<void(State&)>& change) {
    std::lock_guard announcing(announceMutex_);
    State before, after;
    {
        std::lock_guard lock(mutex_);
        before = state_;
        change(state_);
        after = state_;
    }
    if (stateChangeCallback_) stateChangeCallback_(before, after);
}

void AudioStreamTranscriber::startStreamTranscription(std::stop_token stop) {
    if (snapshot().isRecording) return;
    if (!AudioProcessor::requestRecordPermission()) {
        Logging::error("Microphone access was not granted.");
        return;
    }
    bool startedElsewhere = false;
    // Two threads can both pass the first check. Reading and setting the flag under one lock lets
    // only one of them start the capture.
    changeState([&](State& s) {
        startedElsewhere = s.isRecording;  // by another thread, since the check above
        s.isRecording = true;
    });
    if (startedElsewhere) return;
    try {
        startRecordingAndTranscribing();
    } catch (...) {
        // If the flag stayed set after a failed start, each later start would return at once.
        changeState([](State& s) { s.isRecording = false; });
        throw;
    }
    Logging::info("Realtime transcription has started");

    // A stop request ends the waits between passes at once, and a pass at its next model call.
    // A failed pass ends streaming, and its error goes on to the caller.
    const auto fail = [this](const std::string& description) {
        Logging::error("Error: " + description);
        stopStreamTranscription();
    };
    // stopStreamTranscription ends this loop normally by clearing the flag. A cancellation arrives
    // as an exception instead, so it takes the same path as a failed pass: it is logged, the
    // capture stops and the caller receives it.
    while (snapshot().isRecording) {
        try {
            transcribeCurrentBuffer(stop);
        } catch (const std::exception& error) {
            fail(error.what());
            throw;
        } catch (...) {
            fail("unknown error");
            throw;
        }
    }
}

void AudioStreamTranscriber::startRecordingAndTranscribing() {
    {
        std::lock_guard lock(mutex_);
        droppedSamples_ = 0;  // a start empties the capture's samples
    }
    // Runs on the capture's thread, which must not wait on the transcriber: it only queues the update.
    audioProcessor_->startRecordingLive(
        inputDeviceID_, [weak = weak_from_this(), queue = std::weak_ptr<SerialQueue>(queue_)](const std::vector<float>&) {
            // The capture's callback holds only weak references, so it does not keep the
            // transcriber or its queue alive.
            if (auto q = queue.lock())
                q->async([weak] {
                    if (auto self = weak.lock()) self->refreshBufferEnergy();
                });
        });
}

void AudioStreamTranscriber::refreshBufferEnergy() {
    auto energy = audioProcessor_->relativeEnergy();
    changeState([&](State& s) { s.bufferEnergy = std::move(energy); });
}

void AudioStreamTranscriber::stopStreamTranscription() {
    // The flag must be cleared before the notification: pause tests it on waking and would
    // otherwise go on waiting.
    changeState([](State& s) { s.isRecording = false; });
    audioProcessor_->stopRecording();
    wake_.notify_all();
    Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::pause(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // Ends after 100 ms, when recording stops or when a stop is requested, whichever comes first.
    // Only the stop request makes pause throw.
    wake_.wait_for(lock, stop, waitBetweenChecks, [this] { return !state_.isRecording; });
    lock.unlock();
    throwIfCancelled(stop);
}

void AudioStreamTranscriber::transcribeCurrentBuffer(const std::stop_token& stop) {
    const auto samples = audioProcessor_->audioSamples();
    std::int64_t dropped = 0;
    State current;
    {
        std::lock_guard lock(mutex_);
        dropped = droppedSamples_;
        current = state_;
    }
    // Counts samples from the start of the stream, because the held samples shrink at each trim.
    // With 80000 dropped, 40000 held and a lastBufferSize of 96000, the new audio is 24000
    // samples, or 1.5 s.
    const std::int64_t captured = dropped + std::int64_t(samples.size());
    const float newSeconds = float(captured - current.lastBufferSize) / Constants::sampleRate;
    if (newSeconds > 1) {
        const bool voice = !useVAD_ || AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), newSeconds,
                                                                        silenceThreshold_);
        if (voice) {
            // Moves only when a pass really runs. During silence newSeconds keeps growing, so the
            // next voice check is told of the whole stretch since the last pass.
            changeState([&](State& s) { s.lastBufferSize = captured; });
            const auto result = transcribeAudioSamples(samples, stop);
            updateWithResult(result->segments());
            // Returns without a pause, so audio that arrived during a long pass is looked at
            // immediately.
            return;
        }
        Logging::debug("No voice detected, skipping transcribe");
    }
    // The text is tested again inside the change because a queued report may have set it since the
    // copy was taken.
    if (current.currentText.empty()) changeState([](State& s) {
        if (s.currentText.empty()) s.currentText = waitingText;
    });
    pause(stop);
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::transcribeAudioSamples(const std::vector<float>& samples,
                                                                                    const std::stop_token& stop) {
    std::int64_t dropped = 0;
    float confirmedEnd = 0;
    std::uint64_t pass = 0;
    {
        std::lock_guard lock(mutex_);
        dropped = droppedSamples_;
        confirmedEnd = state_.lastConfirmedSegmentEndSeconds;
        // Gives this pass its own number, by which onProgressCallback recognises its reports; 0
        // means that no pass is running.
        pass = pass_ = ++passesStarted_;
    }
    // The samples start where the trimmed capture starts, so the pass begins at the last confirmed end
    // counted from there.
    const float offsetSeconds = float(dropped) / Constants::sampleRate;
    DecodingOptions options = decodingOptions_;
    // With 80000 samples dropped (5 s) and a confirmed end of 7.5 s, decoding starts 2.5 s into
    // the held samples. The lower limit keeps rounding from giving a negative start.
    options.clipTimestamps = {std::max(0.0f, confirmedEnd - offsetSeconds)};

    const auto weak = weak_from_this();
    const auto queue = std::weak_ptr<SerialQueue>(queue_);
    const std::int64_t checkWindow = compressionCheckWindow_;
    // Works on copies, so the decoder gets its answer at once without waiting for a lock or a
    // state callback. Only the display update is queued.
    const TranscriptionCallback callback = [weak, queue, options, checkWindow, pass](const TranscriptionProgress& report) {
        if (auto q = queue.lock())
            q->async([weak, report, pass] {
                if (auto self = weak.lock()) self->onProgressCallback(report, pass);
            });
        return earlyStopAnswer(report, options, checkWindow);
    };
    std::shared_ptr<TranscriptionResult> result;
    try {
        result = transcribeTask_->run(samples, options, callback, stop);
    } catch (...) {
        std::lock_guard lock(mutex_);
        // A failed pass must be closed too, or its queued reports would still change the text.
        pass_ = 0;
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        pass_ = 0;  // reports that come late no longer count
    }
    // Uses the count read when the pass began, which is the one that fits these samples. With
    // 80000 dropped, a segment at 2.5 s moves to 7.5 s and can be compared with the confirmed end.
    if (dropped > 0)
        result->modifySegments([&](std::vector<TranscriptionSegment>& segments) {
            for (auto& segment : segments) segment = TranscriptionUtilities::updateSegmentTimings(std::move(segment), dropped);
        });
    return result;
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress, std::uint64_t pass) {
    const auto fallbacks = std::int64_t(progress.timings.totalDecodingFallbacks);
    std::optional<std::int64_t> retry;
    {
        // changeState locks announceMutex_ again on this same thread, so it has to be a recursive
        // mutex.
        std::lock_guard announcing(announceMutex_);  // the check and the change below are one step
        const State current = snapshot();
        {
            std::lock_guard lock(mutex_);
            if (pass != pass_) return;  // the pass has ended: its result replaced what this report would show
        }
        // The placeholder shown between passes is no window's text, and never becomes one.
        if (current.currentText != waitingText &&
            text::graphemeCount(progress.text) < text::graphemeCount(current.currentText)) {
            // Text shorter than what is shown means that decoding began afresh. With an unchanged
            // fallback count this is taken as the next window, and the old text is kept as
            // unconfirmed; with a changed count it is a retry, and the old text is simply
            // replaced.
            if (fallbacks == current.currentFallbacks)
                changeState([&](State& s) { s.unconfirmedText.push_back(s.currentText); });
            else
                retry = fallbacks;
        }
        changeState([&](State& s) { s.currentText = progress.text; });
        changeState([&](State& s) { s.currentFallbacks = fallbacks; });
    }
    if (retry) Logging::info("Fallback occured: " + std::to_string(*retry));
}

void AudioStreamTranscriber::updateWithResult(const std::vector<TranscriptionSegment>& segments) {
    changeState([](State& s) { s.currentText.clear(); });
    changeState([](State& s) { s.unconfirmedText.clear(); });
    const auto required = std::size_t(requiredSegmentsForConfirmation_);
    // With too few segments nothing is confirmed or dropped, and the next pass decodes the same
    // audio again with whatever has been added.
    if (segments.size() <= required) {
        changeState([&](State& s) { s.unconfirmedSegments = segments; });
        return;
    }
    // With 2 required and 5 segments, the first 3 are candidates and the last 2 remain open. The
    // size check above leaves at least one candidate, so back() below is valid.
    const std::vector<TranscriptionSegment> candidates(segments.begin(), segments.end() - std::ptrdiff_t(required));
    const std::vector<TranscriptionSegment> remaining(segments.end() - std::ptrdiff_t(required), segments.end());
    const State current = snapshot();
    const float end = candidates.back().end;
    // Confirmation only moves forward: a pass whose candidates end no later than the confirmed end
    // adds nothing and drops nothing.
    if (end > current.lastConfirmedSegmentEndSeconds) {
        changeState([&](State& s) { s.lastConfirmedSegmentEndSeconds = end; });
        const auto& confirmed = current.confirmedSegments;
        // Skips the candidates if the same run of segments is already among the confirmed ones.
        if (std::search(confirmed.begin(), confirmed.end(), candidates.begin(), candidates.end()) == confirmed.end())
            changeState([&](State& s) {
                s.confirmedSegments.insert(s.confirmedSegments.end(), candidates.begin(), candidates.end());
            });
        // What the confirmed segments cover is never decoded again: drop it from the capture. Their end
        // can lie past what was captured (times inside the padded window), so only what the capture
        // really gave up counts, and the rest goes at a later confirmation.
        std::int64_t drop = 0;
        {
            std::lock_guard lock(mutex_);
            // An end of 7.5 s is sample 120000; with 80000 already dropped, 40000 are left to
            // drop. The product is formed in double because a 32-bit float holds every whole
            // number only up to 16777216, about 17 minutes at 16 kHz.
            drop = std::int64_t(std::floor(double(end) * Constants::sampleRate)) - droppedSamples_;
        }
        if (drop > 0) {
            const std::int64_t dropped = audioProcessor_->dropOldestAudioSamples(drop);
            std::lock_guard lock(mutex_);
            droppedSamples_ += dropped;
        }
    }
    // Runs whether or not the confirmed end moved, so the open segments shown are those of the
    // latest pass.
    changeState([&](State& s) { s.unconfirmedSegments = remaining; });
}
