#pragma once
// Pure text rules applied to dictated text: word count, the rule-based tidy used when no language model
// cleans up, personal-dictionary corrections, snippet expansion, and the guard that decides whether a
// language model's clean-up is still an edit of what was said.
//
// Text is UTF-8 in and out; invalid bytes count as U+FFFD. Every function is pure, never fails and may
// run on any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TextRules {
    // Number of maximal runs of characters that are not white space.
    static int wordCount(std::string_view text);

    // Drops "scratch that" with the sentence it ends, turns "new line"/"new paragraph" into line breaks,
    // removes filler sounds and doubled words, mends spacing before punctuation and capitalises sentences.
    static std::string basicTidy(std::string_view raw);

    // Replaces whole words and phrases, matched regardless of case; the longest key wins at any position,
    // the first pair wins among equal keys, and the replacement is inserted exactly as stored.
    static std::string applyCorrections(std::string_view text,
                                        const std::vector<std::pair<std::string, std::string>>& pairs);

    // When the whole text is a trigger (ignoring case, spaces and punctuation), the result is that
    // snippet's expansion alone; otherwise triggers are replaced as whole words.
    static std::string expandSnippets(std::string_view text,
                                      const std::vector<std::pair<std::string, std::string>>& pairs);

    // True when `cleaned` is still an edit of `raw`: not empty, not much longer, not opening or closing
    // like an assistant, not answering a dictated question, not dropping most words, not adding new ones.
    static bool acceptCleanup(std::string_view raw, std::string_view cleaned);
};
