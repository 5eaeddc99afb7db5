/*
 * Cuts text at places a reader would accept, working on grapheme clusters so that no visible
 * character is split. UTF-8 input is converted to UTF-16 for ICU, examined, and converted back.
 * One function drops repeated characters from the end; the other tries sentence ends, then clause
 * punctuation, then the last space, and asks the caller's encoder whether each candidate is long
 * enough.
 */
#include "PellarCore/Text/TextBoundaries.h"

#include "Base/UnicodeText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

namespace {
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& s) {
    std::vector<icu::UnicodeString> clusters;
    text::forEachGrapheme(s, [&](int32_t start, int32_t end) { clusters.emplace_back(s, start, end - start); });
    return clusters;
}

icu::UnicodeString join(const std::vector<icu::UnicodeString>& clusters, std::size_t count) {
    icu::UnicodeString s;
    for (std::size_t i = 0; i < count; ++i) s += clusters[i];
    return s;
}
}  // namespace

// Compares whole clusters: "abc!!!" with "!" and upto 2 gives "abc!", while "e" does not match an
// e that carries a combining accent. When nothing is removed the original string is returned
// without conversion.
std::string trimmingFromEnd(const std::string& textValue, const std::string& character, int upto) {
    if (upto <= 0) return textValue;
    const auto clusters = graphemes(text::toUtf16(textValue));
    const auto wanted = text::toUtf16(character);
    std::size_t end = clusters.size();
    int removed = 0;
    while (end > 0 && removed < upto && clusters[end - 1] == wanted) {
        --end;
        ++removed;
    }
    if (removed == 0) return textValue;
    return text::toUtf8(join(clusters, end));
}

namespace {
bool isOneOf(const icu::UnicodeString& cluster, std::initializer_list<const char*> members) {
    for (const char* m : members)
        if (cluster == icu::UnicodeString::fromUTF8(m)) return true;
    return false;
}

bool isSentenceTerminator(const icu::UnicodeString& c) {
    return isOneOf(c, {".", "!", "?", "\u2026", "\u3002", "\uFF01", "\uFF1F"});
}
bool isClausePunctuation(const icu::UnicodeString& c) { return isOneOf(c, {",", ";", ":", "-", "\u2013"}); }
bool isClosing(const icu::UnicodeString& c) {
    return isOneOf(c, {"\"", "'", "\u201D", "\u2019", ")", "]", "}", "\u00BB", "\u300D"});
}

bool isLineBreakCodePoint(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool containsLineBreak(const icu::UnicodeString& c) {
    for (int32_t i = 0; i < c.length(); i = c.moveIndex32(i, 1))
        if (isLineBreakCodePoint(c.char32At(i))) return true;
    return false;
}

// A cluster of white space or line breaks only.
bool isWhitespace(const icu::UnicodeString& c) {
    if (c.isEmpty()) return false;
    for (int32_t i = 0; i < c.length(); i = c.moveIndex32(i, 1))
        if (!u_hasBinaryProperty(c.char32At(i), UCHAR_WHITE_SPACE) && !isLineBreakCodePoint(c.char32At(i)))
            return false;
    return true;
}
}  // namespace

std::optional<std::string> lastNaturalBoundary(const std::string& textValue, int minTokenCount,
                                               const std::function<std::vector<int>(const std::string&)>& encode) {
    const icu::UnicodeString u = text::toUtf16(textValue);
    const auto clusters = graphemes(u);
    // The count is taken on the trimmed prefix, but callers return the prefix untrimmed. The cast
    // keeps the comparison signed.
    auto longEnough = [&](const icu::UnicodeString& prefix) {
        const auto trimmed = text::trimU16(prefix, text::TrimSet::whitespaceAndNewlines);
        return static_cast<long long>(encode(text::toUtf8(trimmed)).size()) >= minTokenCount;
    };

    // 1. Sentence ends. A sentence's range is its segment without trailing white space, line breaks kept.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> sentences(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    // If ICU cannot supply an iterator, the search goes on with clause punctuation.
    if (U_SUCCESS(status)) {
        sentences->setText(u);
        std::vector<std::pair<int32_t, int32_t>> ranges;
        for (int32_t start = sentences->first(), end = sentences->next(); end != icu::BreakIterator::DONE;
             start = end, end = sentences->next()) {
            int32_t last = end;
            while (last > start) {
                const UChar32 c = u.char32At(u.moveIndex32(last, -1));
                // Spaces are dropped from the end, but a line break stops the loop because it can
                // itself mark a boundary.
                if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || isLineBreakCodePoint(c)) break;
                last = u.moveIndex32(last, -1);
            }
            ranges.emplace_back(start, last);
        }
        // Going backwards makes the first accepted candidate the longest. "One. Two and" has the
        // ranges 0-4 and 5-12; the last is unfinished, so "One." is tried.
        for (std::size_t i = ranges.size(); i-- > 0;) {
            const auto [start, end] = ranges[i];
            // A sentence followed by another one has ended; the last one must prove it by a
            // terminator or a line break.
            bool boundary = i + 1 < ranges.size();
            if (!boundary) {
                const auto sentence = graphemes(icu::UnicodeString(u, start, end - start));
                std::size_t content = sentence.size();
                // Looks behind closing quotes and brackets, so that a full stop inside a quotation
                // still counts.
                while (content > 0 && (isWhitespace(sentence[content - 1]) || isClosing(sentence[content - 1])))
                    --content;
                for (std::size_t k = content; k < sentence.size() && !boundary; ++k)
                    boundary = containsLineBreak(sentence[k]);
                if (content > 0 && isSentenceTerminator(sentence[content - 1])) boundary = true;
            }
            if (!boundary) continue;
            const icu::UnicodeString candidate(u, 0, end);
            if (longEnough(candidate)) return text::toUtf8(candidate);
        }
    }

    // 2. Clause punctuation followed by white space or the end.
    for (std::size_t k = clusters.size(); k >= 1; --k) {
        if (!isClausePunctuation(clusters[k - 1])) continue;
        // The hyphen in "3-4" is no boundary, since a digit follows it.
        if (k != clusters.size() && !isWhitespace(clusters[k])) continue;
        const auto candidate = join(clusters, k);
        if (longEnough(candidate)) return text::toUtf8(candidate);
    }

    // 3. Before the last space.
    const int32_t space = u.lastIndexOf(static_cast<UChar>(0x20));
    if (space >= 0) {
        // The space itself is left out of the candidate.
        const icu::UnicodeString candidate(u, 0, space);
        if (longEnough(candidate)) return text::toUtf8(candidate);
    }
    return std::nullopt;
}
