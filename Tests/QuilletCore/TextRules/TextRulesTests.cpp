#include "QuilletCore/TextRules/TextRules.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(TextRules, WordCount) {
    const std::pair<std::string, int> cases[] = {
        {"  hello   world \n", 2},
        {"", 0},
        {" \t\r\n ", 0},
        {"a\xC2\xA0" "b\xE3\x80\x80" "c", 3},                      // no-break and ideographic spaces separate
        {"caf" "e\xCC\x81 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok", 3},  // decomposed accent, emoji with skin tone
        {"\xFF\xFE x", 2},                                          // invalid bytes are a word, not a crash
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(TextRules::wordCount(text), n) << text;
}

TEST(TextRules, BasicTidy) {
    const std::pair<std::string, std::string> cases[] = {
        {"um so I think the the plan is fine", "So I think the plan is fine"},
        {"call Anna scratch that call Ben", "Call Ben"},
        {"Meet at two. Bring the slides scratch that, bring nothing.", "Meet at two. Bring nothing."},
        {"call Anna Scratch That call Ben", "Call Ben"},
        {"first line\nsecond scratch that third", "Third"},  // a line break is no sentence end here
        {"scratch that", ""},
        {"first point new paragraph second point", "First point\n\nSecond point"},
        {"one, NEW LINE two next line. three", "One\nTwo\nThree"},
        {"I, um, think so", "I think so"},
        {"uhh ummm erm, hmm ah so", "So"},
        {"hmmm. yes", "Yes"},
        {"go Go GO now", "Go now"},  // the repeat is matched regardless of case, the first kept as said
        {"the theory", "The theory"},
        {"3 apples. ok", "3 apples. Ok"},
        {"hello , world !", "Hello, world!"},
        {"hello  \n world", "Hello \n World"},
        {"wait \n. done", "Wait. Done"},
        {"\xC3\x9F" "a", "SSa"},                                                  // full upper-case mapping
        {"ok. e\xCC\x81" "cole", "Ok. E\xCC\x81" "cole"},                           // decomposed accent stays on its letter
        {"hi \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD. ok", "Hi \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD. Ok"},
        {"\"quoted\" (aside) ok", "\"quoted\" (aside) ok"},                       // a quote mark clears the flag
        {"done.\r\nnext", "Done.\r\nNext"},
        {"don\xE2\x80\x99t stop", "Don\xE2\x80\x99t stop"},
        {"  \t ", ""},
        {"", ""},
        {"ok \xFF", "Ok \xEF\xBF\xBD"},
    };
    for (const auto& [raw, tidy] : cases) EXPECT_EQ(TextRules::basicTidy(raw), tidy) << raw;
}

TEST(TextRules, BasicTidyVeryLongRepeat) {
    // A quarter of a million repeats is past ICU's default backtracking limit, where a match would stop quietly.
    std::string raw;
    for (int i = 0; i < 250000; ++i) raw += "go ";
    EXPECT_EQ(TextRules::basicTidy(raw), "Go");
}

TEST(TextRules, Corrections) {
    struct Case {
        Pairs pairs;
        std::string text;
        std::string expected;
    };
    const Pairs canCould{{"can", "could"}};
    const Pairs longest{{"app", "Application"}, {"my app", "MyApp"}};
    const Case cases[] = {
        {{{"gonna", "going to"}}, "Gonna go", "going to go"},
        {canCould, "I can't", "I can't"},
        {canCould, "I can\xE2\x80\x99t", "I can\xE2\x80\x99t"},
        {canCould, "I can, yes", "I could, yes"},
        {canCould, "can'tilever can' can", "could'tilever could' could"},  // only an apostrophe and "t" ending a word guard
        {{{"ai", "AI"}}, "said ai_x ai", "said ai_x AI"},
        {longest, "my app works", "MyApp works"},
        {longest, "the app, my  app", "the Application, my  Application"},
        {{{" Jon ", "John"}, {"jon", "Jonathan"}}, "JON said", "John said"},
        {{{"x", "$1 \\0 cost"}}, "x", "$1 \\0 cost"},  // replacement inserted literally
        {{{"a\\E", "ok"}, {"c++", "C++"}, {"(1)", "one"}}, "say a\\E c++ (1) now", "say ok C++ one now"},
        {{{"cafe", "bar"}, {"cole", "school"}}, "cafe\xCC\x81 e\xCC\x81" "cole cafe cole",
         "cafe\xCC\x81 e\xCC\x81" "cole bar school"},  // a decomposed accent belongs to the word
        {{{"stra\xC3\x9F" "e", "Street"}}, "STRASSE Stra\xC3\x9F" "e", "STRASSE Street"},
        {{{"\xC3\xA9t\xC3\xA9", "summer"}}, "\xC3\x89T\xC3\x89 \xF0\x9F\x8C\x9E", "summer \xF0\x9F\x8C\x9E"},
        {{{" \t", "nothing"}}, "a \t b", "a \t b"},
        {{}, "unchanged", "unchanged"},
        {{{"x", "y"}}, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TextRules::applyCorrections(c.text, c.pairs), c.expected) << c.text;
}

TEST(TextRules, Snippets) {
    const Pairs snippets{
        {"my address", "1 Quay Street\nPortree"},
        {"My Address!", "never reached"},
        {"sig", "$1 \\o/"},
        {"...", "[dots]"},
    };
    const std::pair<std::string, std::string> cases[] = {
        {"My address.", "1 Quay Street\nPortree"},
        {"  MY ADDRESS  ", "1 Quay Street\nPortree"},
        {"send my address please", "send 1 Quay Street\nPortree please"},
        {"Sig", "$1 \\o/"},
        {"...", "[dots]"},  // nothing alphanumeric: whole words only
        {"wait ...", "wait [dots]"},
        {"wait...", "wait..."},  // a letter before the key makes it part of a word
        {"!!", "!!"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(TextRules::expandSnippets(text, snippets), expected) << text;
    EXPECT_EQ(TextRules::expandSnippets("my address", {}), "my address");
}

TEST(TextRules, CorrectionsFromManyThreads) {
    // More dictionaries than are kept compiled, so patterns are dropped while other threads still use them.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 60; ++i) {
                const int d = (t + i) % 7;
                const Pairs pairs{{"word" + std::to_string(d), "W" + std::to_string(d)}, {"gonna", "going to"}};
                const std::string got = TextRules::applyCorrections("gonna say word" + std::to_string(d) + ".", pairs);
                if (got != "going to say W" + std::to_string(d) + ".") ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
