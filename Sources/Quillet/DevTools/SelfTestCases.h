#pragma once
// The fixed sample transcripts of the developer tools: seventeen clean-up cases, each with the rule a
// cleaned text must meet, and three sentences for the speech checks. Built once, never changed.

#include <functional>
#include <string>
#include <vector>

namespace SelfTest {

struct Case {
    std::string name;   // printed on the case's result line
    std::string said;   // the raw transcript handed to the clean-up
    std::string level;  // "light" or "medium"
    std::string style;  // "formal" or "very_casual"
    std::vector<std::string> words;  // dictionary spellings sent along
    std::function<bool(const std::string& cleaned)> check;  // never throws
};

struct SpeechCase {
    std::string sentence;
    std::vector<std::string> hints;
    std::vector<std::string> expected;  // found when the lower-cased result contains the lower-cased word
};

const std::vector<Case>& cleanupCases();
const std::vector<SpeechCase>& speechCases();

}  // namespace SelfTest
