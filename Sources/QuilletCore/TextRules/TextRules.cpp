#include "QuilletCore/TextRules/TextRules.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include "Base/UnicodeText.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Rule {
    std::unique_ptr<icu::RegexPattern> pattern;  // null when it failed to compile; the rule is then skipped
    icu::UnicodeString replacement;              // a template: "$1" names a capture group
};

Rule makeRule(const char16_t* pattern, const char16_t* replacement) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status)) compiled.reset();
    return Rule{std::move(compiled), icu::UnicodeString(replacement)};
}

// Compiled once; patterns are shared between threads, each call makes its own matcher.
const std::vector<Rule>& tidyRules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        // A match that may begin with white space only begins where a run of it begins ("(?<!\s)") or
        // where the previous match ended ("\G"), and the white space after a sentence end is taken whole
        // ("\s*+"). Neither changes what matches, since a start inside a run can only succeed where the
        // start of that run already did; they keep a long run of spaces or line breaks from costing time
        // quadratic in its length.
        //
        // "scratch that" drops itself and everything since the last sentence end (or the start of the text).
        r.push_back(makeRule(uR"((^|[.!?]\s*+)[^.!?]*?\bscratch that\b[,.]?\s*)", u"$1"));
        r.push_back(makeRule(uR"((?:,|\G|(?<!\s))\s*\b(new paragraph)\b[,.]?\s*)", u"\n\n"));
        r.push_back(makeRule(uR"((?:,|\G|(?<!\s))\s*\b(new line|next line)\b[,.]?\s*)", u"\n"));
        r.push_back(makeRule(uR"((?:,|\G|(?<!\s))\s*\b(u+m+|u+h+|e+r+m+|hmm+|ah+)\b[,.]?(\s*))", u"$2"));
        r.push_back(makeRule(uR"(\b(\w+)(\s+\1\b)+)", u"$1"));
        r.push_back(makeRule(uR"([ \t]{2,})", u" "));
        r.push_back(makeRule(uR"((?<!\s)\s+([,.!?]))", u"$1"));
        return r;
    }();
    return rules;
}

icu::UnicodeString apply(const Rule& rule, const icu::UnicodeString& input) {
    if (!rule.pattern) return input;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(input, status));
    if (U_FAILURE(status)) return input;
    // A long run of repeated words keeps one backtrack state per repeat; let the states grow on the heap
    // rather than stop the match quietly at ICU's default limit.
    matcher->setStackLimit(0, status);
    icu::UnicodeString out = matcher->replaceAll(rule.replacement, status);
    return U_SUCCESS(status) ? out : input;
}

// Upper-cases the first letter of the text and of every sentence, after ".", "!", "?" or a line feed.
icu::UnicodeString capitalise(const icu::UnicodeString& s) {
    icu::UnicodeString out;
    bool capital = true;
    text::forEachGrapheme(s, [&](int32_t start, int32_t end) {
        const UChar32 first = s.char32At(start);
        if (capital && u_hasBinaryProperty(first, UCHAR_ALPHABETIC)) {
            out += text::upperU16(icu::UnicodeString(s, start, end - start));
            capital = false;
            return;
        }
        out.append(s, start, end - start);
        const bool single = end - start == 1;
        if (single && (first == u'.' || first == u'!' || first == u'?' || first == u'\n')) {
            capital = true;
        } else if (!u_hasBinaryProperty(first, UCHAR_WHITE_SPACE)) {
            capital = false;
        }
    });
    return out;
}

icu::UnicodeString bare(const icu::UnicodeString& s) {
    const icu::UnicodeString lowered = text::lowerU16(s);
    icu::UnicodeString out;
    for (int32_t i = 0; i < lowered.length();) {
        const UChar32 c = lowered.char32At(i);
        if (text::isAlphanumeric(c)) out.append(c);
        i += U16_LENGTH(c);
    }
    return out;
}

// A backslash before every ASCII character that is not a letter or digit makes the key match itself only.
icu::UnicodeString escapeLiteral(const icu::UnicodeString& key) {
    icu::UnicodeString out;
    for (int32_t i = 0; i < key.length(); ++i) {
        const char16_t c = key.charAt(i);
        const bool asciiAlnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (c < 0x80 && !asciiAlnum) out.append(u'\\');
        out.append(c);
    }
    return out;
}

// The dictionary and the snippets change only when the user edits them, so the few patterns built from
// them last are kept compiled. A compiled pattern is shared between threads; each call makes its own matcher.
std::shared_ptr<const icu::RegexPattern> compileWholeWords(const icu::UnicodeString& pattern) {
    static std::mutex mutex;
    static std::list<std::pair<icu::UnicodeString, std::shared_ptr<const icu::RegexPattern>>> recent;
    constexpr std::size_t kKept = 4;
    {
        std::lock_guard lock(mutex);
        for (auto it = recent.begin(); it != recent.end(); ++it) {
            if (it->first == pattern) {
                recent.splice(recent.begin(), recent, it);
                return it->second;
            }
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::shared_ptr<const icu::RegexPattern> compiled(
        icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    std::lock_guard lock(mutex);
    recent.emplace_front(pattern, compiled);
    if (recent.size() > kKept) recent.pop_back();
    return compiled;
}

icu::UnicodeString replaceWholeWords(const icu::UnicodeString& input, const Pairs& pairs) {
    std::map<icu::UnicodeString, icu::UnicodeString> replacements;
    std::vector<std::pair<icu::UnicodeString, std::size_t>> keys;  // key, length in characters
    for (const auto& [from, to] : pairs) {
        icu::UnicodeString key = text::lowerU16(text::trimU16(text::toUtf16(from), text::TrimSet::spaceTab));
        if (key.isEmpty() || replacements.count(key)) continue;
        replacements.emplace(key, text::toUtf16(to));
        keys.emplace_back(key, text::graphemeCountU16(key));
    }
    if (keys.empty()) return input;

    // Longest first, so that at any position the longest key that fits wins.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Letters, marks, digits or an underscore on either side make the key part of a longer word; "can"
    // never matches the front of "can't".
    icu::UnicodeString pattern(u"(?<![\\p{L}\\p{M}\\p{N}_])(?:");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) pattern.append(u'|');
        pattern.append(escapeLiteral(keys[i].first));
    }
    pattern.append(u")(?![\\p{L}\\p{M}\\p{N}_])(?!['\u2019]t\\b)");

    const auto compiled = compileWholeWords(pattern);
    if (!compiled) return input;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status)) return input;

    // Replacements are spliced in by hand: a "$" or "\" in them is text, not a template.
    icu::UnicodeString out;
    int32_t copied = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        out.append(input, copied, start - copied);
        const icu::UnicodeString matched(input, start, end - start);
        // A match that only folds equal ("STRASSE" for "straße") is not found here and stays as said.
        const auto it = replacements.find(text::lowerU16(matched));
        out.append(it != replacements.end() ? it->second : matched);
        copied = end;
    }
    if (U_FAILURE(status)) return input;
    out.append(input, copied, input.length() - copied);
    return out;
}

}  // namespace

int TextRules::wordCount(std::string_view textUtf8) {
    const icu::UnicodeString s = text::toUtf16(textUtf8);
    int count = 0;
    bool inWord = false;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        const bool space = text::inTrimSet(c, text::TrimSet::whitespaceAndNewlines);
        if (!space && !inWord) ++count;
        inWord = !space;
        i += U16_LENGTH(c);
    }
    return count;
}

std::string TextRules::basicTidy(std::string_view raw) {
    icu::UnicodeString s = text::toUtf16(raw);
    for (const Rule& rule : tidyRules()) s = apply(rule, s);
    s = capitalise(s);
    return text::toUtf8(text::trimU16(s, text::TrimSet::spaceTab));
}

std::string TextRules::applyCorrections(std::string_view textUtf8, const Pairs& pairs) {
    return text::toUtf8(replaceWholeWords(text::toUtf16(textUtf8), pairs));
}

std::string TextRules::expandSnippets(std::string_view textUtf8, const Pairs& pairs) {
    const icu::UnicodeString s = text::toUtf16(textUtf8);
    const icu::UnicodeString whole = bare(s);
    if (!whole.isEmpty()) {
        for (const auto& [trigger, expansion] : pairs) {
            if (bare(text::toUtf16(trigger)) == whole) return expansion;
        }
    }
    return text::toUtf8(replaceWholeWords(s, pairs));
}
