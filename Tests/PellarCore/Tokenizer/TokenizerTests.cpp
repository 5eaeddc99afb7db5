/*
 * Checks the tokenizer from JSON data up to files fetched from a hub. The first tests build it in
 * memory from the fixture's two JSON files and compare ids, tokens and decoded text. The next ones
 * edit a copy of that data to see which faults are refused, with and without strict. The
 * AutoTokenizer tests write the files into a scratch folder or serve them from a local fake hub,
 * and check the loaded tokenizer or the error text.
 */
#include <gtest/gtest.h>

#include "FakeHub.h"
#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Tokenizer/TokenizerWrapper.h"

namespace fs = std::filesystem;
using tokenizer::TokenizerError;

namespace {

// A hand-made byte-level tokenizer: the 256 byte symbols, a few merges (" hello", " world", "hello"...),
// and Whisper's special tokens at their multilingual ids, with the timestamps from 50364.
const fs::path kFixture = QUILLET_TOKENIZER_FIXTURE;

// The ids expected from the fixture. The timestamps follow directly after kNoTimestamps, so a
// timestamp's id is kTimeBegin plus its step.
constexpr int kEndOfText = 50257, kStartOfTranscript = 50258, kEnglish = 50259, kNoTimestamps = 50363,
              kTimeBegin = 50364;

std::string fixtureText(const char* name) { return readFile(kFixture / name); }

nlohmann::json fixtureData() { return nlohmann::json::parse(fixtureText("tokenizer.json")); }
nlohmann::json fixtureConfig() { return nlohmann::json::parse(fixtureText("tokenizer_config.json")); }

TokenizerWrapper fixtureTokenizer() {
    return TokenizerWrapper{tokenizer::makeTokenizer(fixtureConfig(), fixtureData(), true)};
}

// Gives a fixed text when nothing is thrown, so that a comparison with the expected message fails
// with a readable difference instead of passing silently.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(Tokenizer, EncodesWithMergesAndDecodesBack) {
    auto t = fixtureTokenizer();
    // Ġ is how the byte-level vocabulary writes a blank, so a word with its leading blank is a
    // different token from the same word without it.
    EXPECT_EQ(t.tokenize(" hello world"), (std::vector<std::string>{"Ġhello", "Ġworld"}));
    // Where no merge applies, the text stays in single symbols: "it's" comes out in four pieces
    // after its blank.
    EXPECT_EQ(t.tokenize("hello, it's"), (std::vector<std::string>{"hello", ",", "Ġ", "i", "t", "'", "s"}));
    for (const std::string text : {" Hello, world", "hello world", "naïve café 日本語 😀", "  two  spaces\n\nand lines ",
                                   "it's 42 o'clock", "<|notatoken|>", ""}) {
        // Passing false leaves out the template's special tokens, which would otherwise show up in
        // the decoded text.
        auto ids = t.encode(text, false);
        EXPECT_EQ(t.decode(ids), text) << text;
        auto tokens = t.tokenize(text);
        // The sizes must agree before the loop, since it uses one index for both lists.
        ASSERT_EQ(tokens.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(t.convertTokenToId(tokens[i]), ids[i]);
    }
}

TEST(Tokenizer, PostProcessorWrapsTheTextInTheTemplate) {
    auto t = fixtureTokenizer();
    // The optional is read without a check, so this word has to be in the fixture's vocabulary.
    const int hello = *t.convertTokenToId("Ġhello");
    // The template puts two tokens before the text and one after it, and encode applies it by
    // default.
    EXPECT_EQ(t.encode(" hello"), (std::vector<int>{kStartOfTranscript, kNoTimestamps, hello, kEndOfText}));
    EXPECT_EQ(t.encode(" hello", false), (std::vector<int>{hello}));
    EXPECT_EQ(t.impl->operator()(" hello"), t.encode(" hello"));
}

TEST(Tokenizer, SpecialAndTimestampTokens) {
    auto t = fixtureTokenizer();
    const int hello = *t.convertTokenToId("Ġhello");
    EXPECT_EQ(t.decode({kStartOfTranscript, hello}), "<|startoftranscript|> hello");
    // With true as second argument the special tokens are left out of the text.
    EXPECT_EQ(t.decode({kStartOfTranscript, hello}, true), " hello");
    EXPECT_EQ(t.convertTokenToId("<|en|>"), kEnglish);
    EXPECT_EQ(t.convertTokenToId("<|0.00|>"), kTimeBegin);
    // One step is 0.02 seconds: 75 steps give 1.50 at id 50439, and 1500 steps give 30.00 at id
    // 51864.
    EXPECT_EQ(t.convertIdToToken(kTimeBegin + 75), "<|1.50|>");
    EXPECT_EQ(t.convertIdToToken(kTimeBegin + 1500), "<|30.00|>");
    // A token that is not known gives nullopt here, not the id of the unknown token.
    EXPECT_EQ(t.convertTokenToId("<|nocaptions|>"), std::nullopt);
    EXPECT_EQ(t.convertTokenToId(" "), std::nullopt) << "a blank is Ġ in the vocabulary";
    EXPECT_EQ(t.convertIdToToken(49999), std::nullopt);
    EXPECT_EQ(t.decode({kTimeBegin, hello, kTimeBegin + 50}), "<|0.00|> hello<|1.00|>");
    // Timestamps are dropped together with the special tokens.
    EXPECT_EQ(t.decode({kTimeBegin, hello, kTimeBegin + 50}, true), " hello");
    // Special texts in the input become their ids, not byte pieces.
    EXPECT_EQ(t.encode("<|en|><|transcribe|> hello", false), (std::vector<int>{kEnglish, 50359, hello}));
    EXPECT_EQ(t.convertTokensToIds({"<|en|>", "nope"}), (std::vector<std::optional<int>>{kEnglish, std::nullopt}));
    EXPECT_EQ(t.convertIdsToTokens({kEndOfText}), (std::vector<std::optional<std::string>>{"<|endoftext|>"}));
    // One token serves as beginning, end and unknown token in this fixture.
    EXPECT_EQ(t.bosToken(), "<|endoftext|>");
    EXPECT_EQ(t.eosTokenId(), kEndOfText);
    EXPECT_EQ(t.unknownTokenId(), kEndOfText);
}

TEST(Tokenizer, InvalidUtf8InATokenSequenceDecodesLossily) {
    auto t = fixtureTokenizer();
    // "é" is C3 A9: two byte tokens. "日" is E6 97 A5: three.
    const auto e = t.encode("é", false);
    const auto sun = t.encode("日", false);
    ASSERT_EQ(e.size(), 2u);
    ASSERT_EQ(sun.size(), 3u);
    EXPECT_EQ(t.decode(e), "é");
    EXPECT_EQ(t.decode({e[0]}), "\uFFFD");
    EXPECT_EQ(t.decode({e[1]}), "\uFFFD");
    EXPECT_EQ(t.decode({sun[0], sun[1]}), "\uFFFD") << "one replacement per maximal invalid subpart";
    // The first two ids are the lone continuation bytes 97 and A5, so each gets a replacement of
    // its own; C3 A9 after them is whole and decodes normally.
    EXPECT_EQ(t.decode({sun[1], sun[2], e[0], e[1]}), "\uFFFD\uFFFDé");
    // The unknown id adds no bytes between C3 and A9, so the two still join into one character.
    EXPECT_EQ(t.decode({e[0], 49999, e[1]}), "é") << "unknown ids are skipped";
}

TEST(Tokenizer, BrokenTokenizerFilesAreRefused) {
    struct Case {
        std::function<void(nlohmann::json&)> edit;
        std::string message;  // a part of the error text
    };
    // Each edit breaks one thing in otherwise good data. A merge must have exactly two parts,
    // either as text around one blank or as an array of two strings; "q z" has that form but is
    // refused for the vocabulary.
    const std::vector<Case> cases = {
        {[](auto& d) { d["model"]["type"] = "WordPiece"; }, "The tokenizer type 'WordPiece' is not supported."},
        {[](auto& d) { d["model"]["type"] = "Unigram"; }, "The tokenizer type 'Unigram' is not supported."},
        {[](auto& d) { d["model"]["merges"].push_back("Ġhello"); }, "broken merge \"Ġhello\""},
        {[](auto& d) { d["model"]["merges"].push_back("a b c"); }, "broken merge"},
        {[](auto& d) { d["model"]["merges"].push_back(nlohmann::json::array({"a"})); }, "broken merge"},
        {[](auto& d) { d["model"]["merges"].push_back(nlohmann::json::array({"a", 7})); }, "broken merge"},
        {[](auto& d) { d["model"]["merges"].push_back("q z"); }, "outside the vocabulary"},
        {[](auto& d) { d["model"]["vocab"]["x"] = 1.5; }, "non-negative integer id"},
        {[](auto& d) { d["model"].erase("vocab"); }, "no vocabulary"},
        {[](auto& d) { d.erase("model"); }, "has no model"},
        {[](auto& d) { d["added_tokens"][0]["id"] = "x"; }, "non-negative integer id"},
        {[](auto& d) { d["normalizer"] = {{"type", "NFC"}}; }, "The normalizer type 'NFC' is not supported."},
        {[](auto& d) { d["model"]["byte_fallback"] = true; }, "byte_fallback"},
        {[](auto& d) { d["post_processor"]["single"][0]["SpecialToken"]["id"] = "<|nothing|>"; }, "unknown token"},
        {[](auto& d) { d["added_tokens"][0]["special"] = "yes"; }, "an added token's special must be true or false"},
        {[](auto& d) { d["added_tokens"][1]["lstrip"] = 0; }, "an added token's lstrip must be true or false"},
        {[](auto& d) { d["added_tokens"][0]["rstrip"] = nlohmann::json::array(); }, "rstrip must be true or false"},
        {[](auto& d) { d["pre_tokenizer"]["add_prefix_space"] = "false"; }, "add_prefix_space must be true or false"},
        {[](auto& d) { d["pre_tokenizer"]["use_regex"] = 1; }, "use_regex must be true or false"},
    };
    for (const auto& c : cases) {
        // Edits change the data in place, so each case starts from a newly parsed copy.
        auto data = fixtureData();
        c.edit(data);
        for (bool strict : {true, false}) {
            try {
                tokenizer::makeTokenizer(fixtureConfig(), data, strict);
                // Without strict a fault may be passed over, so acceptance counts as a failure in
                // strict mode alone; an error thrown in either mode must carry the expected text.
                if (strict) ADD_FAILURE() << c.message << ": accepted";
            } catch (const TokenizerError& error) {
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            }
        }
    }
}

TEST(Tokenizer, MergesAsPairsReadLikeMergesAsStrings) {
    auto data = fixtureData();
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& merge : data["model"]["merges"]) {
        const std::string text = merge;
        // Splits at the first blank, so "a b" becomes the pair "a" and "b". As pairs is an array,
        // the braces add a two-element array and not a key with its value.
        pairs.push_back({text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1)});
    }
    data["model"]["merges"] = pairs;
    TokenizerWrapper pairForm{tokenizer::makeTokenizer(fixtureConfig(), data, true)};
    EXPECT_EQ(pairForm.encode(" hello world, the one"), fixtureTokenizer().encode(" hello world, the one"));
    EXPECT_EQ(pairForm.tokenize(" hello"), (std::vector<std::string>{"Ġhello"}));
}

TEST(Tokenizer, WithoutStrictAnUnknownNormalizerIsLeftOut) {
    auto data = fixtureData();
    // The inner braces hold a key and a value, so this becomes a JSON object with a type field.
    data["normalizer"] = {{"type", "NFC"}};
    TokenizerWrapper t{tokenizer::makeTokenizer(fixtureConfig(), data, false)};
    EXPECT_EQ(t.decode(t.encode(" hello", false)), " hello");
    // Leniency covers the normalizer but not the model type, without which there is no way to
    // encode.
    data["model"]["type"] = "WordPiece";
    EXPECT_THROW(tokenizer::makeTokenizer(fixtureConfig(), data, false), TokenizerError);
}

TEST(AutoTokenizer, LoadsFromAFolder) {
    ScratchDir dir;
    // The test starts no server at this endpoint, so the load that succeeds below has to work from
    // the folder alone.
    const HubApiWrapper hub(dir.path() / "hub", std::nullopt, std::string("http://127.0.0.1:1"));
    writeFile(dir.path() / "tokenizer_config.json", fixtureText("tokenizer_config.json"));
    EXPECT_EQ(messageOf([&] { AutoTokenizerWrapper::fromModelFolder(dir.path(), hub, true); }),
              "Required configuration file missing: tokenizer.json");
    writeFile(dir.path() / "tokenizer.json", fixtureText("tokenizer.json"));
    auto t = AutoTokenizerWrapper::fromModelFolder(dir.path(), hub, true);
    EXPECT_EQ(t.decode(t.encode(" hello world", false)), " hello world");
    // A missing configuration has its own message, different from the one for a missing
    // tokenizer.json.
    fs::remove(dir.path() / "tokenizer_config.json");
    EXPECT_EQ(messageOf([&] { AutoTokenizerWrapper::fromModelFolder(dir.path(), hub, true); }),
              "Tokenizer configuration is missing.");
    writeFile(dir.path() / "tokenizer.json", "{not json");
    EXPECT_THROW(AutoTokenizerWrapper::fromModelFolder(dir.path(), hub, true), TokenizerError);
}

// Copying or printing JSON recurses once per level, so files nested without bound would overflow the
// stack; each file is refused with the tokenizer's own error, naming it.
TEST(AutoTokenizer, FilesNestedTooDeeplyAreRefused) {
    const std::string deep = "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // The object is one level and the 127 arrays make 128, the deepest nesting still accepted.
    const std::string justDeepEnough = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const HubApiWrapper hub(dir.path() / "hub", std::nullopt, std::string("http://127.0.0.1:1"));
        writeFile(dir.path() / "tokenizer_config.json", fixtureText("tokenizer_config.json"));
        writeFile(dir.path() / "tokenizer.json", fixtureText("tokenizer.json"));
        // Overwrites one of two good files, so the error has to name exactly that one.
        writeFile(dir.path() / name, deep);
        EXPECT_EQ(messageOf([&] { AutoTokenizerWrapper::fromModelFolder(dir.path(), hub, true); }),
                  std::string(name) + " is nested more than 128 levels deep");
        writeFile(dir.path() / name, justDeepEnough);
        // Such a file may still be refused for its content; what must not appear is the complaint
        // about nesting.
        EXPECT_EQ(messageOf([&] { AutoTokenizerWrapper::fromModelFolder(dir.path(), hub, true); }).find("nested"),
                  std::string::npos);
    }
}

TEST(AutoTokenizer, DownloadsOnlyTheTokenizerFilesAndPicksTheNamedClass) {
    ScratchDir dir;
    const fs::path repo = dir.path() / "tree" / "org" / "llama";
    writeFile(repo / "tokenizer.json", fixtureText("tokenizer.json"));
    // This configuration holds nothing but the class name, which is what the check on
    // LlamaTokenizer below depends on.
    writeFile(repo / "tokenizer_config.json", R"({"tokenizer_class":"LlamaTokenizerFast"})");
    // Sits beside the tokenizer files as bait: no request may ask for it.
    writeFile(repo / "model.safetensors", std::string(1024, 'x'));
    writeFile(dir.path() / "tree" / "org" / "noconfig" / "tokenizer.json", fixtureText("tokenizer.json"));
    FakeHub fake(dir.path() / "tree");
    const HubApiWrapper hub(dir.path() / "base", std::nullopt, fake.endpoint());

    auto pretrained = AutoTokenizerWrapper::fromPretrained("org/llama", hub, true);
    EXPECT_NE(dynamic_cast<const tokenizer::LlamaTokenizer*>(pretrained.impl.get()), nullptr);
    for (const auto& seen : fake.requests()) EXPECT_EQ(seen.path.find("safetensors"), std::string::npos) << seen.path;
    // Downloads land under models in the hub's base folder, with the repository's name as
    // subfolders.
    EXPECT_TRUE(fs::exists(dir.path() / "base" / "models" / "org" / "llama" / "tokenizer.json"));

    // The same files loaded as a plain folder do not give the class named in the configuration,
    // yet both tokenizers encode alike.
    auto local = AutoTokenizerWrapper::fromModelFolder(dir.path() / "base" / "models" / "org" / "llama", hub, true);
    EXPECT_EQ(dynamic_cast<const tokenizer::LlamaTokenizer*>(local.impl.get()), nullptr);
    EXPECT_EQ(local.encode(" hello"), pretrained.encode(" hello"));

    EXPECT_EQ(messageOf([&] { AutoTokenizerWrapper::fromPretrained("org/noconfig", hub, true); }),
              "Tokenizer configuration is missing.");
    // A repository that does not exist ends in the hub's own error type, while one without a
    // configuration gives the tokenizer's message.
    EXPECT_THROW(AutoTokenizerWrapper::fromPretrained("org/missing", hub, true), hub::HubError);
}
