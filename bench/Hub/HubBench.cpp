// The Home page over a long history, offscreen: opening it, and what one keystroke in its search field
// costs until the list is repainted. The store holds 10,000 dictations (it lists the newest 2,000). The
// references, in the same run: the search alone (no widgets), and a list that builds a row widget for
// every match on each keystroke (what reusing rows avoids). Opening also runs over 2,000 dictations of
// 5 KB each (long texts in a few paragraphs), against the short ones as its reference: a row shows three
// lines at most, so the cost must not follow the length of the texts.
//
// Run by hand: build/bench/Hub/HubBench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Hub/HistoryFill.h"
#include "ScratchServices.h"
#include "Quillet/Hub/HistoryText.h"
#include "Quillet/Hub/HomePage.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Hub/TranscriptRow.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/ListRow.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

const char* const words[] = {"meeting", "budget", "review", "slides", "Thursday", "customer", "invoice", "draft",
                             "please", "update", "design", "numbers", "follow", "team", "launch", "call"};

// One scratch data folder with a store of dictations over the last weeks, made once: `count` of them,
// each of at least `minimumBytes` (a short sentence when 0; longer ones get a paragraph break every
// 1,000 bytes or so).
struct History : ScratchServices {
    History(int count, std::size_t minimumBytes)
        : ScratchServices("quillet-hub-bench.", [&](const fs::path& database) {
              std::vector<Transcript> many;
              const auto now = system_clock::now();
              unsigned seed = 7;
              for (int i = 0; i < count; ++i) {
                  Transcript t;
                  t.id = "bench-" + std::to_string(i);
                  t.createdAt = now - minutes(11 * i);
                  int length = 4 + int((seed = seed * 1103515245u + 12345u) >> 16) % 40;
                  for (int w = 0; w < length || t.rawText.size() < minimumBytes; ++w) {
                      const char* gap = w == 0 ? "" : t.rawText.size() % 1000 < 8 && w > 10 ? ".\n" : " ";
                      t.rawText += std::string(gap) + words[(seed = seed * 1103515245u + 12345u) >> 28];
                      length = std::max(length, w + 1);
                  }
                  t.formattedText = t.rawText + ".";
                  t.wordCount = length;
                  t.durationMs = length * 400;
                  t.appName = i % 2 ? "Mail" : "Notes";
                  many.push_back(std::move(t));
              }
              HubTest::insertTranscripts(database, many);
          }) {}
};

History& history() {
    static History h(10000, 0);
    return h;
}

History& longHistory() {
    static History h(2000, 5000);
    return h;
}

// The query typed, one key at a time, then taken back.
const QString typed = QStringLiteral("budget review");

// Argument: 0 for the short dictations, else the bytes of each of the 2,000 long ones.
void BM_OpenHome(benchmark::State& state) {
    History& h = state.range(0) ? longHistory() : history();
    HubState hubState;
    for (auto _ : state) {
        HubView view(*h.services, hubState);
        view.resize(920, 620);
        view.show();
        view.repaint();
        benchmark::DoNotOptimize(view.page());
    }
    state.counters["listed"] = double(h.store->transcripts().size());
    std::size_t bytes = 0;
    for (const Transcript& t : h.store->transcripts()) bytes += t.formattedText.size();
    state.counters["bytesPerRow"] = double(bytes) / double(std::max<std::size_t>(1, h.store->transcripts().size()));
}

// Keystrokes in the real page: each one filters, re-places the rows and repaints the window.
void BM_Keystroke(benchmark::State& state) {
    History& h = history();
    HubState hubState;
    HubView view(*h.services, hubState);
    view.resize(920, 620);
    view.show();
    view.repaint();
    QLineEdit* field = static_cast<HomePage*>(view.page())->searchField()->lineEdit();
    field->setFocus();
    int at = 0;
    bool erasing = false;
    for (auto _ : state) {
        if (!erasing) QTest::keyClick(field, typed[at].toLatin1());
        else QTest::keyClick(field, Qt::Key_Backspace);
        view.repaint();
        if (!erasing && ++at == typed.size()) erasing = true;
        else if (erasing && --at == 0) erasing = false;
    }
}

// The search alone over the listed transcripts, for each prefix of the query.
void BM_SearchOnly(benchmark::State& state) {
    History& h = history();
    std::vector<QString> texts;
    for (const Transcript& t : h.store->transcripts()) texts.push_back(TranscriptRow::shownText(t));
    int at = 1;
    for (auto _ : state) {
        HistorySearch search(typed.left(at));
        int found = 0;
        for (const QString& text : texts) found += search.matches(text) ? 1 : 0;
        benchmark::DoNotOptimize(found);
        at = at % typed.size() + 1;
    }
}

// The reference list: every keystroke builds a row widget per match in a box layout, as a list that does
// not keep its rows would.
void BM_KeystrokeRebuildingRows(benchmark::State& state) {
    History& h = history();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    window.resize(920, 620);
    window.show();
    std::vector<QString> texts;
    for (const Transcript& t : h.store->transcripts()) texts.push_back(TranscriptRow::shownText(t));
    int at = 1;
    QWidget* list = nullptr;
    for (auto _ : state) {
        delete list;
        list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        HistorySearch search(typed.left(at));
        const auto& all = h.store->transcripts();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (search.matches(texts[i])) rows->addWidget(new TranscriptRow(*h.services, all[i]));
        column->addWidget(list);
        window.repaint();
        at = at % typed.size() + 1;
    }
    delete list;
}

}  // namespace

BENCHMARK(BM_OpenHome)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SearchOnly)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_KeystrokeRebuildingRows)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
