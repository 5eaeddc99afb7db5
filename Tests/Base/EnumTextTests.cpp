/*
 * Checks that enum and integer values turn into text, and enum texts back into values, purely by
 * table lookup. Calls without a table use the one `enumTexts` returns for the type; a named table
 * can be passed instead.
 */
#include "Base/EnumText.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

enum class Fruit { apple, pear, plum };

// The parameter only selects the overload by type. Plum is left out so that the lookup can miss in
// both directions.
constexpr std::array<EnumText<Fruit>, 2> enumTexts(Fruit) { return {{{Fruit::apple, "apple"}, {Fruit::pear, "pear"}}}; }

constexpr std::array<EnumText<Fruit>, 2> labels{{{Fruit::apple, "An apple"}, {Fruit::plum, "A plum"}}};
constexpr std::array<EnumText<std::int64_t>, 2> keyCaps{{{49, "Space"}, {36, "↩"}}};

TEST(EnumText, TextsAndValuesComeOnlyFromTheTable) {
    static_assert(toText(Fruit::pear) == "pear");  // usable in constant expressions
    EXPECT_EQ(toText(Fruit::apple), "apple");
    EXPECT_EQ(toText(Fruit::plum), "");  // not in the table
    EXPECT_EQ(fromText<Fruit>("apple"), Fruit::apple);
    EXPECT_EQ(fromText<Fruit>("pear"), Fruit::pear);
    for (const char* other : {"Apple", "apple ", "", "plum"}) EXPECT_EQ(fromText<Fruit>(other), std::nullopt) << other;
    // A second table, named.
    EXPECT_EQ(toText(Fruit::plum, labels), "A plum");
    EXPECT_EQ(toText(Fruit::pear, labels), "");
    EXPECT_EQ(toText(std::int64_t{36}, keyCaps), "↩");
    EXPECT_EQ(toText(std::int64_t{37}, keyCaps), "");
}

}  // namespace
