// The facade's language detection: one window through the mel model and the encoder, then one
// language-only step of the decoder.

#include "Tarvik/Core/Tarvik.h"

#include "Base/Cancellation.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Core/Text/TokenSampler.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Utilities/WhisperError.h"

namespace fs = std::filesystem;

// The path is checked first, so that a missing file gives an error that names it. The samples then
// go on as a plain float array to detectLangauge, which does the model work and also serves
// callers that already hold samples.
Tarvik::LanguageDetection Tarvik::detectLanguage(const std::string& audioPath, std::stop_token stop) {
    std::error_code error;
    // With an error_code, exists() returns false when the path cannot be queried, so that case
    // ends in this same error instead of a filesystem exception.
    if (!fs::exists(audioPath, error)) throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
    // The first 30 seconds, every channel summed, at 16 kHz.
    PcmBuffer buffer = AudioProcessor::loadAudio(audioPath, AudioInputOptions::ChannelMode::sumChannels(), 0.0, 30.0);
    return detectLangauge(AudioProcessor::convertBufferToArray(buffer, 1024), stop);
}

Tarvik::LanguageDetection Tarvik::detectLangauge(const std::vector<float>& audioArray, std::stop_token stop) {
    // Loading on demand comes before the checks below, which ask the decoder and the tokenizer of
    // the loaded model.
    if (modelState() != ModelState::loaded) loadModels(false);
    const auto decoder = textDecoder();
    if (!decoder->isModelMultilingual())
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    const auto whisperTokenizer = tokenizer();
    if (!whisperTokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    DecodingOptions options;
    options.verbose = Logging::loggingEnabled();
    // The prompt is the start-of-transcript token alone, because Whisper predicts the language
    // token directly after it.
    auto inputs = decoder->prepareDecoderInputs({whisperTokenizer->specialTokens().startOfTranscriptToken});

    const auto extractor = featureExtractor();
    // The encoder takes a window of fixed length, so short audio is padded and long audio is cut,
    // counted from sample 0.
    const auto window = audioProcessor()->padOrTrim(
        audioArray, 0, extractor->windowSamples().value_or(Constants::defaultWindowSamples));
    if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
    throwIfCancelled(stop);
    const auto features = extractor->logMelSpectrogram(*window, stop);
    if (!features) throw WhisperError::transcriptionFailed("Mel output is nil");
    const auto encoded = audioEncoder()->encodeFeatures(*features, stop);
    if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");

    GreedyTokenSampler sampler(Float16(0.0f), whisperTokenizer->specialTokens().endToken, options);
    try {
        // The decoder reads the runtime's multi-array; a caller's encoder that gives another value
        // cannot feed it.
        const MLMultiArray* embeddings = encoded->multiArray();
        if (!embeddings) throw WhisperError::decodingFailed("Encoder output is not a multi-array");
        const DecodingResult result = decoder->detectLanguage(*embeddings, *inputs, sampler, options, Float16(0.0f), stop);
        return {result.language, result.languageProbs};
    } catch (const CancellationError&) {
        // Caught ahead of the general handler, so that a cancelled run is not reported as a failed
        // detection.
        throw;
    } catch (const std::exception&) {
        // The message of the underlying exception is not carried over.
        throw WhisperError::decodingFailed("Language detection failed");
    }
}
