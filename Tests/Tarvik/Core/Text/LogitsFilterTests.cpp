/*
 * Runs hand-made logits rows through the logits filters and checks which ids end at negative
 * infinity. Most tests go through suppressedBy, which compares a row before and after the filter
 * and lists the newly suppressed ids. The tests of forced timestamps instead look for text ids
 * that were possible and no longer are, and compare that outcome with a numpy reference or with
 * timestampsOutweighText, which works out the full sums apart from the filter. Special ids come
 * from the 51865-entry test tokenizer, so rows have that length unless a test picks a smaller
 * vocabulary on purpose.
 */
#include "DecoderTestSupport.h"

#include "LogCapture.h"
#include "Tooling/Npy.h"
#include "Tarvik/Core/Text/LogitsFilter.h"
#include "Tarvik/Core/Text/LogitsMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>

namespace {

using Tokens = std::vector<std::int64_t>;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr int V = 51865;

// Returns a reference past the life of the temporary shared pointer, which relies on the tokenizer
// being built once per process and kept.
const SpecialTokens& special() { return testTokenizer(V)->specialTokens(); }

// The ids whose logits the filter turned to negative infinity, from a row of zeros.
std::vector<std::int64_t> suppressedBy(LogitsFiltering& filter, const Tokens& tokens, MLMultiArray row) {
    // Copied out before filtering, because a filter may write into the row it is given and the old
    // values would then be gone.
    const auto before = valuesOf(row);
    const auto after = valuesOf(filter.filterLogits(row, tokens));
    std::vector<std::int64_t> ids;
    // Entries that were already at negative infinity are not counted, so the list holds only what
    // the filter added, in ascending order.
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] == -inf && before[i] != -inf) ids.push_back(static_cast<std::int64_t>(i));
    return ids;
}
std::vector<std::int64_t> suppressedBy(LogitsFiltering& filter, const Tokens& tokens) {
    return suppressedBy(filter, tokens, logitsRow(V, {}));
}

// The end is left out: range(T, T + 10) gives ten ids and T + 10 is not among them.
Tokens range(std::int64_t begin, std::int64_t end) {
    Tokens ids;
    for (auto i = begin; i < end; ++i) ids.push_back(i);
    return ids;
}
Tokens join(Tokens a, const Tokens& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(LogitsFilters, SuppressTokensIgnoresNegativeAndOutOfRangeIds) {
    LogCapture log;
    SuppressTokensFilter negative({-1});
    const std::string message =
        "SuppressTokensFilter: ignoring negative ids in suppressTokens; the -1 sentinel (suppress default non-speech "
        "tokens) is not supported";
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), message), 1);
    EXPECT_TRUE(suppressedBy(negative, {}).empty());
    EXPECT_TRUE(suppressedBy(negative, {1, 2, 3}).empty());
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), message), 1);  // once, when built

    // V is the first id past the row, whose ids run from 0 to V - 1. The largest 64-bit value
    // would turn into -1 if it were narrowed to int before the range check.
    SuppressTokensFilter mixed({-1, 220, V, V + 100, std::numeric_limits<std::int64_t>::max()});
    EXPECT_EQ(suppressedBy(mixed, {}), (Tokens{220}));
    // 220 is second in the list and its index triple in a [1, 1, V] row is entry 1, so the ignored
    // -1 still takes up entry 0.
    EXPECT_EQ(mixed.suppressTokenIndexes[1], (std::vector<int>{0, 0, 220}));
}

TEST(LogitsFilters, SuppressBlankActsOnlyAtTheFirstSampledPosition) {
    // The 3 is the sample begin. The filter acts when the token count equals it, so lists of two
    // and four tokens leave the row alone.
    SuppressBlankFilter filter(special(), 3);
    const Tokens blankAndEnd{special().whitespaceToken, special().endToken};
    for (const auto& [tokens, expected] : std::vector<std::pair<Tokens, Tokens>>{
             {{1, 2}, {}}, {{1, 2, 3}, {blankAndEnd[0], blankAndEnd[1]}}, {{1, 2, 3, 4}, {}}}) {
        auto ids = suppressedBy(filter, tokens);
        std::sort(ids.begin(), ids.end());
        // The expected pair is written blank first, whichever id is larger, so it is sorted to
        // line up with the ascending ids.
        auto sortedExpected = expected;
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(ids, sortedExpected) << tokens.size() << " tokens";
    }
}

TEST(LogitsFilters, TimestampRulesTable) {
    const auto& s = special();
    const std::int64_t T = s.timeTokenBegin, E = s.endToken, N = s.noTimestampsToken;
    const Tokens prompt{s.startOfTranscriptToken, 50259, s.transcribeToken};
    const std::int64_t text = 262;
    // Text logits well above the timestamps, so the forcing rule stays out of the way.
    std::vector<std::pair<std::int64_t, float>> textLikely;
    for (std::int64_t id = 0; id < 200; ++id) textLikely.push_back({id, 10.0f});
    // The end token needs a high logit too: after a text and a timestamp all ids below it are
    // suppressed, and it must still outweigh the timestamps. About 1500 of them at 0 sum to ln
    // 1500, roughly 7.3, which stays under 10.
    textLikely.push_back({E, 10.0f});
    const auto row = logitsRow(V, textLikely);

    // sampleBegin counts the tokens before the first sampled one, so the rules look at what
    // follows that index. The suppressed ids may be listed in any order, as both sides are sorted
    // before they are compared.
    struct Case {
        const char* name;
        bool multilingual;
        int sampleBegin;
        Tokens tokens;
        Tokens suppressed;
    };
    // After text and then T + 10, plain text is ruled out and so are earlier timestamps, but T +
    // 10 itself stays so that the pair can be completed. After a pair, or a lone timestamp sampled
    // first, every timestamp goes and text has to follow. After a timestamp and then text, the
    // range reaches T + 11, so T + 10 goes too and the next timestamp must be later.
    const std::vector<Case> cases{
        {"English-only, before the sample begin", false, 3, {1, 2}, {}},
        {"English-only, at the sample begin", false, 3, {1, 2, 3}, {N}},
        {"multilingual, at the sample begin", true, 3, prompt, {N}},
        {"no task token in the first three", true, 3, {s.startOfTranscriptToken, 50259, 50260, text}, {}},
        {"text then a timestamp", true, 3, join(prompt, {text, T + 10}),
         join(join({N}, range(0, E)), range(T, T + 10))},
        {"a timestamp pair", true, 3, join(prompt, {T + 10, T + 10}), join({N}, range(T, V))},
        {"a single sampled timestamp", true, 3, join(prompt, {T + 10}), join({N}, range(T, V))},
        {"a timestamp then text", true, 3, join(prompt, {T + 10, text}), join({N}, range(T, T + 11))},
        // A previous-text prompt before the start of transcript keeps the rules on.
        {"after a previous-text prompt", true, 6,
         join({s.startOfPreviousToken, text, text}, join(prompt, {text, T + 10})),
         join(join({N}, range(0, E)), range(T, T + 10))},
    };
    for (const auto& c : cases) {
        TimestampRulesFilter filter(s, c.sampleBegin, std::nullopt, c.multilingual);
        // The row is shared by all cases, so each one filters its own copy.
        auto ids = suppressedBy(filter, c.tokens, row.copy());
        std::sort(ids.begin(), ids.end());
        auto expected = c.suppressed;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids.size(), expected.size()) << c.name;
        EXPECT_EQ(ids, expected) << c.name;
    }
}

TEST(LogitsFilters, TimestampsAreForcedWhenTheyOutweighEveryTextTokenMatchingNumpy) {
    const auto& s = special();
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's files.
    const auto out = std::filesystem::temp_directory_path() / ("text-reference-" + std::to_string(::getpid()));
    runTextReference({"logits", "7", std::to_string(V), std::to_string(s.timeTokenBegin), out.string()});
    const auto rows = readNpy(out.string() + ".rows.npy");
    const auto expected = readNpy(out.string() + ".expected.npy");
    const auto values = rows.toFloats();
    const auto wanted = expected.toFloats();
    const std::size_t count = static_cast<std::size_t>(rows.shape[0]);
    const Tokens prompt{s.startOfTranscriptToken, 50259, s.transcribeToken};
    for (std::size_t r = 0; r < count; ++r) {
        // The rows lie end to end in one flat list, so row r covers r * V up to, but not
        // including, (r + 1) * V.
        const std::vector<float> row(values.begin() + static_cast<std::ptrdiff_t>(r * V),
                                     values.begin() + static_cast<std::ptrdiff_t>((r + 1) * V));
        TimestampRulesFilter filter(s, 3, std::nullopt, true);
        const auto after = valuesOf(filter.filterLogits(logitsRow(row), prompt));
        bool forced = false;  // some text token that was possible is not any more
        // The no-timestamps token is passed over because the filter suppresses it on each of these
        // rows; counting it would make every row look forced.
        for (std::size_t k = 0; k < static_cast<std::size_t>(s.timeTokenBegin); ++k)
            if (static_cast<std::int64_t>(k) != s.noTimestampsToken && row[k] != -inf && after[k] == -inf) forced = true;
        // The reference holds nine numbers per row and number 2 is the forced flag, so row 1 has
        // its flag at index 11.
        EXPECT_EQ(forced, wanted[r * 9 + 2] == 1.0f) << "row " << r;
        EXPECT_EQ(after[static_cast<std::size_t>(s.noTimestampsToken)], -inf);
    }
    // The script also writes a draws file that this test does not read, so all three are removed.
    for (const char* suffix : {".rows.npy", ".draws.npy", ".expected.npy"}) std::filesystem::remove(out.string() + suffix);
}

// Whether the timestamps outweigh every text token, worked out in full on every row: the whole
// text vocabulary summed, then both sides compared in half precision.
bool timestampsOutweighText(const std::vector<float>& row, std::size_t timeTokenBegin) {
    const auto values = LogitsMath::widened(logitsRow(row));
    const std::vector<float> copy(values.begin(), values.end());
    const std::span<const float> all(copy);
    const float text = LogitsMath::logSumExp(all.first(timeTokenBegin));
    const float timestamps = LogitsMath::logSumExp(all.subspan(timeTokenBegin));
    const float high = std::max(text, timestamps), low = std::min(text, timestamps);
    // With both sides at negative infinity, low - high would be NaN; nothing outweighs anything
    // then.
    if (high == -inf) return false;
    // Adds the two sums in log space. Taking the larger one out keeps the exponential at 1 or
    // below, so it cannot overflow: two sums of 0 give 0 + log1p(1), about 0.693.
    const float total = high + std::log1p(std::exp(low - high));
    // The comparison is strict and follows the rounding to half, so two sides that round to the
    // same half count as not outweighing.
    return static_cast<float>(Float16(timestamps - total)) >
           static_cast<float>(Float16(LogitsMath::maxOf(all.first(timeTokenBegin)) - total));
}

TEST(LogitsFilters, TimestampsAreForcedExactlyWhenTheFullSumsSaySo) {
    const auto& s = special();
    const auto T = static_cast<std::size_t>(s.timeTokenBegin);
    const std::size_t timestamps = V - T;
    // Rows around the point where the timestamps' total meets the best text logit: all timestamps
    // equal, so their total is their value + log(count), and a text row spread over a few values
    // with one best entry, set a little below or above that total.
    const auto row = [&](float best, float timestamp, float textFill) {
        // Every seventh text id lies 1.5 lower. A fill of negative infinity is unchanged by that,
        // which leaves id 100 as the only possible text token.
        std::vector<float> values(V, textFill);
        for (std::size_t i = 0; i < T; i += 7) values[i] = textFill - 1.5f;
        values[100] = best;
        for (std::size_t i = T; i < V; ++i) values[i] = timestamp;
        return values;
    };
    const float timestamp = -std::log(static_cast<float>(timestamps));  // their total close to 0
    // Measured on a row that went through half precision, as the filter's rows do. Halves near
    // -7.3 are about 0.004 apart, so the rounded value can shift the total by more than the
    // smallest offsets used below.
    const float total = LogitsMath::logSumExp(LogitsMath::widened(logitsRow(std::vector<float>(timestamps, timestamp))));
    struct Case {
        std::string name;
        std::vector<float> row;
    };
    std::vector<Case> cases{
        {"one unlikely text token left", row(-30, -2, -inf)},
        {"every timestamp suppressed", row(0, -inf, -8)},
        {"everything suppressed", row(-inf, -inf, -inf)},
        {"broken text entries", [&] {
             // The timestamps' total is about 0.5 here and would beat a best text logit of 0; the
             // infinite entry is what keeps text ahead.
             auto values = row(0, timestamp + 0.5f, -8);
             values[7] = std::nanf("");
             values[8] = inf;  // the largest half: the best text logit
             return values;
         }()},
    };
    // A positive offset puts the best text logit below the timestamps' total, a negative one above
    // it. The smallest steps are finer than a half can tell apart near 1, so they test the
    // rounding too.
    for (const float textFill : {-8.0f, -3.0f})
        for (const float below : {-2.0f, -0.004f, -0.001f, -0.0002f, 0.0f, 0.0002f, 0.001f, 0.004f, 0.02f, 2.0f})
            cases.push_back({"best text logit " + std::to_string(below) + " below the total, others at " +
                                 std::to_string(textFill),
                             row(total - below, timestamp, textFill)});
    std::mt19937 random(20261216);
    std::normal_distribution<float> spread(0, 2.5f);
    // Adding a lift to each timestamp raises their total by the same amount, which moves the rows
    // from text winning towards timestamps winning.
    for (const float lift : {-1.0f, 0.0f, 1.0f, 2.0f, 4.0f}) {
        std::vector<float> values(V);
        for (auto& v : values) v = spread(random);
        for (std::size_t i = T; i < V; ++i) values[i] += lift;
        cases.push_back({"random row, timestamps lifted", std::move(values)});
    }
    int forcedCases = 0;
    for (const auto& c : cases) {
        TimestampRulesFilter filter(s, 3, std::nullopt, true);
        const auto after = valuesOf(filter.filterLogits(logitsRow(c.row), {s.startOfTranscriptToken, 50259, s.transcribeToken}));
        bool forced = false;  // some text token that was possible is not any more
        for (std::size_t k = 0; k < T; ++k)
            if (static_cast<std::int64_t>(k) != s.noTimestampsToken && c.row[k] != -inf && after[k] == -inf) forced = true;
        auto filtered = c.row;  // as the filter sees it once it has ruled out the no-timestamps token
        filtered[static_cast<std::size_t>(s.noTimestampsToken)] = -inf;
        const bool wanted = timestampsOutweighText(filtered, T);
        EXPECT_EQ(forced, wanted) << c.name;
        forcedCases += wanted;
    }
    // The table holds both outcomes on each side of the point.
    EXPECT_GE(forcedCases, 4);
    // There are 4 + 20 + 5 = 29 cases, so between 4 and 25 of them must be forced.
    EXPECT_LE(forcedCases, static_cast<int>(cases.size()) - 4);
}

TEST(LogitsFilters, LanguageFilterKeepsOnlyLanguageTokens) {
    LanguageLogitsFilter filter({V - 2, V - 1}, V, 0);
    std::vector<float> row(V);
    // The values run from 0 to 6, so no entry starts at negative infinity and the count below is
    // exactly what the filter suppressed.
    for (int i = 0; i < V; ++i) row[static_cast<std::size_t>(i)] = static_cast<float>(i % 7);
    const auto after = valuesOf(filter.filterLogits(logitsRow(row), {}));
    EXPECT_EQ(after[V - 2], row[V - 2]);
    EXPECT_EQ(after[V - 1], row[V - 1]);
    EXPECT_EQ(std::count(after.begin(), after.end(), -inf), V - 2);

    // Here the vocabulary has 10 entries and the sample begin is 2: one token changes nothing, two
    // tokens suppress all but id 5, which makes nine.
    LanguageLogitsFilter later({5}, 10, 2);
    EXPECT_TRUE(suppressedBy(later, {1}, logitsRow(10, {})).empty());
    EXPECT_EQ(suppressedBy(later, {1, 2}, logitsRow(10, {})).size(), 9u);
}

TEST(LogitsFilters, BrokenLogitsAndForeignVocabulariesStayInsideTheArray) {
    const auto& s = special();
    // A tokenizer whose timestamps lie beyond a small model's vocabulary.
    TimestampRulesFilter filter(s, 3, std::nullopt, true);
    std::vector<float> row(300, 1.0f);
    row[5] = std::nanf("");
    row[6] = inf;
    const Tokens prompt{s.startOfTranscriptToken, 50259, s.transcribeToken};
    // A timestamp followed by text would suppress the timestamps from the first up to that one.
    // All of those ids lie past the 300 entries, so the filter has to bound its writes by the row
    // and not by the tokenizer.
    const auto after = valuesOf(filter.filterLogits(logitsRow(row), join(prompt, {s.timeTokenBegin + 4, 262})));
    EXPECT_EQ(after.size(), 300u);
    EXPECT_EQ(after[0], 1.0f);  // nothing forced: the timestamps are not in this vocabulary
    // The infinity comes back as it was: the clamping used for the sums does not reach the
    // returned row.
    EXPECT_EQ(after[6], inf);

    // The language ids all lie past 300, so there is none to keep and the whole row is suppressed.
    LanguageLogitsFilter language(testTokenizer(V)->allLanguageTokens(), 300, 0);
    const auto languages = valuesOf(language.filterLogits(logitsRow(std::vector<float>(300, 1.0f)), {}));
    EXPECT_EQ(std::count(languages.begin(), languages.end(), -inf), 300);
}
