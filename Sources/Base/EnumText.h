#pragma once
// The one way to give an enum's values texts: stored ones (settings, database rows, JSON), the wire's, and
// the names logs write. An enum takes part by declaring, beside itself, a function `enumTexts(E)` that
// returns its table (any range of EnumText<E>); toText and fromText find it through the argument:
//
//     enum class Storage { keep, day, never };
//     constexpr std::array<EnumText<Storage>, 3> enumTexts(Storage) {
//         return {{{Storage::keep, "keep"}, {Storage::day, "day"}, {Storage::never, "never"}}};
//     }
//
// A second set of texts for the same values (the words a person reads beside the stored names), or a
// table of other fixed values (key codes), is a table of the same kind handed to toText by name.
//
// Texts are written and read exactly as the table spells them: files, logs and the wire depend on them,
// so changing one changes a format.

#include <optional>
#include <string_view>

template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

// The value's text in `table`; empty for a value outside it.
template <class E, class Table>
constexpr std::string_view toText(E value, const Table& table) {
    for (const auto& entry : table)
        if (entry.value == value) return entry.text;
    return {};
}

// The value's text; empty for a value outside the table.
template <class E>
constexpr std::string_view toText(E value) {
    return toText(value, enumTexts(E{}));
}

// The value of an exact text; none for any other text.
template <class E>
constexpr std::optional<E> fromText(std::string_view text) {
    for (const auto& entry : enumTexts(E{}))
        if (entry.text == text) return entry.value;
    return std::nullopt;
}
