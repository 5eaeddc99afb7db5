#pragma once
// Fills a history database with many dictations in one transaction: Store::save re-reads the list after
// each row, which makes thousands of saves slow. The store must have made the file (its tables) first;
// open a new Store on it afterwards to list them.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quillet/Store/Store.h"

namespace HubTest {

inline void insertTranscripts(const std::filesystem::path& database, const std::vector<Transcript>& transcripts) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + database.string());
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO transcripts (id, created_at, updated_at, raw_text, formatted_text, word_count, "
                       "duration_ms, app_name) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7)",
                       -1, &insert, nullptr);
    for (const Transcript& t : transcripts) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.createdAt.time_since_epoch()).count();
        sqlite3_bind_text(insert, 1, t.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, ms);
        sqlite3_bind_text(insert, 3, t.rawText.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, t.formattedText.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 5, t.wordCount);
        sqlite3_bind_int64(insert, 6, t.durationMs);
        if (t.appName) sqlite3_bind_text(insert, 7, t.appName->c_str(), -1, SQLITE_TRANSIENT);
        else sqlite3_bind_null(insert, 7);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace HubTest
