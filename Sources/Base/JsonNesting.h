#pragma once
// A bound on how deeply JSON read from files and answers may nest. The JSON library parses without
// recursing, but copying, printing and comparing a value recurse once per level, so 100,000 nested
// brackets in a 200 KB file overflow the stack of whoever touches the value. Readers of outside files
// and servers' answers check the text first and refuse it with their own error. Nothing we read comes
// near the bound: manifests, tokenizer files and answers nest a few levels.

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxJsonNesting = 128;

// True when no array or object in `text` lies deeper than `limit` levels (the outermost one is level
// 1). Brackets inside strings do not count. Text that is not JSON may pass: the parser refuses it.
constexpr bool jsonNestingWithin(std::string_view text, std::size_t limit = kMaxJsonNesting) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// `text` parsed without exceptions (JsonType is nlohmann's json or ordered_json): a discarded value when
// it is not JSON or nests deeper than `limit`.
template <class JsonType>
JsonType parseBoundedJson(std::string_view text, std::size_t limit = kMaxJsonNesting) {
    if (!jsonNestingWithin(text, limit)) return JsonType(JsonType::value_t::discarded);
    return JsonType::parse(text, nullptr, false);
}
