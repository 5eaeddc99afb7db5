/*
 * Checks trimming by whole characters and the search for the last good place to cut a text. Both
 * tests run tables of cases, and the second passes in a word counter as the tokenizer.
 */
#include "PellarCore/Text/TextBoundaries.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {
TEST(TextBoundaries, TrimmingFromEndCountsCharacters) {
    struct Case {
        std::string text, character;
        int upto;
        std::string expected;
    };
    // In the last case five may go but two are there, so both accented letters are removed and the
    // blank stops the trimming.
    const Case cases[] = {
        {"models//", "/", 1, "models/"}, {"models", "/", 1, "models"}, {"a   ", " ", 2, "a "},
        {"a//", "/", 0, "a//"},          {"a//", "/", -1, "a//"},      {"caf\u00e9e\u0301", "e", 1, "caf\u00e9e\u0301"},
        {"x e\u0301e\u0301", "e\u0301", 5, "x "},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmingFromEnd(c.text, c.character, c.upto), c.expected) << c.text;
}

std::vector<int> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<int> ids;
    for (std::string word; in >> word;) ids.push_back(static_cast<int>(ids.size()));
    return ids;
}

TEST(TextBoundaries, LastNaturalBoundary) {
    struct Case {
        std::string text;
        int minimum;
        std::optional<std::string> expected;
    };
    // A closing quote stays with its sentence and a line break stays with its line. "One. Two" has
    // two words, fewer than the minimum of 5, so there is no result.
    const Case cases[] = {
        {"One two three. Four fi", 2, "One two three."},
        {"One two three. Four five.", 2, "One two three. Four five."},
        {"He said \"stop.\"", 1, "He said \"stop.\""},
        {"First line\nsecond", 1, "First line\n"},
        {"Lists, clauses; and more", 1, "Lists, clauses;"},
        {"Lists, clauses; and more", 3, "Lists, clauses; and"},
        {"one, two", 1, "one,"},
        {"no boundary here", 2, "no boundary"},
        {"One. Two", 5, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lastNaturalBoundary(c.text, c.minimum, wordsOf), c.expected) << c.text;
}
}  // namespace
