#pragma once
// The engine's tokenizer: a model's tokenizer.json (byte-level BPE, added and special tokens) behind
// the WhisperTokenizer interface.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "PellarCore/Tokenizer/TokenizerWrapper.h"
#include "Tarvik/Core/WhisperTokenizer.h"

class WhisperTokenizerWrapper : public WhisperTokenizer {
public:
    // Resolves the special tokens and the language tokens once.
    WhisperTokenizerWrapper(TokenizerWrapper tokenizer, std::optional<std::filesystem::path> tokenizerFolder);

    // Applies the tokenizer's post-processor, which may add its special tokens.
    std::vector<std::int64_t> encode(const std::string& text) const override;
    // Special tokens stay in the text; ids the vocabulary does not know are skipped.
    std::string decode(const std::vector<std::int64_t>& tokens) const override;
    std::optional<std::int64_t> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(std::int64_t id) const override;
    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    // The ids of "<|code|>" for every code of the language table that the vocabulary holds above
    // specialTokenBegin.
    const std::set<std::int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }
    // Text in Chinese, Japanese, Thai, Lao or Burmese script is split into the shortest runs that
    // decode to whole characters; anything else into words at blanks, with special tokens and lone
    // punctuation as words of their own.
    WordTokenSplit splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const override;

    const TokenizerWrapper tokenizer;
    const std::optional<std::filesystem::path> tokenizerFolder;

private:
    WordTokenSplit splitTokensOnUnicode(const std::vector<std::int64_t>& tokens) const;
    WordTokenSplit splitTokensOnSpaces(const std::vector<std::int64_t>& tokens) const;

    SpecialTokens specialTokens_;
    std::set<std::int64_t> allLanguageTokens_;
};

// The language whose script dominates the text, among the scripts that have a language of their own
// here: "zh" (Han), "ja" (Hiragana and Katakana), "th", "lo" and "my". None when another script (Latin,
// Cyrillic...) has more letters, or the text has none.
std::optional<std::string> dominantLanguageCode(std::string_view text);
