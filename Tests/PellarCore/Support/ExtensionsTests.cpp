/*
 * Checks the small helpers for file patterns, trimming, rounding, batches, paths and text
 * boundaries. The tests share no state; the longer ones run a table of cases through one call and
 * print the input when a case fails.
 */
#include "PellarCore/Extensions/Extensions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/utsname.h>

namespace {
TEST(Extensions, GlobMatchingCrossesSlashes) {
    const std::vector<std::string> files{"config.json", "a/b/config.json", ".hidden/config.json", "a/Config.json"};
    // The star matches slashes and leading dots alike. The bare config.json has no slash for the
    // pattern to match, and Config.json differs in case.
    EXPECT_EQ(matching(files, "*/config.json"), (std::vector<std::string>{"a/b/config.json", ".hidden/config.json"}));
    EXPECT_EQ(matching(files, "*"), files);
}

TEST(Extensions, TrimmingFromEndCountsCharacters) {
    struct Case {
        std::string text, character;
        int upto;
        std::string expected;
    };
    // The count is an upper limit, and zero or less removes nothing. An e with a combining accent
    // is one character, so trimming a plain e leaves it whole.
    const Case cases[] = {
        {"models//", "/", 1, "models/"}, {"models", "/", 1, "models"}, {"a   ", " ", 2, "a "},
        {"a//", "/", 0, "a//"},          {"a//", "/", -1, "a//"},      {"caf\u00e9e\u0301", "e", 1, "caf\u00e9e\u0301"},
        {"x e\u0301e\u0301", "e\u0301", 5, "x "},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmingFromEnd(c.text, c.character, c.upto), c.expected) << c.text;
}

TEST(Extensions, RoundingHalvesAwayFromZero) {
    EXPECT_FLOAT_EQ(rounded(3.14159f, 2), 3.14f);
    EXPECT_EQ(rounded(2.5f, 0), 3.0f);
    EXPECT_EQ(rounded(-2.5f, 0), -3.0f);
    EXPECT_FLOAT_EQ(rounded(1.005f, 1), 1.0f);
}

TEST(Extensions, BatchesAndOrderedSets) {
    const std::vector<int> five{1, 2, 3, 4, 5};
    // The last batch holds the remainder; a size of zero or less gives no batches at all.
    EXPECT_EQ(batched(five, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_TRUE(batched(five, 0).empty());
    EXPECT_TRUE(batched(five, -1).empty());
    EXPECT_TRUE(batched(std::vector<int>{}, 3).empty());
    // The first occurrence keeps its place and later duplicates drop out.
    EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Extensions, PathsAndSystemIdentity) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    EXPECT_EQ(resolveAbsolutePath("~/x"), home + "/x");
    EXPECT_EQ(resolveAbsolutePath("/abs"), "/abs");
    EXPECT_EQ(resolveAbsolutePath("rel"), (std::filesystem::current_path() / "rel").string());
    struct utsname info {};
    ASSERT_EQ(::uname(&info), 0);
    EXPECT_EQ(ProcessInfo::hwModel(), std::string("Linux-") + info.machine);
    EXPECT_EQ(ProcessInfo::stringFromSysctl("no.such.name"), "");
}

// One id for each word between blanks, so the minimums below can be read as word counts.
std::vector<int> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<int> ids;
    for (std::string word; in >> word;) ids.push_back(static_cast<int>(ids.size()));
    return ids;
}

TEST(Extensions, LastNaturalBoundary) {
    struct Case {
        std::string text;
        int minimum;
        std::optional<std::string> expected;
    };
    // Sentence ends win over clause marks, and those over plain word ends. With a minimum of 3,
    // "Lists, clauses;" has just two words, so the cut moves on to "and".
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
