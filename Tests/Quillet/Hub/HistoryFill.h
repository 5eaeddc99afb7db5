#pragma once
// Fills a history database with many dictations in one transaction: Store::save re-reads the list after
// each row, which makes thousands of saves slow. The store must have made the file (its tables) first;
// open a new Store on it afterwards to list them.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Store/Sql.h"
#include "Quillet/Store/Store.h"

namespace HubTest {

// Runs `sql` once per item in one transaction, `bind(statement, item)` binding its values.
template <class Item, class Bind>
void insertAll(const std::filesystem::path& database, const char* sql, const std::vector<Item>& items, Bind bind) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + database.string());
    countCharacters(db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &insert, nullptr);
    for (const Item& item : items) {
        bind(insert, item);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

inline void bindText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
    if (text) sqlite3_bind_text(statement, index, text->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(statement, index);
}

inline void insertTranscripts(const std::filesystem::path& database, const std::vector<Transcript>& transcripts) {
    insertAll(database,
              "INSERT INTO transcripts (id, created_at, updated_at, raw_text, formatted_text, word_count, "
              "duration_ms, app_name) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7)",
              transcripts, [](sqlite3_stmt* insert, const Transcript& t) {
                  const auto ms =
                      std::chrono::duration_cast<std::chrono::milliseconds>(t.createdAt.time_since_epoch()).count();
                  bindText(insert, 1, t.id);
                  sqlite3_bind_int64(insert, 2, ms);
                  bindText(insert, 3, t.rawText);
                  bindText(insert, 4, t.formattedText);
                  sqlite3_bind_int64(insert, 5, t.wordCount);
                  sqlite3_bind_int64(insert, 6, t.durationMs);
                  bindText(insert, 7, t.appName);
              });
}

// The same for dictionary words and snippets (of the local user).
inline void insertWords(const std::filesystem::path& database, const std::vector<DictEntry>& entries) {
    insertAll(database,
              "INSERT INTO dictionary_entries (id, created_at, updated_at, word, replacement) VALUES (?1, 0, 0, ?2, ?3)",
              entries, [](sqlite3_stmt* insert, const DictEntry& e) {
                  bindText(insert, 1, e.id);
                  bindText(insert, 2, e.word);
                  bindText(insert, 3, e.replacement);
              });
}

inline void insertSnippets(const std::filesystem::path& database, const std::vector<Snippet>& snippets) {
    insertAll(database, "INSERT INTO snippets (id, created_at, updated_at, trigger, expansion) VALUES (?1, 0, 0, ?2, ?3)",
              snippets, [](sqlite3_stmt* insert, const Snippet& s) {
                  bindText(insert, 1, s.id);
                  bindText(insert, 2, s.trigger);
                  bindText(insert, 3, s.expansion);
              });
}

}  // namespace HubTest
