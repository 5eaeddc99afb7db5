// The retention pass over a backlog: 3,000 dictations past 14 days, each with its recording in audio/ (a
// machine off for weeks). The reported time is the pass's rows (Store::purgeRows, on the main thread, one
// transaction); files_ms is removing the recordings it released (Store::removeRecordings, on a worker), and
// row_by_row_ms the same backlog updated one row and one commit at a time, each after removing its file,
// in the same iteration: the way the pass went before.
//
// Run by hand: build/bench/Store/PurgeBench
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/TemporaryFiles.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/Store/Store.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int backlog = 3000;

void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

// A history of `backlog` dictations 15 days old, each with a recording.
void fill(const fs::path& database, const std::string& tag) {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO transcripts (id, created_at, updated_at, audio_path) VALUES (?1, ?2, ?2, ?3)", -1,
                       &insert, nullptr);
    const auto old = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() - std::chrono::hours(24 * 15)).time_since_epoch())
                         .count();
    for (int i = 0; i < backlog; ++i) {
        const std::string id = tag + std::to_string(i);
        const std::string audio = (dataFolder() / "audio" / (id + ".m4a")).string();
        std::ofstream(audio) << "m4a";
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, old - i);
        sqlite3_bind_text(insert, 3, audio.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

// The pass as it was: each row's file, then its row in a commit of its own.
void rowByRow(const fs::path& database) {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    exec(db, "PRAGMA journal_mode = WAL");
    std::vector<std::pair<std::string, std::string>> old;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, audio_path FROM transcripts WHERE audio_path IS NOT NULL", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW)
        old.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
    sqlite3_finalize(select);
    for (const auto& [id, audio] : old) {
        removeAudioFile(audio);
        sqlite3_stmt* update = nullptr;
        sqlite3_prepare_v2(db, "UPDATE transcripts SET audio_path = NULL WHERE id = ?1", -1, &update, nullptr);
        sqlite3_bind_text(update, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(update);
        sqlite3_finalize(update);
    }
    sqlite3_close(db);
}

void PurgeBacklog(benchmark::State& state) {
    double files = 0, before = 0;
    int n = 0;
    for (auto _ : state) {
        const fs::path ours = dataFolder() / ("ours-" + std::to_string(n) + ".sqlite");
        const fs::path old = dataFolder() / ("old-" + std::to_string(n) + ".sqlite");
        ++n;
        { Store tables(ours); }
        { Store tables(old); }
        fill(ours, "ours-");
        fill(old, "old-");
        Store store(ours);

        auto start = Steady::now();
        const std::vector<std::string> released = store.purgeRows(false);
        state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
        if (released.size() != std::size_t(backlog)) state.SkipWithError("the pass released the wrong recordings");

        start = Steady::now();
        Store::removeRecordings(released);
        files += std::chrono::duration<double, std::milli>(Steady::now() - start).count();

        start = Steady::now();
        rowByRow(old);
        before += std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    }
    state.counters["files_ms"] = benchmark::Counter(files / double(state.iterations()));
    state.counters["row_by_row_ms"] = benchmark::Counter(before / double(state.iterations()));
}
BENCHMARK(PurgeBacklog)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const fs::path home = temporaryfiles::createPrivateFolder("quillet-purge-bench.").value();
    setenv("QUILLET_HOME", home.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(home);
    return 0;
}
