/*
 * Decodes one audio window into tokens: it builds the prompt and empty caches, then feeds the
 * model one token per step, filters and samples the logits, and writes the step's cache slice and
 * alignment row back for the next step. The calls go prepareDecoderInputs, prefillDecoderInputs,
 * decodeText; detectLanguage is a single step that leaves the caches as they are. DecodingInputs
 * is changed in place, so it belongs to one decode at a time, while the tokenizer, filters and
 * language filter sit behind a mutex. Progress callbacks run on their own queue and answer the
 * loop through an early-stop flag kept per window.
 */
#include "Tarvik/Core/TextDecoder.h"

#include "PellarCore/Numbers/Rounding.h"
#include "PellarCore/ModelRuntime/MultiArrays.h"
#include "PellarCore/ModelRuntime/Prediction.h"
#include "Base/FormatC.h"
#include "PellarCore/Logging/Logging.h"
#include "PellarCore/Models/ModelUtilities.h"
#include "Base/SerialQueue.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/ModelIO.h"
#include "Tarvik/Utilities/TextUtilities.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Asked before building messages that decode a token to text, so the loop does not pay for that
// text when debug logging is off.
bool debugEnabled() { return Logging::loggingEnabled(Logging::LogLevel::debug); }

// Progress reports run here, one after another, below the decoding threads' priority; the loop never
// waits for them.
SerialQueue& progressQueue() {
    // The nice value is set from inside a queued job because gettid names the thread that runs it;
    // called directly here, it would slow the decoding thread that made the first report.
    static SerialQueue& queue = [] () -> SerialQueue& {
        static SerialQueue created("tarvik-progress");
        created.async([] { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); });
        return created;
    }();
    return queue;
}

constexpr std::uint16_t paddingMaskBits = 0xF0E2;  // -10000 in half precision

// The largest position the loop may feed: every step writes the cache at its position and opens the
// next one, so the last step feeds S − 2 and the window holds at most S − 1 tokens (223 for 224).
constexpr std::int64_t maxWindowTokens = Constants::maxTokenContext - 1;

// Keeps the order of what remains. With specialTokenBegin as the limit it leaves just the text
// tokens.
std::vector<std::int64_t> below(const std::vector<std::int64_t>& tokens, std::int64_t limit) {
    std::vector<std::int64_t> kept;
    kept.reserve(tokens.size());
    for (auto t : tokens)
        if (t < limit) kept.push_back(t);
    return kept;
}

// No model has a token with a negative id: such a list is refused before any of it reaches a model.
void checkTokenIds(const std::optional<std::vector<std::int64_t>>& tokens, const char* what) {
    // An absent list passes. The message names the first negative id.
    if (!tokens) return;
    const auto negative = std::find_if(tokens->begin(), tokens->end(), [](std::int64_t t) { return t < 0; });
    if (negative != tokens->end())
        throw WhisperError::prepareDecoderInputsFailed(std::string(what) + " token ids must be 0 or more, not " +
                                                       std::to_string(*negative));
}

// The last count tokens in their order, or the whole list when it is shorter: the last 2 of {4, 5,
// 6} are {5, 6}, and a count of 0 gives an empty list.
std::vector<std::int64_t> lastOf(const std::vector<std::int64_t>& tokens, std::size_t count) {
    const std::size_t from = tokens.size() > count ? tokens.size() - count : 0;
    return {tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end()};
}

float mean(const std::vector<float>& values) {
    // An empty list would otherwise divide by zero and give a value that is not a number.
    if (values.empty()) return 0;
    float sum = 0;
    for (float v : values) sum += v;
    return sum / static_cast<float>(values.size());
}

// Must run before the copies below take raw Float16 pointers, since those index memory by stride
// without a check of their own.
void checkRank(const MLMultiArray& array, std::size_t rank, const char* what) {
    if (array.shape().size() != rank || array.dataType() != MLMultiArrayDataType::float16)
        throw std::out_of_range(std::string(what) + " must be a float16 array of rank " + std::to_string(rank) +
                                ", not " + shapeText(array.shape()));
}

// The times of one step of the token loop, in seconds; a part not (yet) measured is 0.
struct StepTimes {
    // nonPrediction spans the filtering, sampling and cache update together, so it overlaps those
    // parts and must not be added to them.
    double prediction = 0, filtering = 0, sampling = 0, kvCaching = 0, nonPrediction = 0, step = 0;
};

// The running totals of one window.
struct LoopTotals {
    double loop = 0, predictions = 0, filtering = 0, sampling = 0, kvCaching = 0, nonPrediction = 0;
    // Counted by the loop itself, not by add: the step that ends a window counts as a loop but not
    // as a cache update when it stops before writing the cache.
    double loops = 0, kvUpdates = 0;
    // A wall-clock time in seconds since the epoch, not a duration. It keeps this value when the
    // loop ends before step 0 is complete.
    double firstTokenTime = DBL_MAX;

    void add(const StepTimes& step) {
        loop += step.step;
        predictions += step.prediction;
        filtering += step.filtering;
        sampling += step.sampling;
        kvCaching += step.kvCaching;
        nonPrediction += step.nonPrediction;
    }

    TranscriptionTimings timings() const {
        TranscriptionTimings t;
        t.firstTokenTime = firstTokenTime;
        t.decodingLoop = loop;
        t.decodingPredictions = predictions;
        t.decodingFiltering = filtering;
        t.decodingSampling = sampling;
        t.decodingKvCaching = kvCaching;
        t.decodingNonPrediction = nonPrediction;
        t.totalDecodingLoops = loops;
        t.totalKVUpdateRuns = kvUpdates;
        return t;
    }
};

// What the token loop of one window leaves for its result.
struct WindowLoop {
    std::vector<std::int64_t> tokens;  // the prompt, then the decoded tokens
    std::vector<float> logProbs;       // in step with tokens (0 for each prompt token)
    LoopTotals totals = {};
    // Set once a step has delivered weights; while it is false the result's cache carries no
    // alignment, even though the matrix of zeros exists.
    bool hasAlignment = false;
    bool firstTokenLogProbTooLow = false;
};

// The window's result from the sampler's final tokens: those from the start of transcript up to and
// including the end token, with their language, text, quality judgement, cache and timings.
DecodingResult windowResult(const WindowLoop& loop, TokenSampling& sampler, const DecodingOptions& options,
                            const WhisperTokenizer& tok, const DecodingInputs& inputs) {
    const SpecialTokens& special = tok.specialTokens();
    // The loop breaks before it appends a predicted end token, so it is the sampler's finalize
    // that closes the list.
    const SamplingResult final = sampler.finalize(loop.tokens, loop.logProbs);
    // A previous-text prompt lies before the start of transcript and is cut off here: in
    // {previous, a, b, start, ...} the window begins at index 3. Without a start token the whole
    // list is kept.
    const auto sot = std::find(final.tokens.begin(), final.tokens.end(), special.startOfTranscriptToken);
    const std::size_t start = sot == final.tokens.end() ? 0 : static_cast<std::size_t>(sot - final.tokens.begin());
    // The search begins at the window's start, so an end token lying earlier in the list cannot
    // close the window.
    const auto eot = std::find(final.tokens.begin() + static_cast<std::ptrdiff_t>(start), final.tokens.end(),
                               special.endToken);
    const std::size_t end = eot == final.tokens.end() ? final.tokens.size() : static_cast<std::size_t>(eot - final.tokens.begin()) + 1;
    const std::vector<std::int64_t> windowTokens(final.tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                                 final.tokens.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<float> windowLogProbs;
    // Positions for which the sampler gave no log-probability count as 0, which keeps this list as
    // long as windowTokens for the indexing below.
    for (std::size_t k = start; k < end; ++k) windowLogProbs.push_back(k < final.logProbs.size() ? final.logProbs[k] : 0.0f);

    DecodingResult result;
    result.tokens = windowTokens;
    // The forced prompt tokens and an appended end token take part with 0. Four prompt tokens, two
    // decoded ones at -0.6 and the end token average -1.2 / 7, about -0.17, so thresholds compared
    // with this value have to be chosen on that footing.
    result.avgLogProb = windowLogProbs.empty() ? 0 : mean(windowLogProbs);
    for (std::size_t k = 0; k < windowTokens.size(); ++k) result.tokenLogProbs.push_back({{windowTokens[k], windowLogProbs[k]}});
    // Timestamps and other special tokens are left out, so the ratio judges how repetitive the
    // text itself is.
    result.compressionRatio = TextUtilities::compressionRatio(below(windowTokens, special.specialTokenBegin));
    const auto temperature = sampler.temperature();
    // Widening a half-precision temperature shows its error: 0.2 is held as 0.19995, and rounding
    // to three places gives 0.2 back.
    result.temperature = temperature ? rounded(static_cast<float>(*temperature), 3) : options.temperature;

    // A language fixed by the options is certain, hence its log-probability of 0. Otherwise the
    // first language token in the window decides, and a window without one falls back to the
    // default code.
    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{result.language, 0.0f}};
    } else {
        const auto& languages = tok.allLanguageTokens();
        const auto found = std::find_if(windowTokens.begin(), windowTokens.end(),
                                        [&](std::int64_t t) { return languages.contains(t); });
        if (found != windowTokens.end()) {
            // The position is shared by the token list and the log-probability list. A language
            // token that came from the prompt was forced, so its value here is 0.
            const auto k = static_cast<std::size_t>(found - windowTokens.begin());
            result.language = trimmingSpecialTokenCharacters(tok.decode({*found}));
            result.languageProbs = {{result.language, windowLogProbs[k]}};
        } else {
            result.language = Constants::defaultLanguageCode;
            result.languageProbs = {{result.language, 0.0f}};
        }
    }

    result.text = tok.decode(windowTokens);
    Logging::debug("Completed window: " + result.text);
    result.noSpeechProb = 0;
    result.fallback = DecodingFallback::decide(options, loop.firstTokenLogProbTooLow, 0, result.compressionRatio,
                                               result.avgLogProb);

    // The alignment rows of the window's tokens: row r belongs to decoding position r, and the window
    // starts at its start of transcript, after any previous-text prompt.
    std::optional<MLMultiArray> alignment;
    if (loop.hasAlignment) {
        // Without a previous-text prompt row r already belongs to window token r, and the matrix
        // can be passed on without moving rows.
        if (start == 0) {
            alignment = inputs.alignmentWeights;
        } else {
            const int rows = inputs.alignmentWeights.shape()[0] - static_cast<int>(start);
            const int columns = inputs.alignmentWeights.shape()[1];
            // Rows move up so that row 0 belongs to the start of transcript: with start = 3 and
            // 224 rows, rows 3 to 223 become 0 to 220. At least one row is allocated, so the array
            // keeps a valid shape. The block copy relies on the matrix rows lying back to back,
            // columns values apart.
            MLMultiArray shifted({std::max(rows, 1), columns}, MLMultiArrayDataType::float16);
            if (rows > 0)
                std::memcpy(shifted.dataPointer(),
                            inputs.alignmentWeights.data<Float16>() + start * static_cast<std::size_t>(columns),
                            static_cast<std::size_t>(rows) * columns * sizeof(Float16));
            alignment = shifted;
        }
    }
    result.cache = DecodingCache{inputs.keyCache, inputs.valueCache, alignment};
    result.timings = loop.totals.timings();
    return result;
}

}  // namespace

// ---- the interface's shared behaviour ------------------------------------------------------------

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(const std::vector<std::int64_t>& prompt) {
    // All sizes come from the loaded model's own description: the cache's row count, its number of
    // positions and the encoder's frame count. If one of them cannot be read nothing is allocated
    // and the call throws.
    const auto e = kvCacheEmbedDim();
    if (!e) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
    const auto s = kvCacheMaxSequenceLength();
    if (!s) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
    const auto w = windowSize();
    if (!w) throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");

    using T = MLMultiArrayDataType;
    auto inputIds = makeMultiArray({1}, T::int32, std::int32_t{0});
    auto cacheLength = makeMultiArray({1}, T::int32, std::int32_t{0});
    auto keyCache = makeMultiArray({1, *e, 1, *s}, T::float16, Float16(0.0f));
    auto valueCache = makeMultiArray({1, *e, 1, *s}, T::float16, Float16(0.0f));
    // One row per decoding position and one column per encoder frame. updateAlignmentWeights fills
    // it as the loop goes, and rows not reached stay 0.
    auto alignmentWeights = makeMultiArray({*s, *w}, T::float16, Float16(0.0f));
    auto updateMask = makeMultiArray({1, *s}, T::int32, std::int32_t{0});
    // Each position starts hidden. Position 0 is opened just below, and decodeText opens one more
    // after each cache write, so the model never attends to a slot without content.
    auto paddingMask = makeMultiArray({1, *s}, T::float16, Float16::fromBits(paddingMaskBits));
    // A cache of length zero has no first element to write.
    if (*s > 0) {
        updateMask.data<std::int32_t>()[0] = 1;
        paddingMask.data<Float16>()[0] = Float16(0.0f);
    }
    return std::make_shared<DecodingInputs>(prompt, inputIds, cacheLength, keyCache, valueCache, alignmentWeights,
                                            updateMask, paddingMask);
}

// Replaces the initial prompt with, in order: previous text, start of transcript, language, task,
// timestamp mode, prefix. Without options it is the start of transcript alone. Only slot 0 of each
// mask is set; the other slots and the caches keep what they hold. Returns the same object it was
// given.
DecodingInputs& TextDecoding::prefillDecoderInputs(DecodingInputs& inputs,
                                                   const std::optional<DecodingOptions>& options) {
    const auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const SpecialTokens& special = tok->specialTokens();

    std::vector<std::int64_t> tokens{special.startOfTranscriptToken};
    if (options) {
        // Both lists are checked before inputs is touched, so a refused prompt leaves it as it
        // was.
        checkTokenIds(options->promptTokens, "Prompt");
        checkTokenIds(options->prefixTokens, "Prefix");
        if (isModelMultilingual()) {
            const std::string language = options->language.value_or(Constants::defaultLanguageCode);
            // A language the tokenizer does not know becomes English without an error, and a
            // missing task token becomes transcribe. Models that are not multilingual get neither
            // token.
            tokens.push_back(tok->convertTokenToId("<|" + language + "|>").value_or(special.englishToken));
            const char* task = options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
            tokens.push_back(tok->convertTokenToId(task).value_or(special.transcribeToken));
        }
        // The first timestamp token is a provisional value: decodeText may replace it with the
        // timestamp the model itself predicts for that position.
        tokens.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);

        if (options->promptTokens) {
            // The cut to 111 comes before special tokens are removed, so those count towards the
            // 111 and fewer text tokens may remain.
            const auto previous = below(lastOf(*options->promptTokens, 111), special.specialTokenBegin);
            // If nothing is left after filtering, the start-of-previous marker is left out as
            // well, so it never stands without text after it.
            if (!previous.empty()) {
                std::vector<std::int64_t> withPrevious{special.startOfPreviousToken};
                withPrevious.insert(withPrevious.end(), previous.begin(), previous.end());
                withPrevious.insert(withPrevious.end(), tokens.begin(), tokens.end());
                tokens = std::move(withPrevious);
            }
        }
        if (options->prefixTokens) {
            const std::size_t m = tokens.size();
            // Keeps the whole prompt within 222 tokens, one below maxWindowTokens, so at least one
            // token can still be decoded. A prompt of 4 tokens takes a prefix of up to 112, one of
            // 116 has room for 106, and beyond 222 there is none.
            const std::size_t room = m <= 110 ? 112 : m <= 222 ? 222 - m : 0;
            const auto prefix = below(lastOf(*options->prefixTokens, room), special.specialTokenBegin);
            tokens.insert(tokens.end(), prefix.begin(), prefix.end());
        }
    }

    inputs.initialPrompt = std::move(tokens);
    // In the update mask a 1 marks the position the next step writes; in the padding mask a 0
    // marks a position that may be attended to. The first step needs both at position 0.
    if (inputs.kvCacheUpdateMask.count() > 0) inputs.kvCacheUpdateMask.setValue(0, 1);
    if (inputs.decoderKeyPaddingMask.count() > 0) inputs.decoderKeyPaddingMask.setValue(0, 0);
    return inputs;
}

// Copies a step's key and value slices into the caches along the last dimension, beginning at
// insertAtIndex. All shapes and the position are checked first, so a mismatch throws before either
// cache has changed.
void TextDecoding::updateKVCache(MLMultiArray& keyTensor, const MLMultiArray& keySlice, MLMultiArray& valueTensor,
                                 const MLMultiArray& valueSlice, int insertAtIndex) {
    checkRank(keyTensor, 4, "The key cache");
    checkRank(valueTensor, 4, "The value cache");
    checkRank(keySlice, 4, "The key update");
    checkRank(valueSlice, 4, "The value update");
    const int rows = keyTensor.shape()[1];
    const int length = keySlice.shape()[3];
    // The last written position is insertAtIndex + length - 1, so a cache of 224 takes a slice of
    // length 1 at index 223 but not at 224.
    if (valueTensor.shape() != keyTensor.shape() || valueSlice.shape() != keySlice.shape() ||
        keySlice.shape()[1] != rows || insertAtIndex < 0 || insertAtIndex + length > keyTensor.shape()[3])
        throw std::out_of_range("A cache update of shape " + shapeText(keySlice.shape()) + " at position " +
                                std::to_string(insertAtIndex) + " does not fit a cache of shape " +
                                shapeText(keyTensor.shape()));
    auto* keys = keyTensor.data<Float16>();
    auto* values = valueTensor.data<Float16>();
    const auto* keyUpdates = keySlice.data<Float16>();
    const auto* valueUpdates = valueSlice.data<Float16>();
    const std::size_t keyRowStride = keyTensor.strides()[1], keyStep = keyTensor.strides()[3];
    const std::size_t valueRowStride = valueTensor.strides()[1], valueStep = valueTensor.strides()[3];
    // These strides, taken from the key slice, also read the value slice, so the two must be laid
    // out alike in memory and not just equal in shape.
    const std::size_t sliceRowStride = keySlice.strides()[1], sliceStep = keySlice.strides()[3];
    const std::size_t p = static_cast<std::size_t>(insertAtIndex);
    // Every row is a cache line of its own, and one the model's threads have just read, so the copy
    // waits on memory: the fewer instructions a row takes, the more rows' fetches are in flight at once.
    // A step writes one position (the decoder's case), so that loop only walks two pointers. (Spread
    // over the compute pool, the copy took longer: a job's hand-over costs more than it overlaps.)
    if (length == 1) {
        // Row r's target is element r × row stride + p × step. Starting at p × step and adding the
        // row stride gives the same address without a multiplication per row.
        Float16* key = keys + p * keyStep;
        Float16* value = values + p * valueStep;
        for (int r = 0; r < rows; ++r, key += keyRowStride, value += valueRowStride) {
            *key = keyUpdates[static_cast<std::size_t>(r) * sliceRowStride];
            *value = valueUpdates[static_cast<std::size_t>(r) * sliceRowStride];
        }
        return;
    }
    const std::size_t steps = static_cast<std::size_t>(length);
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r)
        for (std::size_t j = 0; j < steps; ++j) {
            // Slice position j lands at cache position p + j: a slice of length 2 inserted at 5
            // fills positions 5 and 6 of every row.
            const std::size_t at = r * sliceRowStride + j * sliceStep;
            keys[r * keyRowStride + (p + j) * keyStep] = keyUpdates[at];
            values[r * valueRowStride + (p + j) * valueStep] = valueUpdates[at];
        }
}

// Stores the weights of the step fed at insertAtIndex in the row below it, because they belong to
// the token that step predicts. Row 0 is therefore never written here, and feeding position 4
// fills row 5.
void TextDecoding::updateAlignmentWeights(MLMultiArray& alignmentTensor, const MLMultiArray& alignmentSlice,
                                          int insertAtIndex) {
    checkRank(alignmentTensor, 2, "The alignment matrix");
    if (alignmentSlice.dataType() != MLMultiArrayDataType::float16 || alignmentSlice.shape().size() != 2)
        throw std::out_of_range("The alignment weights must be a float16 array of rank 2, not " +
                                shapeText(alignmentSlice.shape()));
    const int columns = alignmentTensor.shape()[1];
    const int row = insertAtIndex + 1;
    // A slice wider than the matrix is accepted and its extra columns are ignored; a narrower one
    // would be read past its end. Because of the shift by one, the last position accepted is the
    // row count minus 2.
    if (alignmentSlice.shape()[1] < columns || insertAtIndex < 0 || row >= alignmentTensor.shape()[0])
        throw std::out_of_range("Alignment weights of shape " + shapeText(alignmentSlice.shape()) + " for position " +
                                std::to_string(insertAtIndex) + " do not fit a matrix of shape " +
                                shapeText(alignmentTensor.shape()));
    auto* matrix = alignmentTensor.data<Float16>();
    const auto* weights = alignmentSlice.data<Float16>();
    const auto& strides = alignmentTensor.strides();
    const int sliceStride = alignmentSlice.strides()[1];
    // Only the slice's first row is read, as each step feeds a single token.
    for (int c = 0; c < columns; ++c)
        matrix[static_cast<std::size_t>(row) * strides[0] + static_cast<std::size_t>(c) * strides[1]] =
            weights[static_cast<std::size_t>(c) * sliceStride];
}

// ---- TextDecoder ---------------------------------------------------------------------------------

TextDecoder::TextDecoder() = default;

// Hands out a shared pointer, so a decode that took it keeps its tokenizer alive even if
// setTokenizer installs another one meanwhile.
std::shared_ptr<WhisperTokenizer> TextDecoder::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}
void TextDecoder::setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) {
    std::lock_guard lock(mutex_);
    tokenizer_ = std::move(tokenizer);
}
bool TextDecoder::isModelMultilingual() const {
    std::lock_guard lock(mutex_);
    return isModelMultilingual_;
}
void TextDecoder::setIsModelMultilingual(bool multilingual) {
    std::lock_guard lock(mutex_);
    isModelMultilingual_ = multilingual;
}
// Returns a copy of the list. createLogitsFilters appends its own filters to that copy, so the
// stored list does not grow from window to window.
std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::logitsFilters() const {
    std::lock_guard lock(mutex_);
    return logitsFilters_;
}
void TextDecoder::setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>> filters) {
    std::lock_guard lock(mutex_);
    logitsFilters_ = std::move(filters);
}

// Decided by the model alone: word timing needs the alignment output, and a model without it still
// decodes text.
bool TextDecoder::supportsWordTimestamps() const {
    return ModelUtilities::getModelOutputDimension(model(), "alignment_heads_weights", 0).has_value();
}
std::optional<int> TextDecoder::logitsSize() const {
    return ModelUtilities::getModelOutputDimension(model(), "logits", 2);
}
// The key cache is laid out as [1, embedding, 1, positions]; dimensions 1 and 3 are the ones
// prepareDecoderInputs uses to allocate both caches.
std::optional<int> TextDecoder::kvCacheEmbedDim() const {
    return ModelUtilities::getModelInputDimension(model(), "key_cache", 1);
}
std::optional<int> TextDecoder::kvCacheMaxSequenceLength() const {
    return ModelUtilities::getModelInputDimension(model(), "key_cache", 3);
}
// The encoder output keeps its embedding in dimension 1 and its frames in dimension 3. The frame
// count becomes the width of the alignment matrix.
std::optional<int> TextDecoder::windowSize() const {
    return ModelUtilities::getModelInputDimension(model(), "encoder_output_embeds", 3);
}
std::optional<int> TextDecoder::embedSize() const {
    return ModelUtilities::getModelInputDimension(model(), "encoder_output_embeds", 1);
}

// The language filter was built for this model's logits size, so it goes with the model. dropped
// is declared before the lock and is therefore destroyed after it, which keeps the release of a
// large filter outside the mutex.
void TextDecoder::unloadModel() {
    WhisperMLModel::unloadModel();
    std::shared_ptr<LanguageLogitsFilter> dropped;
    std::lock_guard lock(mutex_);
    std::swap(dropped, languageLogitsFilter_);
}

// Runs the model for one step. Without a loaded model it returns a result that has no logits,
// which both callers turn into a decoding error.
std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType& in,
                                                                           const std::stop_token& stop) {
    const auto loaded = model();
    if (!loaded) return TextDecoderMLMultiArrayOutputType{};
    const TextDecoderInput input(in.inputIds, in.cacheLength, in.keyCache, in.valueCache, in.kvCacheUpdateMask,
                                 in.encoderOutputEmbeds, in.decoderKeyPaddingMask);
    const TextDecoderOutput output(asyncPrediction(*loaded, input, {}, stop));
    TextDecoderMLMultiArrayOutputType result;
    result.logits = output.featureValue("logits") ? std::optional(output.logits()) : std::nullopt;
    // The cache is filled only when the key and value updates are both there; the alignment
    // weights may be missing. decodeText refuses a step without a cache if it has to go on, while
    // detectLanguage never looks at it.
    if (output.featureValue("key_cache_updates") && output.featureValue("value_cache_updates"))
        result.cache = DecodingCache{output.key_cache_updates(), output.value_cache_updates(),
                                     output.alignment_heads_weights()};
    return result;
}

// The order of the list is the order in which decodeText applies it: filters set from outside
// first, then blanks, suppressed tokens and timestamp rules. initialPromptIndex is the prompt's
// length, the index of the first decoded token.
std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::createLogitsFilters(const DecodingOptions& options,
                                                                                int initialPromptIndex,
                                                                                const WhisperTokenizer& tokenizer) const {
    auto filters = logitsFilters();
    const SpecialTokens& special = tokenizer.specialTokens();
    if (options.suppressBlank)
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    // Ids from specialTokenBegin upwards are removed from the request, so the options cannot
    // suppress the end token or timestamps through this filter.
    if (!options.suppressTokens.empty())
        filters.push_back(
            std::make_shared<SuppressTokensFilter>(below(options.suppressTokens, special.specialTokenBegin)));
    if (!options.withoutTimestamps) {
        std::optional<int> maxInitialTimestampIndex;
        if (options.maxInitialTimestamp) {
            // Truncated toward zero; an index that is not a finite int is left out (no rule reads it).
            const float index = *options.maxInitialTimestamp / Constants::secondsPerTimeToken;
            // The bound lies just inside the int range, so the cast is defined. With 0.02 s per
            // timestamp a limit of 1 s becomes index 50.
            if (std::isfinite(index) && std::fabs(index) < 2.1e9f) maxInitialTimestampIndex = static_cast<int>(index);
        }
        filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, maxInitialTimestampIndex,
                                                                 isModelMultilingual()));
    }
    return filters;
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, int) const {
    if (!debugEnabled()) return;
    // Yields 0 for an index past the array's end, so a model with small caches can be logged
    // without reading beyond them.
    const auto at = [](const MLMultiArray& array, std::size_t index) {
        return index < array.count() ? array.value(index) : 0.0;
    };
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    Logging::debug(formatC("Cache Length: %2.0f Input Token: %4.0f", at(inputs.cacheLength, 0), at(inputs.inputIds, 0)));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    for (int r = 0; r < 4; ++r) {
        const auto i = static_cast<std::size_t>(r);
        Logging::debug(formatC("%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d", at(inputs.keyCache, i),
                               at(inputs.valueCache, i), at(inputs.alignmentWeights, i * 1500),
                               at(inputs.kvCacheUpdateMask, i), at(inputs.decoderKeyPaddingMask, i), r));
    }
}

// Steps 0 to n - 1 feed the n prompt tokens to fill the caches. From step n - 1 on, each
// prediction is appended and fed in the next step. The loop ends at the end token, at a first
// token that is too unlikely, at a full window, at an early stop or after loopCount steps, and
// windowResult builds the result in each of these cases.
DecodingResult TextDecoder::decodeText(const MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                       TokenSampling& sampler, const DecodingOptions& options,
                                       const TranscriptionCallback& callback, const std::stop_token& stop) {
    const auto tokenizerRef = tokenizer();
    if (!tokenizerRef) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const WhisperTokenizer& tok = *tokenizerRef;
    const SpecialTokens& special = tok.specialTokens();
    const std::vector<std::int64_t> prompt = inputs.initialPrompt;
    // The loop reads prompt.back() and steps up to n - 1, so at least one token is required.
    if (prompt.empty()) throw WhisperError::prepareDecoderInputsFailed("Initial prompt must not be empty");

    const auto n = static_cast<std::int64_t>(prompt.size());
    WindowLoop loop{.tokens = prompt, .logProbs = std::vector<float>(prompt.size(), 0.0f)};
    std::vector<std::int64_t>& tokens = loop.tokens;
    LoopTotals& totals = loop.totals;
    std::int64_t nextToken = prompt.back();
    const auto filters = createLogitsFilters(options, static_cast<int>(std::min<std::int64_t>(n, INT32_MAX)), tok);

    // Each step writes position i and opens i + 1, so a step may run only while i + 1 is inside the
    // masks, the caches and the alignment rows (a model with a shorter cache gets a shorter window).
    const std::int64_t positions = std::min<std::int64_t>(
        {static_cast<std::int64_t>(inputs.kvCacheUpdateMask.count()),
         static_cast<std::int64_t>(inputs.decoderKeyPaddingMask.count()),
         inputs.keyCache.shape().size() == 4 ? inputs.keyCache.shape()[3] : 0,
         inputs.alignmentWeights.shape().empty() ? 0 : inputs.alignmentWeights.shape()[0]});
    // Limited on both sides before the addition below, so an extreme sampleLength cannot overflow
    // it.
    const std::int64_t sampleLength = std::clamp<std::int64_t>(options.sampleLength, -maxWindowTokens - 1, maxWindowTokens);
    // The first n - 1 steps only force the prompt and do not use up sampleLength. With n = 4 and a
    // sampleLength of 10 there are 13 steps, of which steps 3 to 12 predict tokens. With a count
    // of 0 the result is made from the prompt alone.
    const std::int64_t loopCount = std::max<std::int64_t>(
        0, std::min({n - 1 + sampleLength, maxWindowTokens, positions - 1}));
    Logging::debug("Running main loop for a maximum of " + std::to_string(loopCount) + " iterations");

    const UUID windowId = UUID::random();
    // The flag must exist before the first report is queued, since a report may only change a flag
    // that is present. The id of its own keeps windows that share the actor apart.
    earlyStopActor_->set(false, windowId);

    // Built once for all steps. The loop writes the token, position, masks and caches through
    // inputs, and relies on the model seeing those writes through this bundle.
    const TextDecoderMLMultiArrayInputType modelInputs{inputs.inputIds,          inputs.cacheLength,
                                                       inputs.keyCache,          inputs.valueCache,
                                                       inputs.kvCacheUpdateMask, encoderOutput,
                                                       inputs.decoderKeyPaddingMask};

    for (std::int64_t i = 0; i < loopCount; ++i) {
        const auto stepStart = Clock::now();
        StepTimes step;
        // Feeding the last prompt token, at index n - 1, yields the first token that really is
        // decoded.
        const bool isFirstToken = i == n - 1;
        if (i < n) {
            // Here nextToken is still the prediction of step n - 2. If the prompt ends in <|0.00|>
            // and the model predicted <|0.40|> for that place, <|0.40|> is fed and kept; a
            // prediction that is not a timestamp is ignored. With a prompt of one token nextToken
            // is that token itself, so nothing changes.
            if (isFirstToken && tokens[static_cast<std::size_t>(i)] >= special.timeTokenBegin &&
                nextToken >= special.timeTokenBegin) {
                // The model's own first timestamp replaces the prompt's.
                tokens[static_cast<std::size_t>(n - 1)] = nextToken;
                if (debugEnabled())
                    Logging::debug("Skipping prompt tokenIndex: " + std::to_string(n - 1) + ", token: " +
                                   std::to_string(nextToken) + ", text: " + tok.decode({nextToken}));
            } else {
                // Overwrites what the previous step predicted: while the prompt lasts, its tokens
                // win over the model's.
                nextToken = tokens[static_cast<std::size_t>(i)];
                if (debugEnabled())
                    Logging::debug("Forcing prompt tokenIndex: " + std::to_string(i) + ", token: " +
                                   std::to_string(nextToken) + ", text: " + tok.decode({nextToken}));
            }
        }
        inputs.inputIds.setValue(0, static_cast<double>(nextToken));
        // The cache length equals the number of positions already written, which is also the
        // position this step writes.
        inputs.cacheLength.setValue(0, static_cast<double>(i));
        if (i <= 3) debugCaches(inputs, static_cast<int>(i));

        const auto predictionStart = Clock::now();
        const auto output = predictLogits(modelInputs, stop);
        if (!output || !output->logits) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
        step.prediction = secondsSince(predictionStart);

        const auto filteringStart = Clock::now();
        MLMultiArray logits = *output->logits;
        // Each filter works on the result of the one before. During the prompt steps tokens
        // already holds the whole prompt, including tokens not fed yet.
        for (const auto& filter : filters) logits = filter->filterLogits(logits, tokens);
        step.filtering = secondsSince(filteringStart);

        const auto samplingStart = Clock::now();
        const SamplingResult sampled = sampler.update(tokens, logits, loop.logProbs);
        if (sampled.tokens.empty() || sampled.logProbs.empty())
            throw WhisperError::decodingFailed("Token sampler returned no tokens or log probabilities");
        // Only the last entry is used. The sampler's extended lists are dropped, so a prediction
        // made during the prompt does not lengthen the window.
        nextToken = sampled.tokens.back();
        const float nextLogProb = sampled.logProbs.back();
        if (debugEnabled())
            Logging::debug("Predicted next tokenIndex: " + std::to_string(i + 1) + ", token: " +
                           std::to_string(nextToken) + ", text: " + tok.decode({nextToken}));
        step.sampling = secondsSince(samplingStart);

        // Assigned anew at each step, but a true value ends the loop at once, so what reaches the
        // result is the verdict on the first decoded token.
        loop.firstTokenLogProbTooLow =
            isFirstToken && options.firstTokenLogProbThreshold && nextLogProb < *options.firstTokenLogProbThreshold;
        // An end token predicted while the prompt is still being fed does not end the window.
        const bool completed = sampled.completed && i >= n - 1;
        // Checked before the append below, so the token that triggers any of these exits is not
        // added. With 223 tokens in the window, the prediction of this step is dropped.
        if (loop.firstTokenLogProbTooLow || completed || static_cast<std::int64_t>(tokens.size()) >= maxWindowTokens) {
            // The last step wrote no cache entry.
            step.nonPrediction = secondsSince(filteringStart);
            step.step = secondsSince(stepStart);
            totals.add(step);
            totals.loops += 1;
            break;
        }

        // After this append the list holds i + 2 tokens, so the token to feed at position i + 1 is
        // its last.
        if (i >= n - 1) {
            tokens.push_back(nextToken);
            loop.logProbs.push_back(nextLogProb);
        }

        // Comes after the exits above, so a step that ends the window may do without cache
        // outputs.
        if (!output->cache || !output->cache->keyCache || !output->cache->valueCache)
            throw WhisperError::decodingFailed("Invalid model output");
        const auto kvStart = Clock::now();
        // The slice goes to position i, the one just fed. This has to precede the next prediction,
        // which reads the cache up to there.
        updateKVCache(inputs.keyCache, *output->cache->keyCache, inputs.valueCache, *output->cache->valueCache,
                      static_cast<int>(i));
        // Makes position i + 1 visible and moves the single 1 of the update mask on to it.
        // loopCount is at most positions - 1, so i + 1 is inside both masks.
        inputs.decoderKeyPaddingMask.setValue(static_cast<std::size_t>(i + 1), 0);
        inputs.kvCacheUpdateMask.setValue(static_cast<std::size_t>(i), 0);
        inputs.kvCacheUpdateMask.setValue(static_cast<std::size_t>(i + 1), 1);
        // Row i + 1 is filled, the row of the token predicted at this step. Models without this
        // output simply skip it.
        if (output->cache->alignmentWeights) {
            updateAlignmentWeights(inputs.alignmentWeights, *output->cache->alignmentWeights, static_cast<int>(i));
            loop.hasAlignment = true;
        }
        step.kvCaching = secondsSince(kvStart);

        // A silent callback would discard the report, so the copies and the queued job are saved.
        if (callback && !callback.target<SilentTranscriptionCallback>()) {
            // The report counts this step's times so far and its cache update.
            LoopTotals running = totals;
            // Added to a copy: totals receives the step's complete times at the end of the loop
            // body, and adding them here too would count the step twice.
            running.add(step);
            running.kvUpdates += 1;
            // The report's text and compression ratio are made on the progress thread, off the loop.
            const bool mayStop = i >= n - 1;
            // The largest possible limit lets every id through when special tokens are to be
            // shown.
            const std::int64_t textBelow = options.skipSpecialTokens ? special.specialTokenBegin
                                                                     : std::numeric_limits<std::int64_t>::max();
            // Everything is captured by value or shared pointer, because the job may run after
            // decodeText has returned. mayStop is false for the prompt steps, so their reports
            // cannot end a window before it has a decoded token.
            progressQueue().async([callback, tokenizerRef, tokens, textBelow, timings = running.timings(),
                                   average = mean(loop.logProbs), actor = earlyStopActor_, windowId, mayStop] {
                const TranscriptionProgress progress{timings, tokenizerRef->decode(below(tokens, textBelow)), tokens,
                                                     std::nullopt, average, TextUtilities::compressionRatio(tokens), 0};
                const auto answer = callback(progress);
                // Only an explicit false asks for a stop; no answer and true both let the loop go
                // on. The loop sees the flag at the end of a later step, so some more tokens may
                // be decoded before it takes effect.
                if (answer && !*answer && mayStop) {
                    Logging::debug("Early stopping");
                    // A late answer must not bring back the flag of a window that has finished.
                    actor->setIfPresent(true, windowId);
                }
            });
        }

        step.nonPrediction = secondsSince(filteringStart);
        step.step = secondsSince(stepStart);
        if (i == 0) {
            // Taken from the wall clock at the end of step 0, which is a prompt step unless the
            // prompt has a single token.
            totals.firstTokenTime = secondsSinceEpoch(std::chrono::system_clock::now());
            Logging::debug("Found first token at: " + shortestDoubleText(totals.firstTokenTime));
        }

        totals.loops += 1;
        totals.kvUpdates += 1;
        // A step that ends the window early counts, but its times do not.
        if (earlyStopActor_->get(windowId)) break;
        totals.add(step);
    }

    // Removing the flag closes the window for reports still in the queue: their setIfPresent then
    // finds no entry.
    if (!earlyStopActor_->remove(windowId))
        Logging::error("Early stop flag not found for window: " + windowId.uuidString());
    return windowResult(loop, sampler, options, tok, inputs);
}

// Returns the cached filter, building it on the first call; size matters only for that build. Two
// threads may build at once, in which case both end up with the one stored first. unloadModel
// clears it, so another model gets a filter of its own size.
std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageFilter(const WhisperTokenizer& tokenizer, int size) {
    {
        std::lock_guard lock(mutex_);
        if (languageLogitsFilter_) return languageLogitsFilter_;
    }
    // Built outside the lock (it lists every non-language id); the first one stored is kept.
    auto built = std::make_shared<LanguageLogitsFilter>(tokenizer.allLanguageTokens(), size, 0);
    std::lock_guard lock(mutex_);
    if (!languageLogitsFilter_) languageLogitsFilter_ = std::move(built);
    return languageLogitsFilter_;
}

// Runs one step with the start of transcript at position 0 and reads the language from its
// prediction. It overwrites the input token and cache length but writes no cache entry and moves
// no mask, so position 0 must still be the open one. The language is chosen by the given sampler,
// at that sampler's temperature.
DecodingResult TextDecoder::detectLanguage(const MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                           TokenSampling& sampler, const DecodingOptions&, Float16,
                                           const std::stop_token& stop) {
    const auto tokenizerRef = tokenizer();
    if (!tokenizerRef) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const WhisperTokenizer& tok = *tokenizerRef;
    // The filter has to list every id that is not a language, which needs the size of the
    // vocabulary.
    const auto size = logitsSize();
    if (!size) throw WhisperError::modelsUnavailable("Failed to read logits size from model");
    const std::vector<std::int64_t> tokens{tok.specialTokens().startOfTranscriptToken};
    const std::vector<float> logProbs{0.0f};
    const auto filter = languageFilter(tok, *size);

    inputs.inputIds.setValue(0, static_cast<double>(tokens[0]));
    inputs.cacheLength.setValue(0, 0);
    const auto predictionStart = Clock::now();
    Logging::debug("Detecting language...");
    const auto output = predictLogits({inputs.inputIds, inputs.cacheLength, inputs.keyCache, inputs.valueCache,
                                       inputs.kvCacheUpdateMask, encoderOutput, inputs.decoderKeyPaddingMask},
                                      stop);
    // Covers a prediction that gave no result as well as one whose logits are absent, as happens
    // without a loaded model.
    if (!output || !output->logits) {
        Logging::error("Unable to decode logits");
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    }
    const double predictionTime = secondsSince(predictionStart);
    // With the other ids suppressed, the sampler can choose only among the language tokens,
    // however likely a different token was.
    const MLMultiArray logits = filter->filterLogits(*output->logits, tokens);

    const auto samplingStart = Clock::now();
    const SamplingResult sampled = sampler.update(tokens, logits, logProbs);
    if (sampled.tokens.empty()) throw WhisperError::decodingFailed("Token sampler returned no tokens");
    const double samplingTime = secondsSince(samplingStart);

    DecodingResult result;
    const auto& languages = tok.allLanguageTokens();
    // The list holds the start of transcript and the chosen token. Only ids that are languages are
    // recorded, so the map has the chosen language's log-probability and not a full distribution.
    for (std::size_t k = 0; k < sampled.tokens.size(); ++k)
        if (languages.contains(sampled.tokens[k]))
            result.languageProbs[trimmingSpecialTokenCharacters(tok.decode({sampled.tokens[k]}))] =
                k < sampled.logProbs.size() ? sampled.logProbs[k] : 0.0f;
    std::string language = trimmingSpecialTokenCharacters(tok.decode({sampled.tokens.back()}));
    // The token <|en|> gives the code en. A code outside the supported set is replaced by the
    // default, although languageProbs still names the one that was detected.
    if (Constants::languageCodes().contains(language)) {
        Logging::debug("Detected language: " + language);
    } else {
        Logging::error("Detected language " + language + " is not supported, defaulting to " +
                       Constants::defaultLanguageCode);
        language = Constants::defaultLanguageCode;
    }
    result.language = language;
    // Only the two measured parts are set; the other timings keep their initial values.
    TranscriptionTimings timings;
    timings.decodingPredictions = predictionTime;
    timings.decodingSampling = samplingTime;
    result.timings = timings;
    return result;
}
