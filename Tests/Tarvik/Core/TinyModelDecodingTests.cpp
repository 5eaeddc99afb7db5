#include "DecoderTestSupport.h"

#include "Tooling/Npy.h"
#include "Tooling/WhisperTestModel.h"
#include "WhisperTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

// The whole token loop on a small random-weight model, against numpy greedy decoding of the same
// weights by full causal passes (no cache): the engine's cache, masks and prompt handling must give
// the very same tokens.
TEST(TinyModelDecoding, GreedyTokensEqualANumpyDecodeOfTheSameWeights) {
    TempFolder folder;
    const auto d = tinyTestDimensions(51865);
    writeRandomWhisperModel(folder.path() / "model", d, 42);

    TextDecoder decoder;
    decoder.loadModel(folder.path() / "model" / "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly, false);
    decoder.setTokenizer(testTokenizer(51865));
    decoder.setIsModelMultilingual(decoder.logitsSize() != 51864);
    ASSERT_EQ(decoder.logitsSize(), 51865);
    EXPECT_TRUE(decoder.supportsWordTimestamps());
    SKIP_UNLESS_PRODUCTS_RUN();

    // An encoder output of the model's width, as the audio encoder hands it over.
    MLMultiArray encoderOutput({1, d.width, 1, d.audioFrames}, MLMultiArrayDataType::float16);
    std::mt19937 engine(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(encoderOutput.count());
    for (std::size_t i = 0; i < values.size(); ++i) {
        encoderOutput.setValue(i, normal(engine));
        values[i] = static_cast<float>(encoderOutput.value(i));
    }
    writeNpy(folder.path() / "encoder.npy", npyFromFloats({1, d.width, 1, d.audioFrames}, values));

    DecodingOptions options;
    options.withoutTimestamps = true;
    options.sampleLength = 12;
    options.firstTokenLogProbThreshold = std::nullopt;  // a random model is never sure of anything
    auto inputs = decoder.prepareDecoderInputs({});
    decoder.prefillDecoderInputs(*inputs, options);
    const auto prompt = inputs->initialPrompt;
    ASSERT_EQ(prompt.size(), 4u);
    GreedyTokenSampler sampler(Float16(0.0f), decoder.tokenizer()->specialTokens().endToken, options);
    const auto result = decoder.decodeText(encoderOutput, *inputs, sampler, options);

    NpyArray promptArray{"<i8", {static_cast<std::int64_t>(prompt.size())}, {}};
    promptArray.bytes.resize(prompt.size() * sizeof(std::int64_t));
    std::memcpy(promptArray.bytes.data(), prompt.data(), promptArray.bytes.size());
    writeNpy(folder.path() / "prompt.npy", promptArray);
    runTextReference({"greedy", (folder.path() / "model" / "TextDecoder.mlmodelc").string(),
                      (folder.path() / "encoder.npy").string(), (folder.path() / "prompt.npy").string(), "12",
                      (folder.path() / "tokens.npy").string()});
    const auto reference = readNpy(folder.path() / "tokens.npy").toInt32();

    // The reference decodes 12 tokens past the prompt; the engine stops at the first end token.
    std::vector<std::int64_t> expected(reference.begin(), reference.end());
    const auto eot = std::find(expected.begin() + 4, expected.end(), sampler.eotToken);
    if (eot != expected.end()) expected.erase(eot + 1, expected.end());
    else expected.push_back(sampler.eotToken);
    EXPECT_EQ(result.tokens, expected);
    EXPECT_EQ(result.tokens.size(), result.tokenLogProbs.size());
    ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
}
