#pragma once
// What the text-decoding tests share: the test tokenizers at the three real vocabulary sizes, logits
// rows, and a scripted decoder model: a model kind whose logits a test chooses per step and which
// records what it was fed.

#include "Support/TempFolder.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Core/WhisperTokenizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The test tokenizer of this vocabulary size (51864, 51865 or 51866), built once per process.
std::shared_ptr<WhisperTokenizer> testTokenizer(int vocabularySize = 51865);

// A float16 [1, 1, V] logits row holding the values.
MLMultiArray logitsRow(const std::vector<float>& values);
// A row of V zeros, with the given ids set to the given values.
MLMultiArray logitsRow(int vocabularySize, const std::vector<std::pair<std::int64_t, float>>& values,
                       float fill = 0.0f);
std::vector<float> valuesOf(const MLMultiArray& array);

// Runs the numpy reference script (text_reference.py) with these arguments; fails the test when it fails.
void runTextReference(const std::vector<std::string>& arguments);

struct ScriptedCall {
    int token = 0;
    int position = 0;
    int updatePosition = -1;  // where the update mask holds 1 (-1 when nowhere, -2 when several)
    int openPositions = 0;    // leading positions the padding mask leaves open
};

// Each call's logits: for the fed token at its position, a vocabulary-wide row. The key and value
// updates hold position + 1 and −(position + 1); the alignment weights (when the model has them)
// hold position + 1 in every frame, so a row of the collected matrix names the step that wrote it.
class ScriptedDecoderModel {
public:
    struct Sizes {
        int vocabularySize = 51865;
        int embedDim = 8;          // E
        int cacheLength = 224;     // S
        int frames = 4;            // W
        int width = 2;             // the encoder output's dimension 1
        bool alignment = true;
    };
    using Logits = std::function<void(int position, int token, std::vector<float>& logits)>;

    explicit ScriptedDecoderModel(Logits logits) : ScriptedDecoderModel(Sizes{}, std::move(logits)) {}
    ScriptedDecoderModel(Sizes sizes, Logits logits);

    // Loads the model into the decoder.
    void loadInto(TextDecoder& decoder) const;
    MLMultiArray encoderOutput() const;
    std::vector<ScriptedCall> calls() const;

    // A script that predicts tokens[p] at position p (the end token beyond the list).
    static Logits predicting(std::vector<std::int64_t> tokens, std::int64_t endToken);

    const Sizes sizes;

private:
    struct State;
    std::shared_ptr<State> state_;
    TempFolder folder_;
};
