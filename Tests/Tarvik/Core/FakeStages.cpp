/*
 * Implements the fake stages that let a test drive a transcription task without models. Each call
 * records itself in the shared journal, runs the test's hook or script if there is one, and
 * otherwise returns a fixed default answer. The number of mel calls defines the current window, so
 * the decoder and the seeker depend on the extractor having run first. The journal's mutex is not
 * recursive, so it is held only for the bookkeeping and released before any test code runs.
 */
#include "FakeStages.h"

#include "Base/Cancellation.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"

std::optional<FeatureExtractorOutputType> FakeFeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType&,
                                                                                  const std::stop_token& stop) {
    int window;
    {
        std::lock_guard lock(journal_->mutex);
        // The old count is the zero-based window number: the first call gets 0.
        window = journal_->melCalls++;
    }
    // Runs before the cancellation check, so a stop requested by the hook takes effect within this
    // same call.
    during(window);
    throwIfCancelled(stop);
    if (givesNothing(window)) return std::nullopt;
    return FeatureExtractorOutputType(MLMultiArray({1, 80, 1, 4}, MLMultiArrayDataType::float16));
}

std::optional<AudioEncoderOutputType> FakeAudioEncoder::encodeFeatures(const FeatureExtractorOutputType&,
                                                                       const std::stop_token& stop) {
    int window;
    {
        std::lock_guard lock(journal_->mutex);
        // This is the encoder's own call count, not the journal's window. The two agree only while
        // each mel call is followed by an encoder call.
        window = journal_->encoderCalls++;
    }
    during(window);
    throwIfCancelled(stop);
    if (givesNothing(window)) return std::nullopt;
    return AudioEncoderOutputType(MLMultiArray({1, 2, 1, 2}, MLMultiArrayDataType::float16));
}

void CountingInputs::reset(int maxTokenContext) {
    {
        std::lock_guard lock(journal_->mutex);
        ++journal_->resets;
    }
    DecodingInputs::reset(maxTokenContext);
}

std::shared_ptr<DecodingInputs> FakeTextDecoder::prepareDecoderInputs(const std::vector<std::int64_t>& prompt) {
    // The qualified call runs the base implementation instead of this override. Its result is
    // copied into CountingInputs so that later resets through the base type reach the counting
    // override.
    return std::make_shared<CountingInputs>(*TextDecoding::prepareDecoderInputs(prompt), journal_);
}

DecodingResult FakeTextDecoder::decodeText(const MLMultiArray&, DecodingInputs&, TokenSampling& sampler,
                                           const DecodingOptions& options, const TranscriptionCallback& callback,
                                           const std::stop_token& stop) {
    throwIfCancelled(stop);
    // window() locks the journal itself, so it has to be called before the lock below is taken.
    const int window = journal_->window();
    int attempt;
    {
        std::lock_guard lock(journal_->mutex);
        // Calls for windows 0, 0, 1 give attempts 0, 1, 0. lastWindow_ starts at -1, so the first
        // call for window 0 counts as a new window.
        attempt = attempt_ = window == lastWindow_ ? attempt_ + 1 : 0;
        lastWindow_ = window;
    }
    const auto drawnWith = sampler.temperature();
    // -1 in the journal marks a sampler that reports no temperature.
    const float temperature = drawnWith ? static_cast<float>(*drawnWith) : -1.0f;
    {
        std::lock_guard lock(journal_->mutex);
        journal_->attempts.push_back({window, temperature, options.language});
    }
    // The call carries pointers to the caller's arguments, so a script must not keep them after it
    // returns.
    const Call call{window, attempt, temperature, &options, &callback};
    if (script) return script(call);
    return acceptedResult(tokenizer_->encode("hello"), options.language.value_or("en"));
}

DecodingResult FakeTextDecoder::detectLanguage(const MLMultiArray&, DecodingInputs&, TokenSampling&,
                                               const DecodingOptions&, Float16, const std::stop_token&) {
    const int window = journal_->window();
    {
        std::lock_guard lock(journal_->mutex);
        ++journal_->detectCalls;
    }
    const auto language = detection(window);
    if (!language) throw std::runtime_error("no language");
    DecodingResult result;
    result.language = *language;
    TranscriptionTimings timings;
    // A non-zero time lets a test see whether the detection timings reach the final result.
    timings.decodingPredictions = 0.5;
    result.timings = timings;
    return result;
}

FakeSegmentSeeker::Answer FakeSegmentSeeker::wholeWindow(const Call& call) {
    TranscriptionSegment segment;
    // Numbering continues from the segments already found: with 3 of them this one gets id 3.
    segment.id = call.allSegmentsCount;
    segment.seek = call.seek;
    // Converts samples to seconds at 16000 per second: seek 480000 with size 480000 gives 30 to
    // 60.
    segment.start = static_cast<float>(call.seek) / 16000.0f;
    segment.end = static_cast<float>(call.seek + call.segmentSize) / 16000.0f;
    segment.tokens = call.result->tokens;
    segment.text = call.result->text;
    // The next seek is the end of this window, so consecutive windows neither overlap nor leave a
    // gap.
    return {call.seek + call.segmentSize, std::vector<TranscriptionSegment>{segment}};
}

FakeSegmentSeeker::Answer FakeSegmentSeeker::findSeekPointAndSegments(const SeekInput& input) {
    const int window = journal_->window();
    {
        std::lock_guard lock(journal_->mutex);
        journal_->windows.push_back({input.currentSeek, input.segmentSize});
    }
    const Call call{window, input.currentSeek, input.segmentSize, &input.decodingResult, input.allSegmentsCount};
    return script ? script(call) : wholeWindow(call);
}

std::optional<std::vector<TranscriptionSegment>> FakeSegmentSeeker::addWordTimestamps(const WordTimestampsInput& input) {
    return words ? words(input.segments) : input.segments;
}

// Members are initialised in the order the struct declares them. The journal comes first and the
// tokenizer before the decoder, so both are ready when the stages receive them.
FakeRig::FakeRig()
    : tokenizer(testTokenizer(51865)), extractor(std::make_shared<FakeFeatureExtractor>(journal)),
      encoder(std::make_shared<FakeAudioEncoder>(journal)),
      decoder(std::make_shared<FakeTextDecoder>(journal, tokenizer)),
      seeker(std::make_shared<FakeSegmentSeeker>(journal)) {}

std::shared_ptr<TranscribeTask> FakeRig::task(std::shared_ptr<Progress> progress) const {
    return std::make_shared<TranscribeTask>(TranscriptionTimings(), std::move(progress), stages());
}

Stages FakeRig::stages() const {
    // The stages are shared pointers, so a script set on a fake after the task is built still
    // takes effect.
    return {.audioEncoder = encoder,
            .featureExtractor = extractor,
            .segmentSeeker = seeker,
            .textDecoder = decoder,
            .tokenizer = tokenizer};
}

FakeSegmentSeeker::Answer FakeSegmentSeeker::twoSegments(const Call& call) {
    auto answer = wholeWindow(call);
    // The copy repeats the id and the times as well, so the two segments are identical.
    answer.second->push_back(answer.second->front());
    return answer;
}

std::vector<TranscriptionSegment> FirstSegmentTask::windowPostProcess(std::int64_t, std::int64_t,
                                                                      std::vector<TranscriptionSegment> segments) {
    // Expects at least one segment, since resize would add a default one to an empty list.
    segments.resize(1);
    segments[0].text = "kept";
    return segments;
}

DecodingResult acceptedResult(std::vector<std::int64_t> tokens, std::string language) {
    DecodingResult result;
    result.tokens = std::move(tokens);
    result.language = std::move(language);
    TranscriptionTimings timings;
    timings.totalDecodingLoops = 1;
    timings.firstTokenTime = 100.0;
    result.timings = timings;
    return result;
}

DecodingResult fallbackResult(std::vector<std::int64_t> tokens, std::string reason) {
    // Only the fallback differs from an accepted result; the timings are the same and the language
    // is the default "en".
    DecodingResult result = acceptedResult(std::move(tokens));
    result.fallback = DecodingFallback{true, std::move(reason)};
    return result;
}
