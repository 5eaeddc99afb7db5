/*
 * Scores a transcript by reducing both texts to plain comparable words and counting the word edits
 * between them. wer() sends the said and the heard text through the same words(), so a spelling
 * rule added there applies to both sides. Nothing is kept between calls but two constant tables.
 */
#include "Quillet/DevTools/BakeoffScoring.h"

#include <algorithm>
#include <map>
#include <set>

#include <unicode/uchar.h>

#include "Base/UnicodeText.h"

namespace Bakeoff {
namespace {

// Digits and contractions as the spoken sentences spell them; numbers from 15 up stay digits.
const std::map<std::string, std::string>& numberWords() {
    static const std::map<std::string, std::string> table = {
        {"0", "zero"},     {"1", "one"},       {"2", "two"},         {"3", "three"},     {"4", "four"},
        {"5", "five"},     {"6", "six"},       {"7", "seven"},       {"8", "eight"},     {"9", "nine"},
        {"10", "ten"},     {"11", "eleven"},   {"12", "twelve"},     {"13", "thirteen"}, {"14", "fourteen"},
        {"14th", "fourteenth"}, {"%", "percent"}, {"ill", "i'll"}, {"lets", "let's"},
    };
    return table;
}

// Compared after lowercasing and removing apostrophes, so entries must be written that way.
const std::set<std::string>& fillers() {
    static const std::set<std::string> sounds = {"um", "uh", "erm", "er", "ah"};
    return sounds;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Removes straight apostrophes only; words() has already turned the curly ones into these.
std::string withoutApostrophes(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\''), s.end());
    return s;
}

// A whole character counts as part of a word when its first code point is a letter or a number,
// so a letter with a combining accent stays one letter.
bool isWordCharacter(const icu::UnicodeString& s, int32_t start) {
    const UChar32 c = s.char32At(start);
    if (c == '\'') return true;
    const int8_t type = u_charType(c);
    return (U_GC_L_MASK | U_GC_N_MASK) & U_MASK(type);
}

}  // namespace

// The order matters: lowercase, split, trim outer apostrophes, spell out numbers, then drop
// fillers. "Um, 12%" becomes "twelve" and "percent".
std::vector<std::string> words(std::string_view text) {
    std::string lowered = text::lower(text);
    // The leading blank separates the number from the word, so that "12" can be looked up by
    // itself.
    replaceAll(lowered, "%", " percent");
    replaceAll(lowered, "\u2019", "'");

    const icu::UnicodeString u = text::toUtf16(lowered);
    std::vector<std::string> pieces;
    icu::UnicodeString piece;
    text::forEachGrapheme(u, [&](int32_t start, int32_t end) {
        if (isWordCharacter(u, start)) {
            piece.append(u, start, end - start);
        } else if (!piece.isEmpty()) {
            pieces.push_back(text::toUtf8(piece));
            piece.remove();
        }
    });
    // A text that ends in a word has no separator after it to push the last piece.
    if (!piece.isEmpty()) pieces.push_back(text::toUtf8(piece));

    std::vector<std::string> result;
    for (std::string& p : pieces) {
        const auto first = p.find_first_not_of('\'');
        // A piece made of nothing but apostrophes is no word.
        if (first == std::string::npos) continue;
        p = p.substr(first, p.find_last_not_of('\'') - first + 1);
        // Keys carry no apostrophes, so the lookup strips them first; the result is stripped again
        // below, which makes "let's" and "lets" equal.
        if (const auto spelled = numberWords().find(withoutApostrophes(p)); spelled != numberWords().end())
            p = spelled->second;
        std::string word = withoutApostrophes(p);
        if (word.empty() || fillers().contains(word)) continue;
        result.push_back(std::move(word));
    }
    return result;
}

double wer(std::string_view said, std::string_view heard) {
    const std::vector<std::string> s = words(said);
    const std::vector<std::string> h = words(heard);
    // Avoids dividing by zero below.
    if (s.empty()) return h.empty() ? 0.0 : 1.0;

    // One row of the edit-distance table is enough: row[j] is the distance from the said words so
    // far to the first j heard words.
    std::vector<std::size_t> row(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i + 1;
        for (std::size_t j = 1; j <= h.size(); ++j) {
            const std::size_t old = row[j];
            // The three choices are a match or wrong word, an extra heard word, and a missing said
            // word.
            row[j] = std::min({diagonal + (s[i] == h[j - 1] ? 0 : 1), row[j - 1] + 1, old + 1});
            diagonal = old;
        }
    }
    // "leave at five" heard as "leave at nine now" has one wrong and one extra word: 2 / 3, or
    // 67%.
    return static_cast<double>(row.back()) / static_cast<double>(s.size());
}

// Sorts its own copy, so the caller's order is kept; 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace Bakeoff
