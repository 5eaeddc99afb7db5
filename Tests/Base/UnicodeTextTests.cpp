#include "Base/UnicodeText.h"

#include <gtest/gtest.h>

using text::TrimSet;

TEST(UnicodeText, GraphemeCounts) {
    struct Case {
        std::string s;
        std::size_t n;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"cafe\xCC\x81", 4},                      // decomposed é is one character
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", 2},  // thumbs up with skin tone, then "!"
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},  // flag
        {"a\r\nb", 3},                            // CRLF is one cluster
        {"\xFF\xFE", 2},                          // invalid bytes: one U+FFFD each, never a crash
    };
    for (const auto& c : cases) EXPECT_EQ(text::graphemeCount(c.s), c.n) << c.s;
}

TEST(UnicodeText, TrimSets) {
    const std::string s = "\n \t\xC2\xA0x y\xE2\x80\x83\t \n";  // NBSP before, EM SPACE after
    EXPECT_EQ(text::trim(s, TrimSet::spaceTab), s);               // line feeds guard both ends
    EXPECT_EQ(text::trim(" \tx y\t ", TrimSet::spaceTab), "x y");
    EXPECT_EQ(text::trim("\xC2\xA0 x \xE2\x80\x83\n", TrimSet::whitespace), "x \xE2\x80\x83\n");
    EXPECT_EQ(text::trim(s, TrimSet::whitespaceAndNewlines), "x y");
    EXPECT_EQ(text::trim(" \n\t ", TrimSet::whitespaceAndNewlines), "");
    EXPECT_EQ(text::trim("", TrimSet::whitespace), "");
}

TEST(UnicodeText, RootLocaleCaseMapping) {
    EXPECT_EQ(text::upper("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(text::upper("i"), "I");  // no Turkish dotted I
    EXPECT_EQ(text::lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(UnicodeText, Utf8Validation) {
    EXPECT_TRUE(text::isValidUtf8("h\xC3\xA9llo"));
    EXPECT_FALSE(text::isValidUtf8("h\xC3"));
    EXPECT_FALSE(text::isValidUtf8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_EQ(text::toUtf8(text::toUtf16("ok\xC3")), "ok\xEF\xBF\xBD");
}

TEST(UnicodeText, AlphanumericRuns) {
    const auto runs = text::alphanumericRuns(text::toUtf16("O'Brien, caf" "e\xCC\x81 42\xF0\x9F\x91\x8D" "x_y"));
    std::vector<std::string> got;
    for (const auto& r : runs) got.push_back(text::toUtf8(r));
    EXPECT_EQ(got, (std::vector<std::string>{"O", "Brien", "caf" "e\xCC\x81", "42", "x", "y"}));
    EXPECT_TRUE(text::alphanumericRuns(text::toUtf16(" ... ")).empty());
}
