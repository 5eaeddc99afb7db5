/*
 * Pins down how a Shortcut is judged, shown, compared and stored. The problem rules run from a
 * table whose rows give a candidate, the shortcuts it competes with and the exact message
 * expected. The other tests build shortcuts from modifier bits, an optional key and an optional
 * label, and check labels, key count, equality with hashing, and the JSON text in both directions.
 * The tests share constants but no state.
 */
#include "QuilletCore/Shortcut/Shortcut.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace {

using S = Shortcut;
// Key code 0 is a real key here, so code that tests a key for zero to see whether there is one
// would break these cases.
constexpr int64_t kSpace = 49, kV = 9, kB = 11, kA = 0, kEsc = 53;

// An empty message means the shortcut is acceptable.
struct ProblemCase {
    const char* name;
    Shortcut shortcut;
    std::vector<Shortcut> others;
    std::optional<std::string> message;
};

const char* kInclude = "Include Right Ctrl, Ctrl, Alt, Shift or Super.";
const char* kThree = "Use three keys or fewer.";
const char* kSingle = "A single modifier is too easy to hit by accident. Add another key.";
const char* kDesktop = "Your desktop already uses that one.";
const char* kClash = "Already used by another shortcut.";

}  // namespace

// Rows that break two rules fix the order: Ctrl+Alt+Shift with kA is also in its own list of
// others, yet the key count is reported and not the clash.
TEST(Shortcut, ProblemRulesInOrder) {
    const ProblemCase cases[] = {
        {"dictation key alone", S(S::fn), {}, std::nullopt},
        {"dictation key alone twice", S(S::fn), {S(S::fn, kSpace), S(S::fn)}, kClash},
        {"ctrl alone", S(S::ctrl), {}, kSingle},
        {"super alone", S(S::cmd), {}, kSingle},
        {"ctrl alt", S(S::ctrl | S::opt), {}, std::nullopt},
        {"plain key", S(0, kSpace), {}, kInclude},
        {"nothing at all", S(0), {}, kInclude},
        {"three modifiers", S(S::ctrl | S::opt | S::shift), {}, std::nullopt},
        {"four keys beat later rules", S(S::ctrl | S::opt | S::shift, kA), {S(S::ctrl | S::opt | S::shift, kA)}, kThree},
        {"super V", S(S::cmd, kV), {}, kDesktop},
        {"ctrl V", S(S::ctrl, kV), {}, kDesktop},
        {"ctrl space", S(S::ctrl, kSpace), {}, kDesktop},
        {"super shift V", S(S::cmd | S::shift, kV), {}, std::nullopt},
        {"ctrl super V", S(S::ctrl | S::cmd, kV), {}, std::nullopt},
        {"super B", S(S::cmd, kB), {}, std::nullopt},
        {"dictation key V", S(S::fn, kV), {}, std::nullopt},
        {"label ignored by clash", S(S::fn, kSpace, "Space"), {S(S::fn, kSpace, "Spc")}, kClash},
        {"key absent vs present", S(S::ctrl | S::opt), {S(S::ctrl | S::opt, kEsc)}, std::nullopt},
        {"alt escape", S(S::opt, kEsc), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shortcut.problem(c.others), c.message) << c.name;
    }
}

TEST(Shortcut, LabelsAndKeyCount) {
    EXPECT_EQ(S(S::fn, kSpace, "Space").labels(), (std::vector<std::string>{"Right Ctrl", "Space"}));
    // Labels follow a fixed order, not the order the bits are written in, and a key without a
    // label shows as "?".
    EXPECT_EQ(S(S::cmd | S::ctrl, kV).labels(), (std::vector<std::string>{"Ctrl", "Super", "?"}));
    // 31 is 1 + 2 + 4 + 8 + 16, so all five modifier bits are set.
    EXPECT_EQ(S(31).labels(), (std::vector<std::string>{"Right Ctrl", "Ctrl", "Alt", "Shift", "Super"}));
    EXPECT_TRUE(S(0).labels().empty());
    EXPECT_EQ(S(S::ctrl | S::cmd, kV, "V").keyCount(), 3);
    EXPECT_EQ(S(S::fn).keyCount(), 1);
    EXPECT_EQ(S(0).keyCount(), 0);
}

TEST(Shortcut, EqualityAndHashAgree) {
    const S a(S::fn, kSpace, "Space");
    const S b(S::fn, kSpace, "Space");
    const S c(S::fn, kSpace, "Spc");
    const S d(S::fn, kSpace);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_NE(S(S::fn), S(S::fn, 0));  // an absent key is not key 0
    std::unordered_set<Shortcut> set{a, b, c, d, S(S::fn), S(S::fn, 0)};
    // Six shortcuts go in and a equals b, so five remain. The label counts for equality, though
    // the clash rule ignores it.
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(std::hash<Shortcut>{}(a), std::hash<Shortcut>{}(b));
}

TEST(Shortcut, JsonForm) {
    EXPECT_EQ(S(S::fn).toJsonText(), R"({"mods":1})");
    EXPECT_EQ(S(S::fn, kSpace, "Space").toJsonText(), R"({"mods":1,"key":49,"keyLabel":"Space"})");
    EXPECT_EQ(Shortcut::fromJsonText(R"({"mods":18,"key":9})"), S(18, kV));
    // Null counts as absent for key and keyLabel, unknown members are skipped, and member order
    // does not matter.
    EXPECT_EQ(Shortcut::fromJsonText(R"({"keyLabel":null,"key":null,"mods":1,"extra":[1]})"), S(S::fn));
    for (const S& s : {S(S::fn), S(S::ctrl | S::cmd, kV, "V"), S(S::fn, 1099, "Print")}) {
        EXPECT_EQ(Shortcut::fromJsonText(s.toJsonText()), s);
    }
}

// Only mods is required, and null does not do for it. An optional member of the wrong type is an
// error instead of being dropped, and the last number, 2^64 - 1, is beyond a signed 64-bit
// integer.
TEST(Shortcut, BadJsonIsADecodingError) {
    const char* bad[] = {
        R"({"key":9})",          R"({"mods":"x"})",        R"({"mods":1.5})",
        R"({"mods":true})",      R"({"mods":null})",       R"({"mods":1,"key":"9"})",
        R"({"mods":1,"key":2.5})", R"({"mods":1,"keyLabel":7})", R"([1])",
        R"(not json)",           "",                      R"({"mods":18446744073709551615})",
    };
    for (const char* text : bad) {
        EXPECT_THROW(Shortcut::fromJsonText(text), ShortcutDecodeError) << text;
    }
}
