// The clean-up guard of TextRules: refuses a language model's text that is no longer an edit of what was said.
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_set>

#include <unicode/uchar.h>

#include "Base/UnicodeText.h"
#include "QuilletCore/TextRules/TextRules.h"

namespace {

using Set = std::unordered_set<std::u16string_view>;

// Compared with lower-cased text, so entries must be lower case.
constexpr std::u16string_view kOpeners[] = {
    u"sure",     u"certainly", u"of course", u"absolutely",     u"here is",
    u"here's",   u"here are",  u"i'd be happy", u"great question", u"as an ai",
};

constexpr std::u16string_view kAssistantPhrases[] = {u"let me know if", u"i hope this helps", u"feel free to"};

// Skipped at the front of a dictated sentence before keepsQuestions() looks for a question word:
// "so um what time is it" is judged from "what".
const Set& fillers() {
    static const Set set{u"okay", u"ok",    u"so",   u"um",    u"uh",    u"well", u"hey", u"alright",
                         u"and",  u"like",  u"yeah", u"right", u"now",   u"also", u"then"};
    return set;
}

const Set& questionWords() {
    static const Set set{u"what", u"what's", u"whats", u"who",   u"who's", u"where",  u"when",  u"why",
                         u"how",  u"which",  u"is",    u"are",   u"can",   u"could",  u"do",    u"does",
                         u"did",  u"will",   u"would", u"should", u"may",  u"shall"};
    return set;
}

// Words the model may add without their counting as new, since fixing grammar often needs them.
// Words under three characters are absent because acceptCleanup() skips those before it looks
// here.
const Set& stopWords() {
    static const Set set{
        u"the",    u"and",    u"but",    u"for",    u"are",    u"was",     u"were",   u"has",   u"have",
        u"had",    u"that",   u"this",   u"with",   u"you",    u"your",    u"our",    u"their", u"its",
        u"it's",   u"not",    u"can",    u"will",   u"would",  u"could",   u"should", u"from",  u"into",
        u"onto",   u"than",   u"then",   u"also",   u"just",   u"there",   u"they",   u"them",  u"she",
        u"him",    u"her",    u"his",    u"who",    u"which",  u"what",    u"when",   u"how",   u"why",
        u"one",    u"two",    u"three",  u"four",   u"five",   u"six",     u"seven",  u"eight", u"nine",
        u"ten",    u"first",  u"second", u"third",  u"i'm",    u"i've",    u"i'll",   u"i'd",   u"don't",
        u"doesn't", u"didn't", u"isn't", u"aren't", u"won't",  u"can't",   u"let's",  u"going", u"want",
        u"there's", u"that's", u"here",  u"been",   u"being",  u"does",    u"did"};
    return set;
}

// Lower-cased, with the curly apostrophe made straight, so that "Don’t" and "don't" are one word.
icu::UnicodeString normalised(const icu::UnicodeString& s) {
    icu::UnicodeString out = text::lowerU16(s);
    out.findAndReplace(icu::UnicodeString(u'\u2019'), icu::UnicodeString(u'\''));
    return out;
}

struct Word {
    std::u16string text;
    std::size_t characters = 0;
    std::size_t sentence = 0;  // how many sentence ends (".", "!", "?", line feed) come before the word
};

bool endsSentence(char16_t c) { return c == u'.' || c == u'!' || c == u'?' || c == u'\n'; }

// Maximal runs of letters, numbers and straight apostrophes, walked by character so that a decomposed
// accent stays inside its word.
std::vector<Word> words(const icu::UnicodeString& input) {
    // The offsets handed out below refer to this normalised copy, not to the input.
    const icu::UnicodeString s = normalised(input);
    std::vector<Word> out;
    Word current;
    std::size_t sentence = 0;
    text::forEachGrapheme(s, [&](int32_t start, int32_t end) {
        const UChar32 c = s.char32At(start);
        const bool inWord = c == u'\'' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK);
        if (inWord) {
            // A word belongs to the sentence in which its first character stands.
            if (current.text.empty()) current.sentence = sentence;
            current.text.append(s.getBuffer() + start, static_cast<std::size_t>(end - start));
            ++current.characters;
            return;
        }
        if (!current.text.empty()) {
            out.push_back(std::move(current));
            // A moved-from word has no dependable content, so start again from a fresh one with
            // its counts at zero.
            current = Word{};
        }
        // Looks at every code unit of the cluster, because a carriage return and line feed form
        // one character and the line feed must still count. "..." adds three, which does no harm:
        // sentence numbers are only compared for equality.
        for (int32_t i = start; i < end; ++i) sentence += endsSentence(s.charAt(i));
    });
    if (!current.text.empty()) out.push_back(std::move(current));
    return out;
}

// True for plain digits that fit a long long, such as "2024"; false for "3rd", an empty word or a
// number too large to hold.
bool isInteger(std::u16string_view word) {
    std::string ascii;
    for (char16_t c : word) {
        if (c < u'0' || c > u'9') return false;
        ascii.push_back(static_cast<char>(c));
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    return !ascii.empty() && ec == std::errc() && end == ascii.data() + ascii.size();
}

bool contains(const icu::UnicodeString& s, std::u16string_view part) {
    return s.indexOf(part.data(), static_cast<int32_t>(part.size()), 0) >= 0;
}

bool startsWith(const icu::UnicodeString& s, std::u16string_view part) {
    return s.startsWith(part.data(), static_cast<int32_t>(part.size()));
}

// A dictated question must survive as a question: with a "?" somewhere, or with its first two words in order.
bool keepsQuestions(const std::vector<Word>& rawWords, const icu::UnicodeString& trimmed,
                    const std::vector<Word>& cleanWords) {
    // One question mark anywhere satisfies the rule for all the dictated questions together.
    if (trimmed.indexOf(u'?') >= 0) return true;
    // Spaces around every word make the search below match whole words only: " is it " is not
    // found in " this it ".
    std::u16string haystack = u" ";
    for (const Word& w : cleanWords) haystack += w.text + u" ";
    if (cleanWords.empty()) haystack = u"  ";  // a space, nothing joined, a space

    // Each pass handles one sentence, a run of words with the same sentence number, and the next
    // pass starts where it ended.
    for (std::size_t first = 0; first < rawWords.size();) {
        std::size_t end = first;
        while (end < rawWords.size() && rawWords[end].sentence == rawWords[first].sentence) ++end;
        std::size_t lead = first;
        while (lead < end && fillers().count(rawWords[lead].text)) ++lead;
        // Needs three words from the question word on, which also keeps lead + 1 in range. "So
        // what time is it" requires " what time " in the cleaned text, while "what now" is too
        // short to be checked.
        if (end - lead >= 3 && questionWords().count(rawWords[lead].text)) {
            const std::u16string needle = u" " + rawWords[lead].text + u" " + rawWords[lead + 1].text + u" ";
            if (haystack.find(needle) == std::u16string::npos) return false;
        }
        first = end;
    }
    return true;
}

}  // namespace

// Applies the checks in turn and refuses at the first that fails: size, assistant phrasing, lost
// questions, too few words left, too many new ones, and last the share of words that were really
// said.
bool TextRules::acceptCleanup(std::string_view rawUtf8, std::string_view cleanedUtf8) {
    const icu::UnicodeString raw = text::toUtf16(rawUtf8);
    const icu::UnicodeString trimmed = text::trimU16(text::toUtf16(cleanedUtf8), text::TrimSet::whitespaceAndNewlines);

    if (trimmed.isEmpty()) return false;
    // The fixed 80 gives short dictations room to grow: 10 characters may become 100, but not 101.
    if (text::graphemeCountU16(trimmed) > 2 * text::graphemeCountU16(raw) + 80) return false;

    const icu::UnicodeString cleanLower = text::lowerU16(trimmed);
    const icu::UnicodeString rawLower = text::lowerU16(raw);
    const icu::UnicodeString rawNormalised = normalised(raw);
    for (std::u16string_view opener : kOpeners) {
        // An opener the speaker used anywhere is allowed. The raw side has its apostrophes made
        // straight, so a curly "here’s" also counts as said.
        if (startsWith(cleanLower, opener) && !contains(rawNormalised, opener)) return false;
    }
    for (std::u16string_view phrase : kAssistantPhrases) {
        if (contains(cleanLower, phrase) && !contains(rawLower, phrase)) return false;
    }

    const std::vector<Word> cleanWords = words(trimmed);
    const std::vector<Word> rawWords = words(raw);
    if (!keepsQuestions(rawWords, trimmed, cleanWords)) return false;

    // At least three tenths of the word count must remain: of 10 words, 3 pass and 2 do not.
    // Dictations of up to three words are exempt, since removing a filler can halve them.
    if (rawWords.size() > 3 && 10 * cleanWords.size() < 3 * rawWords.size()) return false;

    // Holds views into rawWords, which must stay alive and unchanged while the set is in use.
    std::unordered_set<std::u16string_view> said;
    for (const Word& w : rawWords) said.insert(w.text);
    std::size_t content = 0;
    std::size_t kept = 0;
    std::size_t added = 0;
    for (const Word& w : cleanWords) {
        // Short words and digits are left out of all three counts, so writing "two" as "2" is not
        // held against the model.
        if (w.characters < 3 || isInteger(w.text)) continue;
        ++content;
        if (said.count(w.text)) {
            ++kept;
        } else if (!stopWords().count(w.text)) {
            // An unsaid stop word reaches neither kept nor added, but it has already raised
            // content and so lowers the kept share below.
            ++added;
        }
    }
    // Below 16 dictated words two new ones are tolerated; from there an eighth, rounded down, so
    // 16 words still allow 2 and 24 allow 3.
    if (rawWords.size() < 16 ? added >= 3 : added > rawWords.size() / 8) return false;

    // With one or two words to judge, a single change would swing the share too far.
    if (content < 3) return true;
    // Six tenths in whole numbers: with 5 content words, 3 kept pass (30 against 30) and 2 do not.
    return 10 * kept >= 6 * content;
}
