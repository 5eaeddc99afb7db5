// A long dictation (20,000 words) through the rule-based tidy, a personal dictionary and the clean-up guard.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "QuilletCore/TextRules/TextRules.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Spoken-style phrases with the things the tidy removes: fillers, repeats, "scratch that", spoken line breaks.
std::string transcript(int words, bool punctuated) {
    static const char* const phrases[] = {
        "so um I think the the plan for next week is fine",
        "we should gonna ship the new build to Ferrandel on Tuesday",
        "uh can you check whether the kubernetes cluster is healthy",
        "call Anna scratch that call Ben about the quarterly numbers",
        "new paragraph the second point is about the budget",
        "I, um, wanted to say that Don\xE2\x80\x99t forget the caf\xC3\xA9 meeting",
        "hmm the postgres migration took longer than we expected",
        "next line please send my address to the new client",
        "they they said the API was slow on the weekend",
        "erm honestly the design review went really well yeah",
    };
    std::mt19937 rng(7);
    std::string out;
    int count = 0;
    while (count < words) {
        const std::string phrase = phrases[rng() % std::size(phrases)];
        out += phrase;
        out += punctuated ? ". " : " ";
        count += TextRules::wordCount(phrase);
    }
    return out;
}

// A dictionary of the size a heavy user keeps: common words, names, product and technical terms.
Pairs dictionary() {
    Pairs pairs{{"gonna", "going to"}, {"wanna", "want to"}, {"kubernetes", "Kubernetes"},
                {"postgres", "PostgreSQL"}, {"api", "API"},   {"ferrandel", "Ferrandel"},
                {"my address", "1 Quay Street, Portree"},    {"cafe", "caf\xC3\xA9"}};
    for (int i = 0; i < 250; ++i) pairs.emplace_back("term" + std::to_string(i), "Term-" + std::to_string(i));
    for (int i = 0; i < 50; ++i) pairs.emplace_back("acme product " + std::to_string(i), "ACME Product " + std::to_string(i));
    return pairs;
}

void BM_BasicTidy(benchmark::State& state) {
    const std::string raw = transcript(20000, state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(TextRules::basicTidy(raw));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_BasicTidy)->ArgName("punctuated")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Long runs of spaces and line breaks (a stuck key, a padded transcript) stay linear.
void BM_BasicTidyWhitespaceRuns(benchmark::State& state) {
    std::string raw = "hello";
    for (int i = 0; i < 40000; ++i) raw += i % 100 ? " " : "\n";
    raw += "world ok";
    for (auto _ : state) benchmark::DoNotOptimize(TextRules::basicTidy(raw));
}
BENCHMARK(BM_BasicTidyWhitespaceRuns)->Unit(benchmark::kMillisecond);

void BM_ApplyCorrections(benchmark::State& state) {
    const std::string raw = transcript(20000, true);
    const Pairs pairs = dictionary();
    for (auto _ : state) benchmark::DoNotOptimize(TextRules::applyCorrections(raw, pairs));
}
BENCHMARK(BM_ApplyCorrections)->Unit(benchmark::kMillisecond);

void BM_AcceptCleanup(benchmark::State& state) {
    const std::string raw = transcript(20000, true);
    const std::string cleaned = TextRules::basicTidy(raw);
    for (auto _ : state) benchmark::DoNotOptimize(TextRules::acceptCleanup(raw, cleaned));
}
BENCHMARK(BM_AcceptCleanup)->Unit(benchmark::kMillisecond);

// The whole chain a long dictation goes through after transcription.
void BM_LongDictation(benchmark::State& state) {
    const std::string raw = transcript(20000, true);
    const Pairs pairs = dictionary();
    for (auto _ : state) {
        const std::string tidy = TextRules::basicTidy(raw);
        benchmark::DoNotOptimize(TextRules::acceptCleanup(raw, tidy));
        benchmark::DoNotOptimize(TextRules::expandSnippets(TextRules::applyCorrections(tidy, pairs), pairs));
    }
}
BENCHMARK(BM_LongDictation)->Unit(benchmark::kMillisecond);

// A short dictation, the common case: the dictionary pattern is built for every call.
void BM_ShortDictation(benchmark::State& state) {
    const std::string raw = "um so can you send the the kubernetes report to Ferrandel by Friday";
    const Pairs pairs = dictionary();
    for (auto _ : state) {
        const std::string tidy = TextRules::basicTidy(raw);
        benchmark::DoNotOptimize(TextRules::expandSnippets(TextRules::applyCorrections(tidy, pairs), pairs));
    }
}
BENCHMARK(BM_ShortDictation)->Unit(benchmark::kMicrosecond);

}  // namespace
