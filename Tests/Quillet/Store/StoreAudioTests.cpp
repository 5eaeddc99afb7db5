/*
 * Checks what becomes of recording files when their rows are removed, purged by age or swept as
 * unreferenced. The tests put files into the data folder's audio/ and rows into the table, through
 * the store or through a second SQL connection, run a store operation and compare the disk with
 * the table. The database is fresh for each test, but audio/ is shared by the tests of a process,
 * so file names differ from test to test and leftovers can matter.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/Store/Store.h"
#include "Scratch.h"
#include "Sql.h"
#include "Support/WalCommits.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

class StoreAudio : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the store makes the tables before
    // sql opens the same file, and both connections close before scratch goes.
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    Store store{path};
    Sql sql{path};
    system_clock::time_point now = system_clock::now();

    // Goes round the store, so a row can belong to another user or be unknown to a store already
    // open. The one time, ?3, fills both created_at and updated_at.
    void insertRow(const std::string& id, system_clock::time_point created, const std::optional<std::string>& audio,
                   const std::string& user = "local") {
        sql.query("INSERT INTO transcripts (id, user_id, created_at, updated_at, audio_path) VALUES (?1, ?2, ?3, ?3, ?4)",
                  {id, user, std::to_string(millisOf(created)), audio});
    }
    std::optional<std::string> audioOf(const std::string& id) {
        return sql.value("SELECT audio_path FROM transcripts WHERE id = ?1", {id});
    }
    // count(*) yields a row even for an empty table, so the value can be dereferenced.
    std::string rowCount() { return *sql.value("SELECT count(*) FROM transcripts"); }
};

// The id of a process that has ended.
pid_t endedProcess() {
    // Waiting for the child reaps it; left as a zombie, its id would still pass for an existing
    // process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

TEST_F(StoreAudio, RemovingATranscriptRemovesItsRecording) {
    fs::path recording = makeRecording("REMOVE-1.m4a");
    fs::path keep = makeRecording("REMOVE-2.m4a");
    Transcript t = transcriptAt("A", now, recording.string());
    store.save(t);
    store.save(transcriptAt("B", now, keep.string()));
    store.remove(t);
    EXPECT_FALSE(fs::exists(recording));
    EXPECT_TRUE(fs::exists(keep));
    ASSERT_EQ(store.transcripts().size(), 1u);
    EXPECT_EQ(store.transcripts()[0].id, "B");
}

TEST_F(StoreAudio, DeleteAllRemovesEveryRecordingOfTheUserAndKeepsDictionaryAndSnippets) {
    store.save(DictEntry{"D", "Ferrandel", std::nullopt});
    store.save(Snippet{"S", "sign off", "Best"});
    // More rows than the list shows: the oldest recordings must go too.
    std::vector<fs::path> recordings;
    // One transaction for the lot; otherwise every insert would be a commit of its own.
    sql.exec("BEGIN");
    for (int i = 0; i < 2003; ++i) {
        recordings.push_back(makeRecording("ALL-" + std::to_string(i) + ".m4a"));
        insertRow("T" + std::to_string(i), now - seconds(i), recordings.back().string());
    }
    fs::path otherUsers = makeRecording("ALL-other.m4a");
    insertRow("X", now, otherUsers.string(), "other");
    sql.exec("COMMIT");
    // Opened after the commit, so its list is read with the rows in place: 2000 of this user's
    // 2003.
    Store reopened(path);
    ASSERT_EQ(reopened.transcripts().size(), 2000u);

    reopened.deleteAll();
    EXPECT_TRUE(reopened.transcripts().empty());
    for (const fs::path& r : recordings) ASSERT_FALSE(fs::exists(r)) << r;
    EXPECT_TRUE(fs::exists(otherUsers));
    // Of 2004 rows the one left is X, the other user's.
    EXPECT_EQ(rowCount(), "1");
    EXPECT_EQ(reopened.words().size(), 1u);
    EXPECT_EQ(reopened.snippets().size(), 1u);
}

// The rows runs hold (a take being transcribed, a retry) stay with their recordings through Delete all, as
// long as they are held, however many times; a row's own removal still takes it.
TEST_F(StoreAudio, DeleteAllLeavesTheRowsRunsHold) {
    const fs::path a = makeRecording("HELD-A.m4a"), b = makeRecording("HELD-B.m4a"), c = makeRecording("FREE.m4a");
    store.save(transcriptAt("A", now, a.string()));
    store.save(transcriptAt("B", now - seconds(1), b.string()));
    store.save(transcriptAt("C", now - seconds(2), c.string()));
    // Holds are counted: A stands at 2 and B at 1, so A needs two releases before a delete-all
    // takes it.
    store.holdForRun("A");
    store.holdForRun("A");
    store.holdForRun("B");
    store.deleteAll();
    EXPECT_EQ(rowCount(), "2");
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
    EXPECT_FALSE(fs::exists(c));

    store.remove(store.transcripts()[1]);  // B, its own Delete
    EXPECT_FALSE(fs::exists(b));
    store.releaseFromRun("A");
    store.deleteAll();
    EXPECT_EQ(rowCount(), "1") << "still held once";
    store.releaseFromRun("A");
    store.deleteAll();
    EXPECT_EQ(rowCount(), "0");
    EXPECT_FALSE(fs::exists(a));
}

TEST_F(StoreAudio, NeverDeletesOutsideTheAudioFolder) {
    fs::path outside = scratch / "outside.m4a";
    fs::path target = scratch / "target.m4a";
    fs::path link = dataFolder() / "audio" / "LINK.m4a";
    fs::path nested = dataFolder() / "audio-not";
    fs::create_directories(nested);
    fs::path lookalike = nested / "X.m4a";
    // Four ways out of audio/: a plain path elsewhere, one that starts inside and climbs out
    // through "..", a sibling folder whose name merely begins with "audio", and the folder itself.
    std::vector<std::pair<std::string, fs::path>> escapes = {
        {outside.string(), outside},
        {(dataFolder() / "audio" / ".." / ".." / fs::relative(outside, dataFolder().parent_path())).string(), outside},
        {lookalike.string(), lookalike},
        {(dataFolder() / "audio").string(), dataFolder() / "audio"},
    };
    struct Operation {
        const char* name;
        std::function<void(const Transcript&)> run;
    } operations[] = {
        {"remove", [&](const Transcript& t) { store.remove(t); }},
        {"deleteAll", [&](const Transcript&) { store.deleteAll(); }},
        {"purge", [&](const Transcript&) { purge(store, false); }},
    };
    for (const Operation& op : operations) {
        for (const auto& [audioPath, file] : escapes) {
            if (!fs::is_directory(file)) writeFile(file, "precious");
            // Fifteen days is past the fourteen-day limit, so the purge takes up this row as well.
            Transcript t = transcriptAt("E", now - hours(24 * 15), audioPath);
            store.save(t);
            op.run(t);
            EXPECT_TRUE(fs::exists(file)) << op.name << " removed " << audioPath;
            // Holds in both outcomes: the row is gone, or it stays with its path cleared; audioOf
            // answers nullopt for either.
            EXPECT_NE(audioOf("E"), audioPath) << op.name << " left the row as it was";
            // The purge keeps the row, so it is cleared away before the next path reuses the id E.
            sql.exec("DELETE FROM transcripts");
        }
        // A link inside audio/ goes, what it points to stays.
        writeFile(target, "precious");
        fs::create_symlink(target, link);
        Transcript t = transcriptAt("L", now - hours(24 * 15), link.string());
        store.save(t);
        op.run(t);
        EXPECT_FALSE(fs::is_symlink(link)) << op.name;
        EXPECT_EQ(readFile(target), "precious") << op.name;
        sql.exec("DELETE FROM transcripts");
    }
}

TEST_F(StoreAudio, PurgeKeepsRowsButDropsRecordingsAfterFourteenDays) {
    fs::path old = makeRecording("OLD.m4a"), recent = makeRecording("RECENT.m4a"),
             otherUsers = makeRecording("OTHER.m4a");
    // One minute on either side of the fourteen-day limit pins down where it lies.
    insertRow("old", now - hours(24 * 14) - minutes(1), old.string());
    insertRow("recent", now - hours(24 * 14) + minutes(1), recent.string());
    insertRow("other", now - hours(24 * 30), otherUsers.string(), "other");
    // No file was made for this one; the path must be cleared all the same, or the row would go on
    // naming a recording that isn't there.
    insertRow("gone", now - hours(24 * 20), (dataFolder() / "audio" / "MISSING.m4a").string());
    Store reopened(path);
    purge(reopened, false);

    EXPECT_EQ(rowCount(), "4");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(audioOf("old"), std::nullopt);
    EXPECT_EQ(audioOf("gone"), std::nullopt);
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_EQ(audioOf("recent"), recent.string());
    EXPECT_FALSE(fs::exists(otherUsers));  // the recording purge runs over every user
    EXPECT_EQ(audioOf("other"), std::nullopt);
    for (const Transcript& t : reopened.transcripts())
        EXPECT_EQ(t.audioPath.has_value(), t.id == "recent") << t.id;
}

// A backlog of thousands of old recordings (a machine off for weeks, a history brought from elsewhere) is
// purged in one transaction; its files are left to removeRecordings, which may run on a worker.
TEST_F(StoreAudio, ABacklogOfOldRecordingsIsPurgedInOneTransaction) {
    constexpr int backlog = 3000;
    for (const bool dayOnly : {false, true}) {
        SCOPED_TRACE(dayOnly ? "keeping a day" : "keeping everything");
        std::vector<fs::path> files;
        sql.exec("BEGIN");
        for (int i = 0; i < backlog; ++i) {
            files.push_back(makeRecording("BACKLOG-" + std::to_string(i) + ".m4a"));
            insertRow("old-" + std::to_string(i), now - hours(24 * 15) - seconds(i), files.back().string());
        }
        insertRow("recent", now - minutes(5), std::nullopt);
        sql.exec("COMMIT");
        // Empties the log, so the commits counted below are the purge's and not those of the
        // inserts.
        sql.exec("PRAGMA wal_checkpoint(TRUNCATE)");

        const std::vector<std::string> released = store.purgeRows(dayOnly);
        EXPECT_EQ(walCommits(path), 1);
        EXPECT_EQ(released.size(), std::size_t(backlog));
        // Rows past the listed 2000 lose their path too, in either mode: 3000 recordings are
        // released although the day pass removes just 1999 rows.
        EXPECT_EQ(sql.value("SELECT count(*) FROM transcripts WHERE audio_path IS NOT NULL"), "0");
        // The day pass sees the listed rows only: the newest 2000, the recent one and 1999 old ones.
        const std::size_t left = dayOnly ? backlog + 1 - 1999 : backlog + 1;
        // With dayOnly, 3001 - 1999 = 1002 rows stay; without it, all 3001 do.
        EXPECT_EQ(rowCount(), std::to_string(left));
        // After the day pass the list holds the 1002 rows left, old ones that had been past its
        // end; without it, the list is cut at 2000.
        EXPECT_EQ(store.transcripts().size(), std::min<std::size_t>(left, 2000));
        EXPECT_TRUE(fs::exists(files.front())) << "the files wait for removeRecordings";

        Store::removeRecordings(released);
        for (const fs::path& file : files) ASSERT_FALSE(fs::exists(file)) << file;
        sql.exec("DELETE FROM transcripts");
    }
}

TEST_F(StoreAudio, ARefusedPurgeChangesNoRowAndReleasesNoRecording) {
    const fs::path old = makeRecording("REFUSED.m4a");
    insertRow("old", now - hours(24 * 15), old.string());
    // At 25 hours the day pass would remove this row if it could write.
    insertRow("day-old", now - hours(25), std::nullopt);
    sql.exec("BEGIN IMMEDIATE");  // another process holds the write lock
    // The empty answer is what keeps the files: the caller hands it to removeRecordings, which
    // then has nothing to delete.
    EXPECT_TRUE(store.purgeRows(true).empty());
    sql.exec("ROLLBACK");
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ(audioOf("old"), old.string());
    EXPECT_EQ(rowCount(), "2");
}

TEST_F(StoreAudio, DayRetentionRemovesRowsOlderThanADayWithTheirRecordings) {
    fs::path old = makeRecording("DAY-OLD.m4a"), fresh = makeRecording("DAY-FRESH.m4a");
    store.save(transcriptAt("old", now - hours(25), old.string()));
    store.save(transcriptAt("fresh", now - hours(23), fresh.string()));
    store.save(transcriptAt("older", now - hours(24 * 3)));

    // The oldest row is three days old, well short of fourteen, so the first purge leaves the
    // three rows alone.
    purge(store, false);
    EXPECT_EQ(store.transcripts().size(), 3u);
    purge(store, true);
    ASSERT_EQ(store.transcripts().size(), 1u);
    EXPECT_EQ(store.transcripts()[0].id, "fresh");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(rowCount(), "1");
}

// An earlier run's recordings no row names go, however young (a crash a moment before this launch); what
// changed since the store opened is this run's and stays.
TEST_F(StoreAudio, RemovesOnlyRecordingsOfEarlierRunsNoRowRefersTo) {
    fs::path referenced = makeRecording("REF.m4a"), orphan = makeRecording("ORPHAN.m4a"),
             fresh = makeRecording("FRESH.m4a"), otherUsers = makeRecording("OTHERS.m4a"),
             notARecording = makeRecording(".filler");
    // Times are set relative to openedAt(), the line the sweep draws: two seconds before it counts
    // as an earlier run's, one second after it as this run's.
    for (const fs::path& p : {referenced, orphan, fresh, otherUsers, notARecording})
        fs::last_write_time(p, store.openedAt() + (p == fresh ? seconds(1) : -seconds(2)));
    // Referred to through a path spelled differently.
    store.save(transcriptAt("A", now, (dataFolder() / "audio" / "." / "REF.m4a").string()));
    // The sweep must know other users' rows too, or it would take their recordings for orphans.
    insertRow("X", now, otherUsers.string(), "other");
    // Half-written files of recordings: a dead process's goes at once, a running one's (ours) stays.
    const auto partOf = [](pid_t pid) {
        return dataFolder() / "audio" / (".PART.m4a.tmp-" + std::to_string(pid) + "-abcdef");
    };
    const fs::path deadPart = partOf(endedProcess()), livePart = partOf(::getpid());
    // Written now, after the loop that set the times, so both are younger than the store; what
    // separates them is the process id in the name.
    for (const fs::path& p : {deadPart, livePart}) std::ofstream(p) << "44 bytes of header";

    // The 1 is ORPHAN.m4a; the dead process's half-written file is removed without being counted.
    EXPECT_EQ(removeUnreferencedAudio(store), 1);
    EXPECT_FALSE(fs::exists(deadPart));
    EXPECT_TRUE(fs::exists(livePart));
    // audio/ outlives this test, so what the sweep left is removed before another test in the
    // process can meet it.
    fs::remove(livePart);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(referenced));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(otherUsers));
    EXPECT_TRUE(fs::exists(notARecording)) << "only recordings are swept";
    fs::remove(notARecording);
    fs::remove(referenced);
    fs::remove(fresh);
    fs::remove(otherUsers);
}
