#include "Quillet/Store/Store.h"

#include <cctype>
#include <set>

#include <sqlite3.h>

#include "Base/UnicodeText.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/StoreInternals.h"

using namespace store_detail;

namespace {

// The tables' columns, in order. A missing table is made from its list; a table an older version made is
// brought up to date by adding the columns it lacks, so every definition here must be one SQLite can add
// to a table with rows (a default for NOT NULL) unless older versions always had that column. The checks
// call SQLite's own functions alone, so any tool can write the tables; how many characters a word or a
// snippet may have, counted as the eye sees them, is the program's rule (Store::save). A table whose
// checks were other ones is made again with its rows (see remakeWithChecks).
struct Column {
    const char* name;
    const char* definition;
};
struct Table {
    const char* name;
    std::vector<Column> columns;
    // A check only today's definition holds: a table without it in its definition is made again.
    const char* todaysCheck = nullptr;
};

const std::vector<Table>& tables() {
    static const std::vector<Table> all = {
        {"transcripts",
         {{"id", "TEXT PRIMARY KEY"},
          {"user_id", "TEXT NOT NULL DEFAULT 'local'"},
          {"created_at", "INTEGER NOT NULL"},
          {"updated_at", "INTEGER NOT NULL"},
          {"raw_text", "TEXT NOT NULL DEFAULT ''"},
          {"formatted_text", "TEXT NOT NULL DEFAULT ''"},
          {"use_raw", "INTEGER NOT NULL DEFAULT 0 CHECK (use_raw IN (0, 1))"},
          {"word_count", "INTEGER NOT NULL DEFAULT 0"},
          {"duration_ms", "INTEGER NOT NULL DEFAULT 0"},
          {"language", "TEXT"},
          {"app_bundle_id", "TEXT"},
          {"app_name", "TEXT"},
          {"app_category",
           "TEXT NOT NULL DEFAULT 'other' CHECK (app_category IN ('personal', 'work', 'email', 'other'))"},
          {"status", "TEXT NOT NULL DEFAULT 'ok' CHECK (status IN ('ok', 'failed', 'cancelled'))"},
          {"error", "TEXT"},
          {"audio_path", "TEXT"}}},
        {"dictionary_entries",
         {{"id", "TEXT PRIMARY KEY"},
          {"user_id", "TEXT NOT NULL DEFAULT 'local'"},
          {"created_at", "INTEGER NOT NULL"},
          {"updated_at", "INTEGER NOT NULL"},
          {"word", "TEXT NOT NULL CHECK (length(trim(word)) > 0)"},
          {"replacement", "TEXT CHECK (replacement IS NULL OR length(trim(replacement)) > 0)"},
          {"source", "TEXT NOT NULL DEFAULT 'manual' CHECK (source IN ('manual', 'auto_learned'))"}},
         "CHECK (length(trim(word)) > 0)"},
        {"snippets",
         {{"id", "TEXT PRIMARY KEY"},
          {"user_id", "TEXT NOT NULL DEFAULT 'local'"},
          {"created_at", "INTEGER NOT NULL"},
          {"updated_at", "INTEGER NOT NULL"},
          {"trigger", "TEXT NOT NULL CHECK (length(trim(trigger)) > 0)"},
          {"expansion", "TEXT NOT NULL CHECK (length(expansion) > 0)"}},
         "CHECK (length(expansion) > 0)"},
    };
    return all;
}

constexpr const char* indexes = R"sql(
CREATE INDEX IF NOT EXISTS transcripts_user_created ON transcripts (user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS transcripts_audio ON transcripts (created_at) WHERE audio_path IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS dictionary_unique ON dictionary_entries (user_id, word COLLATE NOCASE);
CREATE UNIQUE INDEX IF NOT EXISTS snippets_unique ON snippets (user_id, trigger);
)sql";

// graphemes(text): the characters of a text as the eye sees them (grapheme clusters); NULL for NULL. Only
// files an earlier build made call it, in their checks, until they are made again: SQLite needs it to
// change their schema at all.
void graphemesFunction(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    const int bytes = sqlite3_value_bytes(arguments[0]);
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(text::graphemeCount(
                                      std::string_view(text ? text : "", static_cast<std::size_t>(bytes)))));
}

}  // namespace

namespace store_detail {

int openCounting(const std::string& name, int flags, sqlite3** db) {
    const int status = sqlite3_open_v2(name.c_str(), db, flags, nullptr);
    if (status != SQLITE_OK) return status;
    return sqlite3_create_function_v2(*db, "graphemes", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, graphemesFunction, nullptr, nullptr, nullptr);
}

}  // namespace store_detail

void Store::bringTablesUpToDate() {
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const Table& table : tables()) {
        std::set<std::string> present;
        for (const Row& row : rows("SELECT name FROM pragma_table_info(?1)", {std::string(table.name)}))
            present.insert(lower(textColumn(row, "name").value_or("")));
        if (present.empty()) {
            std::string columns;
            for (const Column& c : table.columns)
                columns += (columns.empty() ? "" : ", ") + std::string(c.name) + " " + c.definition;
            exec("CREATE TABLE " + std::string(table.name) + " (" + columns + ")");
            continue;
        }
        for (const Column& c : table.columns)
            if (!present.count(c.name))
                exec("ALTER TABLE " + std::string(table.name) + " ADD COLUMN " + c.name + " " + c.definition);
        if (table.todaysCheck) {
            std::vector<std::pair<std::string, std::string>> columns;
            for (const Column& c : table.columns) columns.emplace_back(c.name, c.definition);
            remakeWithChecks(table.name, columns, table.todaysCheck);
        }
    }
    exec(indexes);
}

void Store::remakeWithChecks(const std::string& name, const std::vector<std::pair<std::string, std::string>>& definitions,
                             const std::string& todaysCheck) {
    const auto definition = rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", {name});
    if (definition.empty() || textColumn(definition.front(), "sql").value_or("").find(todaysCheck) != std::string::npos)
        return;
    // Our columns with today's checks, then any column another version added, as it is; the rows copied
    // whole. SQLite cannot change a check in place. A row the new checks refuse (one only an older
    // version without checks could have written) leaves the table as it was: every row stays.
    std::string columns, copied;
    std::set<std::string> ours;
    for (const auto& [column, definition] : definitions) {
        columns += (columns.empty() ? "" : ", ") + column + " " + definition;
        copied += (copied.empty() ? "" : ", ") + ("\"" + column + "\"");
        ours.insert(column);
    }
    for (const Row& row : rows("SELECT name, type FROM pragma_table_info(?1)", {name})) {
        const std::string column = textColumn(row, "name").value_or("");
        if (column.empty() || ours.count(column) || column.find('"') != std::string::npos) continue;
        columns += ", \"" + column + "\" " + textColumn(row, "type").value_or("");
        copied += ", \"" + column + "\"";
    }
    exec("SAVEPOINT remake");
    try {
        exec("CREATE TABLE " + name + "_remade (" + columns + ")");
        exec("INSERT INTO " + name + "_remade (" + copied + ") SELECT " + copied + " FROM " + name);
        exec("DROP TABLE " + name);
        exec("ALTER TABLE " + name + "_remade RENAME TO " + name);
        exec("RELEASE remake");
    } catch (const StoreError& e) {
        if ((sqlite3_errcode(db_) & 0xff) != SQLITE_CONSTRAINT) throw;
        debugLog("store: " + name + " keeps its earlier checks: " + e.message());
        exec("ROLLBACK TO remake");
        exec("RELEASE remake");
    }
}
