#pragma once
// The text decoder: holds the decoder model and turns one window's encoder output into tokens, one
// model call per token, over a key-value cache that the caller's DecodingInputs own.
//
// Calling order within one transcription run: prepareDecoderInputs once; prefillDecoderInputs when the
// prompt is built from the options; then, per window and temperature attempt, one decodeText (after
// detectLanguage when the language is to be found), with reset(Constants::maxTokenContext) on the
// inputs before every further window or retry. One decoder serves several runs at once, each with its
// own inputs.

#include "PellarCore/Concurrency/Concurrency.h"
#include "Platform/CoreML/MLMultiArray.h"
#include "Tarvik/Core/DecodingInputs.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/DecodingResult.h"
#include "Tarvik/Core/Text/LogitsFilter.h"
#include "Tarvik/Core/Text/TokenSampler.h"
#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Core/WhisperMLModel.h"
#include "Tarvik/Core/WhisperTokenizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

// The inputs of one decoder-model call.
struct TextDecoderMLMultiArrayInputType {
    MLMultiArray inputIds;
    MLMultiArray cacheLength;
    MLMultiArray keyCache;
    MLMultiArray valueCache;
    MLMultiArray kvCacheUpdateMask;
    MLMultiArray encoderOutputEmbeds;
    MLMultiArray decoderKeyPaddingMask;
};

// The outputs of one call: the next token's logits, and the new position's key and value entries
// (with the alignment weights when the model gives them).
struct TextDecoderMLMultiArrayOutputType {
    std::optional<MLMultiArray> logits;
    std::optional<DecodingCache> cache;
};

class TextDecoding {
public:
    virtual ~TextDecoding() = default;

    virtual std::shared_ptr<WhisperTokenizer> tokenizer() const = 0;
    virtual void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) = 0;
    virtual bool isModelMultilingual() const = 0;
    virtual void setIsModelMultilingual(bool multilingual) = 0;
    virtual bool supportsWordTimestamps() const = 0;
    virtual std::optional<int> logitsSize() const = 0;
    // Extra filters, run before the built-in ones.
    virtual std::vector<std::shared_ptr<LogitsFiltering>> logitsFilters() const = 0;
    virtual void setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>> filters) = 0;
    virtual std::optional<int> kvCacheEmbedDim() const = 0;
    virtual std::optional<int> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<int> windowSize() const = 0;
    virtual std::optional<int> embedSize() const = 0;

    // One model call. None when no model is loaded. Throws CancellationError when stop is requested.
    virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                                                                          const std::stop_token& stop = {}) = 0;

    // Fresh inputs sized for the current model, holding the prompt (nothing is written into inputIds).
    // Throws WhisperError::prepareDecoderInputsFailed when the model does not tell a size.
    virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<std::int64_t>& prompt);
    // Rebuilds the inputs' initial prompt from the options: [start of previous, previous text...] start
    // of transcript, [language, task] (multilingual models), timestamps or no timestamps, [prefix...].
    // Without options the prompt is the start of transcript alone. Nothing is fed to the model.
    DecodingInputs& prefillDecoderInputs(DecodingInputs& inputs, const std::optional<DecodingOptions>& options);

    // The token loop of one window.
    virtual DecodingResult decodeText(const MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                      TokenSampling& sampler, const DecodingOptions& options,
                                      const TranscriptionCallback& callback = nullptr,
                                      const std::stop_token& stop = {}) = 0;
    // One decoder step from the start of transcript with only language tokens allowed. The result
    // carries the language, languageProbs and timings; no cache entry or mask is written.
    virtual DecodingResult detectLanguage(const MLMultiArray& encoderOutput, DecodingInputs& inputs,
                                          TokenSampling& sampler, const DecodingOptions& options, Float16 temperature,
                                          const std::stop_token& stop = {}) = 0;

    // Copies one step's [1, E, 1, j] key and value entries into positions p ... p + j − 1 of the
    // [1, E, 1, S] caches. Throws std::out_of_range when the shapes do not fit.
    static void updateKVCache(MLMultiArray& keyTensor, const MLMultiArray& keySlice, MLMultiArray& valueTensor,
                              const MLMultiArray& valueSlice, int insertAtIndex);
    // Copies one step's [1, W] alignment weights into row p + 1 of the [S, W] matrix: the step that
    // feeds position p yields the token at position p + 1. Throws std::out_of_range when it does not fit.
    static void updateAlignmentWeights(MLMultiArray& alignmentTensor, const MLMultiArray& alignmentSlice,
                                       int insertAtIndex);
};

class TextDecoder : public TextDecoding, public WhisperMLModel {
public:
    TextDecoder();

    std::shared_ptr<WhisperTokenizer> tokenizer() const override;
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) override;
    bool isModelMultilingual() const override;
    void setIsModelMultilingual(bool multilingual) override;
    std::vector<std::shared_ptr<LogitsFiltering>> logitsFilters() const override;
    void setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>> filters) override;

    // Read from the loaded model's description; none without a model.
    bool supportsWordTimestamps() const override;
    std::optional<int> logitsSize() const override;
    std::optional<int> kvCacheEmbedDim() const override;
    std::optional<int> kvCacheMaxSequenceLength() const override;
    std::optional<int> windowSize() const override;
    std::optional<int> embedSize() const override;

    // Also drops the language filter; the tokenizer and the extra filters stay.
    void unloadModel() override;

    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                                                                  const std::stop_token& stop = {}) override;
    DecodingResult decodeText(const MLMultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                              const DecodingOptions& options, const TranscriptionCallback& callback = nullptr,
                              const std::stop_token& stop = {}) override;
    DecodingResult detectLanguage(const MLMultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling& sampler,
                                  const DecodingOptions& options, Float16 temperature,
                                  const std::stop_token& stop = {}) override;

    // The decoder's extra filters, then blank suppression, listed-token suppression and the timestamp
    // rules as the options ask, for a window whose prompt has initialPromptIndex tokens.
    std::vector<std::shared_ptr<LogitsFiltering>> createLogitsFilters(const DecodingOptions& options,
                                                                       int initialPromptIndex,
                                                                       const WhisperTokenizer& tokenizer) const;
    // A snapshot of the first four cache positions at debug level.
    void debugCaches(const DecodingInputs& inputs, int tokenIndex) const;

private:
    std::shared_ptr<LanguageLogitsFilter> languageFilter(const WhisperTokenizer& tokenizer, int logitsSize);

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    bool isModelMultilingual_ = false;
    std::vector<std::shared_ptr<LogitsFiltering>> logitsFilters_;
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter_;
    // Shared with the progress tasks, which may outlive a window (and the decoder).
    const std::shared_ptr<EarlyStopActor> earlyStopActor_ = std::make_shared<EarlyStopActor>();
};
