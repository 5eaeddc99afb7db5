#pragma once
// Our reader of a model repository's tokenizer.json and tokenizer_config.json: byte-level BPE with
// added and special tokens, the ByteLevel pre-tokenizer and decoder, and the template post-processor.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct HubApiWrapper;

namespace tokenizer {

class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The files of a tokenizer, read from a folder or from a repository's local copy.
class ConfigurationLoader {
public:
    // Names fetched from a repository; only tokenizer_config.json and tokenizer.json feed the tokenizer.
    static const std::vector<std::string>& fileNames();

    // Reads the files in `folder`; nothing is downloaded.
    static ConfigurationLoader fromFolder(std::filesystem::path folder);
    // Downloads the tokenizer files of the repository (model kind) at the revision through the hub
    // wrapper, then reads them from the local copy.
    static ConfigurationLoader fromHub(const std::string& repoId, const std::string& revision, const HubApiWrapper& hub);

    const std::filesystem::path& folder() const { return folder_; }
    // tokenizer_config.json, or nothing when there is none.
    std::optional<nlohmann::json> tokenizerConfig() const;
    // tokenizer.json; fails with "Required configuration file missing: tokenizer.json" without one.
    nlohmann::json tokenizerData() const;

private:
    explicit ConfigurationLoader(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

// The operations the engine uses of a tokenizer. Ids below 0 never occur.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual std::vector<std::string> tokenize(const std::string& text) const = 0;
    virtual std::vector<int> encode(const std::string& text) const = 0;
    virtual std::vector<int> encode(const std::string& text, bool addSpecialTokens) const = 0;
    std::vector<int> operator()(const std::string& text) const { return encode(text); }
    virtual std::string decode(const std::vector<int>& tokens) const = 0;
    virtual std::string decode(const std::vector<int>& tokens, bool skipSpecialTokens) const = 0;
    virtual std::optional<int> convertTokenToId(const std::string& token) const = 0;
    std::vector<std::optional<int>> convertTokensToIds(const std::vector<std::string>& tokens) const;
    virtual std::optional<std::string> convertIdToToken(int id) const = 0;
    std::vector<std::optional<std::string>> convertIdsToTokens(const std::vector<int>& ids) const;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<int> bosTokenId() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<int> eosTokenId() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    virtual std::optional<int> unknownTokenId() const = 0;
};

// The generic tokenizer, built from the configuration and the tokenizer data. With `strict`, a part
// of tokenizer.json we do not implement fails the construction; without, an unknown normalizer,
// pre-tokenizer, post-processor or decoder is left out. An unknown model kind always fails:
// "The tokenizer type '<kind>' is not supported."
class PreTrainedTokenizer : public Tokenizer {
public:
    PreTrainedTokenizer(const nlohmann::json& tokenizerConfig, const nlohmann::json& tokenizerData, bool strict);
    ~PreTrainedTokenizer() override;

    std::vector<std::string> tokenize(const std::string& text) const override;
    std::vector<int> encode(const std::string& text) const override { return encode(text, true); }
    std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
    std::string decode(const std::vector<int>& tokens) const override { return decode(tokens, false); }
    std::string decode(const std::vector<int>& tokens, bool skipSpecialTokens) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;

    std::optional<std::string> bosToken() const override { return bos_; }
    std::optional<int> bosTokenId() const override { return bos_ ? convertTokenToId(*bos_) : std::nullopt; }
    std::optional<std::string> eosToken() const override { return eos_; }
    std::optional<int> eosTokenId() const override { return eos_ ? convertTokenToId(*eos_) : std::nullopt; }
    std::optional<std::string> unknownToken() const override { return unk_; }
    std::optional<int> unknownTokenId() const override { return unk_ ? convertTokenToId(*unk_) : std::nullopt; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<std::string> bos_, eos_, unk_;
};

// The specialised class the configuration can name ("LlamaTokenizer", with or without "Fast").
class LlamaTokenizer : public PreTrainedTokenizer {
public:
    using PreTrainedTokenizer::PreTrainedTokenizer;
};

// The tokenizer class a configuration names: its "tokenizer_class" without every "Fast", when that is
// a class of the table; else the generic tokenizer.
std::unique_ptr<Tokenizer> makeTokenizer(const nlohmann::json& tokenizerConfig, const nlohmann::json& tokenizerData,
                                         bool strict);

}  // namespace tokenizer
