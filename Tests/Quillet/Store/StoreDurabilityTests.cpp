/*
 * Checks that saved history outlives kills, damaged files, older table layouts and locks held by
 * others. The Store constructor throws StoreError for a file it can't use, while openSettingAside
 * moves an unusable file to a dated name, starts an empty store and reports the move through
 * notice. It still throws for a locked or unreachable file, which stays where it is. The last
 * tests hold the lock from a second connection or a separate sqlite3 process, to see when a write
 * waits, fails or is owed.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>
#include <utility>
#include <functional>
#include <regex>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/Store.h"
#include "Scratch.h"
#include "Sql.h"
#include "SqliteShell.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// An older file whose transcripts have no time: SQLite can't add a NOT NULL column without a default.
void makeUnupdatable(const fs::path& path) {
    // The row is needed as well: current SQLite raises this error only when the table has rows.
    Sql old(path);
    old.exec("CREATE TABLE transcripts (id TEXT PRIMARY KEY, raw_text TEXT);"
             "INSERT INTO transcripts VALUES ('T1', 'kept as it was');");
}

// The default file system of SQLite, but its sleep (what a connection waiting for a lock does between
// tries) first tells `waitingForLock`, once.
std::promise<void>* waitingForLock = nullptr;
// A copy of the default file system under another name, with xSleep replaced; the other methods
// work as before. It is static because SQLite keeps the pointer it is given when registering, and
// connections go on using it.
sqlite3_vfs& sleepWatcher() {
    static sqlite3_vfs watcher = [] {
        // Looked up before the watcher is registered as the default; after that the lookup would
        // find the watcher itself, and xSleep would call itself without end.
        static sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        sqlite3_vfs v = *base;
        v.zName = "sleep-watcher";
        v.xSleep = [](sqlite3_vfs*, int micros) {
            // Taking the pointer out leaves later sleeps nothing to signal; a second set_value on
            // the same promise would throw.
            if (std::promise<void>* waiting = std::exchange(waitingForLock, nullptr)) waiting->set_value();
            return base->xSleep(base, micros);
        };
        return v;
    }();
    return watcher;
}

}  // namespace

TEST(StoreDurability, ACommittedRowSurvivesTheProcessBeingKilledRightAfter) {
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    // Whole milliseconds, the precision the store keeps, so the transcript read back can equal
    // this one exactly.
    Transcript t = transcriptAt("KILLED", system_clock::time_point(milliseconds(1'700'000'000'000)));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No exception may leave the child's branch, or the child would carry on as a second copy
        // of the test runner. A failure ends in _exit(1), which the parent tells apart from the
        // SIGKILL.
        try {
            Store store(path);
            store.save(DictEntry{"D", "Ferrandel", std::nullopt});
            // SIGKILL runs no destructor, so the store can't close; what survives is what save had
            // committed by the time it returned.
            if (store.save(t)) raise(SIGKILL);
        } catch (...) {
        }
        _exit(1);  // only reached when a save failed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    EXPECT_TRUE(fs::exists(scratch / "data.sqlite-wal")) << "the kill came before any clean close";

    Store reopened(path);
    EXPECT_EQ(reopened.transcripts(), std::vector<Transcript>{t});
    EXPECT_EQ(reopened.words(), (std::vector<DictEntry>{{"D", "Ferrandel", std::nullopt}}));
}

TEST(StoreDurability, AFileThatIsNotAHealthyDatabaseIsRefusedAndLeftAsItWas) {
    ScratchFolder scratch;
    fs::path damaged = scratch / "damaged.sqlite";
    {
        Store store(damaged);
        Sql sql(damaged);
        sql.exec("BEGIN");
        // 200 rows of 500 characters make about 100,000 bytes, some 24 pages of 4096, so there is
        // a third page to damage.
        for (int i = 0; i < 200; ++i)
            sql.query("INSERT INTO transcripts (id, created_at, updated_at, raw_text) VALUES (?1, 1, 1, ?2)",
                      {"T" + std::to_string(i), std::string(500, 'r')});
        sql.exec("COMMIT");
    }
    // sql is declared after the store and closes first; the last connection to close writes the
    // log back and deletes it, so the bytes read next hold the rows.
    ASSERT_FALSE(fs::exists(scratch / "damaged.sqlite-wal")) << "closing should have folded the log in";
    std::string bytes = readFile(damaged);
    ASSERT_GT(bytes.size(), 3 * 4096u);
    // Bytes 8192 to 12287, the third page. The header on the first page stays valid, so the file
    // still passes for a database until its pages are looked at.
    for (size_t i = 2 * 4096; i < 3 * 4096; ++i) bytes[i] = static_cast<char>(0xA5);
    writeFile(damaged, bytes);

    writeFile(scratch / "notes.sqlite", "These are my notes, not a database.\n" + std::string(1000, 'n'));
    makeUnupdatable(scratch / "old.sqlite");

    struct Case {
        fs::path path;
        std::string reason;
        // Tells a file that can be set aside from a path where nothing could be opened: true for
        // the three files that exist, false for the one in a missing folder.
        bool unusableFile;
    } cases[] = {
        {damaged, "database disk image is malformed", true},
        {scratch / "notes.sqlite", "file is not a database", true},
        {scratch / "old.sqlite", "Cannot add a NOT NULL column with default value NULL", true},
        {scratch / "missing" / "data.sqlite", "unable to open database file", false},
    };
    for (const Case& c : cases) {
        std::string before = fs::exists(c.path) ? readFile(c.path) : "";
        try {
            Store store(c.path);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const StoreError& e) {
            EXPECT_EQ(e.message(), "Couldn't open " + c.path.string() + ": " + c.reason);
            EXPECT_EQ(e.unusableFile(), c.unusableFile) << c.path;
        }
        EXPECT_EQ(fs::exists(c.path) ? readFile(c.path) : "", before) << c.path;
        // A refused opening must not leave a log either, which the next opening would find beside
        // the file.
        EXPECT_FALSE(fs::exists(c.path.string() + "-wal")) << c.path;
    }
}

TEST(StoreDurability, AnOlderFileGetsTheColumnsItLacksAndKeepsEveryRow) {
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    {
        Sql old(path);
        // The times are present here, unlike in makeUnupdatable's file, so the columns that are
        // missing (user_id, status and app_category among them) can be added with defaults.
        old.exec("CREATE TABLE transcripts (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, "
                 "updated_at INTEGER NOT NULL, raw_text TEXT NOT NULL DEFAULT '', formatted_text TEXT);"
                 "INSERT INTO transcripts VALUES ('T1', 1000, 1000, 'one', 'One.'), ('T2', 2000, 2000, 'two', 'Two.');"
                 "CREATE TABLE dictionary_entries (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, "
                 "updated_at INTEGER NOT NULL, word TEXT NOT NULL);"
                 "INSERT INTO dictionary_entries VALUES ('D1', 1, 1, 'Ferrandel');");
    }
    std::optional<std::string> notice;
    std::unique_ptr<Store> store = Store::openSettingAside(path, notice);
    EXPECT_EQ(notice, std::nullopt);
    ASSERT_EQ(store->transcripts().size(), 2u);
    // Newest first: T2 was created at 2000, T1 at 1000.
    EXPECT_EQ(store->transcripts()[0].id, "T2");
    EXPECT_EQ(store->transcripts()[0].formattedText, "Two.");
    EXPECT_EQ(store->transcripts()[1].status, TranscriptStatus::ok);
    EXPECT_EQ(store->words(), (std::vector<DictEntry>{{"D1", "Ferrandel", std::nullopt}}));

    Sql sql(path);
    // Read through a separate connection, so the defaults are seen to hold in the file and not
    // merely in the store's memory.
    EXPECT_EQ(sql.value("SELECT group_concat(user_id || ' ' || status || ' ' || app_category) FROM transcripts"),
              "local ok other,local ok other");
    EXPECT_EQ(sql.value("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), "4");
    EXPECT_EQ(sql.value("PRAGMA journal_mode"), "wal");
    store->save(DictEntry{"D2", "Quist", std::nullopt});
    EXPECT_EQ(store->words().size(), 2u);
}

TEST(StoreDurability, AnUnusableFileIsMovedAsideUnderADatedNameAndAnEmptyStoreTakesItsPlace) {
    ScratchFolder scratch;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"not a database", [](const fs::path& p) { writeFile(p, "Not a database.\n" + std::string(5000, 'x')); }},
        {"older tables that can't be brought up to date", makeUnupdatable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const fs::path path = folder / "data.sqlite";
        c.make(path);
        // Not a real log, just bytes to follow: the log must move along with its file, or the new
        // store at this path would find a stranger's log beside it.
        writeFile(path.string() + "-wal", "a log of its own");
        const std::string before = readFile(path);

        std::vector<fs::path> asides;
        for (int run = 0; run < 2; ++run) {  // twice within a second: the names still differ
            if (run == 1) c.make(path);
            std::optional<std::string> notice;
            std::unique_ptr<Store> store = Store::openSettingAside(path, notice);
            EXPECT_TRUE(store->transcripts().empty());
            EXPECT_TRUE(store->save(transcriptAt("T", system_clock::now())));
            ASSERT_TRUE(notice);
            const std::string prefix = "Your history couldn't be opened, so it was moved to ";
            const std::string suffix = " and a new one was started.";
            ASSERT_EQ(notice->rfind(prefix, 0), 0u) << *notice;
            ASSERT_GT(notice->size(), prefix.size() + suffix.size());
            ASSERT_EQ(notice->substr(notice->size() - suffix.size()), suffix) << *notice;
            // What stands between the fixed beginning and end of the notice is the path the old
            // file was moved to.
            asides.push_back(notice->substr(prefix.size(), notice->size() - prefix.size() - suffix.size()));
            // Holds for the second run too, since make writes the same bytes again.
            EXPECT_EQ(readFile(asides.back()), before);
            // The new store is closed and its files removed so that make finds the path free; in a
            // file that already had a transcripts table, makeUnupdatable's CREATE TABLE would
            // fail.
            store.reset();
            fs::remove(path);
            fs::remove(path.string() + "-wal");
            fs::remove(path.string() + "-shm");
        }
        EXPECT_EQ(readFile(asides[0].string() + "-wal"), "a log of its own");
        EXPECT_EQ(asides[0].parent_path(), folder.path());
        // The optional number at the end covers a name already taken by a file set aside in the
        // same second.
        const std::regex dated(R"(data-unreadable-\d{4}-\d\d-\d\d-\d{6}(-\d+)?\.sqlite)");
        for (const fs::path& aside : asides) EXPECT_TRUE(std::regex_match(aside.filename().string(), dated)) << aside;
        EXPECT_NE(asides[0], asides[1]);
    }
}

namespace {

// A store file of ours with a row, closed, in write-ahead-log mode as the store leaves it.
std::string healthyStoreBytes(const fs::path& scratch) {
    // The store below is a temporary that ends with its statement, so its log is folded into the
    // file before the bytes are read; otherwise the row could be missing from them.
    const fs::path path = scratch / "healthy.sqlite";
    { Store(path).save(transcriptAt("KEPT", system_clock::time_point(milliseconds(1'700'000'000'000)))); }
    return readFile(path);
}

// The files of `folder`, by name.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

// A header SQLite refuses to read (a schema format from elsewhere, a version from the future, a page size
// no database has) makes the file unusable like any damage: it goes aside with nothing left beside it, and
// the new store in its place keeps what is saved from then on.
TEST(StoreDurability, AFileWithAHeaderSQLiteRefusesIsMovedAsideAndHistoryIsSavedAgain) {
    ScratchFolder scratch;
    const std::string healthy = healthyStoreBytes(scratch.path());
    struct Case {
        const char* name;
        std::size_t offset;
        // Built with an explicit length, since some of the values begin with a zero byte that
        // would end a C string.
        std::string bytes;
    } cases[] = {
        {"schema format 5", 44, std::string("\0\0\0\5", 4)},
        {"schema format 4 billion", 44, std::string("\xff\xff\xff\xff", 4)},
        {"read version from the future", 18, std::string("\3", 1)},
        {"write version from the future", 19, std::string("\3", 1)},
        {"page size 3", 16, std::string("\0\3", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const fs::path path = folder / "data.sqlite";
        std::string damaged = healthy;
        // Takes out as many bytes as it puts in, so the rest of the file keeps its place: schema
        // format 5 changes bytes 44 to 47 and nothing else.
        damaged.replace(c.offset, c.bytes.size(), c.bytes);
        writeFile(path, damaged);

        std::optional<std::string> notice;
        std::unique_ptr<Store> store;
        try {
            store = Store::openSettingAside(path, notice);
        } catch (const StoreError& e) {
            ADD_FAILURE() << "not moved aside: " << e.message();
            continue;
        }
        ASSERT_TRUE(notice);
        const std::string prefix = "Your history couldn't be opened, so it was moved to ";
        ASSERT_EQ(notice->rfind(prefix, 0), 0u) << *notice;
        const fs::path aside = notice->substr(prefix.size(), notice->find(" and a new one") - prefix.size());
        EXPECT_EQ(readFile(aside), damaged);
        const std::string asideName = aside.filename().string();
        // The log and shared-memory files belong to the new store, which is still open; the file
        // set aside must have none.
        EXPECT_EQ(namesIn(folder.path()),
                  (std::set<std::string>{"data.sqlite", "data.sqlite-wal", "data.sqlite-shm", asideName}))
            << "nothing of the refused file's beside it";

        EXPECT_TRUE(store->transcripts().empty());
        EXPECT_TRUE(store->save(transcriptAt("NEW", system_clock::now())));
        // Stands for the next launch: the new store's file opens without a notice and holds the
        // one row saved in between.
        store.reset();
        std::optional<std::string> again;
        store = Store::openSettingAside(path, again);
        EXPECT_EQ(again, std::nullopt);
        ASSERT_EQ(store->transcripts().size(), 1u);
        EXPECT_EQ(store->transcripts()[0].id, "NEW");
    }
}

// Every byte of the header set to a few values, as a damaged disk or another program might leave it: each
// file either opens with its row or is moved aside for a new store, and the history is saved from then on.
// Never an error that would leave the history in memory at every launch.
TEST(StoreDurability, AnyDamageToTheHeaderEndsInAStoreThatSaves) {
    ScratchFolder scratch;
    const std::string healthy = healthyStoreBytes(scratch.path());
    ScratchFolder folder;
    const fs::path path = folder / "data.sqlite";
    int opened = 0, movedAside = 0;
    // SQLite's header is the first 100 bytes; with five values each that makes at most 500 files,
    // less those where the byte already has the value.
    for (std::size_t offset = 0; offset < 100; ++offset) {
        for (unsigned char value : {0x00, 0x01, 0x05, 0x80, 0xff}) {
            std::string damaged = healthy;
            if (static_cast<unsigned char>(damaged[offset]) == value) continue;
            damaged[offset] = static_cast<char>(value);
            // Emptied before each file, so a log or a file set aside in the last round can't
            // influence this one.
            for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove(entry.path());
            writeFile(path, damaged);
            const std::string at = "byte " + std::to_string(offset) + " = " + std::to_string(value);
            std::optional<std::string> notice;
            try {
                std::unique_ptr<Store> store = Store::openSettingAside(path, notice);
                ASSERT_TRUE(store->save(transcriptAt("NEW", system_clock::now()))) << at;
            } catch (const StoreError& e) {
                FAIL() << at << ": " << e.message();
            }
            ++(notice ? movedAside : opened);
            // The store was closed at the end of the try block, so this reads the file afresh: 1
            // row (NEW) after a move, 2 (KEPT and NEW) when the damaged file itself was opened.
            EXPECT_EQ(Store(path).transcripts().size(), notice ? 1u : 2u) << at;
        }
    }
    // Both outcomes must occur, or the loop would have exercised just one of the two paths.
    EXPECT_GT(opened, 0);
    EXPECT_GT(movedAside, 0);
}

TEST(StoreDurability, ALockedOrUnreachableFileIsNeitherMovedNorChanged) {
    ScratchFolder scratch;
    const fs::path path = scratch / "data.sqlite";
    { Store store(path); }
    const std::string before = readFile(path);
    Sql other(path);
    // Leaving write-ahead-log mode comes first: in that mode an exclusive transaction still lets
    // others read, while in DELETE mode it shuts them out entirely.
    other.exec("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE");
    std::optional<std::string> notice;
    EXPECT_THROW(Store::openSettingAside(path, notice), StoreError);
    EXPECT_THROW(Store::openSettingAside(scratch / "missing" / "data.sqlite", notice), StoreError);
    // Neither failure moved anything, so neither may tell the user of a move.
    EXPECT_EQ(notice, std::nullopt);
    other.exec("COMMIT");
    for (const auto& entry : fs::directory_iterator(scratch.path()))
        EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
}

// Another process holding the file's lock for a moment is waited for; one that holds it on and on is not.
TEST(StoreDurability, AStoreWaitsForAnotherProcessesWriteToEnd) {
    ScratchFolder scratch;
    const fs::path path = scratch / "data.sqlite";
    { Store(path).save(DictEntry{"D", "first", std::nullopt}); }
    // Opened before the watcher becomes the default file system, so a sleep of this connection
    // would not give the signal.
    Sql other(path);
    other.exec("BEGIN IMMEDIATE; INSERT INTO dictionary_entries (id, created_at, updated_at, word) "
               "VALUES ('O', 0, 0, 'theirs')");
    // The other writer ends once the store has begun to wait for it (SQLite sleeps between its tries).
    std::promise<void> waiting;
    // Set before the store opens, since it may have to wait as early as its opening.
    waitingForLock = &waiting;
    sqlite3_vfs_register(&sleepWatcher(), 1);
    std::thread writer([&] {
        waiting.get_future().wait();
        other.exec("COMMIT");
    });
    std::optional<Store> second;
    std::string problem;
    try {
        second.emplace(path);
        second->save(DictEntry{"S", "second", std::nullopt});
    } catch (const StoreError& e) {
        problem = e.what();
        // If the store failed without sleeping, the promise is still open; fulfilling it here lets
        // the writer commit, and without that the join below would hang.
        if (std::exchange(waitingForLock, nullptr)) waiting.set_value();
    }
    writer.join();
    // The second store is still open on the watcher, which it can go on using because the watcher
    // is static.
    sqlite3_vfs_unregister(&sleepWatcher());
    waitingForLock = nullptr;
    ASSERT_EQ(problem, "") << "the second store gave up on the other writer";
    std::vector<std::string> words;
    for (const DictEntry& entry : second->words()) words.push_back(entry.word);
    // The other writer's entry was created at 0 and still comes last, so the list goes by word and
    // not by time.
    EXPECT_EQ(words, (std::vector<std::string>{"first", "second", "theirs"}));
}

TEST(StoreDurability, ALockHeldPastTheWaitFailsADictionarySave) {
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    Store store(path);
    store.save(DictEntry{"D", "kept", std::nullopt});
    Sql other(path);
    other.exec("BEGIN EXCLUSIVE");

    // Unlike a transcript, a dictionary entry isn't kept to be written later: the save throws, and
    // trying again is up to the caller.
    try {
        store.save(DictEntry{"D2", "locked", std::nullopt});
        ADD_FAILURE() << "saved while locked";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.message(), "database is locked");
    }
    other.exec("COMMIT");
    store.save(DictEntry{"D2", "unlocked", std::nullopt});
    // The two are "kept" and "unlocked": the failed save left no entry behind, and its id D2 could
    // be used again.
    EXPECT_EQ(store.words().size(), 2u);
}

// Another program (the sqlite3 shell here) holds the file's write lock on and on: a dictation's writes are
// owed, not lost. Each row's writes wait in order, the recordings owed rows name are kept from the sweep,
// and once the lock goes they are made, a removal included; a delete-all drops what was owed for the rows
// it removed.
TEST(StoreDurability, TranscriptWritesALockRefusesAreOwedUntilMade) {
    ScratchFolder scratch;
    const fs::path path = scratch / "data.sqlite";
    Store store(path);
    // Cut to milliseconds, as the store keeps times; finer digits would be lost in the file and
    // the comparison after the lock goes would fail.
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    Transcript early = transcriptAt("T", now, makeRecording("T.m4a").string());
    early.status = TranscriptStatus::failed;
    early.rawText = early.formattedText = "";
    Transcript gone = transcriptAt("G", now - seconds(5));
    SqliteShell other(path);
    other.run("BEGIN IMMEDIATE;");

    // Starts the log afresh, so the line looked for below comes from these saves.
    fs::remove(debugLogPath());
    // True although nothing has reached the file: a write that is owed counts as accepted.
    EXPECT_TRUE(store.save(early));
    EXPECT_TRUE(store.save(gone));
    store.remove(gone);
    EXPECT_TRUE(store.owes());
    EXPECT_NE(readFile(debugLogPath()).find(" transcript not saved, tried again once the file is free: database is locked\n"),
              std::string::npos) << readFile(debugLogPath());
    // Dated an hour before the store opened, the file is old enough to be swept; what keeps it is
    // the owed row that names it.
    fs::last_write_time(*early.audioPath, store.openedAt() - hours(1));
    EXPECT_EQ(removeUnreferencedAudio(store), 0);
    EXPECT_TRUE(fs::exists(*early.audioPath)) << "swept while its row was owed";

    Transcript done = early;
    done.status = TranscriptStatus::ok;
    done.rawText = "words";
    done.formattedText = "Words.";
    done.audioPath.reset();
    EXPECT_EQ(store.update(done), Store::Update::owed);
    // The shell still holds the lock, so this attempt writes nothing and the owed rows stay off
    // the list.
    EXPECT_FALSE(store.writeOwed());
    EXPECT_TRUE(store.transcripts().empty());

    other.run("COMMIT;");
    EXPECT_TRUE(store.writeOwed());
    EXPECT_FALSE(store.owes());
    // T's save and update were made in order, which leaves the later state; G was saved and then
    // removed, which leaves no row.
    EXPECT_EQ(store.transcripts(), std::vector<Transcript>{done});
    EXPECT_EQ(Sql(path).query("SELECT id, status FROM transcripts"), (Sql::Rows{{"T", "ok"}}));

    // Owed, then deleted with the rest of the history: it stays deleted.
    other.run("BEGIN IMMEDIATE;");
    EXPECT_TRUE(store.save(transcriptAt("L", now)));
    // The lock goes before deleteAll, so the delete itself succeeds while L is still owed. If that
    // write were made afterwards, it would bring L back.
    other.run("COMMIT;");
    store.deleteAll();
    EXPECT_FALSE(store.owes());
    EXPECT_TRUE(store.writeOwed());
    EXPECT_EQ(Sql(path).value("SELECT count(*) FROM transcripts"), "0");
}
