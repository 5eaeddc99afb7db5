#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "Quillet/Store/DebugLog.h"
#include "Quillet/Store/Store.h"
#include "Scratch.h"
#include "Sql.h"

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(StoreDurability, ACommittedRowSurvivesTheProcessBeingKilledRightAfter) {
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    Transcript t = transcriptAt("KILLED", system_clock::time_point(milliseconds(1'700'000'000'000)));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            Store store(path);
            store.save(DictEntry{"D", "Ferrandel", std::nullopt});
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
        for (int i = 0; i < 200; ++i)
            sql.query("INSERT INTO transcripts (id, created_at, updated_at, raw_text) VALUES (?1, 1, 1, ?2)",
                      {"T" + std::to_string(i), std::string(500, 'r')});
        sql.exec("COMMIT");
    }
    ASSERT_FALSE(fs::exists(scratch / "damaged.sqlite-wal")) << "closing should have folded the log in";
    std::string bytes = readFile(damaged);
    ASSERT_GT(bytes.size(), 3 * 4096u);
    for (size_t i = 2 * 4096; i < 3 * 4096; ++i) bytes[i] = static_cast<char>(0xA5);
    writeFile(damaged, bytes);

    writeFile(scratch / "notes.sqlite", "These are my notes, not a database.\n" + std::string(1000, 'n'));

    struct Case {
        fs::path path;
        std::string reason;
    } cases[] = {
        {damaged, "database disk image is malformed"},
        {scratch / "notes.sqlite", "file is not a database"},
        {scratch / "missing" / "data.sqlite", "unable to open database file"},
    };
    for (const Case& c : cases) {
        std::string before = fs::exists(c.path) ? readFile(c.path) : "";
        try {
            Store store(c.path);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const StoreError& e) {
            EXPECT_EQ(e.message(), "Couldn't open " + c.path.string() + ": " + c.reason);
        }
        EXPECT_EQ(fs::exists(c.path) ? readFile(c.path) : "", before) << c.path;
        EXPECT_FALSE(fs::exists(c.path.string() + "-wal")) << c.path;
    }
}

TEST(StoreDurability, ALockedDatabaseFailsAtOnceAndFailedTranscriptSavesAreLogged) {
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    Store store(path);
    store.save(DictEntry{"D", "kept", std::nullopt});
    Sql other(path);
    other.exec("BEGIN EXCLUSIVE");

    auto started = steady_clock::now();
    try {
        store.save(DictEntry{"D2", "locked", std::nullopt});
        ADD_FAILURE() << "saved while locked";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.message(), "database is locked");
    }
    fs::remove(debugLogPath());
    EXPECT_FALSE(store.save(transcriptAt("T", system_clock::now())));
    EXPECT_LT(steady_clock::now() - started, seconds(1)) << "no busy wait expected";
    std::string log = readFile(debugLogPath());
    EXPECT_NE(log.find(" transcript not saved: database is locked\n"), std::string::npos) << log;

    other.exec("COMMIT");
    EXPECT_TRUE(store.save(transcriptAt("T", system_clock::now())));
    EXPECT_EQ(store.transcripts().size(), 1u);
    EXPECT_EQ(store.words().size(), 1u);
}
