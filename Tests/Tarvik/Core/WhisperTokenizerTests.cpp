/*
 * Checks how the Whisper tokenizer wrapper finds its special tokens, encodes and decodes text, and
 * groups tokens into words. Tests start from a JSON fixture that is parsed again for each
 * tokenizer, so a test can delete or rename added tokens without touching the others. Expected ids
 * are looked up by token string in the same tokenizer, or written out where the id itself is under
 * test. The word splitting tests run from tokens to words and back, and the last test covers the
 * script detection that names languages written without blanks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/TempFolder.h"
#include "Tarvik/Core/WhisperTokenizerWrapper.h"

namespace {

// The hand-made byte-level tokenizer with Whisper's special tokens at their multilingual ids.
const std::filesystem::path kFixture = QUILLET_TOKENIZER_FIXTURE;

nlohmann::json fixtureJson(const char* name) { return nlohmann::json::parse(readFile(kFixture / name)); }

// The fixture with its added tokens changed by `edit`.
WhisperTokenizerWrapper tokenizerWith(const std::function<void(nlohmann::json& addedTokens)>& edit = nullptr) {
    // Parsed anew on each call, so an edit stays inside the tokenizer it was made for.
    auto data = fixtureJson("tokenizer.json");
    if (edit) edit(data["added_tokens"]);
    return WhisperTokenizerWrapper(TokenizerWrapper{tokenizer::makeTokenizer(fixtureJson("tokenizer_config.json"), data, true)},
                                   kFixture);
}

// Changes the first added token whose content is `from`: a string in `to` replaces the content and
// leaves the id alone, while nullopt removes the entry. A name that is not found fails the test,
// so a changed fixture cannot turn an edit into a silent no-op.
void rename(nlohmann::json& added, const std::string& from, const std::optional<std::string>& to) {
    for (auto it = added.begin(); it != added.end(); ++it) {
        if ((*it)["content"] != from) continue;
        if (to) (*it)["content"] = *to;
        else added.erase(it);
        // Leaving at once matters after the erase, which invalidates `it`.
        return;
    }
    FAIL() << from << " is not in the fixture";
}

// Looks up each token string. An unknown one is reported and stored as -1, which keeps the later
// ids at their positions.
std::vector<std::int64_t> ids(const WhisperTokenizer& t, std::initializer_list<const char*> tokens) {
    std::vector<std::int64_t> out;
    for (const char* token : tokens) {
        auto id = t.convertTokenToId(token);
        EXPECT_TRUE(id) << token;
        out.push_back(id.value_or(-1));
    }
    return out;
}

// The text's ids without the post-processor's special tokens.
std::vector<std::int64_t> textIds(const WhisperTokenizerWrapper& t, const std::string& text) {
    const auto plain = t.tokenizer.encode(text, false);
    return std::vector<std::int64_t>(plain.begin(), plain.end());
}

}  // namespace

TEST(WhisperTokenizer, SpecialTokensComeFromTheVocabulary) {
    const auto t = tokenizerWith();
    const SpecialTokens& s = t.specialTokens();
    EXPECT_EQ(s.endToken, 50257);
    EXPECT_EQ(s.specialTokenBegin, s.endToken);
    EXPECT_EQ(s.englishToken, 50259);
    EXPECT_EQ(s.noSpeechToken, 50362);
    EXPECT_EQ(s.noTimestampsToken, 50363);
    EXPECT_EQ(s.startOfPreviousToken, 50361);
    EXPECT_EQ(s.startOfTranscriptToken, 50258);
    EXPECT_EQ(s.transcribeToken, 50359);
    EXPECT_EQ(s.translateToken, 50358);
    EXPECT_EQ(s.whitespaceToken, 220) << "a blank is not a vocabulary entry of its own";
    // The fixture carries the timestamp tokens, so their first id is the vocabulary's, not the fallback.
    EXPECT_EQ(t.convertTokenToId("<|0.00|>"), s.timeTokenBegin);
    // Timestamp tokens are 0.02 s apart, so 1500 steps past "<|0.00|>" is 1500 * 0.02 = 30.00 s,
    // the end of a Whisper window.
    EXPECT_EQ(t.convertIdToToken(s.timeTokenBegin + 1500), "<|30.00|>");
    EXPECT_EQ(t.tokenizerFolder, kFixture);
}

TEST(WhisperTokenizer, NoSpeechTokenFallsBackToTheOldNameThenTheFixedId) {
    // English-only vocabularies name the no-speech token "<|nocaptions|>".
    const auto renamed = tokenizerWith([](nlohmann::json& added) {
        // The deletion makes the first name fail. The token that then takes the old name keeps its
        // own id 50361, which differs from the fixed 50362, so the result shows that the name was
        // looked up.
        rename(added, "<|nospeech|>", std::nullopt);
        rename(added, "<|startofprev|>", "<|nocaptions|>");
    });
    EXPECT_EQ(renamed.specialTokens().noSpeechToken, 50361);
    EXPECT_EQ(renamed.specialTokens().startOfPreviousToken, 50361) << "the fallback of a missing token";

    const auto missing = tokenizerWith([](nlohmann::json& added) { rename(added, "<|nospeech|>", std::nullopt); });
    EXPECT_EQ(missing.specialTokens().noSpeechToken, 50362);
}

TEST(WhisperTokenizer, LanguageTokensAreOnePerKnownCode) {
    const auto t = tokenizerWith();
    const auto& languages = t.allLanguageTokens();
    // The fixture's vocabulary is the multilingual one before "yue" was added: 99 of the 100 codes.
    EXPECT_EQ(languages.size(), 99u);
    EXPECT_TRUE(languages.count(t.specialTokens().englishToken));
    // The set is ordered, so its first and last elements are the lowest and highest ids. With the
    // bounds below, the 99 ids must lie in 50259 to 50357, which has exactly 99 places, so the
    // language tokens fill it without a gap.
    EXPECT_EQ(*languages.begin(), 50259);
    EXPECT_GT(*languages.begin(), t.specialTokens().specialTokenBegin);
    EXPECT_LT(*languages.rbegin(), t.specialTokens().translateToken);
}

TEST(WhisperTokenizer, EncodeAndDecodeForwardToTheTokenizer) {
    const auto t = tokenizerWith();
    const auto hello = ids(t, {"Ġhello"});
    // encode() adds the start and no-timestamps tokens in front and the end token behind;
    // textIds() is the way to get the text alone.
    EXPECT_EQ(t.encode(" hello"), (std::vector<std::int64_t>{50258, 50363, hello[0], 50257}));
    EXPECT_EQ(t.decode({50258, hello[0]}), "<|startoftranscript|> hello");
    // 2^40 does not fit in 32 bits and would become 0, an ordinary id, if it were narrowed before
    // the range check.
    EXPECT_EQ(t.decode({hello[0], -5, std::int64_t{1} << 40}), " hello") << "ids outside the vocabulary are skipped";
    EXPECT_EQ(t.convertIdToToken(std::int64_t{1} << 40), std::nullopt);
    EXPECT_EQ(t.convertIdToToken(-1), std::nullopt);
}

TEST(WhisperTokenizer, EnglishSplitsAtBlanksWithLonePunctuationApart) {
    const auto t = tokenizerWith();
    // `words` and `tokenCounts` run in parallel: entry i of the second is the number of tokens
    // that make up word i.
    struct Case {
        std::vector<std::int64_t> tokens;
        std::vector<std::string> words;
        std::vector<std::size_t> tokenCounts;
    };
    const auto sot = t.specialTokens().startOfTranscriptToken;
    const auto eot = t.specialTokens().endToken;
    // A piece with a leading blank, a lone punctuation mark or a special token opens a word, and
    // other pieces join the word before them. So "'" opens a word and "s" joins it, giving "'s"
    // with two tokens, while each "!" stays alone.
    const Case cases[] = {
        {{}, {}, {}},
        {ids(t, {"Ġhello", ",", "Ġworld"}), {" hello", ",", " world"}, {1, 1, 1}},
        {ids(t, {"Ġwo", "r", "d", "s"}), {" words"}, {4}},
        {ids(t, {"Ġhello", "!", "!"}), {" hello", "!", "!"}, {1, 1, 1}},
        {ids(t, {"Ġhello", "'", "s"}), {" hello", "'s"}, {1, 2}},
        // A special token starts a word; a following piece without a blank joins it.
        {[&] {
             auto v = ids(t, {"hello", "Ġworld"});
             v.insert(v.begin(), sot);
             v.push_back(eot);
             return v;
         }(),
         {"<|startoftranscript|>hello", " world", "<|endoftext|>"},
         {2, 1, 1}},
    };
    for (const auto& c : cases) {
        const auto split = t.splitToWordTokens(c.tokens);
        EXPECT_EQ(split.words, c.words);
        // Fatal on a mismatch, because the loop below indexes the expected counts by the actual
        // words.
        ASSERT_EQ(split.wordTokens.size(), c.words.size());
        std::vector<std::int64_t> joined;
        for (std::size_t i = 0; i < split.wordTokens.size(); ++i) {
            EXPECT_EQ(split.wordTokens[i].size(), c.tokenCounts[i]) << split.words[i];
            joined.insert(joined.end(), split.wordTokens[i].begin(), split.wordTokens[i].end());
        }
        EXPECT_EQ(joined, c.tokens) << "every token lands in one word, in order";
    }
}

TEST(WhisperTokenizer, JapaneseSplitsIntoWholeCharacters) {
    const auto t = tokenizerWith();
    auto tokens = t.encode("こんにちは、世界");
    const auto split = t.splitToWordTokens(tokens);
    // Each character is three byte tokens in this vocabulary; the special tokens are words too.
    EXPECT_EQ(split.words, (std::vector<std::string>{"<|startoftranscript|>", "<|notimestamps|>", "こ", "ん", "に", "ち",
                                                      "は", "、", "世", "界", "<|endoftext|>"}));
    // Skips the two leading special tokens and the closing one, which are single tokens.
    for (std::size_t i = 2; i + 1 < split.words.size(); ++i) EXPECT_EQ(split.wordTokens[i].size(), 3u);

    // "日" and the first two bytes of "本": the broken tail decodes to one replacement character, which
    // the whole text has too, so it is a word; the byte after it can complete nothing and is dropped.
    auto broken = textIds(t, "日本");
    ASSERT_EQ(broken.size(), 6u);
    // Two characters of three bytes give six tokens; without the last one, three belong to the
    // first character and two to the broken one.
    broken.pop_back();
    EXPECT_EQ(t.decode(broken), "日\uFFFD");
    const auto partial = t.splitToWordTokens(broken);
    EXPECT_EQ(partial.words, (std::vector<std::string>{"日", "\uFFFD"}));
    // Only four of the five tokens end up in words here, so the rule that every token lands in a
    // word does not hold for text cut inside a character.
    EXPECT_EQ(partial.wordTokens[1].size(), 1u);
    for (const auto& word : t.splitToWordTokens(textIds(t, "日本語を話します")).words)
        EXPECT_EQ(word.find("\uFFFD"), std::string::npos) << word;
}

TEST(WhisperTokenizer, DominantScriptNamesTheLanguagesSplitByCharacter) {
    // Kana gives "ja", and Han characters without kana give "zh". In the mixed row five Latin
    // letters outweigh two Han characters, so no code is returned; digits, punctuation and empty
    // text give none either.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"こんにちは", "ja"},
        {"カタカナ", "ja"},
        {"你好，世界", "zh"},
        {"สวัสดีครับ", "th"},
        {"ສະບາຍດີ", "lo"},
        {"မင်္ဂလာပါ", "my"},
        {"hello world", std::nullopt},
        {"Привет, мир", std::nullopt},
        {"I like 寿司", std::nullopt},
        {"12, 34!", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(dominantLanguageCode(text), code) << text;
}
