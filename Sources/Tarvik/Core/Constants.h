#pragma once
// The engine's fixed values and the ids of Whisper's special tokens.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ModelSupportConfig;

// Whisper's special-token ids. Every id from `specialTokenBegin` up is special; below it is text.
struct SpecialTokens {
    std::int64_t endToken;
    std::int64_t englishToken;
    std::int64_t noSpeechToken;
    std::int64_t noTimestampsToken;
    std::int64_t specialTokenBegin;
    std::int64_t startOfPreviousToken;
    std::int64_t startOfTranscriptToken;
    std::int64_t timeTokenBegin;
    std::int64_t transcribeToken;
    std::int64_t translateToken;
    std::int64_t whitespaceToken;
};

namespace Constants {

// "<", "|" and ">", trimmed off special-token texts.
const std::u32string& specialTokenCharacters();
// Language name (lower case) and code, in table order: the 100 languages, then 12 other names.
const std::vector<std::pair<std::string, std::string>>& languages();
const std::set<std::string>& languageCodes();

// Samples per second of every array the engine transcribes (mono); files are converted to it on loading.
inline constexpr int sampleRate = 16000;
inline constexpr const char* defaultLanguageCode = "en";
inline constexpr int defaultWindowSamples = 480000;
// The time one step of the timestamp tokens stands for: <|0.00|>, <|0.02|>, ...
inline constexpr float secondsPerTimeToken = 0.02f;
inline constexpr int maxTokenContext = 224;
inline constexpr const char* defaultPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
inline constexpr const char* defaultAppendPunctuations =
    "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
inline constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;
inline constexpr const char* defaultRemoteConfigName = "config.json";
// The public model hub (the hub client's kDefaultHubEndpoint; this header does not include the client).
extern const char* const defaultRemoteEndpoint;

// The built-in device table "tarvik-coreml-fallback", used when a repository's table cannot be read.
const ModelSupportConfig& fallbackModelSupportConfig();
// The built-in table's known models (22 names).
const std::vector<std::string>& knownModels();

}  // namespace Constants
