#pragma once
// Small text measures and helpers the decoding stages share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TranscriptionSegment;

namespace TextUtilities {

// Uncompressed ÷ raw-DEFLATE-compressed size (level 5) of the ids as 32-bit little-endian integers.
// Repetitive output compresses well and scores high. +infinity when compression fails.
float compressionRatio(const std::vector<std::int64_t>& tokens);
// The same over the UTF-8 bytes of a text; +infinity for the empty text.
float compressionRatio(std::string_view text);

}  // namespace TextUtilities

// The text without leading and trailing '<', '|' and '>': "<|en|>" gives "en".
std::string trimmingSpecialTokenCharacters(std::string_view text);

// Lower case, "-" as a blank, punctuation removed, runs of blanks as one, white space trimmed:
// "  Hello-World, it's  GREAT! " gives "hello world its great".
std::string normalized(std::string_view text);

// Whether some segment starts where `segment` starts (no other field is compared).
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);
