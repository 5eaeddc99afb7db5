#pragma once
// The fixed sample transcripts of the developer tools: seventeen clean-up cases, each with the rule a
// cleaned text must meet, and three sentences for the speech checks. Built once, never changed.

#include <functional>
#include <string>
#include <vector>

#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Tone.h"

namespace SelfTest {

struct Case {
    std::string name;   // printed on the case's result line
    std::string said;   // the raw transcript handed to the clean-up
    CleanupLevel level;  // light or medium
    Tone style;          // formal or very casual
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
