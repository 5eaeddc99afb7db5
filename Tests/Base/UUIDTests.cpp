/*
 * Checks random identifiers and their text: the version and variant digits, printing in either
 * case, and reading back to an equal value. Parsing takes hyphenated text in upper, lower or mixed
 * case and gives no value for other forms.
 */
#include "Base/UUID.h"

#include <gtest/gtest.h>

#include <unordered_set>

// Index 14 opens the third group (8 digits, hyphen, 4 digits, hyphen) and holds the version. Index
// 19 opens the fourth, whose top two bits are fixed at 10, leaving 8, 9, A or B.
TEST(UUID, RandomIdsAreVersion4AndPrintUpperCase) {
    const auto a = UUID::random();
    const auto text = a.uuidString();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << text;
    EXPECT_EQ(UUID::fromString(text), a);
    EXPECT_NE(UUID::random(), a);
    EXPECT_EQ(UUID::fromString("not-a-uuid"), std::nullopt);
}

// Rows made before hold both cases: transcripts upper case, dictionary words and snippets lower case.
TEST(UUID, LowerCaseTextIsTheSameIdentifier) {
    const auto id = UUID::random();
    const std::string lower = id.lowercaseString();
    // Upper-cased by hand, so the two printing methods are checked against each other.
    std::string upper = lower;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(id.uuidString(), upper);
    for (char c : lower) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << lower;
    EXPECT_EQ(UUID::fromString(lower), id);
}

TEST(UUID, ReadsOnlyTheHyphenatedForm) {
    // The dereference needs this mixed-case text to parse; both printed forms then show that the
    // input's case is not kept.
    const UUID known = *UUID::fromString("0123abcd-45EF-4a6b-8C9d-000000FFFFFF");
    EXPECT_EQ(known.uuidString(), "0123ABCD-45EF-4A6B-8C9D-000000FFFFFF");
    EXPECT_EQ(known.lowercaseString(), "0123abcd-45ef-4a6b-8c9d-000000ffffff");
    const char* refused[] = {
        "",
        "{0123ABCD-45EF-4A6B-8C9D-000000FFFFFF}",  // braces
        "0123ABCD45EF4A6B8C9D000000FFFFFF",        // no hyphens
        "0123ABCD-45EF-4A6B-8C9D-000000FFFFF",     // one digit short
        "0123ABCD-45EF-4A6B-8C9D_000000FFFFFF",    // another separator
        "0123ABCD-45EF-4A6B-8C9D-000000FFFFFG",    // not hexadecimal
        "0123ABC-D45EF-4A6B-8C9D-000000FFFFFF",    // hyphen out of place
    };
    for (const char* text : refused) EXPECT_EQ(UUID::fromString(text), std::nullopt) << text;
}

TEST(UUID, ManyRandomIdsNeverRepeat) {
    // Inserting reports false for an equal identifier already present, so a single repeat fails
    // the test.
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(UUID::random()).second);
}
