/*
 * Loads a tokenizer's configuration and data through one loader, then wraps the tokenizer built
 * from them in a shared, read-only handle.
 */
#include "PellarCore/Tokenizer/TokenizerWrapper.h"

#include "PellarCore/Hub/HubApiWrapper.h"

using tokenizer::ConfigurationLoader;
using tokenizer::TokenizerError;

namespace {

nlohmann::json requiredConfig(const ConfigurationLoader& loader) {
    auto config = loader.tokenizerConfig();
    if (!config) throw TokenizerError("Tokenizer configuration is missing.");
    return *config;
}

}  // namespace

TokenizerWrapper AutoTokenizerWrapper::fromPretrained(const std::string& pretrained, const HubApiWrapper& hubApi,
                                                      bool strict) {
    auto loader = ConfigurationLoader::fromHub(pretrained, "main", hubApi);
    auto config = requiredConfig(loader);
    auto data = loader.tokenizerData();
    // The returned unique_ptr becomes the handle's shared_ptr, so copies of the wrapper share one
    // tokenizer.
    return TokenizerWrapper{tokenizer::makeTokenizer(config, data, strict)};
}

TokenizerWrapper AutoTokenizerWrapper::fromModelFolder(const std::filesystem::path& modelFolder,
                                                       const HubApiWrapper& /*hubApi*/, bool strict) {
    auto loader = ConfigurationLoader::fromFolder(modelFolder);
    // Read before the configuration, so a folder lacking both files reports tokenizer.json;
    // fromPretrained checks in the opposite order.
    auto data = loader.tokenizerData();
    auto config = requiredConfig(loader);
    // The configuration's "tokenizer_class" selects nothing here: even "LlamaTokenizer" yields a
    // plain PreTrainedTokenizer.
    return TokenizerWrapper{std::make_shared<const tokenizer::PreTrainedTokenizer>(config, data, strict)};
}
