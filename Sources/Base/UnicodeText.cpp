/*
 * Converts between UTF-8 and ICU's UTF-16 and builds counting, trimming, case mapping and word
 * splitting on that. The functions on UTF-8 text convert it, call their U16 counterpart and, where
 * the result is text, convert back. Offsets are in UTF-16 units, but the loops step by whole code
 * points or clusters, so a surrogate pair is not cut in half.
 */
#include "Base/UnicodeText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace text {

icu::UnicodeString toUtf16(std::string_view utf8) {
    // fromUTF8 substitutes U+FFFD for ill-formed sequences.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto n = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    // U8_NEXT moves i past one sequence and gives a negative c for an ill-formed one. Empty input
    // never enters the loop and counts as valid.
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

void forEachGrapheme(const icu::UnicodeString& s, const std::function<void(int32_t, int32_t)>& visit) {
    if (s.isEmpty()) return;
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the boundaries independent of the user's language settings.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // No break data: fall back to code points, which is still a defined answer.
        for (int32_t i = 0; i < s.length();) {
            int32_t next = s.moveIndex32(i, 1);
            visit(i, next);
            i = next;
        }
        return;
    }
    it->setText(s);
    int32_t start = it->first();
    // The iterator yields boundaries, and two neighbouring ones enclose a cluster. An "e" followed
    // by U+0301 gives the single visit (0, 2).
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        visit(start, end);
    }
}

std::size_t graphemeCountU16(const icu::UnicodeString& s) {
    std::size_t n = 0;
    forEachGrapheme(s, [&](int32_t, int32_t) { ++n; });
    return n;
}

std::size_t graphemeCount(std::string_view utf8) { return graphemeCountU16(toUtf16(utf8)); }

bool inTrimSet(UChar32 c, TrimSet set) {
    switch (set) {
        case TrimSet::spaceTab:
            return c == 0x20 || c == 0x09;
        case TrimSet::whitespace:
            // Tab is a control character, not a space separator, so it needs its own test. Line
            // feed is a control character too and therefore stays.
            return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
        case TrimSet::whitespaceAndNewlines:
            return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    }
    return false;
}

icu::UnicodeString trimU16(const icu::UnicodeString& s, TrimSet set) {
    int32_t start = 0;
    int32_t end = s.length();
    while (start < end) {
        UChar32 c = s.char32At(start);
        if (!inTrimSet(c, set)) break;
        start += U16_LENGTH(c);
    }
    // Stopping at start makes an all-blank text come out empty. For " a " start is 1 and end goes
    // from 3 to 2, which leaves one unit.
    while (end > start) {
        int32_t prev = s.moveIndex32(end, -1);
        if (!inTrimSet(s.char32At(prev), set)) break;
        end = prev;
    }
    return icu::UnicodeString(s, start, end - start);
}

std::string trim(std::string_view utf8, TrimSet set) { return toUtf8(trimU16(toUtf16(utf8), set)); }

icu::UnicodeString lowerU16(const icu::UnicodeString& s) {
    // toLower changes the string in place, so it works on a copy and the caller's text stays as it
    // was.
    icu::UnicodeString out(s);
    out.toLower(icu::Locale::getRoot());
    return out;
}

icu::UnicodeString upperU16(const icu::UnicodeString& s) {
    icu::UnicodeString out(s);
    out.toUpper(icu::Locale::getRoot());
    return out;
}

std::string lower(std::string_view utf8) { return toUtf8(lowerU16(toUtf16(utf8))); }
std::string upper(std::string_view utf8) { return toUtf8(upperU16(toUtf16(utf8))); }

bool isAlphanumeric(UChar32 c) {
    // The mask has one bit per general category, so a single AND tests them all. Counting marks
    // keeps a combining accent from splitting a word.
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::vector<icu::UnicodeString> alphanumericRuns(const icu::UnicodeString& s) {
    std::vector<icu::UnicodeString> runs;
    // -1 means that no run is open. "ab, c3" gives the runs 0 to 2 and 4 to 6.
    int32_t start = -1;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (isAlphanumeric(c)) {
            if (start < 0) start = i;
        } else if (start >= 0) {
            runs.emplace_back(s, start, i - start);
            start = -1;
        }
        i += U16_LENGTH(c);
    }
    // A run that reaches the end of the text has no separator after it to close it.
    if (start >= 0) runs.emplace_back(s, start, s.length() - start);
    return runs;
}

}  // namespace text
