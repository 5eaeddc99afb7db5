/*
 * Checks the language table by size, by position and by name, so both its content and its row
 * order are fixed here, and counts the punctuation sets.
 */
#include <gtest/gtest.h>

#include <map>

#include <unicode/unistr.h>

#include "Tarvik/Core/Constants.h"

TEST(Constants, LanguageTableHoldsTheWhisperLanguagesAndTheirOtherNames) {
    const auto& table = Constants::languages();
    ASSERT_EQ(table.size(), 112u);
    EXPECT_EQ(Constants::languageCodes().size(), 100u);
    EXPECT_EQ(table.front(), (std::pair<std::string, std::string>{"english", "en"}));
    EXPECT_EQ(table[99], (std::pair<std::string, std::string>{"cantonese", "yue"}));
    // A map drops repeated keys, so it keeps 112 entries only if no two rows share a name.
    std::map<std::string, std::string> byName(table.begin(), table.end());
    EXPECT_EQ(byName.size(), 112u) << "names are unique";
    EXPECT_EQ(byName["haitian creole"], "ht");
    EXPECT_EQ(byName["javanese"], "jw");
    EXPECT_EQ(byName["hawaiian"], "haw");
    EXPECT_EQ(byName["mandarin"], "zh");
    for (std::size_t i = 100; i < table.size(); ++i)
        EXPECT_TRUE(Constants::languageCodes().count(table[i].second)) << "an alias names a listed language";
}

TEST(Constants, PunctuationSetsHoldTheirCharacters) {
    // countChar32 counts code points, so a multi-byte UTF-8 character counts once.
    EXPECT_EQ(icu::UnicodeString::fromUTF8(Constants::defaultPrependPunctuations).countChar32(), 9);
    EXPECT_EQ(icu::UnicodeString::fromUTF8(Constants::defaultAppendPunctuations).countChar32(), 17);
    EXPECT_EQ(Constants::specialTokenCharacters(), U"<|>");
}
