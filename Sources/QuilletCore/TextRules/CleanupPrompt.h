#pragma once
// System instructions for a language model that edits a raw transcript into the text the speaker
// meant to type. The transcript itself travels as the user message, never inside these instructions.

#include <string>
#include <string_view>
#include <vector>

struct CleanupPrompt {
    // level: "light" or "medium"; style: "formal", "casual", "very_casual" or "excited" (anything else adds
    // no tone line); words: the personal vocabulary, spelled as the user wants it. Compared exactly.
    static std::string system(std::string_view level, std::string_view style, const std::vector<std::string>& words);
};
