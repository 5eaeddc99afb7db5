/*
 * Runs the decoding loop of the text decoder against a scripted model whose logits each test sets
 * by position. A decode first prepares fresh inputs from the prompt, then forces the prompt tokens
 * one step at a time, and samples from the last prompt position until an end token, a limit, a
 * failed threshold or a callback stops it. The model records what it was fed, so tests compare
 * those calls with the returned tokens, the caches and the masks. Further tests cover the errors
 * and the choice of logits filters.
 */
#include "DecoderTestSupport.h"

#include "../Catalogue/LogCapture.h"
#include "Platform/Common/Cancellation.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace {

using Tokens = std::vector<std::int64_t>;

// Joins a scripted model to a decoder. The model is loaded before the tokenizer is set, and both
// use the same vocabulary size, so token ids index the logits correctly.
struct Fixture {
    explicit Fixture(ScriptedDecoderModel::Logits logits, ScriptedDecoderModel::Sizes sizes = {})
        : model(sizes, std::move(logits)) {
        model.loadInto(decoder);
        decoder.setTokenizer(testTokenizer(sizes.vocabularySize));
        // 51864 is the width of the English-only vocabulary; other sizes count as multilingual.
        decoder.setIsModelMultilingual(sizes.vocabularySize != 51864);
    }
    const SpecialTokens& s() const { return decoder.tokenizer()->specialTokens(); }
    // The token must be in the vocabulary, since the optional is dereferenced without a check.
    std::int64_t id(const std::string& token) const { return *decoder.tokenizer()->convertTokenToId(token); }
    // Four tokens, so steps 0 to 2 are forced and step 3 is the first whose prediction is kept as
    // new text.
    Tokens prompt() const { return {s().startOfTranscriptToken, id("<|en|>"), s().transcribeToken, s().timeTokenBegin}; }

    DecodingResult decode(const Tokens& prompt, DecodingOptions options = plain(), const TranscriptionCallback& callback = nullptr,
                          float temperature = 0) {
        // New inputs for each call let one fixture decode several times, each from an empty cache.
        // They stay in the member so a test can read caches and masks after the loop.
        inputs = decoder.prepareDecoderInputs(prompt);
        GreedyTokenSampler sampler(Float16(temperature), s().endToken, options);
        return decoder.decodeText(model.encoderOutput(), *inputs, sampler, options, callback);
    }
    // No filters, so each rule of the loop is seen alone.
    static DecodingOptions plain() {
        DecodingOptions o;
        o.withoutTimestamps = true;
        return o;
    }

    ScriptedDecoderModel model;
    TextDecoder decoder;
    std::shared_ptr<DecodingInputs> inputs;
};

const std::int64_t a = 262, b = 290, c = 300;  // text tokens of the test vocabulary
const SpecialTokens& special() { return testTokenizer()->specialTokens(); }

}  // namespace

TEST(TextDecoder, ForcesThePromptAndKeepsAModelTimestampInPlaceOfThePromptOne) {
    LogCapture log;
    const std::int64_t t = special().timeTokenBegin;
    const std::int64_t eot = special().endToken;
    Fixture f(ScriptedDecoderModel::predicting({b, c, t + 5, a, b, eot}, eot));
    const auto result = f.decode(f.prompt());

    // The limit is one less than the 224 cache positions.
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Running main loop for a maximum of 223 iterations"),
              log.lines.end());
    // Steps 0 and 1 predict b and c, which are discarded; step 2's timestamp replaces the prompt's.
    const auto calls = f.model.calls();
    ASSERT_EQ(calls.size(), 6u);
    // The prompt held `t` at index 3, but the model is fed `t + 5` there: the predicted timestamp
    // took its place before that step ran.
    const Tokens fed{f.s().startOfTranscriptToken, f.id("<|en|>"), f.s().transcribeToken, t + 5, a, b};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].token, fed[i]) << i;
        EXPECT_EQ(calls[i].position, static_cast<int>(i));
        EXPECT_EQ(calls[i].updatePosition, static_cast<int>(i));
        // The padding mask opens one more position per step, so step i sees itself and the i
        // positions before it.
        EXPECT_EQ(calls[i].openPositions, static_cast<int>(i) + 1);
    }
    EXPECT_EQ(result.tokens, (Tokens{fed[0], fed[1], fed[2], t + 5, a, b, eot}));
    EXPECT_EQ(result.tokenLogProbs.size(), result.tokens.size());
    EXPECT_NEAR(result.tokenLogProbs[4].at(a), -1.07e-4, 2e-5);  // 20 against zeros: ln(1 / (1 + 51864 e^-20))
    EXPECT_EQ(result.language, "en");
    EXPECT_FALSE(result.fallback);
    EXPECT_EQ(result.timings->totalDecodingLoops, 6);
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 5);  // the step that met the end token wrote nothing

    // The caches hold the five written positions and nothing after them.
    const auto keys = valuesOf(f.inputs->keyCache);
    // The scripted model writes position + 1 as key and its negative as value, so a zero marks an
    // unwritten position. Rows are 224 long, and row 7 starts at 7 * 224.
    const auto values = valuesOf(f.inputs->valueCache);
    for (int p = 0; p < 7; ++p) {
        EXPECT_EQ(keys[static_cast<std::size_t>(p)], p < 5 ? p + 1 : 0) << p;
        EXPECT_EQ(values[static_cast<std::size_t>(7 * 224 + p)], p < 5 ? -(p + 1) : 0) << p;  // row 7
    }
    // Row r of the alignment matrix belongs to the token at position r.
    const auto alignment = valuesOf(result.cache->alignmentWeights.value());
    // Six rows are filled against five cache positions, because the step that met the end token
    // still had its alignment stored. Each row has 4 columns, so r * 4 is its first value.
    for (int r = 0; r < 7; ++r) EXPECT_EQ(alignment[static_cast<std::size_t>(r * 4)], r <= 5 ? r : 0) << r;
    // The update mask marks only the next position to write, whereas the padding mask opens
    // everything up to it: 0 lets a position through and -10000 shuts it out.
    EXPECT_EQ(f.inputs->kvCacheUpdateMask.value(5), 1);
    EXPECT_EQ(f.inputs->kvCacheUpdateMask.value(4), 0);
    EXPECT_EQ(f.inputs->decoderKeyPaddingMask.value(5), 0);
    EXPECT_EQ(f.inputs->decoderKeyPaddingMask.value(6), -10000);
}

TEST(TextDecoder, NoWindowHoldsMoreThan223TokensBeforeItsEndToken) {
    Fixture f([](int, int, std::vector<float>& logits) { logits[262] = 20; });
    const auto result = f.decode(f.prompt());
    EXPECT_EQ(f.model.calls().size(), 223u);
    // Of 223 steps three are forced, which leaves 220 samples. The last one finds 4 + 219 = 223
    // tokens already held and is not kept, and the end token makes 224.
    ASSERT_EQ(result.tokens.size(), 224u);
    EXPECT_EQ(result.tokens.back(), f.s().endToken);
    EXPECT_EQ(result.timings->totalDecodingLoops, 223);
    EXPECT_TRUE(result.fallback);  // 220 equal tokens compress far beyond 2.4
    EXPECT_EQ(result.fallback->fallbackReason, "compressionRatioThreshold");

    // A model with a shorter cache gets a shorter window instead of writes past its end.
    ScriptedDecoderModel::Sizes small;
    small.cacheLength = 16;
    Fixture g([](int, int, std::vector<float>& logits) { logits[262] = 20; }, small);
    const auto shorter = g.decode(g.prompt());
    // A cache of 16 gives 15 steps. Three are forced, so 12 sampled tokens follow the prompt, and
    // the end token is added after them.
    EXPECT_EQ(g.model.calls().size(), 15u);
    EXPECT_EQ(shorter.tokens.size(), 4u + 12u + 1u);
}

TEST(TextDecoder, CompletionCountsOnlyFromTheLastPromptPosition) {
    const std::int64_t eot = special().endToken;
    // The end token predicted at step 1 falls inside the prompt and is discarded; the one at step
    // 3 ends the window.
    Fixture f(ScriptedDecoderModel::predicting({a, eot, b, eot}, eot));
    const auto result = f.decode(f.prompt());
    EXPECT_EQ(f.model.calls().size(), 4u);
    const auto p = f.prompt();
    EXPECT_EQ(result.tokens, (Tokens{p[0], p[1], p[2], p[3], eot}));
    // Exactly zero, though a sampled score would be slightly negative: the closing end token is
    // entered with a log probability of 0 and does not lower the average.
    EXPECT_EQ(result.tokenLogProbs.back().at(eot), 0.0f);
    EXPECT_EQ(result.avgLogProb, 0.0f);
}

TEST(TextDecoder, AnUnlikelyFirstTokenEndsTheWindowForAFallback) {
    Fixture f([](int, int, std::vector<float>&) {});  // flat logits: ln(1/V) for every token
    const auto result = f.decode(f.prompt());
    // Three forced steps and the first sampled one, whose log probability of about ln(1/51865) =
    // -10.9 is below the threshold.
    EXPECT_EQ(f.model.calls().size(), 4u);
    EXPECT_EQ(result.tokens.size(), 5u);  // the prompt and the end token: the sampled token is not kept
    ASSERT_TRUE(result.fallback);
    EXPECT_TRUE(result.fallback->needsFallback);
    EXPECT_EQ(result.fallback->fallbackReason, "firstTokenLogProbThreshold");
    // The fourth step ended the window before its cache update.
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 3);
}

TEST(TextDecoder, ACallbackStopsTheWindowOnlyAfterThePromptAndANoneAnswerNever) {
    std::mutex mutex;
    std::condition_variable answered;
    int falseAnswers = 0;
    const auto script = [&](int position, int, std::vector<float>& logits) {
        logits[262] = 20;
        // From position 6 on, wait until an answer that may stop the window has been given.
        if (position == 6) {
            std::unique_lock lock(mutex);
            // Steps 0 to 2 report during the prompt, so the fourth answer is the first that may
            // stop the window. The time limit turns a missing report into a failed check instead
            // of a hang.
            answered.wait_for(lock, std::chrono::seconds(5), [&] { return falseAnswers >= 4; });
            // The callback needs this mutex, so it is released before sleeping. The pause gives
            // the loop time to receive the answer, which is counted before the callback returns.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    Fixture f(script);
    std::vector<std::size_t> seenTokens;
    const auto result = f.decode(f.prompt(), Fixture::plain(), [&](const TranscriptionProgress& progress) {
        std::lock_guard lock(mutex);
        seenTokens.push_back(progress.tokens.size());
        ++falseAnswers;
        answered.notify_all();
        return std::optional<bool>(false);
    });
    // A stop during the prompt would leave only its four tokens and the end token.
    EXPECT_GT(result.tokens.size(), 5u);   // the false answers during the prompt were ignored
    EXPECT_LT(result.tokens.size(), 20u);  // the answer after the prompt stopped it
    {
        // Reports can arrive on another thread even after decodeText() has returned, so the list
        // is read under the lock.
        std::lock_guard lock(mutex);
        ASSERT_GE(seenTokens.size(), 4u);
        EXPECT_EQ(seenTokens[0], 4u);  // the prompt is in every report
    }

    Fixture g([](int, int, std::vector<float>& logits) { logits[262] = 20; });
    std::atomic<int> reports{0};
    const auto full = g.decode(g.prompt(), Fixture::plain(), [&](const TranscriptionProgress&) {
        ++reports;
        return std::optional<bool>();
    });
    EXPECT_EQ(full.tokens.size(), 224u);
    // Waits up to 500 * 10 ms = 5 s for late reports before counting them.
    for (int wait = 0; wait < 500 && reports < 222; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reports, 222);  // one per step that wrote the cache
}

TEST(TextDecoder, LanguageComesFromTheOptionsOrTheWindowsLanguageToken) {
    const std::int64_t eot = special().endToken;
    Fixture f(ScriptedDecoderModel::predicting({a, a, a, a, eot}, eot));
    DecodingOptions french = Fixture::plain();
    french.language = "fr";
    auto result = f.decode(f.prompt(), french);
    // The option wins over the "<|en|>" in the prompt. Its log probability is 0, which is ln(1),
    // because the language was given and not detected.
    EXPECT_EQ(result.language, "fr");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"fr", 0.0f}}));

    result = f.decode({f.s().startOfTranscriptToken, f.id("<|de|>"), f.s().transcribeToken, f.s().noTimestampsToken});
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));

    result = f.decode({f.s().startOfTranscriptToken, f.s().noTimestampsToken});
    // With neither an option nor a language token in the window, English is the default.
    EXPECT_EQ(result.language, "en");
}

TEST(TextDecoder, APreviousTextPromptIsLeftOutOfTheWindowAndItsAlignmentRows) {
    const std::int64_t eot = special().endToken;
    // Seven prompt tokens make steps 0 to 5 forced, so their predictions are fillers; step 6 gives
    // `c` and step 7 ends the window.
    Fixture f(ScriptedDecoderModel::predicting({0, 0, 0, 0, 0, 0, c, eot}, eot));
    const Tokens prompt{f.s().startOfPreviousToken, a, b, f.s().startOfTranscriptToken, f.id("<|en|>"),
                        f.s().transcribeToken, f.s().noTimestampsToken};
    const auto result = f.decode(prompt);
    EXPECT_EQ(result.tokens, (Tokens{prompt[3], prompt[4], prompt[5], prompt[6], c, eot}));
    EXPECT_EQ(result.text.find(f.decoder.tokenizer()->decode({a, b})), std::string::npos);
    EXPECT_EQ(result.text, "<|startoftranscript|><|en|><|transcribe|><|notimestamps|>" +
                               f.decoder.tokenizer()->decode({c}) + "<|endoftext|>");
    // Row k of the window's alignment belongs to its token k, which the model saw at position 3 + k.
    const auto alignment = result.cache->alignmentWeights.value();
    // Three tokens precede the start of the transcript, so 224 - 3 = 221 rows remain.
    EXPECT_EQ(alignment.shape(), (std::vector<int>{221, 4}));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(alignment.value(static_cast<std::size_t>(k * 4)), k + 3) << k;
}

TEST(TextDecoder, FailuresBeforeAndDuringTheLoop) {
    Fixture f([](int position, int, std::vector<float>& logits) {
        // Position 3 still samples a normal token, so the failure occurs after the loop has begun
        // to produce text.
        if (position == 4) std::fill(logits.begin(), logits.end(), std::nanf(""));
        else logits[262] = 20;
    });
    const auto error = [&](const std::function<void()>& run) -> std::string {
        try {
            run();
        } catch (const WhisperError& e) {
            return e.message();
        }
        return "no error";
    };
    EXPECT_EQ(error([&] { f.decode({}); }), "Initial prompt must not be empty");
    // Logits without one usable value leave the sampler nothing to choose.
    EXPECT_EQ(error([&] { f.decode(f.prompt()); }), "Token sampler returned no tokens or log probabilities");

    // Made while the model is loaded, because preparing inputs needs the model's cache width; the
    // calls after unloadModel() reuse them.
    auto inputs = f.decoder.prepareDecoderInputs(f.prompt());
    GreedyTokenSampler sampler(Float16(0.0f), f.s().endToken, {});
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_THROW(f.decoder.decodeText(f.model.encoderOutput(), *inputs, sampler, {}, nullptr, cancel.get_token()),
                 CancellationError);

    f.decoder.unloadModel();
    EXPECT_FALSE(f.decoder.logitsSize());
    EXPECT_FALSE(f.decoder.kvCacheEmbedDim());
    EXPECT_EQ(error([&] { f.decoder.decodeText(f.model.encoderOutput(), *inputs, sampler, {}); }),
              "Unable to decode logits");
    EXPECT_EQ(error([&] { f.decoder.prepareDecoderInputs({1}); }), "Unable to determine kvCacheEmbedDim");

    // The model is still unloaded here, yet the message names the tokenizer, so the tokenizer is
    // checked first.
    f.decoder.setTokenizer(nullptr);
    EXPECT_EQ(error([&] { f.decoder.decodeText(f.model.encoderOutput(), *inputs, sampler, {}); }),
              "Tokenizer is unavailable");
}

TEST(TextDecoder, FiltersFollowTheOptions) {
    Fixture f([](int, int, std::vector<float>&) {});
    const auto& t = *f.decoder.tokenizer();
    struct Extra : LogitsFiltering {
        MLMultiArray filterLogits(MLMultiArray logits, const Tokens&) override { return logits; }
    };
    const auto extra = std::make_shared<Extra>();
    f.decoder.setLogitsFilters({extra});

    DecodingOptions none;
    none.withoutTimestamps = true;
    // With no option asking for a filter, only the caller's own remains, and it is the same
    // object.
    auto filters = f.decoder.createLogitsFilters(none, 4, t);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0], extra);

    DecodingOptions all;
    all.suppressBlank = true;
    all.suppressTokens = {-1, 220, f.s().endToken};
    all.maxInitialTimestamp = 1.0f;
    filters = f.decoder.createLogitsFilters(all, 4, t);
    // The caller's filter comes first, then blank suppression, token suppression and the timestamp
    // rules, which apply because withoutTimestamps is not set here.
    ASSERT_EQ(filters.size(), 4u);
    EXPECT_EQ(dynamic_cast<SuppressBlankFilter&>(*filters[1]).sampleBegin, 4);
    // Ids from the first special token upwards are removed from the list, so the end token cannot
    // be suppressed and a window can still finish.
    EXPECT_EQ(dynamic_cast<SuppressTokensFilter&>(*filters[2]).suppressTokens, (Tokens{-1, 220}));
    const auto& rules = dynamic_cast<TimestampRulesFilter&>(*filters[3]);
    // 1.0 s divided by 0.02 s per timestamp token gives index 50.
    EXPECT_EQ(rules.maxInitialTimestampIndex, 50);
    EXPECT_TRUE(rules.isModelMultilingual);
}
