/*
 * Checks when TextRules::acceptCleanup takes a cleaned-up text in place of the raw one and when it
 * refuses. One table holds raw text, cleaned text and the expected decision, and a single loop
 * runs it. Many rows come in pairs just inside and just outside a limit, so a changed threshold or
 * word rule shows up as a named row. The helpers build texts with an exact number of words or
 * characters for those limits.
 */
#include "QuilletCore/TextRules/TextRules.h"

#include <gtest/gtest.h>

namespace {

// The words are distinct and at least four letters long, so each counts once as a content word;
// "ab" and "cd" in the table show that short ones do not. The added words, such as zebra and
// yonder, must stay out of this list or they would no longer be new.
const char* const kAlphabet[] = {"alpha", "bravo",    "charlie", "delta",  "echo",   "foxtrot", "golf",   "hotel",
                                 "india", "juliet",   "kilo",    "lima",   "mike",   "november", "oscar", "papa",
                                 "quebec", "romeo",   "sierra",  "tango",  "uniform", "victor", "whiskey", "xray"};

// n may be at most 24, the number of words in kAlphabet; there is no bounds check.
std::string firstWords(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + kAlphabet[i];
    return s;
}

// No separator is added, so the piece brings its own: "abcde " repeated ends in a space, and the
// text put after it starts a new word.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The unnamed namespace keeps a name as common as this from clashing with a type in another test
// source.
struct Case {
    std::string raw;
    std::string cleaned;
    bool accepted;
    const char* why;
};

}  // namespace

TEST(CleanupGuard, Decisions) {
    const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // one character, eight bytes
    // Six characters, two emoji and " k" make 10 characters, but 12 code points and 24 bytes, so a
    // guard that counted either of those would measure the raw text wrongly. Sixteen times "abcde
    // " is 96, and "k ok" brings the clean-up to 100, which passes; one full stop more does not.
    const std::string tenCharacters = "abcde " + thumbs + thumbs + " k";
    // Limits the rows fix: of 10 raw words, keeping 2 is refused and 3 accepted. Two new words are
    // allowed for 5 or 16 raw words, three for 24. In "Their team should ship them" only "team" is
    // new, since the other rows treat "their" and "them" as stop words, so that row is refused for
    // its share of said words, 2 of 5, while 3 of 5 passes.
    const Case cases[] = {
        {"hello", "", false, "empty"},
        {"hello", " \n\t\r\n ", false, "only white space"},
        {tenCharacters, repeat("abcde ", 16) + "k ok", true, "100 characters against 10"},
        {tenCharacters, repeat("abcde ", 16) + "k ok.", false, "101 characters against 10"},
        {"send the report", "Sure! Here is the report.", false, "opener"},
        {"send the report", "Of course. Send the report.", false, "opener"},
        {"I'm sure that works", "Sure, that works.", true, "the opener was said"},
        {"ensure it works", "Sure, it works.", true, "the opener is found anywhere in the raw text"},
        {"here\xE2\x80\x99s the plan", "Here's the plan.", true, "curly apostrophe in the raw text"},
        {"the plan is ready", "Here's the plan: ready.", false, "opener with a straight apostrophe"},
        {"the plan is ready", "Here\xE2\x80\x99s the plan: ready.", true, "a curly opener in the clean-up is not matched"},
        {"send the report", "Send the report. Let me know if you need anything else.", false, "assistant phrase"},
        {"send the report", "Send the report. I hope this helps!", false, "assistant phrase"},
        {"let me know if it works", "Let me know if it works.", true, "the phrase was said"},
        {"what time is the meeting", "The meeting is at 3pm.", false, "answered question"},
        {"what time is the meeting", "What time is the meeting?", true, "question kept"},
        {"what time is the meeting", "what time, is the meeting", true, "first two words kept in order"},
        {"so what do you think about it", "What do you think about it", true, "leading filler dropped"},
        {"okay so what is the plan", "The plan is set", false, "several leading fillers dropped"},
        {"what\xE2\x80\x99s the plan", "The plan is ready.", false, "curly apostrophe in a question word"},
        {"Send it. can you check the file", "Send it. Check the file.", false, "second sentence answered"},
        {"Send it.\ncan you check the file", "Send it. Can you check the file?", true, "a question mark anywhere"},
        {"how so", "Because.", true, "fewer than three words"},
        {firstWords(10), "Alpha bravo.", false, "kept under 30 % of the words"},
        {firstWords(10), "Alpha bravo charlie.", true, "kept 30 % of the words"},
        {firstWords(3), "Alpha.", true, "three raw words: shrinking does not apply"},
        {firstWords(5), firstWords(5) + " zebra yonder", true, "two new words"},
        {firstWords(5), firstWords(5) + " zebra yonder walrus", false, "three new words"},
        {firstWords(5), firstWords(5) + " zebra zebra zebra", false, "repeats count"},
        {firstWords(5), firstWords(5) + " their them with", true, "stop words are not new"},
        {firstWords(5), firstWords(5) + " 2024 1999 0042 ab cd", true, "integers and short words are not content"},
        {firstWords(5), firstWords(5) + " 12345678901234567890 zebra yonder", false, "too long for an integer"},
        {firstWords(16), firstWords(16) + " zebra yonder", true, "16 raw words, 2 new"},
        {firstWords(16), firstWords(16) + " zebra yonder walrus", false, "16 raw words, 3 new"},
        {firstWords(24), firstWords(24) + " zebra yonder walrus", true, "24 raw words, 3 new"},
        {firstWords(24), firstWords(24) + " zebra yonder walrus vortex", false, "24 raw words, 4 new"},
        {"we should ship it", "Their team should ship them", false, "2 of 5 content words were said"},
        {"we should ship it", "We should ship it.", true, "all said"},
        {"alpha bravo charlie delta echo", "Alpha bravo charlie zebra yonder", true, "60 % said"},
        {"Don\xE2\x80\x99t stop, OK?", "Don't stop, okay?", true, "curly and straight apostrophes are one word"},
        {"caf" "e\xCC\x81 au lait", "Caf" "e\xCC\x81 au lait.", true, "decomposed accent"},
        {"hello \xFF there", "Hello \xFF there.", true, "invalid bytes"},
        {"", "Hi.", true, "nothing said, nothing added"},
    };
    for (const auto& c : cases) {
        // Both arguments are strings, so swapping them would still compile; the raw text goes
        // first. A failed row does not stop the loop, and the message names its reason and both
        // texts.
        EXPECT_EQ(TextRules::acceptCleanup(c.raw, c.cleaned), c.accepted) << c.why << ": " << c.raw << " -> " << c.cleaned;
    }
}
