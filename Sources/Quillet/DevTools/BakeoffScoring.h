#pragma once
// How the engine bake-off scores a transcript against the sentence that was spoken: words after
// ignoring punctuation, capitals, filler sounds and digits-vs-words, their word error rate, and the
// median the report uses for times. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace Bakeoff {

// The scoring words of a text, in order.
std::vector<std::string> words(std::string_view text);

// Word-level edit distance over the number of said words: 0 is perfect, and it can exceed 1.
// An empty said text gives 0 against an empty transcript and 1 against anything else.
double wer(std::string_view said, std::string_view heard);

// The value at index count / 2 of the ascending sort (the upper middle for an even count); 0 when empty.
double median(std::vector<double> values);

}  // namespace Bakeoff
