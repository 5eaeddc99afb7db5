// The Dictionary and Snippets pages in the main window, offscreen, over 10, 500 and 5,000 records: what one
// added record and its deletion cost until the window is repainted, as the user pays them from a click. The
// reference, in the same run and on the same store: the two store writes alone (each write re-reads the
// lists), with no page open. What the page adds on top must not grow with the list.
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

// Arguments: the list's length, then 1 for the words or 0 for the snippets.
void BM_ChangeInWindow(benchmark::State& state) {
    Lists& l = lists(int(state.range(0)));
    const bool words = state.range(1) != 0;
    HubState hubState;
    hubState.setPage(words ? HubPage::dictionary : HubPage::snippets);
    HubView view(*l.services, hubState);
    view.resize(920, 620);
    view.show();
    view.repaint();
    for (auto _ : state)
        change(*l.store, words, [&] {
            QApplication::processEvents();
            view.repaint();
        });
}

// The reference: the same writes with no window open.
void BM_ChangeStoreOnly(benchmark::State& state) {
    Lists& l = lists(int(state.range(0)));
    for (auto _ : state) change(*l.store, state.range(1) != 0, [] {});
}

}  // namespace

BENCHMARK(BM_ChangeInWindow)->ArgsProduct({{10, 500, 5000}, {1, 0}})->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_ChangeStoreOnly)->ArgsProduct({{10, 500, 5000}, {1, 0}})->Unit(benchmark::kMillisecond)->MinTime(1);

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
