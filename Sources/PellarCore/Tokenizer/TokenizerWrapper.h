#pragma once
// The tokenizer handle the engine keeps, and the factory that builds one from a model-hub
// repository or a local folder. Nothing else in the engine touches the tokenizer's own types.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PellarCore/Tokenizer/Tokenizer.h"

struct HubApiWrapper;

struct TokenizerWrapper {
    std::shared_ptr<const tokenizer::Tokenizer> impl;

    std::vector<std::string> tokenize(const std::string& text) const { return impl->tokenize(text); }
    std::vector<int> encode(const std::string& text) const { return impl->encode(text); }
    std::vector<int> encode(const std::string& text, bool addSpecialTokens) const {
        return impl->encode(text, addSpecialTokens);
    }
    std::string decode(const std::vector<int>& tokens) const { return impl->decode(tokens); }
    std::string decode(const std::vector<int>& tokens, bool skipSpecialTokens) const {
        return impl->decode(tokens, skipSpecialTokens);
    }
    std::optional<int> convertTokenToId(const std::string& token) const { return impl->convertTokenToId(token); }
    std::vector<std::optional<int>> convertTokensToIds(const std::vector<std::string>& tokens) const {
        return impl->convertTokensToIds(tokens);
    }
    std::optional<std::string> convertIdToToken(int id) const { return impl->convertIdToToken(id); }
    std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<int>& ids) const {
        return impl->convertIdsToTokens(ids);
    }
    std::optional<std::string> bosToken() const { return impl->bosToken(); }
    std::optional<int> bosTokenId() const { return impl->bosTokenId(); }
    std::optional<std::string> eosToken() const { return impl->eosToken(); }
    std::optional<int> eosTokenId() const { return impl->eosTokenId(); }
    std::optional<std::string> unknownToken() const { return impl->unknownToken(); }
    std::optional<int> unknownTokenId() const { return impl->unknownTokenId(); }
};

namespace AutoTokenizerWrapper {
// Downloads the repository's tokenizer files (revision "main") through the hub wrapper and builds
// the class its configuration names. Fails with "Tokenizer configuration is missing." when the
// repository has no tokenizer_config.json.
TokenizerWrapper fromPretrained(const std::string& pretrained, const HubApiWrapper& hubApi, bool strict);
// Builds the generic tokenizer from the files in a local folder; nothing is downloaded.
TokenizerWrapper fromModelFolder(const std::filesystem::path& modelFolder, const HubApiWrapper& hubApi,
                                 bool strict);
}  // namespace AutoTokenizerWrapper
