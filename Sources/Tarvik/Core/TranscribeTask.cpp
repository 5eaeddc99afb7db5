/*
 * Transcribes one array of samples into a single result. run cuts the audio into clips and walks
 * each clip in windows: windowFeatures makes the mel input, encodeWindow encodes it,
 * decodeWithFallback turns it into tokens, and windowText picks the segments and the sample where
 * the next window starts. One DecodingInputs serves the whole run, so it is reset between attempts
 * and between windows. The helper methods add their times and counts to timings_ as they go, on
 * top of the values the constructor was given. A stage that returns nothing ends the run with a
 * WhisperError, and cancellation is checked between stages.
 */
#include "Tarvik/Core/TranscribeTask.h"

#include "Base/FormatC.h"
#include "PellarCore/Logging/Logging.h"
#include "Base/Cancellation.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/Text/TokenSampler.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot distort a
// duration.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ends the signpost interval on every way out of its scope.
class SignpostScope {
public:
    // The name is kept as a view and read again in the destructor, so its text must outlive the
    // scope; the callers here pass string literals.
    explicit SignpostScope(std::string_view name)
        : name_(name), state_(Logging::beginSignpost(name, Logging::TranscribeTask::signposter())) {}
    ~SignpostScope() { Logging::endSignpost(name_, state_, Logging::TranscribeTask::signposter()); }
    // A copy would end the same interval a second time.
    SignpostScope(const SignpostScope&) = delete;
    SignpostScope& operator=(const SignpostScope&) = delete;

private:
    std::string_view name_;
    Logging::SignpostIntervalState state_;
};

// "2026-12-15 21:40:00 +0000".
std::string dateText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The time is broken down in UTC, which is why the offset in the format below can be fixed
    // text.
    gmtime_r(&now, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// The shortest text that reads back as the same half-precision value: 0.5996 for the half nearest 0.6.
std::string halfText(Float16 value) {
    const float f = value;
    // Infinities and not-a-number have no digits to search for and would not fit the round-trip
    // test below.
    if (!std::isfinite(f)) return shortestDoubleText(f);
    char text[32];
    // Tries one significant digit, then two, and so on, until the text parses back to the same
    // half. The half 0.39990234375 stops at once with "0.4", because 0.4 rounds to that very half.
    // Nine digits identify any finite float, so the search has a fixed bound.
    for (int precision = 1; precision <= 9; ++precision) {
        const auto end = std::to_chars(text, text + sizeof text, f, std::chars_format::general, precision).ptr;
        float back = 0;
        std::from_chars(text, end, back);
        // Bits are compared rather than values, so negative zero keeps its sign.
        if (Float16(back).bits == value.bits) {
            std::string out(text, end);
            // A whole number gets a fraction, so that 1 prints as "1.0" and still reads as a
            // temperature; text with an exponent stays as it is.
            if (out.find_first_of(".e") == std::string::npos) out += ".0";
            return out;
        }
    }
    return shortestDoubleText(f);
}

// Items are joined as they stand: with quoted set they get quotation marks around them, but quotes
// inside an item are not escaped. Good enough for logs, not for parsing.
std::string listText(const std::vector<std::string>& items, bool quoted) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted ? "\"" + items[i] + "\"" : items[i];
    }
    return out + "]";
}

// An id the tokenizer has no token for shows as an empty string, so positions in the list still
// match positions in the prompt.
std::string promptText(const std::vector<std::int64_t>& prompt, const WhisperTokenizer& tokenizer) {
    std::vector<std::string> texts;
    texts.reserve(prompt.size());
    for (const auto id : prompt) texts.push_back(tokenizer.convertIdToToken(id).value_or(""));
    return listText(texts, true);
}

// The blanks of Unicode's space-separator category, and the tab, as UTF-8.
bool blankAt(const std::string& text, std::size_t at, bool fromEnd, std::size_t& length) {
    // Several of these take two or three bytes in UTF-8, so the match is on whole byte sequences
    // and the caller learns how many bytes to step over. Line breaks are not in the list and
    // survive trimming.
    static const std::string_view blanks[] = {
        "\t",           " ",            "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
        "\u2005",       "\u2006",       "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
    };
    const std::string_view view(text);
    for (const auto blank : blanks) {
        // With fromEnd, at is the offset just past the candidate, so the bytes before it are
        // tested; otherwise the bytes from at onward are. length is written only on a match.
        if (fromEnd ? view.substr(0, at).ends_with(blank) : view.substr(at).starts_with(blank)) {
            length = blank.size();
            return true;
        }
    }
    return false;
}

// Moves both ends inward one blank at a time. Text made only of blanks ends with begin equal to
// end and gives an empty string.
std::string trimBlanks(const std::string& text) {
    std::size_t begin = 0, end = text.size(), length = 0;
    while (begin < end && blankAt(text, begin, false, length)) begin += length;
    while (end > begin && blankAt(text, end, true, length)) end -= length;
    return text.substr(begin, end - begin);
}

// The clip margin in samples: windowClipTime seconds, a time that is negative or not a number being 0.
std::int64_t clipMargin(float windowClipTime) {
    const float samples = windowClipTime * Constants::sampleRate;
    // Written as a negated comparison because a comparison with not-a-number is false, which sends
    // that case to 0 too.
    if (!(samples > 0.0f)) return 0;
    // 2^62: far beyond any audio, and a float that converts exactly.
    constexpr float limit = 4611686018427387904.0f;
    // The cap is applied before the cast, since converting a float beyond the integer's range is
    // undefined. Otherwise the fraction is cut off.
    return samples >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(samples);
}

// Used only for log lines, so the rounding of large sample counts in float affects no seek
// position.
float secondsAt(std::int64_t samples) { return static_cast<float>(samples) / Constants::sampleRate; }

// The options' clips, kept inside the samples: one that starts before them starts at 0; one that
// starts inside them ends with them, so a clip time past the end never fails a run after its audio was
// decoded. A clip that starts at or past the end still asks for audio there is none of, and fails.
std::vector<SeekClip> clipsInside(const DecodingOptions& options, std::int64_t sampleCount) {
    std::vector<SeekClip> clips = options.prepareSeekClips(sampleCount);
    for (auto& clip : clips) {
        // With 100 samples, a clip (-5, 50) becomes (0, 50) and (40, 200) becomes (40, 100). A
        // clip (120, 150) becomes (100, 150): its end is left past the samples, so the window loop
        // still enters it.
        clip.start = std::clamp<std::int64_t>(clip.start, 0, sampleCount);
        if (clip.start < sampleCount) clip.end = std::min(clip.end, sampleCount);
        // A clip that ends before it starts, such as (60, 30), becomes the empty (60, 60). Lengths
        // are therefore not negative, which the progress total relies on.
        clip.end = std::max(clip.end, clip.start);
    }
    if (Logging::loggingEnabled(Logging::LogLevel::debug)) {
        std::vector<std::string> pairs;
        for (const auto& clip : clips) pairs.push_back("(" + std::to_string(clip.start) + ", " + std::to_string(clip.end) + ")");
        Logging::debug("Decoding seek clips: " + listText(pairs, false));
    }
    return clips;
}

// The decoder reports from its own thread, and a report may still be on its way when the window (or
// the run) has ended. The gate closes when the run ends, however it ends, and waits for a report
// being delivered: the caller's callback is never called after run returns, so it may hold what lives
// only as long as the call.
struct ReportGate {
    // Held during the whole callback, not just while open is read; that is what makes closing wait
    // for a report in delivery.
    std::mutex mutex;
    bool open = true;
};

// The caller's callback for one window's reports, which carry the window's number. The decoder may
// call it after the run ended, so it holds its own copies. Without a caller's callback there is nobody
// to report to: the silent callback spares the decoder its per-token reports, work for nothing that
// would compete for the cores the model runs on.
TranscriptionCallback windowReports(const TranscriptionCallback& callback, std::int64_t windowId,
                                    const std::shared_ptr<ReportGate>& gate) {
    if (!callback) return SilentTranscriptionCallback{};
    return [callback, windowId, gate](const TranscriptionProgress& report) {
        // The windows of a run share one gate, so its reports reach the callback one at a time. A
        // callback must not wait for run to return: run cannot finish closing the gate while the
        // callback holds this lock.
        std::lock_guard lock(gate->mutex);
        // A late report is dropped and answered with an empty optional.
        if (!gate->open) return std::optional<bool>();
        // The report comes in as const, so the window's number goes into a copy.
        TranscriptionProgress copy = report;
        copy.windowId = windowId;
        return callback(copy);
    };
}

void logWordTimings(const std::vector<TranscriptionSegment>& segments) {
    Logging::debug("Word timestamps:");
    // A segment without word timings is treated as having an empty list and prints nothing.
    for (const auto& segment : segments)
        for (const auto& word : segment.words.value_or(std::vector<WordTiming>{}))
            Logging::debug("[" + formatC("%.3g", word.start) + " -> " + formatC("%.3g", word.end) +
                           "] prob: " + shortestDoubleText(word.probability) + ", word: " + word.word);
}

void logWindowSegments(const std::vector<TranscriptionSegment>& segments) {
    Logging::debug("Segments for window:");
    for (const auto& segment : segments)
        Logging::debug("[" + formatC("%.2f", segment.start) + " --> " + formatC("%.2f", segment.end) + "] " +
                       segment.text);
}

}  // namespace

// A missing progress or audio processor is replaced by a default one. The other stages and the
// tokenizer have no default and must be given, because run uses them directly.
TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress, Stages stages)
    : timings_(currentTimings), progress_(progress ? std::move(progress) : std::make_shared<Progress>()),
      audioEncoder_(std::move(stages.audioEncoder)), featureExtractor_(std::move(stages.featureExtractor)),
      segmentSeeker_(std::move(stages.segmentSeeker)), textDecoder_(std::move(stages.textDecoder)),
      audioProcessor_(stages.audioProcessor ? std::move(stages.audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(stages.tokenizer)) {}

// Does nothing by default. windowFeatures calls it with the padded samples before the mel step,
// and its time counts as audio processing.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType&, std::int64_t, std::int64_t) {}

// Hands the segments back unchanged by default. Whatever it returns is what run logs, reports and
// collects, so a segment left out here is also missing from the final text.
std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(std::int64_t, std::int64_t,
                                                                    std::vector<TranscriptionSegment> originalSegments) {
    return originalSegments;
}

// Works through the clips in order and the windows of a clip one after another, since a window's
// start depends on the text decoded before it. Segments and tokens pile up in local lists and
// become the result only at the end; an exception on the way discards them.
std::shared_ptr<TranscriptionResult> TranscribeTask::run(const std::vector<float>& audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         const TranscriptionCallback& callback, std::stop_token stop) {
    SignpostScope interval("TranscribeAudio");
    // Two clocks are read: the steady one for the duration, the system one for a start time that
    // can be compared with a pipelineStart set elsewhere.
    const auto started = Clock::now();
    const double startedAt = secondsSinceEpoch(std::chrono::system_clock::now());
    // An earlier start set by the caller is kept, so work done before this run can count towards
    // the pipeline time.
    timings_.pipelineStart = std::min(timings_.pipelineStart, startedAt);
    Logging::debug("Starting pipeline at: " + dateText());

    DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    // Replaces whatever the caller asked for: the verbose output below depends on the logging
    // setting alone.
    options.verbose = Logging::loggingEnabled();

    // A sample that is not a number comes from a broken source and would make every model output
    // meaningless; such audio is refused before any model call.
    if (!std::all_of(audioArray.begin(), audioArray.end(), [](float s) { return std::isfinite(s); }))
        throw WhisperError::transcriptionFailed("The audio holds samples that are not numbers.");

    const auto sampleCount = static_cast<std::int64_t>(audioArray.size());
    std::optional<std::string> detectedLanguage;
    // Only the first clip time is subtracted: 60 s of audio with a first clip time of 15 counts as
    // 45 s, whatever gaps or ends the later clip times describe.
    const double firstClipTime =
        decodeOptions && !decodeOptions->clipTimestamps.empty() ? decodeOptions->clipTimestamps.front() : 0.0;
    timings_.inputAudioSeconds = static_cast<double>(sampleCount) / Constants::sampleRate - firstClipTime;

    const auto gate = std::make_shared<ReportGate>();
    // Runs on a normal return and on a throw alike. It is declared after gate, so it is destroyed
    // first and its reference is still valid then.
    struct CloseOnExit {
        ReportGate& gate;
        ~CloseOnExit() {
            std::lock_guard lock(gate.mutex);
            gate.open = false;
        }
    } closeOnExit{*gate};

    std::vector<std::int64_t> allTokens;
    std::vector<TranscriptionSegment> allSegments;
    const SpecialTokens& special = tokenizer_->specialTokens();

    const auto initStart = Clock::now();
    // The prompt starts as the start of transcript alone and stays so unless usePrefillPrompt asks
    // for the fuller one below.
    std::shared_ptr<DecodingInputs> decoderInputs = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    timings_.decodingInit = secondsSince(initStart);
    Logging::debug("Decoder init time: " + shortestDoubleText(timings_.decodingInit));
    if (options.usePrefillPrompt) textDecoder_->prefillDecoderInputs(*decoderInputs, options);
    // The level is tested first so that the prompt is not turned into text when nobody would see
    // it.
    if (Logging::loggingEnabled(Logging::LogLevel::debug))
        Logging::debug("Prefill prompt: " + promptText(decoderInputs->initialPrompt, *tokenizer_));

    const std::vector<SeekClip> clips = clipsInside(options, sampleCount);
    std::int64_t total = 0;
    // The total is in samples, the same unit as the seeks that drive the completed count.
    for (const auto& clip : clips) total += clip.end - clip.start;
    progress_->setTotalUnitCount(total);
    const auto loopStart = Clock::now();

    for (const auto& clip : clips) {
        std::int64_t seek = clip.start;
        const std::int64_t clipEnd = clip.end;
        // What was complete before this clip. Later updates are absolute, computed from this base
        // and the distance into the clip, so they cannot count a window twice.
        const std::int64_t base = progress_->completedUnitCount();
        const std::int64_t margin = clipMargin(options.windowClipTime);
        const std::int64_t windowLength = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);

        // The last margin samples of a clip start no window of their own. With a clip end of
        // 496000 and a margin of 16000, a seek of 480000 ends the loop, while 479999 still decodes
        // one more window.
        while (seek < clipEnd - margin) {
            // The window stops at whichever comes first: the clip's end, the audio's end or the
            // model's window length. The size is 0 when the clip starts at the end of the samples.
            const std::int64_t segmentSize = std::max<std::int64_t>(
                0, std::min({clipEnd - seek, sampleCount - seek, windowLength}));
            const std::int64_t windowEnd = seek + segmentSize;
            Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + formatC("%.2f", secondsAt(seek)) + "s)");
            Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" +
                           formatC("%.2f", secondsAt(windowEnd) - secondsAt(seek)) + "s)");

            const FeatureExtractorOutputType mel = windowFeatures(audioArray, seek, segmentSize, windowLength, stop);
            const AudioEncoderOutputType encoded = encodeWindow(mel, stop);
            Logging::info("Decoding " + formatC("%.2f", secondsAt(seek)) + "s - " + formatC("%.2f", secondsAt(windowEnd)) +
                          "s");
            const auto windowId = static_cast<std::int64_t>(timings_.totalDecodingWindows - timings_.totalDecodingFallbacks);
            throwIfCancelled(stop);
            // The decoder reads the runtime's multi-array; a caller's encoder that gives another value
            // cannot feed it.
            const MLMultiArray* embeddings = encoded.multiArray();
            if (!embeddings) throw WhisperError::decodingFailed("Encoder output is not a multi-array");
            // detectedLanguage is passed by reference and carries over from window to window; the
            // decoder inputs are changed in place.
            const DecodingResult decoded = decodeWithFallback(*embeddings, options, *decoderInputs, detectedLanguage,
                                                              windowReports(callback, windowId, gate), stop);

            const auto windowingStart = Clock::now();
            // The number of segments collected so far goes along, so the seeker knows what came
            // before this window.
            auto [nextSeek, segments] = windowText(decoded, options, seek, segmentSize,
                                                   static_cast<std::int64_t>(allSegments.size()));
            // No segments means the window is skipped: no hook, no discovery callback and no
            // window counted. The inputs must still be reset and the seek moved, or the next
            // window would start from this one's decoder state.
            if (!segments) {
                decoderInputs->reset(Constants::maxTokenContext);
                seek = nextSeek;
                continue;
            }

            std::vector<TranscriptionSegment> windowSegments = windowPostProcess(seek, segmentSize, std::move(*segments));
            if (options.verbose) logWindowSegments(windowSegments);
            // Called while the segments are still whole, before they are moved into allSegments
            // below.
            if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(windowSegments);
            // The tokens have to be copied before the next statement moves the segments away.
            for (const auto& segment : windowSegments) allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
            allSegments.insert(allSegments.end(), std::make_move_iterator(windowSegments.begin()),
                               std::make_move_iterator(windowSegments.end()));
            timings_.decodingWindowing += secondsSince(windowingStart);
            timings_.totalDecodingWindows += 1;

            decoderInputs->reset(Constants::maxTokenContext);
            // The next seek may lie past the clip's end, so it is capped there. With a base of
            // 100, a clip starting at 40 and a next seek of 70, the completed count becomes 130.
            progress_->setCompletedUnitCount(base + std::min(nextSeek, clipEnd) - clip.start);
            seek = nextSeek;
        }
    }

    // Clip margins can leave samples that no window covered, so the count is brought up to the
    // total here.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    timings_.decodingLoop = secondsSince(loopStart);
    // A pipeline start set before this run counts from its own time on the system clock.
    timings_.fullPipeline = secondsSince(started) + (startedAt - timings_.pipelineStart);
    return finalizeTranscriptionResult(allTokens, allSegments, detectedLanguage, timings_);
}

FeatureExtractorOutputType TranscribeTask::windowFeatures(const std::vector<float>& audioArray, std::int64_t seek,
                                                          std::int64_t segmentSize, std::int64_t windowLength,
                                                          const std::stop_token& stop) {
    // The window's samples once, zeros after them up to the model's window.
    const auto processingStart = Clock::now();
    // Needs seek + segmentSize to stay within the audio; run ensures it by limiting the size to
    // the samples left after seek.
    const std::vector<float> windowSamples(audioArray.begin() + seek, audioArray.begin() + seek + segmentSize);
    const auto padded = audioProcessor_->padOrTrim(windowSamples, 0, windowLength);
    if (!padded) throw WhisperError::transcriptionFailed("Audio samples are nil");
    windowPreprocess(*padded, seek, segmentSize);
    timings_.audioProcessing += secondsSince(processingStart);
    timings_.totalAudioProcessingRuns += 1;

    throwIfCancelled(stop);
    const auto melStart = Clock::now();
    auto mel = featureExtractor_->logMelSpectrogram(*padded, stop);
    if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
    timings_.logmels += secondsSince(melStart);
    timings_.totalLogmelRuns += 1;
    return std::move(*mel);
}

// Checks for cancellation before the encoder call as well as handing it the stop token, so a stop
// requested during the mel step costs no encoding.
AudioEncoderOutputType TranscribeTask::encodeWindow(const FeatureExtractorOutputType& mel, const std::stop_token& stop) {
    throwIfCancelled(stop);
    const auto encodingStart = Clock::now();
    auto encoded = audioEncoder_->encodeFeatures(mel, stop);
    if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
    timings_.encoding += secondsSince(encodingStart);
    timings_.totalEncodingRuns += 1;
    return std::move(*encoded);
}

// Settles the next seek in a fixed order: the seeker's proposal, then the end of the last timed
// word segment, then the caller's cap, and last the guarantee that it moves forward. The cap comes
// after the word timings so that they cannot push the seek beyond it.
TranscribeTask::WindowText TranscribeTask::windowText(const DecodingResult& decoded, const DecodingOptions& options,
                                                      std::int64_t seek, std::int64_t segmentSize,
                                                      std::int64_t segmentCount) {
    const SpecialTokens& special = tokenizer_->specialTokens();
    auto [nextSeek, segments] = segmentSeeker_->findSeekPointAndSegments({.decodingResult = decoded,
                                                                          .options = options,
                                                                          .allSegmentsCount = segmentCount,
                                                                          .currentSeek = seek,
                                                                          .segmentSize = segmentSize,
                                                                          .timeToken = special.timeTokenBegin,
                                                                          .specialToken = special.specialTokenBegin,
                                                                          .tokenizer = *tokenizer_});
    // A proposal that points backwards is raised to the current seek, so audio already passed is
    // not visited again.
    nextSeek = std::max(nextSeek, seek);
    if (options.wordTimestamps && decoded.cache && decoded.cache->alignmentWeights) {
        segments = withWordTimings(std::move(segments), *decoded.cache->alignmentWeights, options, seek, segmentSize);
        // Segment ends are in seconds. At 16000 samples a second, a last segment ending at 12.5 s
        // moves the seek to at least sample 200000.
        if (segments && !segments->empty())
            nextSeek = std::max(nextSeek, static_cast<std::int64_t>(segments->back().end * Constants::sampleRate));
        if (options.verbose && segments) logWordTimings(*segments);
    }
    // With a seek of 160000 and a cap of 16000, a proposed 200000 becomes 176000, and the rest is
    // decoded again in the next window.
    if (options.maxWindowSeek) nextSeek = std::min(nextSeek, seek + *options.maxWindowSeek);
    // A window whose next seek does not move (its only timestamp at 0.00 s, or a cap of 0) counts as
    // consumed, so the same window is never decoded for ever.
    if (nextSeek <= seek) nextSeek = seek + std::max<std::int64_t>(segmentSize, 1);
    return {nextSeek, std::move(segments)};
}

// Returns nothing when there were no segments to begin with or when the seeker gives none back. An
// empty list is different: the window then counts as decoded, with no text in it.
std::optional<std::vector<TranscriptionSegment>> TranscribeTask::withWordTimings(
    std::optional<std::vector<TranscriptionSegment>> segments, const MLMultiArray& alignmentWeights,
    const DecodingOptions& options, std::int64_t seek, std::int64_t segmentSize) {
    const auto wordStart = Clock::now();
    // Missing segments are passed as an empty list, so the alignment call is made, timed and
    // counted in that case too.
    const auto timed = segmentSeeker_->addWordTimestamps(
        {.segments = segments.value_or(std::vector<TranscriptionSegment>{}),
         .alignmentWeights = alignmentWeights,
         .tokenizer = *tokenizer_,
         .seek = seek,
         .segmentSize = segmentSize,
         .lastSpeechTimestamp = static_cast<float>(static_cast<double>(seek) / Constants::sampleRate),
         .options = options,
         .timings = timings_});
    timings_.decodingWordTimestamps += secondsSince(wordStart);
    timings_.totalTimestampAlignmentRuns += 1;
    if (!segments || !timed) return std::nullopt;
    // A word timing that leaves a segment no length drops the segment.
    std::vector<TranscriptionSegment> kept;
    // The test is strict, so a segment that starts and ends at 2.0 s is dropped, as is one whose
    // end lies before its start.
    for (const auto& segment : *timed)
        if (segment.start < segment.end) kept.push_back(segment);
    return kept;
}

// The first try plus the allowed fallbacks: 5 gives 6 attempts, and 0 or a negative count gives 1.
// The result is at least 1, so the decoding loop runs.
std::int64_t TranscribeTask::attemptCount(const DecodingOptions& options) {
    return std::max<std::int64_t>(options.temperatureFallbackCount, 0) + 1;
}

// The base plus attempt times the increment. With a base of 0 and an increment of 0.2, attempt 2
// gives 0.39990234375, since 0.2 itself is stored as the half 0.199951171875.
Float16 TranscribeTask::fallbackTemperature(const DecodingOptions& options, std::int64_t attempt) {
    // Each operand and each result in half precision; the product of two halves is exact in float,
    // so one rounding per operation gives the decoder's own values whatever the compiler does.
    const Float16 base(options.temperature);
    const Float16 increment(options.temperatureIncrementOnFallback);
    const Float16 step(Float16(static_cast<float>(attempt)) * static_cast<float>(increment));
    return Float16(static_cast<float>(base) + static_cast<float>(step));
}

// Decodes one window at rising temperatures until a result asks for no fallback or the attempts
// run out; the last result is returned either way. Detection, when the options call for it, is
// repeated per attempt.
DecodingResult TranscribeTask::decodeWithFallback(const MLMultiArray& encoderSegment,
                                                  const DecodingOptions& decodingOptions, DecodingInputs& decoderInputs,
                                                  std::optional<std::string>& detectedLanguage,
                                                  const TranscriptionCallback& callback, const std::stop_token& stop) {
    SignpostScope interval("Decode");
    const std::int64_t attempts = attemptCount(decodingOptions);
    if (Logging::loggingEnabled(Logging::LogLevel::debug)) {
        std::vector<std::string> schedule;
        for (std::int64_t i = 0; i < attempts; ++i) schedule.push_back(halfText(fallbackTemperature(decodingOptions, i)));
        Logging::debug("Decoding with temperatures " + listText(schedule, false));
    }

    std::optional<DecodingResult> result;
    for (std::int64_t i = 0; i < attempts; ++i) {
        const Float16 temperature = fallbackTemperature(decodingOptions, i);
        // A fresh copy per attempt: the language found below goes into the copy only, so
        // decodingOptions.language stays empty and the next attempt or window detects again.
        DecodingOptions options = decodingOptions;
        Logging::info("Decoding Temperature: " + halfText(temperature));
        const auto attemptStart = Clock::now();
        // Made anew for the attempt because it is built with that attempt's temperature.
        GreedyTokenSampler sampler(temperature, tokenizer_->specialTokens().endToken, options);

        if (textDecoder_->isModelMultilingual() && !decodingOptions.language && decodingOptions.detectLanguage) {
            std::optional<DecodingResult> detection;
            try {
                detection = textDecoder_->detectLanguage(encoderSegment, decoderInputs, sampler, options, temperature, stop);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // A failed detection only means no language for this attempt.
            }
            options.language = detection ? std::optional<std::string>(detection->language) : std::nullopt;
            // Overwritten by the latest detection, and emptied when that one failed; the decoded
            // result's own language then fills the gap below.
            detectedLanguage = options.language;
            // The prompt names the language, so it is rebuilt from the attempt's options before
            // decodeText reads it.
            if (decodingOptions.usePrefillPrompt) textDecoder_->prefillDecoderInputs(decoderInputs, options);
            if (Logging::loggingEnabled(Logging::LogLevel::debug))
                Logging::debug("Prefill prompt updated to: " + promptText(decoderInputs.initialPrompt, *tokenizer_));
            if (detection && detection->timings) {
                timings_.decodingPredictions += detection->timings->decodingPredictions;
                timings_.decodingSampling += detection->timings->decodingSampling;
            }
        }

        throwIfCancelled(stop);
        result = textDecoder_->decodeText(encoderSegment, decoderInputs, sampler, options, callback, stop);
        // Fills in a language only when none is known yet, so a value from an earlier window is
        // kept.
        if (!detectedLanguage) detectedLanguage = result->language;
        if (const auto& attempt = result->timings) {
            // The earliest first token wins, while the other figures are sums over all attempts,
            // failed ones included.
            timings_.firstTokenTime = std::min(timings_.firstTokenTime, attempt->firstTokenTime);
            timings_.decodingPredictions += attempt->decodingPredictions;
            timings_.decodingFiltering += attempt->decodingFiltering;
            timings_.decodingSampling += attempt->decodingSampling;
            timings_.decodingKvCaching += attempt->decodingKvCaching;
            timings_.decodingNonPrediction += attempt->decodingNonPrediction;
            timings_.totalDecodingLoops += attempt->totalDecodingLoops;
            timings_.totalKVUpdateRuns += attempt->totalKVUpdateRuns;
        }
        if (!result->fallback || !result->fallback->needsFallback) break;
        // A fallback is an attempt made again: the last one allowed, kept although it asked for
        // another (always so with no fallbacks allowed), counts neither as one nor as its time.
        if (i + 1 < attempts) {
            timings_.decodingFallback += secondsSince(attemptStart);
            timings_.totalDecodingFallbacks = static_cast<double>(i + 1);
        }
        // Clears what the rejected attempt left in the inputs, so the next one starts from the
        // prompt.
        decoderInputs.reset(Constants::maxTokenContext);
        Logging::info("Fallback #" + std::to_string(i + 1) + " (" + result->fallback->fallbackReason + ")");
    }
    if (!result) throw WhisperError::decodingFailed("Decoding failed");
    return *result;
}

// Builds the full text by decoding the collected tokens in one go, not by joining the segments'
// texts. The segments are passed on as they are.
std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<std::int64_t>& tokens, const std::vector<TranscriptionSegment>& segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
    const std::int64_t specialBegin = tokenizer_->specialTokens().specialTokenBegin;
    std::vector<std::int64_t> textTokens;
    textTokens.reserve(tokens.size());
    // Ids from specialTokenBegin upward are left out, so only tokens below it reach the text.
    for (const auto token : tokens)
        if (token < specialBegin) textTokens.push_back(token);
    // With no window decoded, the text comes from an empty token list and the language falls back
    // to the default code.
    return std::make_shared<TranscriptionResult>(trimBlanks(tokenizer_->decode(textTokens)), segments,
                                                 language.value_or(Constants::defaultLanguageCode), timings,
                                                 std::nullopt);
}
