// The Dictionary and Snippets pages in the main window, offscreen, over 10, 500 and 5,000 records: what one
// added record and its deletion cost until the window is repainted, as the user pays them from a click, and
// likewise two edits that move a record from the middle of the list to its top and back. The reference, in
// the same run and on the same store: the same store writes alone (each reads back the record it wrote),
// with no page open. Neither the writes nor what the page adds on top may grow with the list.
//
// Run by hand: build/bench/Hub/ListBench
#include <benchmark/benchmark.h>

#include <QApplication>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Hub/HistoryFill.h"
#include "ScratchServices.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"

namespace fs = std::filesystem;

namespace {

// A scratch data folder whose store holds `count` words (every third a fix) and `count` snippets.
struct Lists : ScratchServices {
    explicit Lists(int count)
        : ScratchServices("quillet-list-bench.", [count](const fs::path& database) {
              std::vector<DictEntry> words;
              std::vector<Snippet> snippets;
              for (int i = 0; i < count; ++i) {
                  const std::string n = std::to_string(i);
                  words.push_back({"word-" + n, "Ferrandel" + n, i % 3 ? std::nullopt : std::optional("Orrin" + n)});
                  snippets.push_back({"snippet-" + n, "sign off " + n,
                                      "Best wishes,\nSam Rivers\nHead of design, number " + n + " on the list"});
              }
              HubTest::insertWords(database, words);
              HubTest::insertSnippets(database, snippets);
          }) {}
};

Lists& lists(int count) {
    static std::map<int, std::unique_ptr<Lists>> made;
    auto& l = made[count];
    if (!l) l = std::make_unique<Lists>(count);
    return *l;
}

// One record added and deleted again, `after` run after each write. "Aardvark" sorts first among the words,
// so the added row shows in view and moves every row after it.
template <class After>
void change(Store& store, bool words, After after) {
    if (words) {
        const DictEntry added{"bench-added", "Aardvark", std::nullopt};
        store.save(added);
        after();
        store.remove(added);
    } else {
        const Snippet added{"bench-added", "aardvark", "A long-nosed animal."};
        store.save(added);
        after();
        store.remove(added);
    }
    after();
}

// The record in the middle of the list renamed to sort first, `after` run, then given its own name back.
template <class After>
void edit(Store& store, bool words, int count, After after) {
    const std::string n = std::to_string(count / 2);
    if (words) {
        store.save(DictEntry{"word-" + n, "Aardvark" + n, std::nullopt});
        after();
        store.save(DictEntry{"word-" + n, "Ferrandel" + n, count / 2 % 3 ? std::nullopt : std::optional("Orrin" + n)});
    } else {
        store.save(Snippet{"snippet-" + n, "aardvark " + n, "A long-nosed animal."});
        after();
        store.save(Snippet{"snippet-" + n, "sign off " + n,
                           "Best wishes,\nSam Rivers\nHead of design, number " + n + " on the list"});
    }
    after();
}

// The page of the words or the snippets open in the main window, `writes` run with a repaint after each write.
// Arguments: the list's length, then 1 for the words or 0 for the snippets.
template <class Writes>
void inWindow(benchmark::State& state, Writes writes) {
    Lists& l = lists(int(state.range(0)));
    const bool words = state.range(1) != 0;
    HubState hubState;
    hubState.setPage(words ? HubPage::dictionary : HubPage::snippets);
    HubView view(*l.services, hubState);
    view.resize(920, 620);
    view.show();
    view.repaint();
    for (auto _ : state)
        writes(*l.store, words, int(state.range(0)), [&] {
            QApplication::processEvents();
            view.repaint();
        });
}

// The references: the same writes with no window open.
template <class Writes>
void storeOnly(benchmark::State& state, Writes writes) {
    Lists& l = lists(int(state.range(0)));
    for (auto _ : state) writes(*l.store, state.range(1) != 0, int(state.range(0)), [] {});
}

const auto changeWrites = [](Store& store, bool words, int, auto after) { change(store, words, after); };
const auto editWrites = [](Store& store, bool words, int count, auto after) { edit(store, words, count, after); };

void BM_ChangeInWindow(benchmark::State& state) { inWindow(state, changeWrites); }
void BM_ChangeStoreOnly(benchmark::State& state) { storeOnly(state, changeWrites); }
void BM_EditInWindow(benchmark::State& state) { inWindow(state, editWrites); }
void BM_EditStoreOnly(benchmark::State& state) { storeOnly(state, editWrites); }

}  // namespace

BENCHMARK(BM_ChangeInWindow)->ArgsProduct({{10, 500, 5000}, {1, 0}})->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_ChangeStoreOnly)->ArgsProduct({{10, 500, 5000}, {1, 0}})->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_EditInWindow)->ArgsProduct({{10, 500, 5000}, {1, 0}})->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_EditStoreOnly)->ArgsProduct({{10, 500, 5000}, {1, 0}})->Unit(benchmark::kMillisecond)->MinTime(1);

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
