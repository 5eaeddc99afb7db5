// A dictation's history row from the moment its recording is whole: on disk before the text comes, so
// that a program ending meanwhile leaves it for Retry; updated, never brought back, once the user deleted
// it; and a Retry that finds its recording gone says so instead of trying. A take the program was still
// recording when it ended is there at the next launch too.
#include <gtest/gtest.h>

#include "DictationRig.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Support/FullDisk.h"
#include "Support/KilledRecording.h"
#include "Store/Sql.h"
#include "Store/SqliteShell.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = PillPhase::Kind;
using Answer = ScriptedStep::Answer;

namespace {

const std::string endedSentence = "The program ended before this dictation was transcribed.";
const std::string goneSentence = "The recording of this dictation is gone, so it can't be tried again.";

Answer blockingFailure(const std::string& message) {
    Answer a = Answer::failing(APIError(message, false));
    a.waitForRelease = true;
    return a;
}

}  // namespace

TEST(RowLifecycle, ATakeBeingTranscribedSurvivesTheProgramsEndAndTheNextLaunchOffersRetry) {
    DictationRig rig;
    rig.transcriber.script({Answer::blocking("never heard")});
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));

    // On disk already, with its recording, before any text came; not listed while it is transcribed.
    Sql sql(rig.folder->path() / "data.sqlite");
    const auto rows = sql.query("SELECT status, error, audio_path, app_name, duration_ms FROM transcripts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "failed");
    EXPECT_EQ(rows[0][1], std::nullopt);
    ASSERT_TRUE(rows[0][2]);
    const fs::path recording = *rows[0][2];
    EXPECT_TRUE(fs::exists(recording));
    EXPECT_EQ(rows[0][3], "Mail");
    EXPECT_EQ(rows[0][4], "2000");
    EXPECT_TRUE(rig.store->transcripts().empty());
    EXPECT_TRUE(rig.store->lastGood() == std::nullopt) << "nothing to paste again yet";
    EXPECT_TRUE(rig.dictation->working()) << "a quit now ends without waiting for the step";

    // The launch's sweep leaves a recording a row names, however old the file.
    fs::last_write_time(recording, fs::file_time_type::clock::now() - 1h);
    EXPECT_EQ(removeUnreferencedAudio(*rig.store), 0);
    EXPECT_TRUE(fs::exists(recording));

    // The program ends mid-transcription; the next launch finds a failed dictation it can retry.
    rig.build();
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    const Transcript left = rig.store->transcripts()[0];
    EXPECT_EQ(left.status, TranscriptStatus::failed);
    EXPECT_EQ(left.error, endedSentence);
    EXPECT_EQ(left.audioPath, recording.string());
    EXPECT_EQ(left.durationMs, 2000);
    EXPECT_TRUE(fs::exists(recording));

    rig.transcriber.script({{"hello there"}});
    rig.dictation->retry(left);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.copied, std::vector<std::string>{"Hello there."});
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
    EXPECT_EQ(rig.store->transcripts()[0].id, left.id);
    EXPECT_FALSE(fs::exists(recording));

    // Launching again finds nothing more to end.
    rig.build();
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
}

// A delete while a run goes on. The retried row's own Delete wins: whatever the run comes to (a text, a
// failure), the row stays deleted and nothing of it reaches the user. Delete all spares the run in
// progress, a new dictation's or a retry's: its row and recording stay, and the run ends as it would have.
// A new dictation whose row another program deleted still pastes, or says why it failed.
TEST(RowLifecycle, ADeleteWhileARunGoesOn) {
    enum class Delete { own, all, outside };
    enum class End { dropped, delivered, failedWithRetry, failedWithoutRetry };
    const struct {
        const char* name;
        bool retry;  // a Retry's run; else a new dictation's
        Delete how;
        Answer answer;
        End end;
    } cases[] = {
        {"a retry's text after the row's Delete", true, Delete::own, Answer::blocking("words"), End::dropped},
        {"a retry's failure after the row's Delete", true, Delete::own, blockingFailure("You're offline."), End::dropped},
        {"a retry's text after Delete all", true, Delete::all, Answer::blocking("words"), End::delivered},
        {"a retry's failure after Delete all", true, Delete::all, blockingFailure("You're offline."), End::failedWithRetry},
        {"a new dictation's text after Delete all", false, Delete::all, Answer::blocking("words"), End::delivered},
        {"a new dictation's failure after Delete all", false, Delete::all, blockingFailure("You're offline."),
         End::failedWithRetry},
        {"a new dictation's text after a delete outside", false, Delete::outside, Answer::blocking("words"),
         End::delivered},
        {"a new dictation's failure after a delete outside", false, Delete::outside, blockingFailure("You're offline."),
         End::failedWithoutRetry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        rig.build();
        const Transcript older = rig.failedRow("OLD");  // Delete all's to remove
        rig.transcriber.script({c.answer});
        std::optional<Transcript> failed;
        if (c.retry) {
            failed = rig.failedRow("F");
            rig.dictation->retry(*failed);
        } else {
            rig.holdAndRelease(2.0);
        }
        ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
        Sql sql(rig.folder->path() / "data.sqlite");
        switch (c.how) {
            case Delete::own: rig.store->remove(*failed); break;
            case Delete::all: rig.store->deleteAll(); break;
            case Delete::outside: sql.exec("DELETE FROM transcripts WHERE id <> 'OLD'"); break;
        }
        rig.transcriber.release();
        ASSERT_TRUE(rig.waitIdle());

        const auto ids = sql.query("SELECT id, status FROM transcripts WHERE id <> 'OLD'");
        EXPECT_EQ(sql.query("SELECT id FROM transcripts WHERE id = 'OLD'").size(), c.how == Delete::all ? 0u : 1u);
        EXPECT_EQ(fs::exists(*older.audioPath), c.how != Delete::all);
        const std::vector<std::string> delivered = c.retry ? rig.copied : rig.pasted;
        switch (c.end) {
            case End::dropped:
                EXPECT_TRUE(ids.empty());
                EXPECT_TRUE(rig.copied.empty());
                EXPECT_FALSE(rig.dictation->toast()) << rig.toastText();
                EXPECT_FALSE(fs::exists(*failed->audioPath));
                EXPECT_NE(rig.log().find("result dropped: the history row was deleted meanwhile"), std::string::npos);
                break;
            case End::delivered:
                EXPECT_EQ(delivered.size(), 1u);
                EXPECT_EQ(ids.size(), c.how == Delete::all ? 1u : 0u);
                if (!ids.empty()) EXPECT_EQ(ids[0][1], "ok");
                break;
            case End::failedWithRetry:
            case End::failedWithoutRetry: {
                ASSERT_TRUE(rig.dictation->toast());
                EXPECT_EQ(rig.dictation->toast()->message, "You're offline.");
                EXPECT_EQ(rig.dictation->toast()->retryID.has_value(), c.end == End::failedWithRetry);
                EXPECT_EQ(ids.size(), c.end == End::failedWithRetry ? 1u : 0u);
                if (c.end == End::failedWithRetry) {
                    const auto path = sql.value("SELECT audio_path FROM transcripts WHERE id = ?", {ids[0][0]});
                    ASSERT_TRUE(path);
                    EXPECT_TRUE(fs::exists(*path));
                }
                break;
            }
        }
        if (c.end != End::failedWithRetry)
            for (const fs::path& p : rig.recordings()) EXPECT_EQ(p, *older.audioPath) << "left behind";
    }
}

// The take's row is on disk as the key comes up, before the recorder's stop answers (the file can take a
// while to finish): a program ended then leaves it, and the next launch offers Retry.
TEST(RowLifecycle, ATakesRowIsSavedBeforeTheRecorderHasStopped) {
    DictationRig rig;
    rig.build();
    rig.recorder->stopDelay = std::chrono::seconds(30);
    rig.holdAndRelease(2.0);
    Sql sql(rig.folder->path() / "data.sqlite");
    const auto rows = sql.query("SELECT status, error, audio_path, duration_ms FROM transcripts");
    ASSERT_EQ(rows.size(), 1u) << "no row before the stop answered";
    EXPECT_EQ(rows[0][0], "failed");
    EXPECT_EQ(rows[0][1], std::nullopt);
    EXPECT_EQ(rows[0][3], "2000");

    rig.dictation->stopForQuit();
    rig.build();  // the next launch
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].error, endedSentence);
    EXPECT_EQ(rig.store->transcripts()[0].audioPath, rows[0][2]);
}

// Gone before the Retry, or while it runs: one sentence, no engine words or paths, and no Retry any more.
TEST(RowLifecycle, ARetryWhoseRecordingIsGoneSaysSoAndOffersNoRetry) {
    for (const bool whileRunning : {false, true}) {
        SCOPED_TRACE(whileRunning ? "gone while the retry runs" : "gone before the retry");
        DictationRig rig;
        rig.build();
        const Transcript failed = rig.failedRow("F");
        rig.transcriber.script({blockingFailure("Resource path does not exist " + *failed.audioPath)});
        if (!whileRunning) fs::remove(*failed.audioPath);
        rig.dictation->retry(failed);
        if (whileRunning) {
            ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
            fs::remove(*failed.audioPath);
            rig.transcriber.release();
        }
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_EQ(rig.dictation->toast(), (ToastItem{ToastKind::error, goneSentence, std::nullopt}));
        EXPECT_EQ(rig.transcriber.callCount(), whileRunning ? 1u : 0u);
        ASSERT_EQ(rig.store->transcripts().size(), 1u);
        const Transcript row = rig.store->transcripts()[0];
        EXPECT_EQ(row.status, TranscriptStatus::failed);
        EXPECT_EQ(row.error, goneSentence);
        EXPECT_EQ(row.audioPath, std::nullopt) << "the history offers Retry only with a recording";
        EXPECT_TRUE(rig.copied.empty());

        rig.dictation->retry(row);  // what the history can no longer offer does nothing
        EXPECT_EQ(rig.dictation->phase().kind, K::idle);
        EXPECT_EQ(rig.transcriber.callCount(), whileRunning ? 1u : 0u);
    }
}

// With history off no row names a take while it is transcribed: when the program ends then (a crash), the
// next launch's sweep removes the recording at once, however young; one this launch makes stays.
TEST(RowLifecycle, WithHistoryOffATakeLeftByACrashGoesAtTheNextLaunch) {
    DictationRig rig;
    rig.prefs->setStorage(HistoryStorage::never);
    rig.build();
    rig.transcriber.script({Answer::blocking("never heard")});
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
    const std::vector<fs::path> left = rig.recordings();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(Sql(rig.folder->path() / "data.sqlite").query("SELECT id FROM transcripts").size(), 0u);

    rig.build();  // the next launch
    const fs::path ours = makeRecording("THIS-RUN.m4a");
    fs::last_write_time(ours, rig.store->openedAt() + std::chrono::seconds(1));
    EXPECT_EQ(removeUnreferencedAudio(*rig.store), 1);
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(ours));
}

// Another program holds the history file's write lock through a whole dictation (a backup, the sqlite3
// shell): the text is pasted or the failure said, with Retry, and once the lock goes the row is written
// without anything else happening; its recording stays as long as the row needs it.
TEST(RowLifecycle, ALockHeldByAnotherProgramDelaysTheRowButLosesNothing) {
    const struct {
        const char* name;
        Answer answer;
        const char* status;
    } cases[] = {
        {"a text", Answer("words"), "ok"},
        {"a failure", Answer::failing(APIError("You're offline.", false)), "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        rig.build();
        rig.transcriber.script({c.answer});
        SqliteShell other(rig.folder->path() / "data.sqlite");
        other.run("BEGIN IMMEDIATE;");
        rig.holdAndRelease(2.0);
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_TRUE(rig.store->owes());
        if (std::string(c.status) == "ok") {
            EXPECT_EQ(rig.pasted.size(), 1u);
        } else {
            ASSERT_TRUE(rig.dictation->toast());
            EXPECT_TRUE(rig.dictation->toast()->retryID) << "the row will be there to retry from";
        }
        ASSERT_EQ(rig.recordings().size(), 1u) << "kept while its row is owed";

        other.run("COMMIT;");
        ASSERT_TRUE(pumpUntil([&] { return !rig.store->owes(); }, std::chrono::seconds(5)));
        Sql sql(rig.folder->path() / "data.sqlite");
        const auto rows = sql.query("SELECT status, audio_path FROM transcripts");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.status);
        EXPECT_EQ(rows[0][1].has_value(), std::string(c.status) == "failed");
        if (rows[0][1]) EXPECT_TRUE(fs::exists(*rows[0][1]));
        ASSERT_EQ(rig.store->transcripts().size(), 1u);
    }
}

// Retry on a failed dictation's notice while another program's lock still holds its row back: the take it
// names is tried again (the row is owed, listed nowhere yet), and once the lock goes the row has the
// retry's text. A notice whose row is gone, or a Retry while another dictation runs, says why.
TEST(RowLifecycle, RetryOnANoticeRunsTheTakeALockHoldsBackOrSaysWhyNot) {
    DictationRig rig;
    rig.build();
    rig.transcriber.script({Answer::failing(APIError("You're offline.", false))});
    SqliteShell other(rig.folder->path() / "data.sqlite");
    other.run("BEGIN IMMEDIATE;");
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    ASSERT_TRUE(rig.dictation->toast());
    ASSERT_TRUE(rig.dictation->toast()->retryID);
    const std::string id = *rig.dictation->toast()->retryID;
    EXPECT_TRUE(rig.store->transcripts().empty()) << "the row is still owed";
    EXPECT_NE(rig.log().find("transcript not saved, tried again once the file is free"), std::string::npos);
    EXPECT_EQ(rig.log().find("recording kept in the history"), std::string::npos) << "said before the row was written";

    // Another dictation under way (its start hid the notice; shown again here): said, and the notice keeps
    // its Retry.
    rig.dictation->handle(Hotkey::Event::pttDown);
    rig.dictation->show(ToastKind::error, "You're offline.", id);
    rig.dictation->retryFromToast();
    EXPECT_EQ(rig.toastText(), "Finish the dictation under way first, then try again.");
    EXPECT_EQ(rig.dictation->toast()->retryID, id);
    rig.dictation->cancel();

    rig.transcriber.script({{"words at last"}});
    rig.dictation->retryFromToast();
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.copied, std::vector<std::string>{"Hello there."});  // the clean-up step's answer

    other.run("COMMIT;");
    ASSERT_TRUE(pumpUntil([&] { return !rig.store->owes(); }, std::chrono::seconds(5)));
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].id, id);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
    EXPECT_EQ(rig.store->transcripts()[0].rawText, "words at last");

    // The row deleted meanwhile (by another program): the notice says so instead of doing nothing.
    rig.dictation->show(ToastKind::error, "You're offline.", std::string("NO-SUCH-ROW"));
    rig.dictation->retryFromToast();
    EXPECT_EQ(rig.toastText(), "That dictation is no longer in your history, so it can't be tried again.");
}

// The program ended while it recorded (killed, crashed, its desktop gone): the next launch lists the take
// as a failed dictation with what it recorded until then, and Retry transcribes it. A take whose row was
// saved already (the key had come up) keeps that row; with history off the launch's sweep removes it.
TEST(RowLifecycle, ATakeTheProgramWasRecordingWhenItEndedIsInTheHistoryAtTheNextLaunch) {
    enum class Row { none, unfinished, historyOff };
    for (const Row row : {Row::none, Row::unfinished, Row::historyOff}) {
        SCOPED_TRACE(row == Row::none ? "no row" : row == Row::unfinished ? "its row saved" : "history off");
        DictationRig rig;
        if (row == Row::historyOff) rig.prefs->setStorage(HistoryStorage::never);
        rig.build();
        const fs::path take = dataFolder() / "audio" / "KILLED-TAKE.m4a";
        recordAndGetKilled(take, 4.0, 6000);
        ASSERT_FALSE(fs::exists(take));
        if (row == Row::unfinished) {
            fs::remove(*rig.failedRow("SAVED").audioPath);
            Sql(rig.folder->path() / "data.sqlite")
                .exec("UPDATE transcripts SET error = NULL, audio_path = '" + take.string() + "' WHERE id = 'SAVED'");
        }

        rig.build();  // the next launch
        if (row == Row::historyOff) {
            EXPECT_TRUE(rig.store->transcripts().empty());
            EXPECT_EQ(removeUnreferencedAudio(*rig.store), 0);
            EXPECT_TRUE(rig.recordings().empty()) << "left behind";
            continue;
        }
        ASSERT_EQ(rig.store->transcripts().size(), 1u);
        const Transcript left = rig.store->transcripts()[0];
        EXPECT_EQ(left.status, TranscriptStatus::failed);
        EXPECT_EQ(left.audioPath, take.string());
        if (row == Row::none) {
            EXPECT_EQ(left.error, "The program ended during this recording. What it recorded until then is kept, to try again.");
            EXPECT_GE(left.durationMs, 1000);
            EXPECT_LE(left.durationMs, 4100);
        } else {
            EXPECT_EQ(left.id, "SAVED");
            EXPECT_EQ(left.error, endedSentence);
        }
        fs::last_write_time(take, rig.store->openedAt() - std::chrono::hours(1));
        EXPECT_EQ(removeUnreferencedAudio(*rig.store), 0);
        EXPECT_EQ(rig.recordings(), std::vector<fs::path>{take});

        rig.transcriber.script({{"hello there"}});
        rig.dictation->retry(left);
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_EQ(rig.copied.size(), 1u);
        ASSERT_EQ(rig.transcriber.callCount(), 1u);
        EXPECT_EQ(rig.transcriber.calls()[0].text, take.string());
        EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
    }
}

// The disk fills while a take is transcribed: the text is pasted, and since the history can't keep it
// now (nor keep it owed past the program's end), the notice says so and the text is on the clipboard too.
// Once the disk has room the row has the text.
TEST(RowLifecycle, ADiskThatFillsDuringATranscriptionKeepsTheTextOnceThereIsRoom) {
    DictationRig rig;
    ScratchFolder scratch;
    FullDisk disk(scratch / "disk", FullDisk::noRoomForData, 0, 1024 * 1024);  // room for a database
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    rig.transcriber.script({Answer::blocking("words")});
    disk.withRoom([&] {
        rig.store = std::make_unique<Store>(disk.path() / "data.sqlite");
        rig.build();
        rig.holdAndRelease(2.0);
        EXPECT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
    });
    rig.transcriber.release();
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"Hello there."});
    EXPECT_EQ(rig.toastText(), "This dictation isn't in your history yet: the disk is full. Its text is on your clipboard.");
    EXPECT_EQ(rig.copied, std::vector<std::string>{"Hello there."});
    EXPECT_EQ(rig.recordings().size(), 1u) << "kept while its row waits";

    fs::remove(disk.path() / ".filler");
    ASSERT_TRUE(pumpUntil([&] { return !rig.store->owes(); }, std::chrono::seconds(5)));
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
    EXPECT_EQ(rig.store->transcripts()[0].formattedText, "Hello there.");
    rig.dictation.reset();
    rig.store.reset();
}
