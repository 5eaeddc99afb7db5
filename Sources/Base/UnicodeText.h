#pragma once
// UTF-8 at the edges, ICU's UTF-16 inside. Every text rule of the program that counts "characters"
// counts grapheme clusters through these helpers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

namespace text {

// Invalid UTF-8 from outside becomes U+FFFD per bad sequence; never fails.
icu::UnicodeString toUtf16(std::string_view utf8);
std::string toUtf8(const icu::UnicodeString& s);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Calls `visit(start, end)` for each grapheme cluster, in UTF-16 offsets, left to right.
void forEachGrapheme(const icu::UnicodeString& s, const std::function<void(int32_t, int32_t)>& visit);
std::size_t graphemeCountU16(const icu::UnicodeString& s);
std::size_t graphemeCount(std::string_view utf8);

// The trim sets the text rules use. Functions on ICU strings carry a U16 suffix; the others take UTF-8.
enum class TrimSet {
    spaceTab,               // U+0020 and U+0009 only
    whitespace,             // spaces of category Zs and tab; line breaks stay
    whitespaceAndNewlines,  // every code point with the White_Space property
};
bool inTrimSet(UChar32 c, TrimSet set);
icu::UnicodeString trimU16(const icu::UnicodeString& s, TrimSet set);
std::string trim(std::string_view utf8, TrimSet set);

// Full case mapping in the root locale: "ß" upper-cases to "SS", no Turkish dotted I.
icu::UnicodeString lowerU16(const icu::UnicodeString& s);
icu::UnicodeString upperU16(const icu::UnicodeString& s);
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);

// Letters, marks and digits (general categories L, M and N).
bool isAlphanumeric(UChar32 c);

// The maximal runs of alphanumeric code points, in order; everything else separates.
std::vector<icu::UnicodeString> alphanumericRuns(const icu::UnicodeString& s);

}  // namespace text
