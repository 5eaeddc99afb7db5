/*
 * Converts word timings and segments to and from JSON and hashes them for use as keys in unordered
 * containers. A segment's JSON and hash both include those of its words, so a change to WordTiming
 * reaches both types. The key strings are written out separately in each writer and reader and
 * have to stay in step, and the hashes have to agree with the defaulted equality in the header.
 */
#include "Tarvik/Core/TranscriptionSegment.h"

#include "Base/Json.h"

Json WordTiming::toJson(const std::string& path) const {
    using JsonCoding::put;
    Json j = Json::object();
    put(j, "word", word, path);
    put(j, "tokens", tokens, path);
    put(j, "start", start, path);
    put(j, "end", end, path);
    put(j, "probability", probability, path);
    return j;
}

WordTiming WordTiming::fromJson(const Json& value, const std::string& path) {
    using JsonCoding::required;
    const Json& j = JsonCoding::requireObject(value, path);
    WordTiming w;
    w.word = required<std::string>(j, "word", path);
    w.tokens = required<std::vector<std::int64_t>>(j, "tokens", path);
    w.start = required<float>(j, "start", path);
    w.end = required<float>(j, "end", path);
    w.probability = required<float>(j, "probability", path);
    return w;
}

Json TranscriptionSegment::toJson(const std::string& path) const {
    using JsonCoding::put;
    Json j = Json::object();
    put(j, "id", id, path);
    put(j, "seek", seek, path);
    put(j, "start", start, path);
    put(j, "end", end, path);
    put(j, "text", text, path);
    put(j, "tokens", tokens, path);
    put(j, "tokenLogProbs", tokenLogProbs, path);
    put(j, "temperature", temperature, path);
    put(j, "avgLogprob", avgLogprob, path);
    put(j, "compressionRatio", compressionRatio, path);
    put(j, "noSpeechProb", noSpeechProb, path);
    put(j, "words", words, path);
    return j;
}

// Looks up only the named keys, so extra ones in the object are ignored. The words are the one
// field read as optional; every other key has to be there.
TranscriptionSegment TranscriptionSegment::fromJson(const Json& value, const std::string& path) {
    using JsonCoding::optional;
    using JsonCoding::required;
    const Json& j = JsonCoding::requireObject(value, path);
    TranscriptionSegment s;
    s.id = required<std::int64_t>(j, "id", path);
    s.seek = required<std::int64_t>(j, "seek", path);
    s.start = required<float>(j, "start", path);
    s.end = required<float>(j, "end", path);
    s.text = required<std::string>(j, "text", path);
    s.tokens = required<std::vector<std::int64_t>>(j, "tokens", path);
    s.tokenLogProbs = required<TokenLogProbs>(j, "tokenLogProbs", path);
    s.temperature = required<float>(j, "temperature", path);
    s.avgLogprob = required<float>(j, "avgLogprob", path);
    s.compressionRatio = required<float>(j, "compressionRatio", path);
    s.noSpeechProb = required<float>(j, "noSpeechProb", path);
    s.words = optional<std::vector<WordTiming>>(j, "words", path);
    return s;
}

namespace {

// Folds one value into the running hash. The result depends on the order of the calls, so tokens
// 1, 2 and 2, 1 normally hash differently, and the added constant makes even a zero mixed into a
// zero hash change it. Overflow simply wraps, as the type is unsigned.
void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

void mixTokens(std::size_t& h, const std::vector<std::int64_t>& tokens) {
    // The length goes in first, so an empty list still leaves a mark and the tokens are less
    // easily confused with the values mixed after them.
    mix(h, tokens.size());
    for (auto t : tokens) mix(h, std::hash<std::int64_t>{}(t));
}

}  // namespace

std::size_t std::hash<WordTiming>::operator()(const WordTiming& w) const noexcept {
    std::size_t h = std::hash<std::string>{}(w.word);
    mixTokens(h, w.tokens);
    for (float f : {w.start, w.end, w.probability}) mix(h, std::hash<float>{}(f));
    return h;
}

// Covers every field that equality compares. A field added to the struct may be left out here at
// the cost of more collisions, but nothing may be mixed in that can differ between equal segments.
std::size_t std::hash<TranscriptionSegment>::operator()(const TranscriptionSegment& s) const noexcept {
    std::size_t h = std::hash<std::int64_t>{}(s.id);
    mix(h, std::hash<std::int64_t>{}(s.seek));
    mix(h, std::hash<float>{}(s.start));
    mix(h, std::hash<float>{}(s.end));
    mix(h, std::hash<std::string>{}(s.text));
    mixTokens(h, s.tokens);
    mix(h, s.tokenLogProbs.size());
    for (const auto& entry : s.tokenLogProbs) {
        // A std::map iterates in key order, so equal maps feed the same sequence whatever order
        // they were filled in.
        for (const auto& [token, logProb] : entry) {
            mix(h, std::hash<std::int64_t>{}(token));
            mix(h, std::hash<float>{}(logProb));
        }
    }
    for (float f : {s.temperature, s.avgLogprob, s.compressionRatio, s.noSpeechProb}) mix(h, std::hash<float>{}(f));
    // Keeps an absent word list apart from an empty one, as equality does: absent mixes 0, empty
    // mixes 1, two words mix 3.
    mix(h, s.words ? s.words->size() + 1 : 0);
    if (s.words) {
        for (const auto& w : *s.words) mix(h, std::hash<WordTiming>{}(w));
    }
    return h;
}
