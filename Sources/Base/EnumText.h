#pragma once
// One table of {value, "text"} per enum whose values are stored as texts (settings, database rows,
// JSON). An enum takes part by declaring, beside itself, a function `enumTexts(E)` that returns its
// table (any range of EnumText<E>); toText and fromText find it through the argument:
//
//     enum class Storage { keep, day, never };
//     constexpr std::array<EnumText<Storage>, 3> enumTexts(Storage) {
//         return {{{Storage::keep, "keep"}, {Storage::day, "day"}, {Storage::never, "never"}}};
//     }

#include <optional>
#include <string_view>

template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

// The value's text; empty for a value outside the table.
template <class E>
constexpr std::string_view toText(E value) {
    for (const auto& entry : enumTexts(E{}))
        if (entry.value == value) return entry.text;
    return {};
}

// The value of an exact text; none for any other text.
template <class E>
constexpr std::optional<E> fromText(std::string_view text) {
    for (const auto& entry : enumTexts(E{}))
        if (entry.text == text) return entry.value;
    return std::nullopt;
}
