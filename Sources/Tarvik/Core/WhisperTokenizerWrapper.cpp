/*
 * Adapts a vocabulary tokenizer to 64-bit ids and splits token sequences into words. The
 * constructor resolves the special ids first, because the language set and the word splits compare
 * ids with specialTokenBegin. A split starts from the script that dominates the decoded text: one
 * path yields the shortest runs of tokens that decode to whole characters, the other takes those
 * runs and joins them into words at blanks. Members are filled during construction and only read
 * afterwards.
 */
#include "Tarvik/Core/WhisperTokenizerWrapper.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "Base/UnicodeText.h"

namespace {

// The first of the texts the vocabulary holds, else the fallback id.
std::int64_t resolve(const TokenizerWrapper& tokenizer, std::initializer_list<const char*> texts, std::int64_t fallback) {
    for (const char* text : texts)
        if (auto id = tokenizer.convertTokenToId(text)) return *id;
    return fallback;
}

// The initializers are positional, so their order must follow the members of SpecialTokens; two
// swapped lines would exchange ids without any lookup failing.
SpecialTokens resolveSpecialTokens(const TokenizerWrapper& t) {
    return SpecialTokens{
        resolve(t, {"<|endoftext|>"}, 50257),
        resolve(t, {"<|en|>"}, 50259),
        // English-only vocabularies name it "<|nocaptions|>"; the fallback only suits the multilingual one.
        resolve(t, {"<|nospeech|>", "<|nocaptions|>"}, 50362),
        resolve(t, {"<|notimestamps|>"}, 50363),
        resolve(t, {"<|endoftext|>"}, 50257),
        resolve(t, {"<|startofprev|>"}, 50361),
        resolve(t, {"<|startoftranscript|>"}, 50258),
        resolve(t, {"<|0.00|>"}, 50364),
        resolve(t, {"<|transcribe|>"}, 50359),
        resolve(t, {"<|translate|>"}, 50358),
        resolve(t, {" "}, 220),
    };
}

// Ids outside 0 to INT_MAX are dropped rather than clamped, so the result can be shorter than the
// input and its positions need not match.
std::vector<int> narrowed(const std::vector<std::int64_t>& tokens) {
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (auto token : tokens)
        if (token >= 0 && token <= INT_MAX) ids.push_back(static_cast<int>(token));
    return ids;
}

std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& s) {
    std::vector<icu::UnicodeString> clusters;
    text::forEachGrapheme(s, [&](int32_t start, int32_t end) { clusters.emplace_back(s, start, end - start); });
    return clusters;
}

// U+FFFD, taken by the split below as the sign that a run of tokens stops inside a character.
constexpr UChar kReplacement = 0xFFFD;

}  // namespace

// The special tokens are resolved from the member, not from the parameter, which has been moved
// from by then. This relies on tokenizer being declared before specialTokens_ in the class.
WhisperTokenizerWrapper::WhisperTokenizerWrapper(TokenizerWrapper t, std::optional<std::filesystem::path> folder)
    : tokenizer(std::move(t)), tokenizerFolder(std::move(folder)), specialTokens_(resolveSpecialTokens(tokenizer)) {
    for (const auto& [name, code] : Constants::languages()) {
        auto id = tokenizer.convertTokenToId("<|" + code + "|>");
        if (id && *id > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*id);
    }
}

std::vector<std::int64_t> WhisperTokenizerWrapper::encode(const std::string& text) const {
    const auto ids = tokenizer.encode(text);
    return std::vector<std::int64_t>(ids.begin(), ids.end());
}

std::string WhisperTokenizerWrapper::decode(const std::vector<std::int64_t>& tokens) const {
    return tokenizer.decode(narrowed(tokens));
}

std::optional<std::int64_t> WhisperTokenizerWrapper::convertTokenToId(const std::string& token) const {
    if (auto id = tokenizer.convertTokenToId(token)) return *id;
    return std::nullopt;
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(std::int64_t id) const {
    // The range is checked before the cast, since a narrowed large id could come out as the id of
    // a different token.
    if (id < 0 || id > INT_MAX) return std::nullopt;
    return tokenizer.convertIdToToken(static_cast<int>(id));
}

WordTokenSplit WhisperTokenizerWrapper::splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const {
    // Only text tokens vote on the language: the Latin letters in a marker such as "<|en|>" would
    // otherwise count as text. The split itself still gets every token.
    std::vector<std::int64_t> textTokens;
    for (auto id : tokenIds)
        if (id < specialTokens_.specialTokenBegin) textTokens.push_back(id);
    const auto language = dominantLanguageCode(decode(textTokens));
    static const std::set<std::string> unicodeSplit = {"zh", "ja", "th", "lo", "my", "yue"};
    if (language && unicodeSplit.count(*language)) return splitTokensOnUnicode(tokenIds);
    return splitTokensOnSpaces(tokenIds);
}

// Grows a run token by token and closes it once its text has no unfinished character. If "é" is
// spread over two tokens, the first decodes to U+FFFD while the full text has "é" at that place,
// so the run goes on; with the second it decodes to "é" and becomes one piece.
WordTokenSplit WhisperTokenizerWrapper::splitTokensOnUnicode(const std::vector<std::int64_t>& tokens) const {
    WordTokenSplit split;
    if (tokens.empty()) return split;
    const auto full = graphemes(text::toUtf16(decode(tokens)));
    std::size_t offset = 0;
    std::vector<std::int64_t> run;
    for (auto token : tokens) {
        run.push_back(token);
        const std::string piece = decode(run);
        const auto clusters = graphemes(text::toUtf16(piece));
        bool complete = true;
        // The first cluster containing U+FFFD settles whether the run is complete; a run with none
        // is complete as it stands.
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            if (clusters[i].indexOf(kReplacement) < 0) continue;
            // A replacement character the whole text has at the same place is final: no later token
            // completes it.
            const std::size_t at = offset + i;
            complete = at < full.size() && full[at] == icu::UnicodeString(kReplacement);
            break;
        }
        if (!complete) continue;
        split.words.push_back(piece);
        split.wordTokens.push_back(std::move(run));
        // A moved-from vector has no specified content, so it is cleared before the next run
        // starts.
        run.clear();
        // Counted in grapheme clusters, not in tokens or bytes, because it indexes the clusters of
        // the full text.
        offset += clusters.size();
    }
    return split;
}

// Joins a piece to the word before it unless something starts a new word. The pieces " hel", "lo",
// "," and " world" give " hello", "," and " world". A piece after punctuation joins that
// punctuation: "don", "'" and "t" give "don" and "'t".
WordTokenSplit WhisperTokenizerWrapper::splitTokensOnSpaces(const std::vector<std::int64_t>& tokens) const {
    const WordTokenSplit pieces = splitTokensOnUnicode(tokens);
    WordTokenSplit split;
    for (std::size_t i = 0; i < pieces.words.size(); ++i) {
        const std::string& piece = pieces.words[i];
        const auto& ids = pieces.wordTokens[i];
        const bool special = !ids.empty() && ids.front() >= specialTokens_.specialTokenBegin;
        const bool spaced = !piece.empty() && piece.front() == ' ';
        const icu::UnicodeString trimmed = text::trimU16(text::toUtf16(piece), text::TrimSet::spaceTab);
        // The length test comes first, so an empty piece is never indexed. u_ispunct covers the
        // Unicode punctuation categories but not symbols, so a lone "+" joins the previous word.
        const bool punctuation = trimmed.countChar32() == 1 && u_ispunct(trimmed.char32At(0));
        // The first piece starts a word whatever it holds, which also ensures that back() below
        // has an element.
        if (special || spaced || punctuation || split.words.empty()) {
            split.words.push_back(piece);
            split.wordTokens.push_back(ids);
        } else {
            split.words.back() += piece;
            split.wordTokens.back().insert(split.wordTokens.back().end(), ids.begin(), ids.end());
        }
    }
    return split;
}

std::optional<std::string> dominantLanguageCode(std::string_view textValue) {
    // Letters per script, in order of first appearance, so that a tie goes to the earlier script.
    std::vector<std::pair<std::string, std::size_t>> counts;
    const auto* bytes = reinterpret_cast<const uint8_t*>(textValue.data());
    const auto length = static_cast<int32_t>(textValue.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past the bytes it reads and gives a negative value for malformed UTF-8,
        // which is then skipped.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN)
            continue;
        std::string key;
        switch (script) {
            case USCRIPT_HAN: key = "zh"; break;
            case USCRIPT_HIRAGANA:
            case USCRIPT_KATAKANA:
            case USCRIPT_KATAKANA_OR_HIRAGANA: key = "ja"; break;
            case USCRIPT_THAI: key = "th"; break;
            case USCRIPT_LAO: key = "lo"; break;
            case USCRIPT_MYANMAR: key = "my"; break;
            // Other scripts are counted too, under a "#" key, so they can outvote the ones with a
            // language: three Latin letters and two Han characters give none. Kanji and kana are
            // counted apart, so "日本語です", with three Han and two Hiragana, gives "zh".
            default: key = "#" + std::to_string(static_cast<int>(script));
        }
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == key; });
        if (it == counts.end()) counts.emplace_back(key, 1);
        else ++it->second;
    }
    const std::pair<std::string, std::size_t>* best = nullptr;
    for (const auto& entry : counts)
        if (!best || entry.second > best->second) best = &entry;
    if (!best || best->first.front() == '#') return std::nullopt;
    return best->first;
}
