#include "Base/Glob.h"

#include <gtest/gtest.h>

namespace {

// What the callers rely on: hub listings filtered by "*/config.json", model names by "*large-v3*".
TEST(Glob, MatchesAsTheShellDoesWithSlashesAndDotsPlain) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"*/config.json", "a/b/config.json", true},  // "*" crosses "/"
        {"*/config.json", "config.json", false},
        {"*/config.json", ".hidden/config.json", true},  // a leading "." needs no match of its own
        {"*", ".hidden", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"*large-v3*", "openai_whisper-large-v3-v20240930_626MB", true},
        {"*large-v3", "openai_whisper-large-v3-v20240930_626MB", false},  // the whole text must match
        {"a?c", "a/c", true},
        {"a?c", "ac", false},
        {"*.[jb]in", "x.bin", true},
        {"*.[!b]in", "x.bin", false},
        {"[a-c]x", "bx", true},
        {"\\*", "*", true},  // a backslash quotes
        {"\\*", "a", false},
        {"*/Config.json", "a/config.json", false},  // case counts
    };
    for (const auto& c : cases) EXPECT_EQ(globMatches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// A view into a larger text ends where the view ends, for the pattern and the text alike.
TEST(Glob, ViewsAreReadToTheirEndOnly) {
    const std::string_view listing = "a/config.json|x.bin";
    EXPECT_TRUE(globMatches("*/config.json", listing.substr(0, 13)));
    EXPECT_FALSE(globMatches("*.bin", listing.substr(0, 13)));
    const std::string_view patterns = "*.json|*.bin";
    EXPECT_TRUE(globMatches(patterns.substr(0, 6), "a/config.json"));
    EXPECT_FALSE(globMatches(patterns.substr(0, 6), "x.bin"));
}

}  // namespace
