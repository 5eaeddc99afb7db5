#include "Quillet/Store/Store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include <sqlite3.h>
#include <unistd.h>

#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/StoreInternals.h"

namespace fs = std::filesystem;
using namespace store_detail;

namespace {

// "%25" for '%': a character a URI path must escape.
std::string formatPercent(unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    return {'%', digits[c >> 4], digits[c & 15]};
}

constexpr const char* memoryPath = ":memory:";

fs::path journalPath(const fs::path& data) { return data.string() + "-owed.json"; }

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
        const int code = e.code() & 0xff;
        const bool locked = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        if (locked)
            why = "another program (a backup or sync tool, say) is using it";
        else if (::access(folder.c_str(), W_OK) != 0 && errno != ENOENT)
            why = "the folder " + folder.string() + " is read-only";
        else if (fs::exists(shm, error) && ::access(shm.c_str(), W_OK) != 0)
            why = "its file " + shm + " can't be written (it may belong to another user)";
        else
            why = e.message();
        try {
            auto store = openReadOnly(path);
            debugLog("history opened read-only: " + e.message());
            notice = "Your history is shown but new dictations aren't saved: " + why +
                     (locked ? ". Close it, then start Tavro again." : ". Make it writable for you, then start Tavro again.");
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
        if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
            try {
                const std::vector<Row> check = rows("PRAGMA quick_check(1)", {});
                if (check.size() == 1 && textColumn(check.front(), "quick_check") == "ok") {
                    reload();
                    journal_ = journalPath(path);
                    readJournal();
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
        const int code = db_ ? sqlite3_extended_errcode(db_) : 0;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        std::error_code ignored;
        if (unusableFile)
            for (const fs::path& p : madeHere) fs::remove(p, ignored);
        throw StoreError("Couldn't open " + path.string() + ": " + message, unusableFile, code);
    };
    if (openCounting(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db_) != SQLITE_OK)
        fail(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(SQLITE_NOMEM), false);
    // Another process on the same file (a developer mode, a launch that is about to hand over) holds its
    // lock for a moment: wait for it rather than fail.
    sqlite3_busy_timeout(db_, busyTimeoutMs);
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
    // What an earlier run's writes still owed, in the order it owed them.
    if (keepsFiles_) {
        journal_ = journalPath(path);
        readJournal();
        writeOwed();
    }
}
