#pragma once
// The tokenizer as the decoder, the segment seeker and the engine's callers see it: encoding and
// decoding, Whisper's special-token ids, the language tokens, and the split of a token sequence into
// words. The engine's own, over a model's tokenizer.json, is WhisperTokenizerWrapper.h.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarvik/Core/Constants.h"

// Words and the ids each is made of; the two lists have the same length.
struct WordTokenSplit {
    std::vector<std::string> words;
    std::vector<std::vector<std::int64_t>> wordTokens;
};

class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;

    virtual std::vector<std::int64_t> encode(const std::string& text) const = 0;
    virtual std::string decode(const std::vector<std::int64_t>& tokens) const = 0;
    virtual std::optional<std::int64_t> convertTokenToId(const std::string& token) const = 0;
    virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
    virtual const SpecialTokens& specialTokens() const = 0;
    virtual const std::set<std::int64_t>& allLanguageTokens() const = 0;
    virtual WordTokenSplit splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const = 0;
};
