#pragma once
// One transcription of one array of 16 kHz mono samples, window by window: each window of at most the
// feature extractor's length is padded, turned into log-mel features and encoder embeddings, decoded
// at rising temperatures until the decoder's quality judgement accepts it, cut into timed segments,
// and its segments handed to the segment callback before the next window starts.
//
// The task owns no models: it drives the stage components it is given. It serves one run at a time
// (its timings and progress are not guarded); concurrent transcriptions each make their own task over
// shared components. A run either returns the whole result or throws: a failure or a stop returns
// nothing of the windows decoded so far (the segment callback has already seen them).

#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/DecodingResult.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Core/Stages.h"
#include "Tarvik/Core/Text/SegmentSeeker.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"
#include "Tarvik/Core/WhisperTokenizer.h"
#include "Tarvik/Utilities/Progress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class TranscribeTask {
public:
    using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

    // Without a progress, a fresh one; without an audio processor, the engine's own.
    TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress, Stages stages);
    virtual ~TranscribeTask() = default;
    TranscribeTask(const TranscribeTask&) = delete;
    TranscribeTask& operator=(const TranscribeTask&) = delete;

    std::shared_ptr<WhisperTokenizer> tokenizer() const { return tokenizer_; }
    // Receives each window's final segments on the run's thread; none at creation.
    SegmentDiscoveryCallback segmentDiscoveryCallback() const { return segmentDiscoveryCallback_; }
    void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
        segmentDiscoveryCallback_ = std::move(callback);
    }

    // Sees each padded window before its features are computed. Does nothing here.
    virtual void windowPreprocess(const AudioProcessorOutputType& window, std::int64_t seek, std::int64_t segmentSize);
    // The segments every later step of a window uses. Here the window's own.
    virtual std::vector<TranscriptionSegment> windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                                                                std::vector<TranscriptionSegment> originalSegments);

    // The whole transcription; no options means the default ones. The callback is handed to the
    // decoder, which calls it from its own thread while the run goes on; false ends the current
    // attempt early, never the run. It is never called once run has returned (reports still under
    // way then are dropped). Positions of the result are seconds from the array's start.
    //
    // Clip times are clamped into the samples: a clip that starts before them starts at 0, one that
    // starts inside them ends at their end at the latest. A window whose seek would not move advances
    // by the whole window, so every run ends. Throws WhisperError ("Audio samples are nil", "Mel output
    // is nil", "Encoder output is nil", or the decoder's), the components' own errors, or
    // CancellationError once `stop` is requested (checked before every model call).
    virtual std::shared_ptr<TranscriptionResult> run(const std::vector<float>& audioArray,
                                                     const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                     const TranscriptionCallback& callback = nullptr,
                                                     std::stop_token stop = {});

    // The text of the tokens below the first special token, blanks and tabs trimmed from both ends;
    // the language, "en" when none was found.
    virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
        const std::vector<std::int64_t>& tokens, const std::vector<TranscriptionSegment>& segments,
        const std::optional<std::string>& language, const TranscriptionTimings& timings);

    // The running timings (after a run: what it recorded, also after a failure) and the progress in
    // samples.
    const TranscriptionTimings& timings() const { return timings_; }
    const std::shared_ptr<Progress>& progress() const { return progress_; }

    // The temperature of each attempt at a window: temperatureFallbackCount + 1 of them (one when the
    // count is negative), each computed in half precision as the decoder samples with it.
    static Float16 fallbackTemperature(const DecodingOptions& options, std::int64_t attempt);
    static std::int64_t attemptCount(const DecodingOptions& options);

private:
    // The next seek in samples, and the window's segments (none when it is skipped as silence).
    struct WindowText {
        std::int64_t nextSeek;
        std::optional<std::vector<TranscriptionSegment>> segments;
    };

    // The steps of one window: the samples from seek on as log-mel features of the model's window
    // length, their encoding, and (after decoding) the segments and where the next window starts.
    FeatureExtractorOutputType windowFeatures(const std::vector<float>& audioArray, std::int64_t seek,
                                              std::int64_t segmentSize, std::int64_t windowLength,
                                              const std::stop_token& stop);
    AudioEncoderOutputType encodeWindow(const FeatureExtractorOutputType& mel, const std::stop_token& stop);
    WindowText windowText(const DecodingResult& decoded, const DecodingOptions& options, std::int64_t seek,
                          std::int64_t segmentSize, std::int64_t segmentCount);
    // The segments with their words timed; none when there were none or the seeker gives none.
    std::optional<std::vector<TranscriptionSegment>> withWordTimings(
        std::optional<std::vector<TranscriptionSegment>> segments, const MLMultiArray& alignmentWeights,
        const DecodingOptions& options, std::int64_t seek, std::int64_t segmentSize);
    // One window's decoding at rising temperatures; language detection first when the model is
    // multilingual and no language is set. The inputs and the detected language carry to later windows.
    DecodingResult decodeWithFallback(const MLMultiArray& encoderSegment, const DecodingOptions& decodingOptions,
                                      DecodingInputs& decoderInputs, std::optional<std::string>& detectedLanguage,
                                      const TranscriptionCallback& callback, const std::stop_token& stop);

    TranscriptionTimings timings_;
    std::shared_ptr<Progress> progress_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<TextDecoding> textDecoder_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    SegmentDiscoveryCallback segmentDiscoveryCallback_;
};
