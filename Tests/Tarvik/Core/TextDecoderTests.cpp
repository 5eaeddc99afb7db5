/*
 * Drives TextDecoder with a scripted model whose logits are set per position, so the expected
 * tokens, log-probabilities and cache contents can be worked out by hand. A decode prepares inputs
 * from a prompt, feeds one token per step, filters and samples the logits, and writes the caches
 * until an end token, a limit, a callback or a failure ends it. The tests follow that loop, the
 * filters chosen from the options, the building of prompts and the single step of language
 * detection. Fixture ties model, decoder and inputs together and keeps the inputs, so a test can
 * inspect the caches afterwards.
 */
#include "DecoderTestSupport.h"

#include "LogCapture.h"
#include "Base/Cancellation.h"
#include "Support/HangBound.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <set>
#include <thread>
#include <tuple>

namespace {

using Tokens = std::vector<std::int64_t>;

// The model is declared before the decoder, so it is built first and destroyed last. The inputs of
// the latest decode stay reachable through the shared pointer.
struct Fixture {
    // Without a tokenizer size the tokenizer matches the model's vocabulary. One test passes a
    // different size to set the two apart.
    explicit Fixture(ScriptedDecoderModel::Logits logits, ScriptedDecoderModel::Sizes sizes = {},
                     std::optional<int> tokenizerVocabulary = std::nullopt)
        : model(sizes, std::move(logits)) {
        model.loadInto(decoder);
        decoder.setTokenizer(testTokenizer(tokenizerVocabulary.value_or(sizes.vocabularySize)));
        // A vocabulary of 51864 is the English-only layout; other sizes, even the 1000 used in the
        // last test, count as multilingual here.
        decoder.setIsModelMultilingual(sizes.vocabularySize != 51864);
    }
    // Needs a tokenizer in the decoder: after setTokenizer(nullptr) neither this nor id() and
    // prompt() may be called.
    const SpecialTokens& s() const { return decoder.tokenizer()->specialTokens(); }
    std::int64_t id(const std::string& token) const { return *decoder.tokenizer()->convertTokenToId(token); }
    // Four tokens, so the step at position 3 is the first whose prediction continues the prompt.
    // Many expected counts below start from this 4.
    Tokens prompt() const { return {s().startOfTranscriptToken, id("<|en|>"), s().transcribeToken, s().timeTokenBegin}; }

    DecodingResult decode(const Tokens& prompt, DecodingOptions options = plain(), const TranscriptionCallback& callback = nullptr,
                          float temperature = 0) {
        // Each decode gets fresh inputs, so masks and caches from an earlier decode cannot leak
        // into the next one.
        inputs = decoder.prepareDecoderInputs(prompt);
        GreedyTokenSampler sampler(Float16(temperature), s().endToken, options);
        return decoder.decodeText(model.encoderOutput(), *inputs, sampler, options, callback);
    }
    // No filters, so each rule of the loop is seen alone.
    static DecodingOptions plain() {
        DecodingOptions o;
        // Without this the timestamp rules would join the filters and forbid some of the scripted
        // tokens.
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
    // Must exist before the decode, since it has to be listening when the loop logs its iteration
    // limit.
    LogCapture log;
    const std::int64_t t = special().timeTokenBegin;
    const std::int64_t eot = special().endToken;
    // Entry i is what the model predicts at position i. The prompt fills positions 0 to 3, so the
    // entry at index 3, a, is the first freely sampled token.
    Fixture f(ScriptedDecoderModel::predicting({b, c, t + 5, a, b, eot}, eot));
    const auto result = f.decode(f.prompt());

    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Running main loop for a maximum of 223 iterations"),
              log.lines.end());
    // Steps 0 and 1 predict b and c, which are discarded; step 2's timestamp replaces the prompt's.
    const auto calls = f.model.calls();
    ASSERT_EQ(calls.size(), 6u);
    // The fed token at position 3 is t + 5, not the prompt's t: a predicted timestamp wins over
    // the one the prompt would have forced.
    const Tokens fed{f.s().startOfTranscriptToken, f.id("<|en|>"), f.s().transcribeToken, t + 5, a, b};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].token, fed[i]) << i;
        EXPECT_EQ(calls[i].position, static_cast<int>(i));
        EXPECT_EQ(calls[i].updatePosition, static_cast<int>(i));
        // At position i the padding mask must have opened i + 1 places, the current one included;
        // one fewer would hide the token being processed.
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
    const auto values = valuesOf(f.inputs->valueCache);
    // Keys hold position + 1 and values the negative of it, so swapped caches or a write shifted
    // by one place would show. The first two places past the last write must still be zero.
    for (int p = 0; p < 7; ++p) {
        EXPECT_EQ(keys[static_cast<std::size_t>(p)], p < 5 ? p + 1 : 0) << p;
        EXPECT_EQ(values[static_cast<std::size_t>(7 * 224 + p)], p < 5 ? -(p + 1) : 0) << p;  // row 7
    }
    // Row r of the alignment matrix belongs to the token at position r.
    const auto alignment = valuesOf(result.cache->alignmentWeights.value());
    // The step at position p fills row p + 1. Five steps wrote, so rows 1 to 5 are filled, and row
    // 6 stays zero because the last step met the end token. A row has four frames, hence r * 4.
    for (int r = 0; r < 7; ++r) EXPECT_EQ(alignment[static_cast<std::size_t>(r * 4)], r <= 5 ? r : 0) << r;
    // After five writes the masks are set up for position 5: one place marked for the next write,
    // and padding open up to and including it.
    EXPECT_EQ(f.inputs->kvCacheUpdateMask.value(5), 1);
    EXPECT_EQ(f.inputs->kvCacheUpdateMask.value(4), 0);
    EXPECT_EQ(f.inputs->decoderKeyPaddingMask.value(5), 0);
    EXPECT_EQ(f.inputs->decoderKeyPaddingMask.value(6), -10000);
}

TEST(TextDecoder, NoWindowHoldsMoreThan223TokensBeforeItsEndToken) {
    // Predicts the same text token at every position and no end token, so the length limit alone
    // can end the window.
    Fixture f([](int, int, std::vector<float>& logits) { logits[262] = 20; });
    const auto result = f.decode(f.prompt());
    EXPECT_EQ(f.model.calls().size(), 223u);
    // Steps 3 to 222 sample 220 tokens, which makes 224 with the four prompt tokens. The window
    // keeps 223 of them and adds the end token.
    ASSERT_EQ(result.tokens.size(), 224u);
    EXPECT_EQ(result.tokens.back(), f.s().endToken);
    EXPECT_EQ(result.timings->totalDecodingLoops, 223);
    EXPECT_TRUE(result.fallback);  // 220 equal tokens compress far beyond 2.4
    EXPECT_EQ(result.fallback->fallbackReason, "compressionRatioThreshold");

    // A model with a shorter cache gets a shorter window instead of writes past its end.
    ScriptedDecoderModel::Sizes small;
    // A cache of 16 places allows 15 steps, just as one of 224 allows 223.
    small.cacheLength = 16;
    Fixture g([](int, int, std::vector<float>& logits) { logits[262] = 20; }, small);
    const auto shorter = g.decode(g.prompt());
    EXPECT_EQ(g.model.calls().size(), 15u);
    // Steps 3 to 14 sample 12 tokens. With the prompt that is 16, well below the 223 limit, so
    // nothing is cut before the end token is added.
    EXPECT_EQ(shorter.tokens.size(), 4u + 12u + 1u);
}

TEST(TextDecoder, CompletionCountsOnlyFromTheLastPromptPosition) {
    const std::int64_t eot = special().endToken;
    // The end token at position 1 falls inside the prompt and must be ignored. The one at position
    // 3 follows the last prompt token and ends the window at once.
    Fixture f(ScriptedDecoderModel::predicting({a, eot, b, eot}, eot));
    const auto result = f.decode(f.prompt());
    EXPECT_EQ(f.model.calls().size(), 4u);
    const auto p = f.prompt();
    EXPECT_EQ(result.tokens, (Tokens{p[0], p[1], p[2], p[3], eot}));
    // The end token that completes the window is recorded with a log-probability of 0, so with no
    // sampled text the average is 0 as well.
    EXPECT_EQ(result.tokenLogProbs.back().at(eot), 0.0f);
    EXPECT_EQ(result.avgLogProb, 0.0f);
}

TEST(TextDecoder, AnUnlikelyFirstTokenEndsTheWindowForAFallback) {
    // With 51865 equal logits this is about -10.9, low enough to fail the default threshold for
    // the first token.
    Fixture f([](int, int, std::vector<float>&) {});  // flat logits: ln(1/V) for every token
    const auto result = f.decode(f.prompt());
    EXPECT_EQ(f.model.calls().size(), 4u);
    EXPECT_EQ(result.tokens.size(), 5u);  // the prompt and the end token: the sampled token is not kept
    ASSERT_TRUE(result.fallback);
    EXPECT_TRUE(result.fallback->needsFallback);
    EXPECT_EQ(result.fallback->fallbackReason, "firstTokenLogProbThreshold");
    // Four steps ran but three wrote the cache: the step that gives up stops before its update.
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 3);
}

TEST(TextDecoder, ACallbackStopsTheWindowOnlyAfterThePromptAndANoneAnswerNever) {
    // Guards falseAnswers and seenTokens, which the callback and the scripted model may touch from
    // different threads.
    std::mutex mutex;
    std::condition_variable answered;
    int falseAnswers = 0;
    // Makes the race between decoding and callback predictable: the model holds position 6 until
    // four answers were given, one for each prompt position. Otherwise the loop might run far
    // ahead before the stopping answer arrives.
    const auto script = [&](int position, int, std::vector<float>& logits) {
        logits[262] = 20;
        // From position 6 on, wait until an answer that may stop the window has been given.
        if (position == 6) {
            std::unique_lock lock(mutex);
            // Limited to five seconds, so a missing callback makes the test fail later instead of
            // hanging.
            answered.wait_for(lock, std::chrono::seconds(5), [&] { return falseAnswers >= 4; });
            // The lock is released before the sleep so that callbacks can go on. The pause gives
            // the last answer, counted just before the callback returns, time to reach the
            // decoder.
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
    // Stopping during the prompt would leave the four prompt tokens and an end token, five in
    // total.
    EXPECT_GT(result.tokens.size(), 5u);   // the false answers during the prompt were ignored
    EXPECT_LT(result.tokens.size(), 20u);  // the answer after the prompt stopped it
    {
        // Reports may still be arriving after decode has returned, so the shared list is read
        // under the lock.
        std::lock_guard lock(mutex);
        ASSERT_GE(seenTokens.size(), 4u);
        EXPECT_EQ(seenTokens[0], 4u);  // the prompt is in every report
    }

    Fixture g([](int, int, std::vector<float>& logits) { logits[262] = 20; });
    // Atomic because the callback runs apart from this thread, which polls the count below.
    std::atomic<int> reports{0};
    const auto full = g.decode(g.prompt(), Fixture::plain(), [&](const TranscriptionProgress&) {
        ++reports;
        // An empty optional is no answer and lets decoding go on to the full length, unlike the
        // false used above.
        return std::optional<bool>();
    });
    EXPECT_EQ(full.tokens.size(), 224u);
    const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
    // The decode can return before the last reports are delivered, so wait for them, up to a
    // bound.
    while (reports < 222 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Of the 223 steps the last completes the window without writing the cache, which leaves 222.
    EXPECT_EQ(reports, 222);  // one per step that wrote the cache
}

TEST(TextDecoder, LanguageComesFromTheOptionsOrTheWindowsLanguageToken) {
    const std::int64_t eot = special().endToken;
    Fixture f(ScriptedDecoderModel::predicting({a, a, a, a, eot}, eot));
    DecodingOptions french = Fixture::plain();
    // The prompt still carries the English token, so this shows that the option wins over the
    // prompt.
    french.language = "fr";
    auto result = f.decode(f.prompt(), french);
    EXPECT_EQ(result.language, "fr");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"fr", 0.0f}}));

    // With no language in the options, the prompt's own language token decides.
    result = f.decode({f.s().startOfTranscriptToken, f.id("<|de|>"), f.s().transcribeToken, f.s().noTimestampsToken});
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));

    // Neither the options nor the prompt name a language here, so the result falls back to "en".
    result = f.decode({f.s().startOfTranscriptToken, f.s().noTimestampsToken});
    EXPECT_EQ(result.language, "en");
}

TEST(TextDecoder, APreviousTextPromptIsLeftOutOfTheWindowAndItsAlignmentRows) {
    const std::int64_t eot = special().endToken;
    // The prompt has seven tokens, so the predictions at positions 0 to 5 are discarded. Position
    // 6 gives c and position 7 ends the window.
    Fixture f(ScriptedDecoderModel::predicting({0, 0, 0, 0, 0, 0, c, eot}, eot));
    const Tokens prompt{f.s().startOfPreviousToken, a, b, f.s().startOfTranscriptToken, f.id("<|en|>"),
                        f.s().transcribeToken, f.s().noTimestampsToken};
    const auto result = f.decode(prompt);
    // The window starts at the start-of-transcript token, index 3 of the prompt. The marker and
    // the two tokens of earlier text before it are cut off.
    EXPECT_EQ(result.tokens, (Tokens{prompt[3], prompt[4], prompt[5], prompt[6], c, eot}));
    EXPECT_EQ(result.text.find(f.decoder.tokenizer()->decode({a, b})), std::string::npos);
    EXPECT_EQ(result.text, "<|startoftranscript|><|en|><|transcribe|><|notimestamps|>" +
                               f.decoder.tokenizer()->decode({c}) + "<|endoftext|>");
    // Row k of the window's alignment belongs to its token k, which the model saw at position 3 + k.
    const auto alignment = result.cache->alignmentWeights.value();
    // The three leading tokens take their rows with them: 224 - 3 = 221.
    EXPECT_EQ(alignment.shape(), (std::vector<int>{221, 4}));
    // Stops at k = 4, matrix row 7, the last one written: the step at position 7 met the end token
    // and stored nothing.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(alignment.value(static_cast<std::size_t>(k * 4)), k + 3) << k;
}

TEST(TextDecoder, FailuresBeforeAndDuringTheLoop) {
    Fixture f([](int position, int, std::vector<float>& logits) {
        // Position 4 is the first step after the prompt, so the prompt itself passes with usable
        // logits before the failure.
        if (position == 4) std::fill(logits.begin(), logits.end(), std::nanf(""));
        else logits[262] = 20;
    });
    // Turns a WhisperError into its message. Other exception types pass through, which is why
    // cancellation is checked with EXPECT_THROW instead.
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

    // Prepared while the model is loaded, because preparing needs its sizes; the checks after
    // unloadModel reuse these inputs.
    auto inputs = f.decoder.prepareDecoderInputs(f.prompt());
    GreedyTokenSampler sampler(Float16(0.0f), f.s().endToken, {});
    std::stop_source cancel;
    // The stop is requested before the call, so the decode has to notice it without finishing a
    // window first.
    cancel.request_stop();
    EXPECT_THROW(f.decoder.decodeText(f.model.encoderOutput(), *inputs, sampler, {}, nullptr, cancel.get_token()),
                 CancellationError);

    f.decoder.unloadModel();
    EXPECT_FALSE(f.decoder.logitsSize());
    EXPECT_FALSE(f.decoder.kvCacheEmbedDim());
    EXPECT_EQ(error([&] { f.decoder.decodeText(f.model.encoderOutput(), *inputs, sampler, {}); }),
              "Unable to decode logits");
    EXPECT_EQ(error([&] { f.decoder.prepareDecoderInputs({1}); }), "Unable to determine kvCacheEmbedDim");

    // The model is still unloaded at this point, yet the tokenizer is the one reported, so its
    // check comes first.
    f.decoder.setTokenizer(nullptr);
    EXPECT_EQ(error([&] { f.decoder.decodeText(f.model.encoderOutput(), *inputs, sampler, {}); }),
              "Tokenizer is unavailable");
}

TEST(TextDecoder, FiltersFollowTheOptions) {
    Fixture f([](int, int, std::vector<float>&) {});
    const auto& t = *f.decoder.tokenizer();
    // Changes nothing in the logits; the test just needs an object whose identity it can find
    // again in the list.
    struct Extra : LogitsFiltering {
        MLMultiArray filterLogits(MLMultiArray logits, const Tokens&) override { return logits; }
    };
    const auto extra = std::make_shared<Extra>();
    f.decoder.setLogitsFilters({extra});

    DecodingOptions none;
    none.withoutTimestamps = true;
    auto filters = f.decoder.createLogitsFilters(none, 4, t);
    // With timestamps off and nothing else requested, the caller's own filter is all that remains.
    // It also stays in front when others are added below.
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0], extra);

    DecodingOptions all;
    all.suppressBlank = true;
    // The end token is removed from this list while -1 and 220 stay: suppressing it would keep a
    // window from ending by itself.
    all.suppressTokens = {-1, 220, f.s().endToken};
    // One second at 0.02 s per timestamp step gives the index 50 expected below.
    all.maxInitialTimestamp = 1.0f;
    filters = f.decoder.createLogitsFilters(all, 4, t);
    ASSERT_EQ(filters.size(), 4u);
    // A cast to a reference throws if the filter has another type, so these lines also fix the
    // order: blank, tokens, timestamps. The 4 is the prompt length passed in.
    EXPECT_EQ(dynamic_cast<SuppressBlankFilter&>(*filters[1]).sampleBegin, 4);
    EXPECT_EQ(dynamic_cast<SuppressTokensFilter&>(*filters[2]).suppressTokens, (Tokens{-1, 220}));
    const auto& rules = dynamic_cast<TimestampRulesFilter&>(*filters[3]);
    EXPECT_EQ(rules.maxInitialTimestampIndex, 50);
    EXPECT_TRUE(rules.isModelMultilingual);
}

namespace {

// The test tokenizer without some tokens.
class TokenizerWithout : public WhisperTokenizer {
public:
    TokenizerWithout(std::shared_ptr<WhisperTokenizer> base, std::set<std::string> missing)
        : base_(std::move(base)), missing_(std::move(missing)) {}
    Tokens encode(const std::string& text) const override { return base_->encode(text); }
    std::string decode(const Tokens& tokens) const override { return base_->decode(tokens); }
    std::optional<std::int64_t> convertTokenToId(const std::string& token) const override {
        // Hides a token from the lookup by name alone. specialTokens() still reports its id, so
        // code that skips the lookup would not notice it is missing.
        return missing_.contains(token) ? std::nullopt : base_->convertTokenToId(token);
    }
    std::optional<std::string> convertIdToToken(std::int64_t id) const override { return base_->convertIdToToken(id); }
    const SpecialTokens& specialTokens() const override { return base_->specialTokens(); }
    const std::set<std::int64_t>& allLanguageTokens() const override { return base_->allLanguageTokens(); }
    WordTokenSplit splitToWordTokens(const Tokens& ids) const override { return base_->splitToWordTokens(ids); }

private:
    std::shared_ptr<WhisperTokenizer> base_;
    std::set<std::string> missing_;
};

// Returns fixed tokens and log-probabilities, and keeps the logits it was given.
class FixedSampler : public TokenSampling {
public:
    FixedSampler(Tokens tokens, std::vector<float> logProbs) : tokens_(std::move(tokens)), logProbs_(std::move(logProbs)) {}
    // Ignores the logits for its answer, which lets a test choose the detected language while
    // checking separately what the filters left in them.
    SamplingResult update(const Tokens&, const MLMultiArray& logits, const std::vector<float>&) override {
        // A copy of the values, so they can be compared after the detection has finished with its
        // logits.
        seen = valuesOf(logits);
        return {tokens_, logProbs_, false};
    }
    SamplingResult finalize(const Tokens& tokens, const std::vector<float>& logProbs) override {
        return {tokens, logProbs, true};
    }
    std::vector<float> seen;

private:
    Tokens tokens_;
    std::vector<float> logProbs_;
};

// The round brackets matter: with braces this would be a list of two ids, the count and the token.
Tokens repeated(std::int64_t token, std::size_t count) { return Tokens(count, token); }

}  // namespace

TEST(DecoderInputs, FreshInputsAreSizedFromTheModel) {
    // Sizes are chosen by the test and must come back in the shapes, which shows that they are
    // read from the model.
    ScriptedDecoderModel::Sizes sizes;
    sizes.embedDim = 384;
    sizes.frames = 1500;
    Fixture f([](int, int, std::vector<float>&) {}, sizes);
    const auto inputs = f.decoder.prepareDecoderInputs({50258});
    EXPECT_EQ(inputs->keyCache.shape(), (std::vector<int>{1, 384, 1, 224}));
    EXPECT_EQ(inputs->valueCache.shape(), (std::vector<int>{1, 384, 1, 224}));
    EXPECT_EQ(inputs->alignmentWeights.shape(), (std::vector<int>{224, 1500}));
    EXPECT_EQ(inputs->initialPrompt, (Tokens{50258}));
    // The prompt is stored but not yet fed: input id and cache length stay 0 until the loop sets
    // them.
    EXPECT_EQ(inputs->inputIds.value(0), 0);
    EXPECT_EQ(inputs->cacheLength.value(0), 0);
    const auto* padding = inputs->decoderKeyPaddingMask.data<Float16>();
    EXPECT_EQ(padding[0].bits, 0x0000);
    // 0xF0E2 is -10000 in half precision: (1 + 226/1024) * 8192 with the sign bit set. Comparing
    // bits rules out a nearby rounded value.
    for (int p = 1; p < 224; ++p) EXPECT_EQ(padding[p].bits, 0xF0E2) << p;
    EXPECT_EQ(inputs->kvCacheUpdateMask.value(0), 1);
    for (int p = 1; p < 224; ++p) EXPECT_EQ(inputs->kvCacheUpdateMask.value(static_cast<std::size_t>(p)), 0);
}

TEST(DecoderInputs, PrefillBuildsThePromptFromTheOptions) {
    Fixture f([](int, int, std::vector<float>&) {});
    const auto& s = f.s();
    const std::int64_t de = f.id("<|de|>"), en = f.id("<|en|>");
    const auto prompt = [&](const std::optional<DecodingOptions>& options, bool multilingual = true) {
        f.decoder.setIsModelMultilingual(multilingual);
        // The ids 1 and 2 are placeholders that must be gone afterwards, since prefilling replaces
        // the prompt instead of adding to it.
        auto inputs = f.decoder.prepareDecoderInputs({1, 2});
        // The lambda returns by value, so the prompt is copied before the local inputs are
        // released.
        return f.decoder.prefillDecoderInputs(*inputs, options).initialPrompt;
    };
    DecodingOptions german;
    german.language = "de";
    EXPECT_EQ(prompt(german), (Tokens{s.startOfTranscriptToken, de, s.transcribeToken, s.timeTokenBegin}));
    EXPECT_EQ(prompt(DecodingOptions{}), (Tokens{s.startOfTranscriptToken, en, s.transcribeToken, s.timeTokenBegin}));
    DecodingOptions unknown;
    unknown.language = "xx";
    unknown.task = DecodingTask::translate;
    unknown.withoutTimestamps = true;
    // An unknown language code falls back to the English token without an error, while task and
    // timestamp choice are still honoured.
    EXPECT_EQ(prompt(unknown), (Tokens{s.startOfTranscriptToken, s.englishToken, s.translateToken, s.noTimestampsToken}));
    // An English-only model gets neither a language nor a task token, whatever the options ask
    // for.
    EXPECT_EQ(prompt(unknown, false), (Tokens{s.startOfTranscriptToken, s.noTimestampsToken}));
    EXPECT_EQ(prompt(std::nullopt), (Tokens{s.startOfTranscriptToken}));

    f.decoder.setTokenizer(std::make_shared<TokenizerWithout>(testTokenizer(), std::set<std::string>{"<|translate|>"}));
    // If the vocabulary has no translate token, the task falls back to transcribing.
    EXPECT_EQ(prompt(unknown)[2], s.transcribeToken);
    f.decoder.setTokenizer(testTokenizer());

    // Previous text: its last 111 ids below the special tokens, behind the start of previous.
    DecodingOptions previous;
    previous.withoutTimestamps = true;
    // 39 + 1 + 110 makes 150 ids, so the last 111 begin with the timestamp.
    previous.promptTokens = repeated(5, 39);
    previous.promptTokens->push_back(s.timeTokenBegin);
    for (int i = 0; i < 110; ++i) previous.promptTokens->push_back(100 + i);
    auto built = prompt(previous);
    // The cut to 111 comes before the filtering. The other way round, one of the fives would move
    // up and the text would have 111 ids.
    ASSERT_EQ(built.size(), 1u + 110u + 4u);  // the timestamp among the last 111 is dropped
    EXPECT_EQ(built[0], s.startOfPreviousToken);
    EXPECT_EQ(built[1], 100);
    EXPECT_EQ(built[111], s.startOfTranscriptToken);
    previous.promptTokens = Tokens{s.endToken, s.timeTokenBegin};
    // When filtering leaves no text, just the four usual tokens remain.
    EXPECT_EQ(prompt(previous).size(), 4u);  // no start of previous for nothing

    // Prefix: up to 112 ids after a short prompt, 222 − m after a long one, none past 222.
    DecodingOptions prefix;
    prefix.withoutTimestamps = true;
    prefix.prefixTokens = repeated(7, 150);
    // After a prompt of four tokens the room would be 222 - 4 = 218, so the limit of 112 applies.
    EXPECT_EQ(prompt(prefix).size(), 4u + 112u);
    prefix.promptTokens = repeated(9, 111);
    // The prompt now has 1 + 111 + 4 = 116 tokens, which leaves 222 - 116 = 106 for the prefix.
    EXPECT_EQ(prompt(prefix).size(), 116u + 106u);
    prefix.prefixTokens->push_back(s.endToken);
    // The end token is among the last 106 ids and is dropped after the cut; no earlier id takes
    // its place.
    EXPECT_EQ(prompt(prefix).size(), 116u + 105u);

    // A negative id is no token of any model: refused before the model sees the prompt.
    std::optional<WhisperError::Case> kind;
    const auto refusal = [&](const DecodingOptions& options) {
        auto inputs = f.decoder.prepareDecoderInputs({1});
        try {
            f.decoder.prefillDecoderInputs(*inputs, options);
        } catch (const WhisperError& error) {
            kind = error.kind();
            // The old prompt must still be there, so the ids are checked before the inputs are
            // changed.
            EXPECT_EQ(inputs->initialPrompt, (Tokens{1}));
            return error.message();
        }
        // An empty message means the options were accepted, which none of the expectations below
        // match.
        return std::string();
    };
    DecodingOptions negative;
    negative.promptTokens = Tokens{5, -1, 7};
    EXPECT_EQ(refusal(negative), "Prompt token ids must be 0 or more, not -1");
    negative.promptTokens = repeated(5, 112);
    // Index 0 of 112 ids lies just outside the last 111, so the check must look at the full list
    // before it is cut.
    negative.promptTokens->front() = -3;  // even where the last 111 would leave it out
    EXPECT_EQ(refusal(negative), "Prompt token ids must be 0 or more, not -3");
    negative.promptTokens.reset();
    negative.prefixTokens = Tokens{-2};
    EXPECT_EQ(refusal(negative), "Prefix token ids must be 0 or more, not -2");
    EXPECT_EQ(kind, WhisperError::Case::prepareDecoderInputsFailed);

    f.decoder.setTokenizer(nullptr);
    EXPECT_EQ(refusal(DecodingOptions{}), "Tokenizer is unavailable");
}

TEST(DecoderInputs, CacheCopiesWriteOnlyTheirPosition) {
    using T = MLMultiArrayDataType;
    MLMultiArray keys({1, 3, 1, 224}, T::float16), values({1, 3, 1, 224}, T::float16);
    MLMultiArray keyUpdate({1, 3, 1, 1}, T::float16), valueUpdate({1, 3, 1, 1}, T::float16);
    // Keys get positive and values negative numbers, different in each row, so mixed-up caches or
    // rows cannot pass.
    for (int r = 0; r < 3; ++r) {
        keyUpdate.setValue(static_cast<std::size_t>(r), r + 1);
        valueUpdate.setValue(static_cast<std::size_t>(r), -(r + 1));
    }
    TextDecoding::updateKVCache(keys, keyUpdate, values, valueUpdate, 5);
    const auto k = valuesOf(keys), v = valuesOf(values);
    for (int r = 0; r < 3; ++r)
        for (int p = 0; p < 224; ++p) {
            // One column changes per call: position 5 of each row, at element r * 224 + 5. The
            // neighbouring places must stay zero.
            EXPECT_EQ(k[static_cast<std::size_t>(r * 224 + p)], p == 5 ? r + 1 : 0);
            EXPECT_EQ(v[static_cast<std::size_t>(r * 224 + p)], p == 5 ? -(r + 1) : 0);
        }
    // The 224 places are numbered 0 to 223. Positions just outside at either end are refused, so
    // they cannot spill into another row.
    EXPECT_THROW(TextDecoding::updateKVCache(keys, keyUpdate, values, valueUpdate, 224), std::out_of_range);
    EXPECT_THROW(TextDecoding::updateKVCache(keys, keyUpdate, values, valueUpdate, -1), std::out_of_range);

    MLMultiArray matrix({224, 4}, T::float16), weights({1, 4}, T::float16);
    for (int c = 0; c < 4; ++c) weights.setValue(static_cast<std::size_t>(c), c + 1);
    TextDecoding::updateAlignmentWeights(matrix, weights, 5);
    const auto m = valuesOf(matrix);
    // Position 5 lands in row 6: the weights belong to the token that this step produced, one
    // place after the token it was fed.
    for (int r = 0; r < 224; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m[static_cast<std::size_t>(r * 4 + c)], r == 6 ? c + 1 : 0);
    // Because of that shift, position 223 would need row 224, although the key and value caches
    // still have a place for it.
    EXPECT_THROW(TextDecoding::updateAlignmentWeights(matrix, weights, 223), std::out_of_range);
}

TEST(LanguageDetection, OneStepOverTheLanguageTokens) {
    LogCapture log;
    // The likeliest token is plain text on purpose. Without the language filter a greedy choice
    // would return it instead of a language.
    Fixture f([](int, int, std::vector<float>& logits) { logits[262] = 30; });
    const std::int64_t de = f.id("<|de|>");
    auto inputs = f.decoder.prepareDecoderInputs({f.s().startOfTranscriptToken});
    // A snapshot of the caller's caches, masks and weights. Detection must leave them as they
    // were, so the same inputs can serve later calls.
    const auto before = std::make_tuple(valuesOf(inputs->keyCache), valuesOf(inputs->kvCacheUpdateMask),
                                        valuesOf(inputs->decoderKeyPaddingMask), valuesOf(inputs->alignmentWeights));
    // The language is read from the last token and its log-probability, so the -0.3 has to
    // reappear in the result.
    FixedSampler sampler({f.s().startOfTranscriptToken, de}, {0, -0.3f});
    const auto result = f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, sampler, {}, Float16(0.0f));
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"de", -0.3f}}));
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_FALSE(result.cache);
    EXPECT_FALSE(result.fallback);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->decodingPredictions, 0);
    EXPECT_EQ(f.model.calls().at(0).token, f.s().startOfTranscriptToken);
    EXPECT_EQ(f.model.calls().at(0).position, 0);
    // Only language tokens stay possible.
    const auto& languages = f.decoder.tokenizer()->allLanguageTokens();
    // Compares in both directions: each language token must keep a usable value and each other id
    // must be minus infinity.
    for (std::size_t id = 0; id < sampler.seen.size(); ++id)
        EXPECT_EQ(sampler.seen[id] == -std::numeric_limits<float>::infinity(),
                  !languages.contains(static_cast<std::int64_t>(id)))
            << id;
    EXPECT_EQ(before, std::make_tuple(valuesOf(inputs->keyCache), valuesOf(inputs->kvCacheUpdateMask),
                                      valuesOf(inputs->decoderKeyPaddingMask), valuesOf(inputs->alignmentWeights)));

    // The greedy sampler picks the likeliest language, and the same again on the same audio.
    GreedyTokenSampler greedy(Float16(0.0f), f.s().endToken, {});
    const auto first = f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, greedy, {}, Float16(0.0f));
    const auto second = f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, greedy, {}, Float16(0.0f));
    EXPECT_EQ(first.language, "en");  // all languages equal: the first of them
    // Same probabilities on a second run with the same inputs, so the first run left nothing
    // behind that affects the next.
    EXPECT_EQ(first.languageProbs, second.languageProbs);

    // A language token outside the known codes: "en", with an error line.
    FixedSampler odd({f.s().startOfTranscriptToken, f.s().transcribeToken}, {0, -0.1f});
    EXPECT_EQ(f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, odd, {}, Float16(0.0f)).language, "en");
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "Detected language transcribe is not supported, defaulting to en"),
              log.lines.end());

    FixedSampler nothing({}, {});
    try {
        f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, nothing, {}, Float16(0.0f));
        // Reached when no exception came; without it a detection that silently succeeded would
        // pass.
        FAIL();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "Token sampler returned no tokens");
    }
    f.decoder.unloadModel();
    try {
        f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, greedy, {}, Float16(0.0f));
        FAIL();
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "Failed to read logits size from model");
    }
    // Loading the model again after the failure above makes detection work once more, so the
    // failed call leaves no lasting damage.
    f.model.loadInto(f.decoder);
    EXPECT_EQ(f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, greedy, {}, Float16(0.0f)).language, "en");
}

TEST(LanguageDetection, ConcurrentFirstDetectionsShareOneDecoder) {
    Fixture f([](int, int, std::vector<float>& logits) { logits[50261] = 9; });  // the fourth language, "de"
    std::vector<std::thread> threads;
    std::atomic<int> german{0};
    // The threads share the decoder and the model, while each one makes its own inputs and
    // sampler, since those are changed during a detection.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            auto inputs = f.decoder.prepareDecoderInputs({f.s().startOfTranscriptToken});
            GreedyTokenSampler greedy(Float16(0.0f), f.s().endToken, {});
            if (f.decoder.detectLanguage(f.model.encoderOutput(), *inputs, greedy, {}, Float16(0.0f)).language == "de")
                ++german;
        });
    // The joins come before the count is read and before the captured locals go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(german, 6);
}

TEST(TextDecoder, AModelWhoseVocabularyIsNotTheTokenizersDecodesWithinItsOwn) {
    // The tokenizer's special and timestamp ids lie beyond this model's 1000 logits.
    ScriptedDecoderModel::Sizes small;
    small.vocabularySize = 1000;
    // The remainder keeps the index below the 1000 logits, and the favoured token changes with the
    // position, so the output is not one repeated token.
    Fixture f([](int position, int, std::vector<float>& logits) { logits[static_cast<std::size_t>(position % 900)] = 20; },
              small, 51865);
    DecodingOptions options;  // timestamps on: the timestamp rules run against the short rows
    options.suppressBlank = true;
    // 51000 is a valid id for the tokenizer but lies past the end of the logits, so the filter has
    // to skip it instead of writing there.
    options.suppressTokens = {5, 51000};
    // Switched off so that an unlikely first token cannot end the window before the filters have
    // run over its full length.
    options.firstTokenLogProbThreshold = std::nullopt;
    const auto result = f.decode(f.prompt(), options);
    ASSERT_EQ(result.tokens.size(), 224u);
    // Starts after the four prompt tokens and leaves out the final end token, whose ids may lie
    // beyond the model's own range.
    for (std::size_t k = 4; k + 1 < result.tokens.size(); ++k) EXPECT_LT(result.tokens[k], 1000) << k;
    EXPECT_EQ(result.tokens.back(), f.s().endToken);  // added by the sampler's finish, as always
}
