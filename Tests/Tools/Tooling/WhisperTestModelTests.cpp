// The test tokenizer the random-weight model folders carry.

#include "WhisperTestSupport.h"

#include "Tooling/WhisperTestModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace fs = std::filesystem;

// Builds a tokenizer for each of three vocabulary sizes and reads it back from disk. Ids depend on
// the size, so a table for one size cannot be reused for another.
TEST(WhisperTestTokenizer, PutsSpecialLanguageAndTimestampTokensAtTheirRealIds) {
    struct Case {
        int vocabulary;
        std::vector<std::pair<const char*, int>> ids;
    };
    // Timestamps go up in steps of 0.02 s, so "<|30.00|>" lies 1500 ids after "<|0.00|>": 50364 +
    // 1500 = 51864. The largest size has one more language, "<|yue|>", which moves the ids after
    // it up by one.
    const Case cases[] = {
        {51864,
         {{"<|endoftext|>", 50256}, {"<|startoftranscript|>", 50257}, {"<|en|>", 50258}, {"<|transcribe|>", 50358},
          {"<|nocaptions|>", 50361}, {"<|notimestamps|>", 50362}, {"<|0.00|>", 50363}, {"<|30.00|>", 51863}}},
        {51865,
         {{"<|endoftext|>", 50257}, {"<|startoftranscript|>", 50258}, {"<|en|>", 50259}, {"<|su|>", 50357},
          {"<|translate|>", 50358}, {"<|transcribe|>", 50359}, {"<|startofprev|>", 50361},
          {"<|nocaptions|>", 50362}, {"<|notimestamps|>", 50363}, {"<|0.00|>", 50364}, {"<|0.02|>", 50365},
          {"<|30.00|>", 51864}}},
        {51866,
         {{"<|startoftranscript|>", 50258}, {"<|yue|>", 50358}, {"<|transcribe|>", 50360}, {"<|nospeech|>", 50363},
          {"<|notimestamps|>", 50364}, {"<|0.00|>", 50365}, {"<|30.00|>", 51865}}},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        writeWhisperTestTokenizer(folder.path(), c.vocabulary);
        const auto tokenizer = readJsonFile(folder.path() / "tokenizer.json");
        std::map<std::string, int> added;
        for (const auto& token : tokenizer["added_tokens"]) added[token["content"]] = token["id"];
        // A token that is absent reads as 0 from the map and so fails against its expected id.
        for (const auto& [content, id] : c.ids) EXPECT_EQ(added[content], id) << c.vocabulary << " " << content;
        int highest = 0;
        for (const auto& [content, id] : added) highest = std::max(highest, id);
        // The last timestamp must fill the vocabulary exactly, leaving no id beyond it.
        EXPECT_EQ(highest, c.vocabulary - 1);
        // Every merge joins two entries of the vocabulary into a third, below the special tokens.
        const auto& vocab = tokenizer["model"]["vocab"];
        // A byte-level vocabulary needs an entry for each of the 256 byte values.
        EXPECT_GE(vocab.size(), 256u);
        for (const auto& merge : tokenizer["model"]["merges"]) {
            const std::string text = merge;
            // A merge is stored as "left right"; "t h" would need "t", "h" and "th" in the
            // vocabulary.
            const auto space = text.find(' ');
            ASSERT_NE(space, std::string::npos);
            EXPECT_TRUE(vocab.contains(text.substr(0, space)) && vocab.contains(text.substr(space + 1)) &&
                        vocab.contains(text.substr(0, space) + text.substr(space + 1)))
                << text;
        }
        // In byte-level vocabularies this first character stands for a leading space.
        EXPECT_TRUE(vocab.contains("\xC4\xA0the"));  // "Ġthe"
        EXPECT_TRUE(fs::exists(folder.path() / "tokenizer_config.json"));
    }
    TempFolder folder;
    // A size of 50000 lies below the special ids above, so it is refused.
    EXPECT_THROW(writeWhisperTestTokenizer(folder.path(), 50000), std::invalid_argument);
}
