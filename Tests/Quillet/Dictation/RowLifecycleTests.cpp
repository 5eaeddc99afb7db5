// A dictation's history row from the moment its recording is whole: on disk before the text comes, so
// that a program ending meanwhile leaves it for Retry; updated, never brought back, once the user deleted
// it; and a Retry that finds its recording gone says so instead of trying.
#include <gtest/gtest.h>

#include "DictationRig.h"
#include "Store/Sql.h"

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

// Whatever the run comes to once the row is deleted (a text, a failure), the row stays deleted and nothing
// of it reaches the user: no copy, no paste, no notice with Retry.
TEST(RowLifecycle, ARowDeletedWhileItsRunGoesOnStaysDeleted) {
    const struct {
        const char* name;
        bool retry;  // a Retry's run; else a new dictation's
        bool all;    // Delete all; else the row's Delete
        Answer answer;
    } cases[] = {
        {"a retry's text after the row's Delete", true, false, Answer::blocking("words")},
        {"a retry's failure after the row's Delete", true, false, blockingFailure("You're offline.")},
        {"a retry's text after Delete all", true, true, Answer::blocking("words")},
        {"a retry's failure after Delete all", true, true, blockingFailure("You're offline.")},
        {"a new dictation's text after Delete all", false, true, Answer::blocking("words")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        rig.build();
        rig.transcriber.script({c.answer});
        std::optional<Transcript> failed;
        if (c.retry) {
            failed = rig.failedRow("F");
            rig.dictation->retry(*failed);
        } else {
            rig.holdAndRelease(2.0);
        }
        ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
        if (c.all) rig.store->deleteAll();
        else rig.store->remove(*failed);
        rig.transcriber.release();
        ASSERT_TRUE(rig.waitIdle());

        EXPECT_TRUE(rig.store->transcripts().empty());
        EXPECT_EQ(Sql(rig.folder->path() / "data.sqlite").query("SELECT id FROM transcripts").size(), 0u);
        EXPECT_TRUE(rig.copied.empty());
        EXPECT_TRUE(rig.pasted.empty());
        EXPECT_FALSE(rig.dictation->toast()) << rig.toastText();
        EXPECT_TRUE(rig.recordings().empty());
        EXPECT_NE(rig.log().find("result dropped: the history row was deleted meanwhile"), std::string::npos);
    }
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
