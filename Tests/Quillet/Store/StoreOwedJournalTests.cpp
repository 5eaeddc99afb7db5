// Another program (the sqlite3 shell) holds the history's write lock past the program's end: what the
// store owed then is not lost. It waits in the journal beside the file, keeps its recordings from the
// next launch's sweep, and is made, in order, once a launch finds the file free. Delete all under such a
// lock deletes nothing and says why.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/Store.h"
#include "Scratch.h"
#include "Sql.h"
#include "SqliteShell.h"
#include "Support/FullDisk.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

const std::string ended = "The program ended before this dictation was transcribed.";

// What a dictation writes under the lock: its take's row before the text came (unfinished, naming the
// recording), then the failure with Retry; another row saved and then deleted by the user; and a
// failed row naming a recording, updated with its error once more.
struct Dictated {
    Transcript take, gone, failed;
};

Dictated writeUnderTheLock(Store& store, system_clock::time_point now) {
    Dictated d;
    d.take = transcriptAt("TAKE", now, makeRecording("TAKE.m4a").string());
    d.take.status = TranscriptStatus::failed;
    d.take.rawText = d.take.formattedText = "";
    d.gone = transcriptAt("GONE", now - seconds(1));
    d.failed = transcriptAt("FAILED", now - seconds(2), makeRecording("FAILED.m4a").string());
    d.failed.status = TranscriptStatus::failed;
    d.failed.error = "You're offline.";
    store.save(d.take);
    store.save(d.gone);
    store.save(d.failed);
    store.remove(d.gone);
    d.failed.error = "Still offline.";
    store.update(d.failed);
    return d;
}

}  // namespace

// The program quits (the store closes) or is killed with the lock still held. The next launch, while the
// lock holds on, opens the history read-only: it writes nothing, and its sweep keeps the recordings the
// journal names however old. Once the lock is gone, the launch after makes the writes in order: the take
// ends as a failed row with Retry, the deleted row stays deleted, the failed row has its last error.
TEST(StoreOwedJournal, WritesOwedAtTheEndAreMadeByTheNextLaunchAndTheirRecordingsKept) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "quit");
        ScratchFolder scratch;
        const fs::path path = scratch / "data.sqlite";
        const auto now = time_point_cast<milliseconds>(system_clock::now());
        auto other = std::make_unique<SqliteShell>(path);
        fs::remove(debugLogPath());

        Dictated d;
        if (killed) {
            // The store opens before the lock is taken, as the program's does at its launch.
            int opened[2], locked[2];
            ASSERT_EQ(pipe(opened), 0);
            ASSERT_EQ(pipe(locked), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Store store(path);
                char byte = 0;
                if (write(opened[1], "o", 1) != 1 || read(locked[0], &byte, 1) != 1) _exit(1);
                writeUnderTheLock(store, now);
                if (store.owes()) raise(SIGKILL);
                _exit(1);
            }
            char byte = 0;
            ASSERT_EQ(read(opened[0], &byte, 1), 1);
            other->run("BEGIN IMMEDIATE;");
            ASSERT_EQ(write(locked[1], "l", 1), 1);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            for (int fd : {opened[0], opened[1], locked[0], locked[1]}) close(fd);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            d.take = transcriptAt("TAKE", now, (dataFolder() / "audio" / "TAKE.m4a").string());
            d.failed = transcriptAt("FAILED", now - seconds(2), (dataFolder() / "audio" / "FAILED.m4a").string());
        } else {
            Store store(path);
            other->run("BEGIN IMMEDIATE;");
            d = writeUnderTheLock(store, now);
            EXPECT_TRUE(store.owes());
            EXPECT_EQ(store.owedRow("FAILED").value().error, "Still offline.");
            EXPECT_EQ(store.owedRow("GONE"), std::nullopt) << "its removal is owed";
        }
        const std::string log = readFile(debugLogPath());
        EXPECT_EQ(log.find("recording kept in the history"), std::string::npos) << "said before the row was written:\n" << log;
        ASSERT_TRUE(fs::exists(scratch / "data.sqlite-owed.json"));
        EXPECT_EQ(Sql(path).value("SELECT count(*) FROM transcripts"), "0") << "the lock held";

        {
            // The next launch, the lock still held: the history shows, nothing is written, nothing swept.
            std::optional<std::string> notice;
            std::unique_ptr<Store> locked = Store::openForHistory(path, notice);
            ASSERT_TRUE(locked->readOnly());
            EXPECT_EQ(notice, "Your history is shown but new dictations aren't saved: another program (a backup or sync "
                              "tool, say) is using it. Close it, then start Tavro again.");
            for (const char* name : {"TAKE.m4a", "FAILED.m4a"})
                fs::last_write_time(dataFolder() / "audio" / name, locked->openedAt() - hours(1));
            EXPECT_EQ(removeUnreferencedAudio(*locked), 0);
            EXPECT_TRUE(fs::exists(dataFolder() / "audio" / "TAKE.m4a"));
            EXPECT_TRUE(fs::exists(dataFolder() / "audio" / "FAILED.m4a"));
            EXPECT_FALSE(locked->writeOwed());
            EXPECT_EQ(locked->endUnfinished(ended), 1);
        }
        ASSERT_TRUE(fs::exists(scratch / "data.sqlite-owed.json")) << "a read-only launch keeps the journal";

        other->run("COMMIT;");
        other.reset();
        Store next(path);
        EXPECT_FALSE(next.owes());
        EXPECT_FALSE(fs::exists(scratch / "data.sqlite-owed.json"));
        EXPECT_EQ(next.endUnfinished(ended), 1);
        Sql sql(path);
        EXPECT_EQ(sql.query("SELECT id, status, error, audio_path FROM transcripts ORDER BY id"),
                  (Sql::Rows{{"FAILED", "failed", "Still offline.", d.failed.audioPath},
                             {"TAKE", "failed", ended, d.take.audioPath}}));
        ASSERT_EQ(next.transcripts().size(), 2u);
        EXPECT_EQ(next.transcripts()[0].id, "TAKE");
        EXPECT_EQ(removeUnreferencedAudio(next), 0);
        EXPECT_TRUE(fs::exists(*d.take.audioPath));
        const std::string after = readFile(debugLogPath());
        EXPECT_NE(after.find("recording kept in the history: TAKE\n"), std::string::npos) << after;
        for (const fs::path& p : {*d.take.audioPath, *d.failed.audioPath}) fs::remove(p);
    }
}

// A journal that cannot be read (cut short by hand, say) is set aside, and this launch's sweep keeps every
// recording: which ones it named is not known.
TEST(StoreOwedJournal, AJournalThatCannotBeReadKeepsEveryRecordingFromTheSweep) {
    ScratchFolder scratch;
    const fs::path path = scratch / "data.sqlite";
    { Store made(path); }
    writeFile(scratch / "data.sqlite-owed.json", R"({"writes": [{"id": "T", "onlyIfTh)");
    const fs::path old = makeRecording("UNNAMED.m4a");
    Store store(path);
    fs::last_write_time(old, store.openedAt() - hours(1));
    EXPECT_EQ(store.referencedAudio(), std::nullopt);
    EXPECT_EQ(removeUnreferencedAudio(store), 0);
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(fs::exists(scratch / "data.sqlite-owed.json.unreadable"));
    fs::remove(old);
}

// Delete all while another program holds the lock: the rows and their recordings all stay, the answer says
// why, and what a lock held back is kept. Once the lock goes the rows go first, then the recordings, an
// owed row's with them.
TEST(StoreOwedJournal, DeleteAllUnderALockDeletesNothingAndSaysWhy) {
    ScratchFolder scratch;
    const fs::path path = scratch / "data.sqlite";
    Store store(path);
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const fs::path a = makeRecording("DA.m4a"), owedRecording = makeRecording("DOWED.m4a");
    Transcript failed = transcriptAt("A", now, a.string());
    failed.status = TranscriptStatus::failed;
    failed.error = "You're offline.";
    ASSERT_TRUE(store.save(failed));
    ASSERT_TRUE(store.save(transcriptAt("B", now - seconds(1))));
    SqliteShell other(path);
    other.run("BEGIN IMMEDIATE;");
    Transcript owed = transcriptAt("OWED", now - seconds(2), owedRecording.string());
    owed.status = TranscriptStatus::failed;
    owed.error = "Offline.";
    ASSERT_TRUE(store.save(owed));
    ASSERT_TRUE(store.owes("OWED"));

    const std::optional<StoreError> refused = store.deleteAll();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason(), "another program is using the history. Try again in a moment.");
    EXPECT_EQ(store.transcripts().size(), 2u);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(owedRecording));
    EXPECT_TRUE(store.owes("OWED"));

    other.run("COMMIT;");
    EXPECT_EQ(store.deleteAll(), std::nullopt);
    EXPECT_TRUE(store.transcripts().empty());
    EXPECT_FALSE(store.owes());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(owedRecording));
    EXPECT_FALSE(fs::exists(scratch / "data.sqlite-owed.json"));
    EXPECT_EQ(Sql(path).value("SELECT count(*) FROM transcripts"), "0");
}

// The disk fills while a take is transcribed: its finished row is owed, not dropped, and the store says
// why and that the owed write would not outlive the program (the journal found no room either); once the
// disk has room the row is written.
TEST(StoreOwedJournal, AWriteAFullDiskRefusesIsOwedUntilThereIsRoom) {
    ScratchFolder scratch;
    FullDisk disk(scratch / "disk", FullDisk::noRoomForData, 0, 1024 * 1024);  // room for a database
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    Transcript take = transcriptAt("TAKE", now, makeRecording("FULL.m4a").string());
    take.status = TranscriptStatus::failed;
    take.rawText = take.formattedText = "";
    std::unique_ptr<Store> store;
    disk.withRoom([&] {
        store = std::make_unique<Store>(disk.path() / "data.sqlite");
        EXPECT_TRUE(store->save(take));
    });
    ASSERT_TRUE(store);
    Transcript done = take;
    done.status = TranscriptStatus::ok;
    done.rawText = "words";
    done.formattedText = "Words.";
    done.audioPath.reset();
    EXPECT_EQ(store->update(done), Store::Update::owed);
    EXPECT_EQ(store->lastWriteProblem(), "the disk is full.");
    EXPECT_FALSE(store->owedKept()) << "the journal found room on a full disk";
    EXPECT_FALSE(store->writeOwed());

    fs::remove(disk.path() / ".filler");
    EXPECT_TRUE(store->writeOwed());
    EXPECT_EQ(store->transcripts(), std::vector<Transcript>{done});
    EXPECT_EQ(store->lastWriteProblem(), std::nullopt);
    store.reset();
    EXPECT_EQ(Store(disk.path() / "data.sqlite").transcripts(), std::vector<Transcript>{done});
    fs::remove(*take.audioPath);
}
