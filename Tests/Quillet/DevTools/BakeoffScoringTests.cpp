/*
 * Checks the arithmetic behind the bake-off's scores: splitting text into comparable words, the
 * word error rate built on them, and the median used for times. The functions are plain
 * calculations, so tables of inputs and results cover them.
 */
#include <gtest/gtest.h>

#include "Quillet/DevTools/BakeoffScoring.h"

namespace {

using Words = std::vector<std::string>;

TEST(BakeoffWords, Normalisation) {
    const std::pair<const char*, Words> table[] = {
        {"Um, I think we should, uh, leave at five.", {"i", "think", "we", "should", "leave", "at", "five"}},
        {"I'll \u2014 I\u2019ll, Ill", {"ill", "ill", "ill"}},
        {"Let's lets", {"lets", "lets"}},
        {"'quoted' ' ?!", {"quoted"}},
        {"twenty-one 15 14th 12%", {"twenty", "one", "15", "fourteenth", "twelve", "percent"}},
        {"Caf\u00e9 cafe\u0301", {"caf\u00e9", "cafe\u0301"}},
        {"", {}},
    };
    for (const auto& [input, expected] : table) EXPECT_EQ(Bakeoff::words(input), expected) << input;
}

TEST(BakeoffWords, ErrorRate) {
    // The rate is the number of wrong, missing and extra words divided by the words said. For "a
    // b" heard as six other words that is 2 replaced plus 4 extra, 6 / 2 = 3.0. With no words
    // said, any heard word gives 1.
    struct Row {
        const char* said;
        const char* heard;
        double rate;
    };
    const Row table[] = {
        {"The quarterly revenue grew by twelve percent compared to last year.",
         "The quarterly revenue grew by 12% compared to last year.", 0},
        {"Tell Marelle the deadline moved to the fourteenth of November.",
         "Tell Marelle the deadline moved to the 14th of November.", 0},
        {"Can we move the review to Thursday at three?", "can we move the review to thursday at 3", 0},
        {"", "", 0},
        {"", "hello", 1},
        {"um uh", "", 0},
        {"a b c", "", 1},
        {"a b", "a b c d", 1.0},
        {"a b", "x y z w v u", 3.0},
        {"one two three four", "one too three four", 0.25},
    };
    for (const Row& r : table) EXPECT_DOUBLE_EQ(Bakeoff::wer(r.said, r.heard), r.rate) << r.said << " / " << r.heard;
}

TEST(BakeoffWords, Median) {
    EXPECT_EQ(Bakeoff::median({}), 0);
    EXPECT_EQ(Bakeoff::median({3, 1, 2}), 2);
    // An even count takes the upper of the two middle values, not their mean: 1, 2, 3, 4 gives 3.
    EXPECT_EQ(Bakeoff::median({4, 1, 3, 2}), 3);
}

}  // namespace
