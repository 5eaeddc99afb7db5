#pragma once
// Live transcription while the user speaks. The transcriber starts the audio processor's live capture
// and, for as long as it streams, transcribes what was captured since the end of the last segment it
// has confirmed, pass after pass, through one transcription task. Segments that will not change any
// more become confirmed; the newest few stay unconfirmed and each pass replaces them. Everything it
// knows is in one State record, and the state callback hears each change as (before, after).
//
// Memory and the cost of a pass stay bounded however long the stream runs: once segments are
// confirmed, the samples they cover are dropped from the capture, and each pass hands the task only
// the samples from the last confirmed end on. (Silence after the last segments is kept until speech
// follows it and confirms them.) Segment times and the state's positions are seconds from the start
// of the capture all the same.
//
// Threads: startStreamTranscription() runs the passes on the caller's thread until streaming ends.
// The capture's buffers and the decoder's progress reports arrive on other threads; each only queues
// a short job on the transcriber's own thread, which holds the transcriber weakly. State changes are
// made under a lock and announced outside it, one at a time and in order; the state callback may call
// stopStreamTranscription().

#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Core/TranscriptionSegment.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class AudioEncoding;
class FeatureExtracting;
class SegmentSeeking;
class SerialQueue;
class TextDecoding;
class TranscribeTask;
class WhisperTokenizer;

class AudioStreamTranscriber : public std::enable_shared_from_this<AudioStreamTranscriber> {
public:
    struct State {
        bool isRecording = false;
        std::int64_t currentFallbacks = 0;       // of the latest progress report
        std::int64_t lastBufferSize = 0;         // samples captured when the latest pass began
        float lastConfirmedSegmentEndSeconds = 0;
        std::vector<float> bufferEnergy;         // the capture's relative energies, one per buffer
        std::string currentText;                 // of the window being decoded, or "Waiting for speech..."
        std::vector<TranscriptionSegment> confirmedSegments;
        std::vector<TranscriptionSegment> unconfirmedSegments;
        std::vector<std::string> unconfirmedText;  // earlier windows of the pass in progress
        bool operator==(const State&) const = default;
    };
    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

    struct Parameters {
        std::shared_ptr<AudioEncoding> audioEncoder;
        std::shared_ptr<FeatureExtracting> featureExtractor;
        std::shared_ptr<SegmentSeeking> segmentSeeker;
        std::shared_ptr<TextDecoding> textDecoder;
        std::shared_ptr<WhisperTokenizer> tokenizer;
        // The live capture; none means the engine's own.
        std::shared_ptr<AudioProcessing> audioProcessor;
        // Every pass's options; their clip times are replaced by each pass.
        DecodingOptions decodingOptions;
        // How many of the newest segments of a pass stay unconfirmed (0 or more).
        std::int64_t requiredSegmentsForConfirmation = 2;
        // The relative energy above which a buffer holds voice.
        float silenceThreshold = 0.3f;
        // How many of the newest tokens the compression check covers (0 or more).
        std::int64_t compressionCheckWindow = 60;
        // Skip passes while the new audio holds no voice.
        bool useVAD = true;
        // The microphone; none is the system's default input.
        std::optional<AudioProcessing::DeviceID> inputDeviceID;
        StateChangeCallback stateChangeCallback;
        // The task every pass runs through; none makes one over the components above.
        std::shared_ptr<TranscribeTask> transcribeTask;
    };

    // Throws std::invalid_argument for a negative count of segments or tokens.
    static std::shared_ptr<AudioStreamTranscriber> create(Parameters parameters);
    ~AudioStreamTranscriber();
    AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
    AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;

    // Streams until stopStreamTranscription(), a failed pass or `stop`; returns at once when already
    // streaming, and without streaming (an error line logged) when recording is not allowed. Throws
    // what the capture's start throws, and what a failed pass threw after streaming has stopped
    // (CancellationError once `stop` is requested).
    void startStreamTranscription(std::stop_token stop = {});
    // Ends streaming and the capture. A pass that runs finishes first; then the loop ends.
    void stopStreamTranscription();

private:
    struct Private {};

public:
    AudioStreamTranscriber(Private, Parameters parameters);

private:
    void startRecordingAndTranscribing();
    void transcribeCurrentBuffer(const std::stop_token& stop);
    std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples,
                                                                const std::stop_token& stop);
    void onProgressCallback(const TranscriptionProgress& progress, std::uint64_t pass);
    void updateWithResult(const std::vector<TranscriptionSegment>& segments);
    void refreshBufferEnergy();

    State snapshot() const;
    // One change of the state, announced to the callback.
    void changeState(const std::function<void(State&)>& change);
    // Sleeps up to 100 ms, woken by a stop; throws CancellationError once `stop` is requested.
    void pause(const std::stop_token& stop);

    const StateChangeCallback stateChangeCallback_;
    const std::int64_t requiredSegmentsForConfirmation_;
    const bool useVAD_;
    const float silenceThreshold_;
    const std::int64_t compressionCheckWindow_;
    const std::shared_ptr<AudioProcessing> audioProcessor_;
    const std::shared_ptr<TranscribeTask> transcribeTask_;
    const DecodingOptions decodingOptions_;
    const std::optional<AudioProcessing::DeviceID> inputDeviceID_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;  // a stop ends the waits between passes
    State state_;
    std::int64_t droppedSamples_ = 0;  // captured samples trimmed from the front so far
    std::uint64_t pass_ = 0;           // the pass whose progress reports count; 0 between passes
    std::uint64_t passesStarted_ = 0;
    // Announcements run one at a time, in the order of the changes; the callback may change the state
    // again from inside (a stop), hence recursive.
    std::recursive_mutex announceMutex_;
    // The transcriber's own thread for the capture's and the decoder's short jobs.
    std::shared_ptr<SerialQueue> queue_;
};
