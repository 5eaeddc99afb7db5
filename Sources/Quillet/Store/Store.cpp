#include "Quillet/Store/Store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

#include <sqlite3.h>
#include <unistd.h>

#include "Base/TemporaryFiles.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Base/UnicodeText.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The tables' columns, in order. A missing table is made from its list; a table an older version made is
// brought up to date by adding the columns it lacks, so every definition here must be one SQLite can add
// to a table with rows (a default for NOT NULL) unless older versions always had that column. Lengths are
// counted in characters as the eye sees them (grapheme clusters, by the function "graphemes" each
// connection is given), as the forms count them; a table whose checks counted otherwise is made again
// with its rows (see remakeWithCountedChecks).
struct Column {
    const char* name;
    const char* definition;
};
struct Table {
    const char* name;
    std::vector<Column> columns;
    // Its checks count characters with "graphemes": a table without that word in its definition is older.
    bool countsCharacters = false;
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
          {"word", "TEXT NOT NULL CHECK (graphemes(trim(word)) BETWEEN 1 AND 60)"},
          {"replacement", "TEXT CHECK (replacement IS NULL OR graphemes(trim(replacement)) BETWEEN 1 AND 60)"},
          {"source", "TEXT NOT NULL DEFAULT 'manual' CHECK (source IN ('manual', 'auto_learned'))"}},
         true},
        {"snippets",
         {{"id", "TEXT PRIMARY KEY"},
          {"user_id", "TEXT NOT NULL DEFAULT 'local'"},
          {"created_at", "INTEGER NOT NULL"},
          {"updated_at", "INTEGER NOT NULL"},
          {"trigger", "TEXT NOT NULL CHECK (graphemes(trim(trigger)) BETWEEN 1 AND 60)"},
          {"expansion", "TEXT NOT NULL CHECK (graphemes(expansion) BETWEEN 1 AND 4000)"}},
         true},
    };
    return all;
}

constexpr const char* indexes = R"sql(
CREATE INDEX IF NOT EXISTS transcripts_user_created ON transcripts (user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS transcripts_audio ON transcripts (created_at) WHERE audio_path IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS dictionary_unique ON dictionary_entries (user_id, word COLLATE NOCASE);
CREATE UNIQUE INDEX IF NOT EXISTS snippets_unique ON snippets (user_id, trigger);
)sql";

constexpr int64_t listLimit = 2000;

// The transcripts the store lists, newest first, as a statement's end: the user's, with a text id and a
// time, and not unfinished (its run updates it, or the next launch ends it); ?1 the user, ?2 how many.
// The list and the day pass of the purge both read it.
constexpr const char* listedTranscripts =
    " FROM transcripts WHERE user_id = ?1 AND typeof(id) = 'text' AND typeof(created_at) = 'integer' "
    "AND NOT (status = 'failed' AND typeof(error) <> 'text' AND typeof(audio_path) = 'text') "
    "ORDER BY created_at DESC LIMIT ?2";
constexpr std::chrono::seconds day{86'400};
constexpr int64_t audioKeptMs = 1'209'600'000;  // 14 days

int64_t millis(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A stored time as a clock time. The clock counts finer than milliseconds, so times more than about
// 292 years from 1970 (only another program writes those) are held at the clock's ends instead of
// overflowing.
system_clock::time_point fromMillis(int64_t ms) {
    using std::chrono::milliseconds;
    constexpr auto latest = std::chrono::floor<milliseconds>(system_clock::duration::max()).count();
    constexpr auto earliest = std::chrono::ceil<milliseconds>(system_clock::duration::min()).count();
    return system_clock::time_point(milliseconds(std::clamp(ms, earliest, latest)));
}

// graphemes(text): the characters of a text as the eye sees them (grapheme clusters); NULL for NULL.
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

// Opens a connection and gives it "graphemes", before anything can run a check that calls it.
int openCounting(const std::string& name, int flags, sqlite3** db) {
    const int status = sqlite3_open_v2(name.c_str(), db, flags, nullptr);
    if (status != SQLITE_OK) return status;
    return sqlite3_create_function_v2(*db, "graphemes", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, graphemesFunction, nullptr, nullptr, nullptr);
}

// "%25" for '%': a character a URI path must escape.
std::string formatPercent(unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    return {'%', digits[c >> 4], digits[c & 15]};
}

// Spaces of every kind and tabs; line breaks stay.
std::string trimmed(const std::string& s) { return text::trim(s, text::TrimSet::whitespace); }

template <class Row>
std::optional<std::string> textColumn(const Row& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

template <class Row>
std::optional<int64_t> intColumn(const Row& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
    return std::nullopt;
}

// A folder entry's identity for comparing paths: its parent folders resolved, the name kept.
std::optional<fs::path> entryKey(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error || !absolute.has_filename()) return std::nullopt;
    fs::path parent = fs::canonical(absolute.parent_path(), error);
    if (error) return std::nullopt;
    return parent / absolute.filename();
}

// The dictionary's and the snippets' order, as "ORDER BY key COLLATE NOCASE, key" sorts them: byte by byte
// with ASCII letters taken without their case, a text before the longer ones it begins; texts that differ
// only in case by their bytes.
bool listedBefore(std::string_view a, std::string_view b) {
    const auto folded = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
    };
    for (std::size_t i = 0, n = std::min(a.size(), b.size()); i < n; ++i)
        if (folded(a[i]) != folded(b[i])) return folded(a[i]) < folded(b[i]);
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

// How the dictionary and the snippets are listed: the rows' statement (?1 the user) and its order, the key
// the order follows, and a record from a row (none for a row another program wrote in a shape not ours).
template <>
struct Store::Listing<DictEntry> {
    static constexpr StoreChange::List list = StoreChange::List::words;
    static constexpr const char* select = "SELECT id, word, replacement FROM dictionary_entries WHERE user_id = ?1";
    static constexpr const char* order = " ORDER BY word COLLATE NOCASE, word";
    static const std::string& key(const DictEntry& e) { return e.word; }
    static std::optional<DictEntry> from(const Row& row) {
        std::optional<std::string> id = textColumn(row, "id"), word = textColumn(row, "word");
        if (!id || !word) return std::nullopt;
        return DictEntry{*id, *word, textColumn(row, "replacement")};
    }
};

template <>
struct Store::Listing<Snippet> {
    static constexpr StoreChange::List list = StoreChange::List::snippets;
    static constexpr const char* select = "SELECT id, trigger, expansion FROM snippets WHERE user_id = ?1";
    static constexpr const char* order = " ORDER BY trigger COLLATE NOCASE, trigger";
    static const std::string& key(const Snippet& s) { return s.trigger; }
    static std::optional<Snippet> from(const Row& row) {
        std::optional<std::string> id = textColumn(row, "id"), trigger = textColumn(row, "trigger"),
                                   expansion = textColumn(row, "expansion");
        if (!id || !trigger || !expansion) return std::nullopt;
        return Snippet{*id, *trigger, *expansion};
    }
};

namespace {

constexpr const char* memoryPath = ":memory:";
constexpr int kBusyTimeoutMs = 2000;

std::optional<std::string>& pendingNotice() {
    static std::optional<std::string> notice;
    return notice;
}

// The codes that name the folder, the disk, the machine or another process rather than the file.
bool causeIsElsewhere(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY: case SQLITE_LOCKED: case SQLITE_NOMEM: case SQLITE_READONLY: case SQLITE_INTERRUPT:
        case SQLITE_IOERR: case SQLITE_FULL: case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_PERM:
        case SQLITE_AUTH: case SQLITE_NOLFS:
            return true;
        default:
            return false;
    }
}

// The codes that blame the file itself, not the folder, the disk or another process. While tables are
// brought up to date, SQLite's plain error (a column it can't add, a view in a table's place) and a
// broken constraint (rows an index or a check refuses) blame the file too.
bool blamesTheFile(int code, bool updatingTables) {
    code &= 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT ||
           (updatingTables && (code == SQLITE_ERROR || code == SQLITE_CONSTRAINT));
}

// A free name beside `path` holding the local date and time: data.sqlite gives
// data-unreadable-2026-12-16-141502.sqlite (then -2, -3... within the same second).
fs::path nameAside(const fs::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    const std::string base = path.stem().string() + "-unreadable-" + stamp;
    for (int n = 1;; ++n) {
        fs::path candidate = path.parent_path() / (base + (n > 1 ? "-" + std::to_string(n) : "") +
                                                   path.extension().string());
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
    }
}

// Moves the file and its companions (a write-ahead log left there would otherwise be played into the
// new database) to the name aside. Throws StoreError when a rename fails.
fs::path setAside(const fs::path& path) {
    const fs::path aside = nameAside(path);
    for (const char* companion : {"", "-wal", "-shm", "-journal"}) {
        const fs::path from = path.string() + companion;
        std::error_code error;
        if (companion[0] && !fs::exists(fs::symlink_status(from, error))) continue;
        if (std::rename(from.c_str(), (aside.string() + companion).c_str()) != 0)
            throw StoreError("Couldn't move " + from.string() + " aside: " + std::strerror(errno));
    }
    return aside;
}

}  // namespace

std::string StoreError::reason() const {
    switch (code_ & 0xff) {
        case SQLITE_FULL: return "the disk is full.";
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN: return "the history is read-only here, so nothing new can be kept.";
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "another program is using the history. Try again in a moment.";
        case SQLITE_IOERR: return "the disk couldn't be written.";
        case SQLITE_CONSTRAINT:
            if (code_ == SQLITE_CONSTRAINT_CHECK) return "it's longer than the history keeps.";
            break;
        default: break;
    }
    return "the history couldn't be written (" + message() + ").";
}

Store& Store::shared() {
    // Left on the heap for the whole process, so a late caller at exit touches no destroyed object.
    static Store* store = openForHistory(dataFolder() / "data.sqlite", pendingNotice()).release();
    return *store;
}

std::unique_ptr<Store> Store::openForHistory(const fs::path& path, std::optional<std::string>& notice) {
    try {
        return openSettingAside(path, notice);
    } catch (const StoreError& e) {
        const fs::path folder = path.parent_path();
        const std::string shm = path.string() + "-shm";
        std::error_code error;
        std::string why;
        if (::access(folder.c_str(), W_OK) != 0 && errno != ENOENT)
            why = "the folder " + folder.string() + " is read-only";
        else if (fs::exists(shm, error) && ::access(shm.c_str(), W_OK) != 0)
            why = "its file " + shm + " can't be written (it may belong to another user)";
        else
            why = e.message();
        try {
            auto store = openReadOnly(path);
            debugLog("history opened read-only: " + e.message());
            notice = "Your history is shown but new dictations aren't saved: " + why +
                     ". Make it writable for you, then start Tavro again.";
            return store;
        } catch (const StoreError& unreadable) {
            debugLog("history kept in memory: " + e.message() + "; read-only: " + unreadable.message());
            notice = e.message() + ", so history isn't saved until the program starts again.";
            return std::make_unique<Store>(memoryPath);
        }
    }
}

std::unique_ptr<Store> Store::openReadOnly(const fs::path& path) {
    return std::unique_ptr<Store>(new Store(path, ReadOnlyTag{}));
}

Store::Store(const fs::path& path, ReadOnlyTag) : readOnly_(true) {
    // mode=ro takes the locks of a reader; where even its -shm can't be made, immutable=1 reads the file as
    // it is, with no locks (nothing can write in a folder that refuses us a -shm either).
    std::string message;
    for (const char* how : {"mode=ro", "immutable=1"}) {
        std::string uri = "file:";
        for (char c : fs::absolute(path).string()) {
            if (c == '%' || c == '?' || c == '#') uri += formatPercent(static_cast<unsigned char>(c));
            else uri += c;
        }
        uri += std::string("?") + how;
        if (openCounting(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, &db_) == SQLITE_OK) {
            try {
                const std::vector<Row> check = rows("PRAGMA quick_check(1)", {});
                if (check.size() == 1 && textColumn(check.front(), "quick_check") == "ok") {
                    reload();
                    return;
                }
                message = sqlite3_errstr(SQLITE_CORRUPT);
            } catch (const StoreError& e) {
                message = e.message();
            }
        } else {
            message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(SQLITE_NOMEM);
        }
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    throw StoreError("Couldn't read " + path.string() + ": " + message);
}

std::optional<std::string> Store::takeNotice() {
    shared();
    return std::exchange(pendingNotice(), std::nullopt);
}

std::unique_ptr<Store> Store::openSettingAside(const fs::path& path, std::optional<std::string>& notice) {
    try {
        return std::make_unique<Store>(path);
    } catch (const StoreError& e) {
        if (!e.unusableFile()) throw;
        const fs::path aside = setAside(path);
        debugLog(e.message() + "; moved it to " + aside.string());
        auto store = std::make_unique<Store>(path);
        notice = "Your history couldn't be opened, so it was moved to " + aside.string() +
                 " and a new one was started.";
        return store;
    }
}

Store::Store(const fs::path& path) : keepsFiles_(path != memoryPath) {
    // Opening a file in write-ahead-log mode makes its -wal and -shm companions; a refused file loses
    // them again when they weren't there before. (Not when the cause is elsewhere: another process may
    // be using them.)
    std::vector<fs::path> madeHere;
    for (const char* companion : {"-wal", "-shm"}) {
        std::error_code error;
        if (fs::path p = path.string() + companion; !fs::exists(fs::symlink_status(p, error))) madeHere.push_back(p);
    }
    auto fail = [&](const std::string& message, bool unusableFile) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        std::error_code ignored;
        if (unusableFile)
            for (const fs::path& p : madeHere) fs::remove(p, ignored);
        throw StoreError("Couldn't open " + path.string() + ": " + message, unusableFile);
    };
    if (openCounting(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db_) != SQLITE_OK)
        fail(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(SQLITE_NOMEM), false);
    // Another process on the same file (a developer mode, a launch that is about to hand over) holds its
    // lock for a moment: wait for it rather than fail.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Until the file is known to be ours, closing must not fold a write-ahead log into it (or delete
    // the log).
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    // Check the file before anything writes to it: a damaged or foreign file is left exactly as it is.
    // Whatever these reads fail on is the file's (a header SQLite refuses, a schema format from
    // elsewhere), unless the cause lies outside it.
    std::vector<Row> check;
    try {
        check = rows("PRAGMA quick_check(1)", {});
    } catch (const StoreError& e) {
        fail(e.what(), !causeIsElsewhere(sqlite3_errcode(db_)));
    }
    if (check.size() != 1 || textColumn(check.front(), "quick_check") != "ok")
        fail(sqlite3_errstr(SQLITE_CORRUPT), true);
    // A header of a later version lets SQLite read the file and never write it; when the folder would
    // let us write it, that is the file's doing too.
    if (sqlite3_db_readonly(db_, "main") == 1)
        fail(sqlite3_errstr(SQLITE_READONLY), ::access(path.c_str(), W_OK) == 0);

    // One transaction, so a file whose tables can't be brought up to date is rolled back untouched.
    try {
        exec("BEGIN IMMEDIATE");
    } catch (const StoreError& e) {
        fail(e.what(), blamesTheFile(sqlite3_errcode(db_), false));
    }
    try {
        bringTablesUpToDate();
        exec("COMMIT");
    } catch (const StoreError& e) {
        const bool blamed = blamesTheFile(sqlite3_errcode(db_), true);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(e.what(), blamed);
    }
    // Only now, on a file known to be ours: the mode can't change inside a transaction, and it changes
    // the file's header.
    try {
        rows("PRAGMA journal_mode = WAL", {});
    } catch (const StoreError& e) {
        fail(e.what(), false);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    reload();
}

void Store::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw StoreError(message, false, sqlite3_extended_errcode(db_));
    }
}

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
        if (table.countsCharacters) {
            std::vector<std::pair<std::string, std::string>> columns;
            for (const Column& c : table.columns) columns.emplace_back(c.name, c.definition);
            remakeWithCountedChecks(table.name, columns);
        }
    }
    exec(indexes);
}

void Store::remakeWithCountedChecks(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& definitions) {
    const auto definition = rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", {name});
    if (definition.empty() || textColumn(definition.front(), "sql").value_or("").find("graphemes(") != std::string::npos)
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

Store::~Store() { sqlite3_close_v2(db_); }

std::vector<Store::Row> Store::rows(const std::string& sql, const std::vector<Value>& args) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        throw StoreError(message, false, sqlite3_extended_errcode(db_));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>)
                    sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                                      SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<T, int64_t>)
                    sqlite3_bind_int64(statement, index, value);
                else if constexpr (std::is_same_v<T, bool>)
                    sqlite3_bind_int64(statement, index, value ? 1 : 0);
                else
                    sqlite3_bind_null(statement, index);
            },
            args[i]);
    }
    std::vector<Row> result;
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        for (int column = 0, count = sqlite3_column_count(statement); column < count; ++column) {
            const char* name = sqlite3_column_name(statement, column);
            switch (sqlite3_column_type(statement, column)) {
                case SQLITE_TEXT: {
                    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                    row.emplace(name, std::string(bytes, sqlite3_column_bytes(statement, column)));
                    break;
                }
                case SQLITE_INTEGER:
                    row.emplace(name, static_cast<int64_t>(sqlite3_column_int64(statement, column)));
                    break;
                default:
                    break;  // real, blob and NULL columns are left out
            }
        }
        result.push_back(std::move(row));
    }
    if (status != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(db_);
        const int code = sqlite3_extended_errcode(db_);
        sqlite3_finalize(statement);
        throw StoreError(message, false, code);
    }
    sqlite3_finalize(statement);
    return result;
}

bool Store::othersWrote() {
    int64_t version = -1;
    try {
        const std::vector<Row> found = rows("PRAGMA data_version", {});
        if (!found.empty()) version = intColumn(found.front(), "data_version").value_or(-1);
    } catch (const StoreError&) {
    }
    const bool changed = version < 0 || version != dataVersion_;
    dataVersion_ = version;
    return changed;
}

void Store::reload() {
    othersWrote();  // what is read now mirrors the file as of this version
    rereadTranscripts();
    reread(words_);
    reread(snippets_);
}

void Store::rereadTranscripts() {
    std::vector<Row> found;
    try {
        found = rows(std::string("SELECT *") + listedTranscripts, {user_, listLimit});
    } catch (const StoreError&) {
        found.clear();
    }
    transcripts_.clear();
    for (const Row& row : found) {
        Transcript t;
        t.id = textColumn(row, "id").value_or("");
        t.createdAt = fromMillis(intColumn(row, "created_at").value_or(0));
        t.rawText = textColumn(row, "raw_text").value_or("");
        t.formattedText = textColumn(row, "formatted_text").value_or("");
        t.useRaw = intColumn(row, "use_raw") == 1;
        t.wordCount = intColumn(row, "word_count").value_or(0);
        t.durationMs = intColumn(row, "duration_ms").value_or(0);
        t.language = textColumn(row, "language");
        t.appBundleID = textColumn(row, "app_bundle_id");
        t.appName = textColumn(row, "app_name");
        // A text outside the set reads as the default, as a missing one does.
        t.appCategory = fromText<AppCategory>(textColumn(row, "app_category").value_or("")).value_or(AppCategory::other);
        t.status = fromText<TranscriptStatus>(textColumn(row, "status").value_or("")).value_or(TranscriptStatus::unknown);
        t.error = textColumn(row, "error");
        t.audioPath = textColumn(row, "audio_path");
        transcripts_.push_back(std::move(t));
    }
    notify({StoreChange::List::transcripts, StoreChange::Kind::reread});
}

void Store::transcriptsWritten() {
    if (othersWrote()) reload();
    else rereadTranscripts();
}

template <class Record>
void Store::reread(std::vector<Record>& list) {
    using L = Listing<Record>;
    std::vector<Row> found;
    try {
        found = rows(std::string(L::select) + L::order, {user_});
    } catch (const StoreError&) {
        found.clear();
    }
    list.clear();
    for (const Row& row : found)
        if (std::optional<Record> r = L::from(row)) list.push_back(std::move(*r));
    notify({L::list, StoreChange::Kind::reread});
}

template <class Record>
std::optional<Record> Store::listed(const std::string& id) {
    using L = Listing<Record>;
    const std::vector<Row> found = rows(std::string(L::select) + " AND id = ?2", {user_, id});
    return found.empty() ? std::nullopt : L::from(found.front());
}

template <class Record>
void Store::write(std::vector<Record>& list, const std::string& id, const std::function<void()>& statement) {
    using L = Listing<Record>;
    // The record's row before and after the write, read by its id: what moves in the list is that record
    // alone, whatever the list's length.
    bool known = true;
    std::optional<Record> was, now;
    try {
        was = listed<Record>(id);
    } catch (const StoreError&) {
        known = false;
    }
    statement();
    try {
        now = listed<Record>(id);
    } catch (const StoreError&) {
        known = false;
    }
    if (othersWrote() || !known) return reload();

    const auto before = [](const Record& r, const std::string& key) { return listedBefore(L::key(r), key); };
    std::optional<std::size_t> from;
    if (was) {
        auto at = std::lower_bound(list.begin(), list.end(), L::key(*was), before);
        if (at == list.end() || at->id != id)
            at = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == id; });
        if (at != list.end()) from = std::size_t(at - list.begin());
    }
    if (!from && !now) return;
    if (from && now && list[*from] == *now) return;
    StoreChange change{L::list, StoreChange::Kind::edited, id};
    if (from) {
        change.before = *from;
        list.erase(list.begin() + std::ptrdiff_t(*from));
    }
    if (now) {
        const auto to = std::lower_bound(list.begin(), list.end(), L::key(*now), before);
        change.after = std::size_t(to - list.begin());
        list.insert(to, std::move(*now));
    }
    if (!from) change.kind = StoreChange::Kind::added;
    else if (!now) change.kind = StoreChange::Kind::removed;
    notify(change);
}

void Store::notify(const StoreChange& change) {
    auto observers = observers_;  // an observer may remove itself
    for (auto& [token, observer] : observers) observer(change);
}

namespace {

std::variant<std::monostate, std::string, int64_t, bool> optionalText(const std::optional<std::string>& s) {
    if (s) return *s;
    return std::monostate{};
}

std::variant<std::monostate, std::string, int64_t, bool> knownText(TranscriptStatus status) {
    std::string_view text = toText(status);
    if (text.empty()) return std::monostate{};
    return std::string(text);
}

}  // namespace

// A transcript's columns as the statements below number them: ?1 id, ?2 user, ?3 created, ?4 updated (now),
// then the texts and numbers in the table's order to ?16 the audio path.
std::vector<Store::Value> Store::transcriptValues(const Transcript& t) const {
    return {t.id, user_, millis(t.createdAt), millis(system_clock::now()), t.rawText, t.formattedText,
            t.useRaw, t.wordCount, t.durationMs, optionalText(t.language), optionalText(t.appBundleID),
            optionalText(t.appName), std::string(toText(t.appCategory)), knownText(t.status),
            optionalText(t.error), optionalText(t.audioPath)};
}

Store::Update Store::update(const Transcript& t) {
    Update result = Update::written;
    try {
        rows("UPDATE transcripts SET created_at = ?3, updated_at = ?4, raw_text = ?5, formatted_text = ?6, "
             "use_raw = ?7, word_count = ?8, duration_ms = ?9, language = ?10, app_bundle_id = ?11, app_name = ?12, "
             "app_category = ?13, status = coalesce(?14, status), error = ?15, audio_path = ?16 "
             "WHERE id = ?1 AND user_id = ?2",
             transcriptValues(t));
        if (sqlite3_changes(db_) == 0) result = Update::gone;
    } catch (const StoreError& e) {
        debugLog("transcript not updated: " + e.message());
        result = Update::failed;
    }
    transcriptsWritten();
    return result;
}

int Store::endUnfinished(const std::string& error) {
    int ended = 0;
    try {
        rows("UPDATE transcripts SET error = ?1, updated_at = ?2 "
             "WHERE status = 'failed' AND error IS NULL AND audio_path IS NOT NULL",
             {error, millis(system_clock::now())});
        ended = sqlite3_changes(db_);
    } catch (const StoreError& e) {
        debugLog("unfinished transcripts not ended: " + e.message());
    }
    if (ended > 0) {
        debugLog("unfinished transcripts ended: " + std::to_string(ended));
        transcriptsWritten();
    }
    return ended;
}

bool Store::save(const Transcript& t) {
    bool saved = true;
    try {
        if (t.status == TranscriptStatus::unknown &&
            rows("SELECT 1 FROM transcripts WHERE id = ?1", {t.id}).empty())
            throw StoreError("a new row needs a status this program knows");
        rows("INSERT OR REPLACE INTO transcripts (id, user_id, created_at, updated_at, raw_text, "
             "formatted_text, use_raw, word_count, duration_ms, language, app_bundle_id, app_name, "
             "app_category, status, error, audio_path) "
             // A status this program doesn't know (no text) stays the one the row has.
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
             "coalesce(?14, (SELECT status FROM transcripts WHERE id = ?1)), ?15, ?16)",
             transcriptValues(t));
    } catch (const StoreError& e) {
        debugLog("transcript not saved: " + e.message());
        saved = false;
    }
    transcriptsWritten();
    return saved;
}

void Store::save(const DictEntry& entry) {
    std::string word = trimmed(entry.word);
    std::optional<std::string> replacement;
    if (entry.replacement) {
        std::string r = trimmed(*entry.replacement);
        if (!r.empty()) replacement = std::move(r);
    }
    write(words_, entry.id, [&] {
        const int64_t now = millis(system_clock::now());
        rows("INSERT INTO dictionary_entries (id, user_id, created_at, updated_at, word, replacement) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
             "ON CONFLICT (id) DO UPDATE SET word = excluded.word, replacement = excluded.replacement, "
             "updated_at = excluded.updated_at",
             {entry.id, user_, now, now, word, optionalText(replacement)});
    });
}

void Store::save(const Snippet& snippet) {
    write(snippets_, snippet.id, [&] {
        const int64_t now = millis(system_clock::now());
        rows("INSERT INTO snippets (id, user_id, created_at, updated_at, trigger, expansion) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
             "ON CONFLICT (id) DO UPDATE SET trigger = excluded.trigger, expansion = excluded.expansion, "
             "updated_at = excluded.updated_at",
             {snippet.id, user_, now, now, trimmed(snippet.trigger), snippet.expansion});
    });
}

void Store::removeRecording(const std::optional<std::string>& audioPath) {
    if (audioPath && !audioPath->empty()) removeAudioFile(*audioPath);
}

void Store::remove(const Transcript& transcript) {
    removeRecording(transcript.audioPath);
    try {
        rows("DELETE FROM transcripts WHERE id = ?1 AND user_id = ?2", {transcript.id, user_});
    } catch (const StoreError& e) {
        debugLog("transcript not removed: " + e.message());
    }
    transcriptsWritten();
}

void Store::remove(const DictEntry& entry) {
    write(words_, entry.id, [&] {
        try {
            rows("DELETE FROM dictionary_entries WHERE id = ?1 AND user_id = ?2", {entry.id, user_});
        } catch (const StoreError& e) {
            debugLog("dictionary word not removed: " + e.message());
        }
    });
}

void Store::remove(const Snippet& snippet) {
    write(snippets_, snippet.id, [&] {
        try {
            rows("DELETE FROM snippets WHERE id = ?1 AND user_id = ?2", {snippet.id, user_});
        } catch (const StoreError& e) {
            debugLog("snippet not removed: " + e.message());
        }
    });
}

void Store::deleteAll() {
    // Every row's recording, not only the listed newest ones, so none is left behind.
    try {
        for (const Row& row :
             rows("SELECT audio_path FROM transcripts WHERE user_id = ?1 AND audio_path IS NOT NULL", {user_}))
            removeRecording(textColumn(row, "audio_path"));
        rows("DELETE FROM transcripts WHERE user_id = ?1", {user_});
    } catch (const StoreError& e) {
        debugLog("history not deleted: " + e.message());
    }
    transcriptsWritten();
}

std::vector<std::string> Store::purgeRows(bool rowsOlderThanADay) {
    const int64_t now = millis(system_clock::now());
    std::vector<std::string> released;
    try {
        exec("BEGIN IMMEDIATE");
        try {
            if (rowsOlderThanADay) {
                const std::vector<Value> args = {user_, listLimit, now - std::chrono::duration_cast<std::chrono::milliseconds>(day).count()};
                // The day pass sees the listed transcripts only.
                const std::string listedAndOld =
                    std::string("user_id = ?1 AND created_at < ?3 AND id IN (SELECT id") + listedTranscripts + ")";
                for (const Row& row :
                     rows("SELECT audio_path FROM transcripts WHERE audio_path IS NOT NULL AND " + listedAndOld, args))
                    released.push_back(textColumn(row, "audio_path").value_or(""));
                rows("DELETE FROM transcripts WHERE " + listedAndOld, args);
            }
            // Every user's rows: the recordings are all in this data folder.
            const std::vector<Value> cutoff = {now - audioKeptMs};
            for (const Row& row :
                 rows("SELECT audio_path FROM transcripts WHERE audio_path IS NOT NULL AND created_at < ?1", cutoff))
                released.push_back(textColumn(row, "audio_path").value_or(""));
            rows("UPDATE transcripts SET audio_path = NULL WHERE audio_path IS NOT NULL AND created_at < ?1", cutoff);
            exec("COMMIT");
        } catch (const StoreError&) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const StoreError& e) {
        debugLog("history not purged: " + e.message());
        released.clear();
    }
    transcriptsWritten();
    return released;
}

void Store::removeRecordings(const std::vector<std::string>& audioPaths, std::stop_token stop) {
    for (const std::string& path : audioPaths) {
        if (stop.stop_requested()) return;
        if (!path.empty()) removeAudioFile(path);
    }
}

std::optional<std::vector<std::string>> Store::referencedAudio() {
    if (!keepsFiles_) return std::nullopt;  // the rows that refer to the recordings are in the file that didn't open
    std::vector<std::string> referenced;
    try {
        for (const Row& row : rows("SELECT audio_path FROM transcripts WHERE audio_path IS NOT NULL", {}))
            referenced.push_back(textColumn(row, "audio_path").value_or(""));
    } catch (const StoreError&) {
        return std::nullopt;
    }
    return referenced;
}

int Store::sweepAudio(const std::vector<std::string>& referencedPaths, std::chrono::seconds minimumAge) {
    std::set<fs::path> referenced;
    for (const std::string& path : referencedPaths)
        if (auto key = entryKey(path); key) referenced.insert(*key);
    std::error_code error;
    fs::path audio = dataFolder() / "audio";
    // What recordings whose process died left half-written goes now, whatever its age.
    temporaryfiles::removeStale(audio);
    auto cutoff = fs::file_time_type::clock::now() - minimumAge;
    int removed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(audio, error)) {
        if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        std::optional<fs::path> key = entryKey(entry.path());
        if (!key || referenced.count(*key)) continue;
        fs::file_time_type changed = entry.last_write_time(error);
        if (error || changed >= cutoff) continue;
        if (removeAudioFile(entry.path())) ++removed;
    }
    return removed;
}

std::optional<Transcript> Store::lastGood() const {
    for (const Transcript& t : transcripts_)
        if (t.status == TranscriptStatus::ok) return t;
    return std::nullopt;
}

std::vector<std::string> Store::vocabulary() const {
    std::vector<std::string> hints;
    for (const DictEntry& e : words_) hints.push_back(e.replacement.value_or(e.word));
    return hints;
}

std::vector<std::pair<std::string, std::string>> Store::corrections() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const DictEntry& e : words_)
        if (e.replacement) pairs.emplace_back(e.word, *e.replacement);
    return pairs;
}

std::vector<std::pair<std::string, std::string>> Store::snippetPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Snippet& s : snippets_) pairs.emplace_back(s.trigger, s.expansion);
    return pairs;
}

int Store::addObserver(std::function<void(const StoreChange&)> observer) {
    int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void Store::removeObserver(int token) { observers_.erase(token); }
