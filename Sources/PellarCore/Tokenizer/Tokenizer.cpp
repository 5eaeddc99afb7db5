/*
 * Loads a tokenizer's JSON files from a folder or the hub and builds a byte-pair-encoding
 * tokenizer that maps text to ids and back. Construction checks the JSON and fills the lookup
 * tables, throwing TokenizerError on malformed data. Encoding cuts the text around added tokens,
 * splits the plain stretches by a pattern, rewrites their bytes as printable characters and merges
 * those by rank. Decoding looks the tokens up and undoes the byte mapping. The text methods share
 * one piece of changing state, the merge cache, which a mutex guards.
 */
#include "PellarCore/Tokenizer/Tokenizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "PellarCore/Hub/HubApiWrapper.h"
#include "Base/JsonNesting.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tokenizer {

// ---------------------------------------------------------------------------------------------
// Files

const std::vector<std::string>& ConfigurationLoader::fileNames() {
    // fromHub passes these names to the hub's snapshot as the files wanted, so a name missing here
    // is not asked for.
    static const std::vector<std::string> names = {"config.json", "tokenizer_config.json", "chat_template.jinja",
                                                   "chat_template.json", "tokenizer.json"};
    return names;
}

ConfigurationLoader ConfigurationLoader::fromFolder(fs::path folder) { return ConfigurationLoader(std::move(folder)); }

ConfigurationLoader ConfigurationLoader::fromHub(const std::string& repoId, const std::string& revision,
                                                 const HubApiWrapper& hub) {
    HubApiWrapper::Repo repo{repoId, HubApiWrapper::RepoType::models};
    return ConfigurationLoader(hub.snapshot(repo, revision, fileNames(), nullptr));
}

namespace {

json readJsonFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TokenizerError("Could not read " + file.filename().string());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The iterator stops alike at the end of the file and on a read error; bad() tells them apart,
    // so a half-read file is not parsed.
    if (in.bad()) throw TokenizerError("Could not read " + file.filename().string());
    // The depth is checked on the raw text, before the parser builds nested values from it.
    if (!jsonNestingWithin(text))
        throw TokenizerError(file.filename().string() + " is nested more than " + std::to_string(kMaxJsonNesting) +
                             " levels deep");
    // With exceptions turned off, the parser reports bad input as a discarded value, which becomes
    // a TokenizerError naming the file.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw TokenizerError(file.filename().string() + " is not valid JSON");
    return parsed;
}

}  // namespace

std::optional<json> ConfigurationLoader::tokenizerConfig() const {
    const fs::path file = folder_ / "tokenizer_config.json";
    // A folder may lack this file; one that is present but cannot be read or parsed throws.
    if (!fs::is_regular_file(file)) return std::nullopt;
    return readJsonFile(file);
}

json ConfigurationLoader::tokenizerData() const {
    const fs::path file = folder_ / "tokenizer.json";
    if (!fs::is_regular_file(file)) throw TokenizerError("Required configuration file missing: tokenizer.json");
    return readJsonFile(file);
}

// The result lines up with the input: an unknown token leaves nullopt at its own index instead of
// being dropped.
std::vector<std::optional<int>> Tokenizer::convertTokensToIds(const std::vector<std::string>& tokens) const {
    std::vector<std::optional<int>> out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) out.push_back(convertTokenToId(t));
    return out;
}

std::vector<std::optional<std::string>> Tokenizer::convertIdsToTokens(const std::vector<int>& ids) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    for (int id : ids) out.push_back(convertIdToToken(id));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The generic tokenizer

namespace {

std::string utf8Of(UChar32 c) {
    std::string out;
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    // Sets the error flag for a value that cannot be encoded, for which U+FFFD is returned.
    U8_APPEND(buffer, length, 4, c, error);
    if (error) return "\uFFFD";
    out.assign(buffer, static_cast<std::size_t>(length));
    return out;
}

// The 256 bytes as printable characters: the visible ones stand for themselves, the others take
// the code points from U+0100 up, in byte order.
struct ByteTable {
    std::array<std::string, 256> toText;
    std::unordered_map<UChar32, unsigned char> toByte;
    ByteTable() {
        // Bytes 0 to 32 are the first that are not visible, so they take 256 to 288: a space, byte
        // 32, becomes U+0120. Byte 127 is next and takes 289.
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            bool visible = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            UChar32 c = visible ? b : next++;
            toText[static_cast<std::size_t>(b)] = utf8Of(c);
            // No two bytes share a character, since visible ones stay below 256 and the others
            // start there; the mapping can therefore be undone exactly.
            toByte[c] = static_cast<unsigned char>(b);
        }
    }
};

const ByteTable& byteTable() {
    static const ByteTable table;
    return table;
}

// A special token is written either as plain text or as an object with a "content" string; any
// other form counts as absent.
std::optional<std::string> tokenText(const json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
        auto content = it->find("content");
        if (content != it->end() && content->is_string()) return content->get<std::string>();
    }
    return std::nullopt;
}

// Splits UTF-8 text into its code points, each as UTF-8.
std::vector<std::string> codePoints(std::string_view text) {
    std::vector<std::string> out;
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // Moves i past one code point, or past the bytes of an ill-formed sequence, so the pieces
        // joined together give the input again.
        U8_NEXT(bytes, i, length, c);
        out.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string lossyUtf8(const std::string& bytes) {
    if (bytes.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    // This call has no room to write and only measures. It leaves a buffer overflow status, and
    // ICU functions do nothing when handed a failure, so the status must be reset before the
    // second call.
    u_strFromUTF8WithSub(nullptr, 0, &needed, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr,
                         &status);
    // The extra unit leaves room for the terminating zero.
    std::vector<UChar> utf16(static_cast<std::size_t>(needed) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &needed, bytes.data(),
                         static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    std::string out;
    icu::UnicodeString(utf16.data(), needed).toUTF8String(out);
    return out;
}

// A token matched literally in the text, before any splitting or merging. lstrip and rstrip make
// it swallow the white space on its left or right; special lets decode leave it out.
struct AddedToken {
    int id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
};

// One step of the template that wraps an encoded text: either the text's own ids or a fixed list.
// A sequence piece leaves ids empty.
struct TemplatePiece {
    bool isSequence = false;  // the text itself
    std::vector<int> ids;     // a special token's ids
};

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The tables behind PreTrainedTokenizer. The constructor fills everything but the cache, and the
// methods here are const, so the cache is the one member they change.
struct PreTrainedTokenizer::Impl {
    std::unordered_map<std::string, int> vocab;
    // The way back from vocab; when several tokens share an id, the first one read is kept.
    std::unordered_map<int, std::string> idToToken;
    // Merge priority by pair of neighbouring symbols: the lowest number is merged first.
    std::map<std::pair<std::string, std::string>, int> ranks;

    std::vector<AddedToken> added;                     // longest content first
    std::unordered_map<std::string, int> addedByText;
    std::unordered_map<int, std::size_t> addedById;    // index into `added`
    // Marks the bytes that some added token starts with, so splitAdded can pass over other
    // positions without comparing tokens.
    std::array<bool, 256> addedFirstBytes{};

    bool byteLevelPreTokenizer = false;
    bool addPrefixSpace = false;
    bool useRegex = true;
    bool byteLevelDecoder = false;
    std::vector<TemplatePiece> singleTemplate;  // empty: no special tokens are added
    // Null when no pattern applies; tokenizePlain then takes a plain stretch as one piece.
    std::unique_ptr<icu::RegexPattern> split;

    mutable std::mutex cacheMutex;
    // From a word, already byte-mapped where that applies, to its final symbols.
    mutable std::unordered_map<std::string, std::vector<std::string>> cache;

    std::vector<std::string> bpe(const std::string& word) const;
    std::vector<std::string> tokenizePlain(const std::string& text) const;
    // Text split around added tokens: (id, -) for an added token, (-1, text) for plain text.
    std::vector<std::pair<int, std::string>> splitAdded(const std::string& text) const;
};

namespace {

// Alternatives are tried in order: contractions, then letters, digits and other symbols, each with
// at most one leading space, then white space. The lookahead leaves the last space of a run to the
// word after it: "a", two spaces and "b" give "a", " " and " b". Every character fits some
// alternative, so the matches leave no gaps.
constexpr const char* kByteLevelSplit =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

int requireId(const json& value, const std::string& what) {
    // Negative ids are refused because splitAdded uses -1 to mark plain text. Reading the value as
    // long long catches 2147483648 here, before it is narrowed to int.
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > INT_MAX)
        throw TokenizerError("tokenizer.json: " + what + " must be a non-negative integer id");
    return value.get<int>();
}

std::string requireString(const json& value, const std::string& what) {
    if (!value.is_string()) throw TokenizerError("tokenizer.json: " + what + " must be a string");
    return value.get<std::string>();
}

// An optional true-or-false option of a tokenizer.json part.
bool flag(const json& part, const char* key, bool fallback, const std::string& what) {
    auto it = part.find(key);
    // An explicit null counts as absent, but a quoted "true" is refused.
    if (it == part.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw TokenizerError("tokenizer.json: " + what + "'s " + key + " must be true or false");
    return it->get<bool>();
}

std::string typeOf(const json& part) {
    if (!part.is_object()) return "";
    auto type = part.find("type");
    return type != part.end() && type->is_string() ? type->get<std::string>() : "";
}

}  // namespace

// Parts are read in an order that later ones rely on: the vocabulary before the merges, which are
// checked against it, and the added tokens before the template, which may name them. Broken data
// and a model other than BPE throw in either mode. For other unsupported parts, such as a
// normalizer, strict decides: with it the constructor throws, without it the part is ignored.
PreTrainedTokenizer::PreTrainedTokenizer(const json& tokenizerConfig, const json& tokenizerData, bool strict)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    if (!tokenizerData.is_object()) throw TokenizerError("tokenizer.json must hold an object");
    auto model = tokenizerData.find("model");
    if (model == tokenizerData.end() || !model->is_object()) throw TokenizerError("tokenizer.json has no model");
    // A model that gives no type is taken as BPE; one whose type is not a string is refused.
    const std::string kind = model->contains("type") ? typeOf(*model) : "BPE";
    if (kind != "BPE") throw TokenizerError("The tokenizer type '" + kind + "' is not supported.");

    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw TokenizerError("tokenizer.json: the model has no vocabulary");
    for (const auto& [token, id] : vocab->items()) {
        int value = requireId(id, "the vocabulary entry \"" + token + "\"");
        m.vocab[token] = value;
        m.idToToken.emplace(value, token);
    }
    if (auto merges = model->find("merges"); merges != model->end() && !merges->is_null()) {
        if (!merges->is_array()) throw TokenizerError("tokenizer.json: merges must be a list");
        // A merge's rank is its position in the list, so the order of the list is the order of
        // priority.
        int rank = 0;
        for (const auto& merge : *merges) {
            std::pair<std::string, std::string> pair;
            if (merge.is_string()) {
                const std::string text = merge.get<std::string>();
                auto space = text.find(' ');
                // Exactly one space with text on both sides is accepted: "a b" gives the pair (a,
                // b), while "ab", " b", "a " and "a b c" throw.
                if (space == std::string::npos || space == 0 || space + 1 >= text.size() ||
                    text.find(' ', space + 1) != std::string::npos)
                    throw TokenizerError("tokenizer.json: broken merge \"" + text + "\"");
                pair = {text.substr(0, space), text.substr(space + 1)};
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string() &&
                       !merge[0].get<std::string>().empty() && !merge[1].get<std::string>().empty()) {
                // The list form needs no separator, so its parts may themselves contain spaces.
                pair = {merge[0].get<std::string>(), merge[1].get<std::string>()};
            } else {
                throw TokenizerError("tokenizer.json: broken merge " + merge.dump());
            }
            // Requiring the joined form as well means that a symbol bpe builds from a merge has an
            // id.
            if (!m.vocab.count(pair.first) || !m.vocab.count(pair.second) || !m.vocab.count(pair.first + pair.second))
                throw TokenizerError("tokenizer.json: the merge \"" + pair.first + " " + pair.second +
                                     "\" names a token outside the vocabulary");
            // A pair listed twice keeps its first, lower rank, though the repeat still uses up a
            // number.
            m.ranks.emplace(std::move(pair), rank++);
        }
    }
    for (const char* unsupported : {"unk_token", "continuing_subword_prefix", "end_of_word_suffix"}) {
        auto it = model->find(unsupported);
        if (strict && it != model->end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()))
            throw TokenizerError(std::string("tokenizer.json: the BPE option ") + unsupported + " is not supported");
    }
    if (auto fallback = model->find("byte_fallback"); strict && fallback != model->end() && fallback->is_boolean() &&
                                                      fallback->get<bool>())
        throw TokenizerError("tokenizer.json: the BPE option byte_fallback is not supported");

    if (auto added = tokenizerData.find("added_tokens"); added != tokenizerData.end() && !added->is_null()) {
        if (!added->is_array()) throw TokenizerError("tokenizer.json: added_tokens must be a list");
        for (const auto& entry : *added) {
            if (!entry.is_object()) throw TokenizerError("tokenizer.json: an added token must be an object");
            AddedToken token;
            // A missing key yields a null value here, which requireId refuses with a message
            // naming the field.
            token.id = requireId(entry.value("id", json()), "an added token's id");
            token.content = requireString(entry.value("content", json()), "an added token's content");
            // An empty token would match everywhere without moving splitAdded forward, and front()
            // below needs at least one byte.
            if (token.content.empty()) throw TokenizerError("tokenizer.json: an added token is empty");
            token.special = flag(entry, "special", false, "an added token");
            token.lstrip = flag(entry, "lstrip", false, "an added token");
            token.rstrip = flag(entry, "rstrip", false, "an added token");
            m.added.push_back(std::move(token));
        }
        // splitAdded takes the first match, so longer tokens must come first: with "<a>" and
        // "<a><b>" both added, the text "<a><b>" has to match the longer one. Sorting precedes the
        // loop below because that loop stores positions in the list.
        std::stable_sort(m.added.begin(), m.added.end(),
                         [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
        for (std::size_t i = 0; i < m.added.size(); ++i) {
            m.addedByText[m.added[i].content] = m.added[i].id;
            m.addedById[m.added[i].id] = i;
            m.addedFirstBytes[static_cast<unsigned char>(m.added[i].content.front())] = true;
        }
    }

    const auto unsupportedPart = [&](const char* what, const std::string& type) {
        if (strict) throw TokenizerError(std::string("The ") + what + " type '" + type + "' is not supported.");
    };
    if (auto normalizer = tokenizerData.find("normalizer"); normalizer != tokenizerData.end() && !normalizer->is_null())
        unsupportedPart("normalizer", typeOf(*normalizer));

    if (auto pre = tokenizerData.find("pre_tokenizer"); pre != tokenizerData.end() && !pre->is_null()) {
        if (typeOf(*pre) == "ByteLevel") {
            m.byteLevelPreTokenizer = true;
            m.addPrefixSpace = flag(*pre, "add_prefix_space", false, "the pre-tokenizer");
            m.useRegex = flag(*pre, "use_regex", true, "the pre-tokenizer");
        } else {
            unsupportedPart("pre-tokenizer", typeOf(*pre));
        }
    }
    // With use_regex off the text is still byte-mapped, but split stays null and nothing is cut
    // into words.
    if (m.byteLevelPreTokenizer && m.useRegex) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        m.split.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kByteLevelSplit), 0, parseError, status));
        if (U_FAILURE(status)) throw TokenizerError("Could not compile the byte-level split pattern");
    }

    if (auto post = tokenizerData.find("post_processor"); post != tokenizerData.end() && !post->is_null()) {
        const std::string type = typeOf(*post);
        if (type == "TemplateProcessing") {
            std::unordered_map<std::string, std::vector<int>> specials;
            if (auto table = post->find("special_tokens"); table != post->end() && table->is_object()) {
                for (const auto& [name, value] : table->items()) {
                    std::vector<int> ids;
                    if (value.is_object() && value.contains("ids") && value["ids"].is_array())
                        for (const auto& id : value["ids"]) ids.push_back(requireId(id, "a template token id"));
                    specials[name] = ids;
                }
            }
            auto single = post->find("single");
            if (single == post->end() || !single->is_array())
                throw TokenizerError("tokenizer.json: the template post-processor has no single template");
            for (const auto& piece : *single) {
                TemplatePiece out;
                if (piece.is_object() && piece.contains("Sequence")) {
                    out.isSequence = true;
                } else if (piece.is_object() && piece.contains("SpecialToken") && piece["SpecialToken"].is_object()) {
                    const std::string name = requireString(piece["SpecialToken"].value("id", json()), "a template token");
                    // The template's own table wins over the added tokens, and those over the
                    // vocabulary. A name found in none of them fails at construction, not later
                    // while encoding.
                    if (auto it = specials.find(name); it != specials.end()) out.ids = it->second;
                    else if (auto id = m.addedByText.find(name); id != m.addedByText.end()) out.ids = {id->second};
                    else if (auto v = m.vocab.find(name); v != m.vocab.end()) out.ids = {v->second};
                    else throw TokenizerError("tokenizer.json: the template names an unknown token \"" + name + "\"");
                } else {
                    throw TokenizerError("tokenizer.json: unreadable template piece " + piece.dump());
                }
                m.singleTemplate.push_back(std::move(out));
            }
        } else if (type != "ByteLevel") {
            // A ByteLevel post-processor is accepted without adding tokens, so singleTemplate
            // stays empty.
            unsupportedPart("post-processor", type);
        }
    }

    if (auto decoder = tokenizerData.find("decoder"); decoder != tokenizerData.end() && !decoder->is_null()) {
        if (typeOf(*decoder) == "ByteLevel") m.byteLevelDecoder = true;
        else unsupportedPart("decoder", typeOf(*decoder));
    }

    if (tokenizerConfig.is_object()) {
        bos_ = tokenText(tokenizerConfig, "bos_token");
        eos_ = tokenText(tokenizerConfig, "eos_token");
        unk_ = tokenText(tokenizerConfig, "unk_token");
    }
}

// Defined here because a unique_ptr to Impl can be destroyed only where Impl is a complete type.
PreTrainedTokenizer::~PreTrainedTokenizer() = default;

// Merges a word's symbols by rank until no neighbouring pair has one. With (l, o) ranked 0 and
// (lo, w) ranked 1, "low" goes from l, o, w to lo, w and then to low. A word without a known pair
// comes back as its code points.
std::vector<std::string> PreTrainedTokenizer::Impl::bpe(const std::string& word) const {
    {
        // The lock covers the lookup and the copy of the result, but not the merging. Two threads
        // may therefore work out the same word; emplace below keeps the first of two equal
        // results.
        std::lock_guard lock(cacheMutex);
        if (auto it = cache.find(word); it != cache.end()) return it->second;
    }
    std::vector<std::string> symbols = codePoints(word);
    while (symbols.size() > 1) {
        int best = INT_MAX;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = ranks.find({symbols[i], symbols[i + 1]});
            if (it != ranks.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        // No neighbouring pair is a known merge, so the symbols are final.
        if (best == INT_MAX) break;
        // Merge every occurrence of the best pair, left to right.
        const std::string first = symbols[at], second = symbols[at + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
                merged.push_back(first + second);
                // Skips the right half just used, so it cannot join again in this round: a, a, a
                // with the pair (a, a) becomes aa, a.
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols = std::move(merged);
    }
    std::lock_guard lock(cacheMutex);
    // Bounds memory by dropping everything once more than 50,000 words are held; later words fill
    // the cache again.
    if (cache.size() > 50'000) cache.clear();
    cache.emplace(word, symbols);
    return symbols;
}

std::vector<std::string> PreTrainedTokenizer::Impl::tokenizePlain(const std::string& input) const {
    std::string text = input;
    // Applied to each plain stretch, so text after an added token gets a leading space too. A word
    // at the start is then encoded like the same word after a space.
    if (byteLevelPreTokenizer && addPrefixSpace && !text.empty() && text.front() != ' ') text.insert(text.begin(), ' ');
    std::vector<std::string> pieces;
    if (split) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to u without copying it, so u has to outlive it.
        std::unique_ptr<icu::RegexMatcher> matcher(split->matcher(u, status));
        if (U_FAILURE(status)) throw TokenizerError("Could not split the text");
        while (matcher->find(status) && U_SUCCESS(status)) {
            std::string piece;
            u.tempSubStringBetween(matcher->start(status), matcher->end(status)).toUTF8String(piece);
            pieces.push_back(std::move(piece));
        }
    } else if (!text.empty()) {
        pieces.push_back(text);
    }
    std::vector<std::string> tokens;
    for (const auto& piece : pieces) {
        std::string word;
        if (byteLevelPreTokenizer) {
            // Any text can be spelt this way: "é" is the bytes 195 and 169 and becomes two
            // characters, which bpe may merge again.
            for (unsigned char b : piece) word += byteTable().toText[b];
        } else {
            word = piece;
        }
        for (auto& token : bpe(word)) tokens.push_back(std::move(token));
    }
    return tokens;
}

// Gathers plain bytes until an added token matches. With "<x>" added as id 7 and both strip
// options set, "a <x> b" gives (-1, "a"), (7, ""), (-1, "b").
std::vector<std::pair<int, std::string>> PreTrainedTokenizer::Impl::splitAdded(const std::string& text) const {
    std::vector<std::pair<int, std::string>> out;
    std::string plain;
    std::size_t i = 0;
    while (i < text.size()) {
        const AddedToken* match = nullptr;
        if (addedFirstBytes[static_cast<unsigned char>(text[i])]) {
            for (const auto& token : added) {
                // compare stops at the end of the text, so a token longer than what remains cannot
                // match.
                if (text.compare(i, token.content.size(), token.content) == 0) {
                    match = &token;
                    break;
                }
            }
        }
        if (!match) {
            plain += text[i++];
            continue;
        }
        // Takes back white space already gathered, but only as far as the previous added token.
        if (match->lstrip)
            while (!plain.empty() && isSpaceByte(plain.back())) plain.pop_back();
        // Two adjacent added tokens have nothing between them, and no empty entry is made.
        if (!plain.empty()) out.emplace_back(-1, std::move(plain));
        // A moved-from string has unspecified content, so it is cleared before reuse.
        plain.clear();
        out.emplace_back(match->id, std::string());
        i += match->content.size();
        if (match->rstrip)
            while (i < text.size() && isSpaceByte(text[i])) ++i;
    }
    if (!plain.empty()) out.emplace_back(-1, std::move(plain));
    return out;
}

// Returns the tokens as the vocabulary spells them, byte-mapped where that applies, with added
// tokens in their literal form. Unlike encode it does not look plain tokens up, so one outside the
// vocabulary is returned and not refused.
std::vector<std::string> PreTrainedTokenizer::tokenize(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& [id, plain] : impl_->splitAdded(text)) {
        if (id >= 0) out.push_back(impl_->added[impl_->addedById.at(id)].content);
        else
            for (auto& token : impl_->tokenizePlain(plain)) out.push_back(std::move(token));
    }
    return out;
}

std::vector<int> PreTrainedTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
    std::vector<int> ids;
    for (auto& [id, plain] : impl_->splitAdded(text)) {
        // Zero is a valid id, so the test must include it.
        if (id >= 0) {
            ids.push_back(id);
            continue;
        }
        for (const auto& token : impl_->tokenizePlain(plain)) {
            auto found = impl_->vocab.find(token);
            // Nothing stands in for an unknown symbol; one missing entry ends the whole call.
            if (found == impl_->vocab.end()) throw TokenizerError("The vocabulary has no entry for \"" + token + "\"");
            ids.push_back(found->second);
        }
    }
    if (!addSpecialTokens || impl_->singleTemplate.empty()) return ids;
    std::vector<int> out;
    // Puts the text's ids in place of each sequence piece: 1, 2 between the fixed ids 5 and 6 give
    // 5, 1, 2, 6. An empty text still yields the fixed ids.
    for (const auto& piece : impl_->singleTemplate) {
        if (piece.isSequence) out.insert(out.end(), ids.begin(), ids.end());
        else out.insert(out.end(), piece.ids.begin(), piece.ids.end());
    }
    return out;
}

// Gathers the bytes of all tokens and converts them once at the end, because one character's bytes
// may be spread over several tokens; converting each token alone would turn such parts into
// U+FFFD. An id in neither table is skipped.
std::string PreTrainedTokenizer::decode(const std::vector<int>& tokens, bool skipSpecialTokens) const {
    std::string bytes;
    for (int id : tokens) {
        // Added tokens are looked up first and appended literally: their content was never
        // byte-mapped, so sending it through the table could alter it.
        if (auto added = impl_->addedById.find(id); added != impl_->addedById.end()) {
            const AddedToken& token = impl_->added[added->second];
            if (skipSpecialTokens && token.special) continue;
            bytes += token.content;
            continue;
        }
        auto found = impl_->idToToken.find(id);
        if (found == impl_->idToToken.end()) continue;
        if (!impl_->byteLevelDecoder) {
            bytes += found->second;
            continue;
        }
        const std::string& text = found->second;
        const auto* raw = reinterpret_cast<const uint8_t*>(text.data());
        const auto length = static_cast<int32_t>(text.size());
        int32_t i = 0;
        while (i < length) {
            int32_t start = i;
            UChar32 c;
            U8_NEXT(raw, i, length, c);
            // A character outside the table is copied as its own bytes, and so is an ill-formed
            // sequence, for which U8_NEXT gives a negative value.
            auto byte = byteTable().toByte.find(c);
            if (byte != byteTable().toByte.end()) bytes += static_cast<char>(byte->second);
            else bytes.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return lossyUtf8(bytes);
}

std::optional<int> PreTrainedTokenizer::convertTokenToId(const std::string& token) const {
    // A text in both tables gets the added token's id, in line with encode, which matches added
    // tokens before the vocabulary is consulted.
    if (auto it = impl_->addedByText.find(token); it != impl_->addedByText.end()) return it->second;
    if (auto it = impl_->vocab.find(token); it != impl_->vocab.end()) return it->second;
    return std::nullopt;
}

// Searches in the same order as decode but does not undo the byte mapping, so a leading space
// still shows as U+0120.
std::optional<std::string> PreTrainedTokenizer::convertIdToToken(int id) const {
    if (auto it = impl_->addedById.find(id); it != impl_->addedById.end()) return impl_->added[it->second].content;
    if (auto it = impl_->idToToken.find(id); it != impl_->idToToken.end()) return it->second;
    return std::nullopt;
}

std::unique_ptr<Tokenizer> makeTokenizer(const json& tokenizerConfig, const json& tokenizerData, bool strict) {
    if (tokenizerConfig.is_object()) {
        auto name = tokenizerConfig.find("tokenizer_class");
        if (name != tokenizerConfig.end() && name->is_string()) {
            std::string cls = name->get<std::string>();
            // Every "Fast" is removed, so "LlamaTokenizerFast" and "LlamaTokenizer" choose the
            // same class. Any other name, or none, leads to the generic tokenizer below.
            for (auto at = cls.find("Fast"); at != std::string::npos; at = cls.find("Fast")) cls.erase(at, 4);
            if (cls == "LlamaTokenizer") return std::make_unique<LlamaTokenizer>(tokenizerConfig, tokenizerData, strict);
        }
    }
    return std::make_unique<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

}  // namespace tokenizer
