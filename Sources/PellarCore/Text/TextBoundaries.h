#pragma once
// Where a text may be trimmed or cut, counted in characters (grapheme clusters).

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The text without at most `upto` copies of `character` (one grapheme cluster) at its end.
std::string trimmingFromEnd(const std::string& text, const std::string& character, int upto);

// The longest prefix of the text that ends at a natural boundary (a sentence end, then clause
// punctuation before a space or the end, then the last space) and whose trimmed text encodes to at
// least minTokenCount ids. None when no candidate is long enough.
std::optional<std::string> lastNaturalBoundary(const std::string& text, int minTokenCount,
                                               const std::function<std::vector<int>(const std::string&)>& encode);
