#pragma once
// Scripted stand-ins for the transcription stages: a feature extractor, an encoder, a text decoder and
// a segment seeker whose answers a test chooses per window and attempt, and which record what they
// were asked, in order, in one shared journal.

#include "DecoderTestSupport.h"
#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Core/Text/SegmentSeeker.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Core/TranscribeTask.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// What the stages were asked, shared by the four fakes of one rig.
struct StageJournal {
    struct Window {
        std::int64_t seek = 0;
        std::int64_t segmentSize = 0;
    };
    struct Attempt {
        int window = 0;
        float temperature = 0;
        std::optional<std::string> language;
    };
    std::mutex mutex;
    int melCalls = 0;
    int encoderCalls = 0;
    int detectCalls = 0;
    int resets = 0;
    std::vector<Attempt> attempts;  // one per decodeText
    std::vector<Window> windows;    // one per findSeekPointAndSegments
    // The window now decoding: the mel calls so far, less one.
    int window() {
        std::lock_guard lock(mutex);
        return melCalls - 1;
    }
};

class FakeFeatureExtractor : public FeatureExtracting {
public:
    explicit FakeFeatureExtractor(std::shared_ptr<StageJournal> journal) : journal_(std::move(journal)) {}
    std::optional<int> melCount() const override { return 80; }
    std::optional<int> windowSamples() const override { return windowSamples_; }
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                const std::stop_token& stop) override;

    std::optional<int> windowSamples_;  // none: the caller's default of 480,000
    std::function<bool(int window)> givesNothing = [](int) { return false; };
    // Runs inside the call, for tests that stop the run from a stage.
    std::function<void(int window)> during = [](int) {};

private:
    std::shared_ptr<StageJournal> journal_;
};

class FakeAudioEncoder : public AudioEncoding {
public:
    explicit FakeAudioEncoder(std::shared_ptr<StageJournal> journal) : journal_(std::move(journal)) {}
    std::optional<int> embedSize() const override { return 2; }
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType& features,
                                                         const std::stop_token& stop) override;

    std::function<bool(int window)> givesNothing = [](int) { return false; };
    std::function<void(int window)> during = [](int) {};

private:
    std::shared_ptr<StageJournal> journal_;
};

// Inputs that count their resets in the journal.
class CountingInputs : public DecodingInputs {
public:
    CountingInputs(const DecodingInputs& inputs, std::shared_ptr<StageJournal> journal)
        : DecodingInputs(inputs), journal_(std::move(journal)) {}
    void reset(int maxTokenContext) override;

private:
    std::shared_ptr<StageJournal> journal_;
};

class FakeTextDecoder : public TextDecoding {
public:
    struct Call {
        int window = 0;
        int attempt = 0;  // within the window
        float temperature = 0;
        const DecodingOptions* options = nullptr;
        const TranscriptionCallback* callback = nullptr;
    };
    using Script = std::function<DecodingResult(const Call&)>;

    FakeTextDecoder(std::shared_ptr<StageJournal> journal, std::shared_ptr<WhisperTokenizer> tokenizer)
        : journal_(std::move(journal)), tokenizer_(std::move(tokenizer)) {}

    std::shared_ptr<WhisperTokenizer> tokenizer() const override { return tokenizer_; }
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) override { tokenizer_ = std::move(tokenizer); }
    bool isModelMultilingual() const override { return multilingual; }
    void setIsModelMultilingual(bool value) override { multilingual = value; }
    bool supportsWordTimestamps() const override { return true; }
    std::optional<int> logitsSize() const override { return 51865; }
    std::vector<std::shared_ptr<LogitsFiltering>> logitsFilters() const override { return {}; }
    void setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>>) override {}
    std::optional<int> kvCacheEmbedDim() const override { return 2; }
    std::optional<int> kvCacheMaxSequenceLength() const override { return 224; }
    std::optional<int> windowSize() const override { return 2; }
    std::optional<int> embedSize() const override { return 2; }
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType&,
                                                                  const std::stop_token&) override {
        return std::nullopt;
    }

    std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<std::int64_t>& prompt) override;
    DecodingResult decodeText(const MLMultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                              const DecodingOptions& options, const TranscriptionCallback& callback,
                              const std::stop_token& stop) override;
    DecodingResult detectLanguage(const MLMultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                                  const DecodingOptions& options, Float16 temperature,
                                  const std::stop_token& stop) override;

    bool multilingual = false;
    // Default: the tokens of "hello", accepted at once.
    Script script;
    // Default: no detection result (a failure).
    std::function<std::optional<std::string>(int window)> detection = [](int) { return std::nullopt; };

private:
    std::shared_ptr<StageJournal> journal_;
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    int lastWindow_ = -1;
    int attempt_ = 0;
};

class FakeSegmentSeeker : public SegmentSeeking {
public:
    struct Call {
        int window = 0;
        std::int64_t seek = 0;
        std::int64_t segmentSize = 0;
        const DecodingResult* result = nullptr;
        std::int64_t allSegmentsCount = 0;
    };
    using Answer = std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>;
    using Script = std::function<Answer(const Call&)>;

    explicit FakeSegmentSeeker(std::shared_ptr<StageJournal> journal) : journal_(std::move(journal)) {}

    Answer findSeekPointAndSegments(const SeekInput& input) override;
    std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(const WordTimestampsInput& input) override;

    // Default: one segment over the whole window holding the decoded tokens, the next seek at its end.
    Script script;
    // Default: the segments unchanged.
    std::function<std::vector<TranscriptionSegment>(const std::vector<TranscriptionSegment>&)> words;

    // The default answer, for scripts that change only part of it.
    static Answer wholeWindow(const Call& call);
    // The default segment twice.
    static Answer twoSegments(const Call& call);

private:
    std::shared_ptr<StageJournal> journal_;
};

// One set of fakes and a task over them.
struct FakeRig {
    FakeRig();
    std::shared_ptr<TranscribeTask> task(std::shared_ptr<Progress> progress = nullptr) const;
    Stages stages() const;

    std::shared_ptr<StageJournal> journal = std::make_shared<StageJournal>();
    std::shared_ptr<WhisperTokenizer> tokenizer;
    std::shared_ptr<FakeFeatureExtractor> extractor;
    std::shared_ptr<FakeAudioEncoder> encoder;
    std::shared_ptr<FakeTextDecoder> decoder;
    std::shared_ptr<FakeSegmentSeeker> seeker;
};

// A task that keeps only the first segment of each window, its text replaced by "kept".
class FirstSegmentTask : public TranscribeTask {
public:
    using TranscribeTask::TranscribeTask;
    explicit FirstSegmentTask(const FakeRig& rig) : TranscribeTask(TranscriptionTimings(), nullptr, rig.stages()) {}
    std::vector<TranscriptionSegment> windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                                                        std::vector<TranscriptionSegment> originalSegments) override;
};

// A decoding result of these tokens, accepted, with one decoding loop in its timings.
DecodingResult acceptedResult(std::vector<std::int64_t> tokens, std::string language = "en");
// The same asking for a fallback for this reason.
DecodingResult fallbackResult(std::vector<std::int64_t> tokens, std::string reason);
