// The controller's sessions: what each shortcut sequence records, keeps, drops and tells the user.
#include <algorithm>

#include <QTimer>

#include <gtest/gtest.h>

#include "DictationRig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using E = HotkeyEvent;
using K = PillPhase::Kind;
using Answer = ScriptedStep::Answer;

namespace {

// Gives each test a rig that is not built yet, so that timing, scripts and the window in front can
// be set before build(). Tests that loop over cases make a local rig per case, which hides this
// one and starts its counters and store afresh.
class DictationTest : public ::testing::Test {
protected:
    DictationRig rig;
};

}  // namespace

// The plain path with the rig's default scripts: the transcriber answers "hello there", the
// clean-up step "Hello there.", and the row keeps both.
TEST_F(DictationTest, HeldRecordingIsTranscribedCleanedSavedAndPasted) {
    rig.build();
    rig.holdAndRelease(2.0);
    // Checked before the event loop runs: the recorder's answer is still queued, so the controller
    // cannot have got further than processing.
    EXPECT_EQ(rig.dictation->phase().kind, K::processing);
    ASSERT_TRUE(rig.waitIdle());

    EXPECT_EQ(rig.pasted, std::vector<std::string>{"Hello there."});
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    const Transcript& row = rig.store->transcripts()[0];
    EXPECT_EQ(row.rawText, "hello there");
    EXPECT_EQ(row.formattedText, "Hello there.");
    EXPECT_EQ(row.status, TranscriptStatus::ok);
    // The fake's duration and the time held are both 2.0 s here, so this does not tell which of
    // them the row is filled from.
    EXPECT_EQ(row.durationMs, 2000);
    EXPECT_EQ(row.appName, "Mail");
    EXPECT_EQ(row.appCategory, AppCategory::email);
    EXPECT_FALSE(row.audioPath);
    EXPECT_TRUE(rig.recordings().empty()) << "the recording is deleted once transcribed";
    EXPECT_FALSE(rig.dictation->toast());

    const std::string log = rig.log();
    EXPECT_NE(log.find("key event pttDown while idle"), std::string::npos) << log;
    EXPECT_NE(log.find("key event pttUp while recording"), std::string::npos) << log;
    EXPECT_NE(log.find("recording started, app in front: Mail"), std::string::npos) << log;
    EXPECT_NE(log.find("recording stopped: file true, 2.0 s, speech 1.00 s"), std::string::npos) << log;
    // "hello there" is 5 + 1 + 5 = 11 characters; the log is searched for the count, not the
    // words.
    EXPECT_NE(log.find("transcribed: 11 characters"), std::string::npos) << log;
}

TEST_F(DictationTest, ShortTapWithoutSecondPressEndsWithTheHint) {
    rig.timing.tapWait = 0.5;  // the real wait, once
    rig.build();
    // 0.3 s is under the 0.5 s that makes a hold, so the release starts the wait for a second
    // press instead of finishing.
    rig.holdAndRelease(0.3);
    EXPECT_EQ(rig.dictation->mode(), Dictation::Mode::tapPending);
    EXPECT_TRUE(rig.dictation->isRecording());
    // 400 ms of real time stays inside the 0.5 s wait. The test clock stands still meanwhile, so
    // it is the event loop's timer that ends the recording.
    pumpFor(400ms);
    EXPECT_TRUE(rig.dictation->isRecording()) << "still waiting for a second press";
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.toastText(), "Hold the key while you speak, or press it twice to go hands-free.");
    // The recorder is cancelled rather than stopped, so there is no take to judge or transcribe.
    EXPECT_EQ(rig.recorder->cancels, 1);
    EXPECT_TRUE(rig.recordings().empty());
    EXPECT_EQ(rig.transcriber.callCount(), 0u);
}

TEST_F(DictationTest, SecondPressAfterATapGoesHandsFreeAndTheNextPressFinishes) {
    // Either shortcut can be the second press, and either can end the hands-free recording that
    // follows.
    const struct {
        const char* name;
        E second, stop;
    } cases[] = {
        {"push-to-talk twice, stopped with push-to-talk", E::pttDown, E::pttDown},
        {"push-to-talk, then hands-free, stopped with hands-free", E::handsFree, E::handsFree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        rig.build();
        rig.holdAndRelease(0.2);
        rig.dictation->handle(c.second);
        EXPECT_EQ(rig.dictation->phase().kind, K::handsFree);
        EXPECT_EQ(rig.dictation->mode(), Dictation::Mode::handsFree);
        // The rig's tap wait is 0.05 s, so a timer left running would have ended the recording
        // within these 100 ms.
        pumpFor(100ms);  // longer than the tap wait: the tap timer is off
        EXPECT_EQ(rig.dictation->phase().kind, K::handsFree);
        rig.dictation->handle(E::pttUp);  // releasing the key means nothing now
        EXPECT_EQ(rig.dictation->phase().kind, K::handsFree);
        rig.dictation->handle(c.stop);
        EXPECT_EQ(rig.dictation->phase().kind, K::processing);
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_EQ(rig.recorder->starts, 1) << "one recording throughout";
        EXPECT_EQ(rig.pasted.size(), 1u);
    }
}

// Switching to hands-free takes over the recording already under way: no second start, and the
// later release of the held key must not stop it.
TEST_F(DictationTest, HandsFreeShortcutDuringAHeldRecordingKeepsTheRecording) {
    rig.build();
    rig.dictation->handle(E::pttDown);
    rig.dictation->handle(E::handsFree);
    EXPECT_EQ(rig.dictation->phase().kind, K::handsFree);
    rig.dictation->handle(E::pttUp);
    EXPECT_EQ(rig.dictation->phase().kind, K::handsFree);
    EXPECT_EQ(rig.recorder->starts, 1);
    EXPECT_EQ(rig.recorder->stops, 0);
}

TEST_F(DictationTest, EscapeBelongsToTheApplicationOnlyWhileIdle) {
    rig.build();
    // The result of handle() tells whether the key is swallowed. While idle, Escape has to reach
    // the application in front.
    EXPECT_FALSE(rig.dictation->handle(E::cancel));
    EXPECT_EQ(rig.recorder->cancels, 0);

    rig.dictation->handle(E::pttDown);
    EXPECT_TRUE(rig.dictation->handle(E::cancel));
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);
    EXPECT_TRUE(rig.recordings().empty());
    EXPECT_NE(rig.log().find("cancelled while recording"), std::string::npos);

    // While transcribing (a stalled server): a press says the last dictation is still being transcribed;
    // Escape ends the wait, pastes nothing, and leaves the take in the history with Retry.
    rig.transcriber.script({Answer::blocking("late words")});
    rig.holdAndRelease(2.0);
    // Escape must land while the transcriber waits. Sent earlier, while the recorder is still
    // stopping, it would drop the take without a history row.
    ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
    for (const E press : {E::pttDown, E::handsFree}) {
        EXPECT_FALSE(rig.dictation->handle(press));
        EXPECT_EQ(rig.toastText(),
                  "The last dictation is still being transcribed. Press Escape to stop waiting; it stays in your history.");
        EXPECT_EQ(rig.dictation->phase().kind, K::processing);
        // The two starts are the recording cancelled above and the one now being transcribed.
        EXPECT_EQ(rig.recorder->starts, 2) << "no recording began";
    }
    EXPECT_TRUE(rig.dictation->handle(E::cancel));
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);
    // The phase is idle as soon as Escape is handled, so waiting for idle would return at once;
    // the row is what has to be waited for.
    ASSERT_TRUE(pumpUntil([&] { return !rig.store->transcripts().empty(); }));
    EXPECT_TRUE(rig.pasted.empty());
    // A copy, because the retry below changes the stored row.
    const Transcript kept = rig.store->transcripts()[0];
    EXPECT_EQ(kept.status, TranscriptStatus::failed);
    EXPECT_EQ(kept.error, "Stopped waiting for this dictation's text. You can try it again.");
    ASSERT_TRUE(kept.audioPath);
    // The recording stays on disk, unlike after a successful dictation, since Retry needs it.
    EXPECT_EQ(rig.recordings(), std::vector<fs::path>{*kept.audioPath});
    ASSERT_TRUE(rig.dictation->toast());
    EXPECT_EQ(rig.dictation->toast()->retryID, kept.id);

    // Replaces the blocking answer, which would otherwise stay as the last one and stall the retry
    // too.
    rig.transcriber.script({{"late words"}});
    rig.dictation->retryFromToast();
    ASSERT_TRUE(rig.waitIdle());
    // The retried text goes to the clipboard.
    EXPECT_EQ(rig.copied.size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
}

TEST_F(DictationTest, AnotherKeyEarlyInAHeldRecordingCancelsIt) {
    rig.build();
    rig.dictation->handle(E::pttDown);
    // 900 ms is under the 1.0 s limit for taking the key as part of another shortcut. The limit is
    // measured on the test clock, so nothing has to wait.
    rig.now += 900ms;
    rig.dictation->handle(E::otherKey);
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);
    EXPECT_EQ(rig.recorder->cancels, 1);

    rig.dictation->handle(E::pttDown);
    // Exactly 1 s is already past the limit, so the recording goes on.
    rig.now += 1s;
    rig.dictation->handle(E::otherKey);
    EXPECT_EQ(rig.dictation->phase().kind, K::recording);
    // Covers both presses above, the one that cancelled and the one that was ignored.
    EXPECT_EQ(rig.log().find("key event otherKey"), std::string::npos) << "other keys are not logged";
}

// The blocked transcription holds the controller in processing for as long as the test needs;
// after release() the first dictation ends normally, which shows that the two presses did not
// disturb it.
TEST_F(DictationTest, PushToTalkWhileProcessingDoesNothing) {
    rig.transcriber.script({Answer::blocking("words")});
    rig.build();
    rig.holdAndRelease(2.0);
    rig.dictation->handle(E::pttDown);
    rig.dictation->handle(E::handsFree);
    EXPECT_EQ(rig.dictation->phase().kind, K::processing);
    EXPECT_EQ(rig.recorder->starts, 1);
    rig.transcriber.release();
    ASSERT_TRUE(rig.waitIdle());
}

// The three ways to lose a take without an error: under 0.5 s long, too little speech, and a long
// recording that left no file. None of them may reach the transcriber or the history.
TEST_F(DictationTest, RecordingsTooShortOrSilentAreDroppedWithTheirFile) {
    const struct {
        double duration, speech;
        bool keepFile;
        const char* notice;
        const char* logged;
    } cases[] = {
        {0.4, 0.3, true, "That was too short to catch.", "recording stopped: file true, 0.4 s, speech 0.30 s"},
        {2.0, 0.1, true, "Didn't hear anything.", "recording stopped: file true, 2.0 s, speech 0.10 s"},
        {3.0, 0.0, false, "Didn't hear anything.", "recording stopped: file false, 3.0 s, speech 0.00 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        DictationRig rig;
        rig.build();
        // The length judged is the one the recorder reports, so the test clock need not move.
        rig.recorder->duration = c.duration;
        rig.recorder->keepFile = c.keepFile;
        rig.speech = c.speech;
        // Hands-free both starts and finishes the recording. With push-to-talk, a release this
        // early would wait for a second press instead of stopping.
        rig.dictation->handle(E::handsFree);
        rig.dictation->handle(E::handsFree);
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_EQ(rig.toastText(), c.notice);
        EXPECT_TRUE(rig.recordings().empty());
        EXPECT_EQ(rig.transcriber.callCount(), 0u);
        EXPECT_TRUE(rig.store->transcripts().empty());
        EXPECT_NE(rig.log().find(c.logged), std::string::npos) << rig.log();
    }
}

// A recording whose file could not be saved (a full disk) is not silence: the user reads why it was lost.
// When the file kept what was written before the failure, that much is still dictated, and the notice and
// the history row say that not all of it was saved; a kept part too short to dictate says that too.
TEST_F(DictationTest, ARecordingThatCouldNotBeSavedSaysWhyInsteadOfNothingHeard) {
    // The fake hands these sentences over as its save error, and the notice has to repeat them
    // word for word.
    const std::string none = "Couldn't save the recording: the disk is full.";
    const std::string part = "Couldn't save all of the recording: the disk is full.";
    // The first case reports speech, so the missing file alone keeps it from being dictated. The
    // last has a file but no speech, and must show the save error in place of "Didn't hear
    // anything."
    const struct {
        const char* name;
        bool keptWhatWasWritten;
        std::string sentence;
        double speech;
        bool dictated;
    } cases[] = {
        {"nothing kept", false, none, 1.0, false},
        {"part kept, with speech", true, part, 1.0, true},
        {"part kept, without speech", true, part, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        rig.speech = c.speech;
        rig.build();
        rig.recorder->duration = 3.0;
        rig.recorder->keepFile = c.keptWhatWasWritten;
        rig.recorder->saveError = c.sentence;
        // Held for 3 s on the test clock to match the reported duration and to count as a hold,
        // not a tap.
        rig.holdAndRelease(3.0);
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_TRUE(rig.recordings().empty());
        ASSERT_TRUE(rig.dictation->toast());
        EXPECT_EQ(rig.dictation->toast()->kind, ToastKind::error);
        EXPECT_EQ(rig.toastText(), c.sentence);
        if (c.dictated) {
            EXPECT_EQ(rig.transcriber.callCount(), 1u);
            EXPECT_EQ(rig.pasted, std::vector<std::string>{"Hello there."});
            ASSERT_EQ(rig.store->transcripts().size(), 1u);
            EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
            // The row is ok and carries an error at the same time: the text is good, but part of
            // the recording is missing from it.
            EXPECT_EQ(rig.store->transcripts()[0].error, c.sentence);
            continue;
        }
        EXPECT_EQ(rig.transcriber.callCount(), 0u);
        EXPECT_TRUE(rig.pasted.empty());
        EXPECT_TRUE(rig.store->transcripts().empty());
    }
}

// The text is meant for the window in front when the recording stops: hands-free, the user moves to the
// field the words are for while speaking. Its application is the one the row goes by.
TEST_F(DictationTest, TheWindowMeantIsTheOneInFrontWhenTheRecordingStops) {
    const FrontApp::Info terminal{"XTerm", "xterm", AppCategory::work};
    const FrontApp::Info field{"Mail", "thunderbird", AppCategory::email};
    const struct {
        const char* name;
        // The events that begin and end the recording. In the last case the clock does not move
        // between down and up, so the release counts as a tap and the second down goes hands-free.
        std::vector<E> start, stop;
    } cases[] = {
        {"held: the key-up", {E::pttDown}, {E::pttUp}},
        {"hands-free: the press that ends it", {E::handsFree}, {E::handsFree}},
        {"hands-free after a tap: the press that ends it", {E::pttDown, E::pttUp, E::pttDown}, {E::pttDown}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        rig.front = terminal;
        rig.build();
        for (E e : c.start) rig.dictation->handle(e);
        ASSERT_TRUE(rig.dictation->isRecording());
        rig.now += 2s;
        // The window changes after the start and before the stop, so a controller that kept the
        // window from the start would paste into XTerm. The 2 s added above also make the held
        // case long enough to finish on release.
        rig.front = field;
        for (E e : c.stop) rig.dictation->handle(e);
        ASSERT_TRUE(rig.waitIdle());
        ASSERT_EQ(rig.pastedInto.size(), 1u);
        ASSERT_TRUE(rig.pastedInto[0]);
        EXPECT_EQ(rig.pastedInto[0]->name, "Mail");
        ASSERT_EQ(rig.store->transcripts().size(), 1u);
        EXPECT_EQ(rig.store->transcripts()[0].appName, "Mail");
        EXPECT_EQ(rig.store->transcripts()[0].appCategory, AppCategory::email);
        EXPECT_NE(rig.log().find("recording started, app in front: XTerm"), std::string::npos);
        EXPECT_NE(rig.log().find("recording stopping, app in front: Mail"), std::string::npos);
    }
}

// The microphone going away mid-recording ends the recording at once: the pill and the notice say so, and
// what was recorded until then is dictated. With nothing heard before the loss, the loss is what the user
// is told. A loss reported once the recording ended changes nothing.
TEST_F(DictationTest, AMicrophoneLostMidRecordingFinishesWhatItRecordedAndSaysSo) {
    const std::string lost = "Lost the microphone \u201CUSB Microphone\u201D.";
    // With speech the recorded part is pasted; with 0.0 it is dropped, and the notice must still
    // name the lost microphone.
    for (const double speech : {1.0, 0.0}) {
        SCOPED_TRACE(speech);
        DictationRig rig;
        rig.speech = speech;
        rig.build();
        // Keeps the recorder's answer pending for 50 ms, so the error pill and the late key-up are
        // both seen before the take is judged.
        rig.recorder->stopDelay = 50ms;
        rig.dictation->handle(E::pttDown);
        rig.now += 2s;
        rig.recorder->microphoneLost("USB Microphone");
        EXPECT_EQ(rig.dictation->phase(), PillPhase::error(lost));
        EXPECT_EQ(rig.toastText(), lost);
        EXPECT_EQ(rig.dictation->toast()->kind, ToastKind::error);
        EXPECT_EQ(rig.recorder->stops, 1);
        // The loss has already stopped the recording, so this release must not stop it again or
        // start a tap wait.
        rig.dictation->handle(E::pttUp);  // the key let go afterwards
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_EQ(rig.toastText(), lost);
        EXPECT_EQ(rig.pasted, speech > 0 ? std::vector<std::string>{"Hello there."} : std::vector<std::string>{});
        EXPECT_NE(rig.log().find("microphone lost: USB Microphone"), std::string::npos) << rig.log();
        EXPECT_TRUE(rig.recordings().empty());

        // Reported when nothing is being recorded: the phase stays idle and the recorder is not
        // stopped a second time.
        rig.recorder->microphoneLost("USB Microphone");
        EXPECT_EQ(rig.dictation->phase().kind, K::idle);
        EXPECT_EQ(rig.recorder->stops, 1);
    }
}

TEST_F(DictationTest, EscapeWhileTheRecorderStopsLeavesNoFileBehind) {
    rig.build();
    // Opens a 100 ms gap between the stop and its answer for Escape to fall into. The fake has let
    // go of the file by then but left it on disk, so removing it is up to the controller once the
    // answer comes.
    rig.recorder->stopDelay = 100ms;
    rig.holdAndRelease(2.0);
    rig.dictation->handle(E::cancel);
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);
    EXPECT_TRUE(pumpUntil([&] { return rig.recordings().empty(); })) << "the stale finish deletes its own recording";
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);
    EXPECT_EQ(rig.transcriber.callCount(), 0u);
    // A take dropped this early leaves no notice, unlike an Escape during transcription, which
    // offers Retry.
    EXPECT_FALSE(rig.dictation->toast());
}

TEST_F(DictationTest, ANewRecordingDuringAStaleFinishKeepsItsFile) {
    rig.build();
    rig.recorder->stopDelay = 100ms;
    rig.holdAndRelease(2.0);
    rig.dictation->handle(E::cancel);
    rig.dictation->handle(E::pttDown);
    // Copied so that the path can still be compared after the old answer has come in.
    const auto fresh = rig.recorder->file;
    ASSERT_TRUE(fresh);
    // For a while the folder holds both files. Comparing the whole list waits until the old one is
    // gone and fails if the new one went with it.
    EXPECT_TRUE(pumpUntil([&] { return rig.recordings() == std::vector<fs::path>{*fresh}; }))
        << "the stale finish deletes its own recording only";
    EXPECT_EQ(rig.dictation->phase().kind, K::recording);
    EXPECT_TRUE(fs::exists(*fresh));
}

TEST_F(DictationTest, RecorderThatCannotStartLeavesTheControllerIdle) {
    rig.build();
    // Stays set until it is reset below, so each start before that fails.
    rig.recorder->startError = RecorderError::noMicrophone();
    rig.dictation->handle(E::pttDown);
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);
    ASSERT_TRUE(rig.dictation->toast());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*rig.dictation->toast(), (ToastItem{ToastKind::error, "No microphone found.", std::nullopt}));
    EXPECT_NE(rig.log().find("record start failed: No microphone found."), std::string::npos);

    rig.recorder->startError.reset();
    rig.dictation->handle(E::pttDown);
    EXPECT_EQ(rig.dictation->phase().kind, K::recording);
    EXPECT_FALSE(rig.dictation->toast()) << "a recording that starts clears the notice";
    // The failed attempt counts as a start as well.
    EXPECT_EQ(rig.recorder->starts, 2);
}

TEST_F(DictationTest, TheCapWarnsThenFinishes) {
    // Real seconds, replacing the rig's 30 s: the warning has to show while the recording still
    // runs, and the end has to come with no key pressed. Hands-free is used because no key is
    // being held.
    rig.timing.capWarning = 0.05;
    rig.timing.capFinal = 0.1;
    rig.build();
    rig.dictation->handle(E::handsFree);
    ASSERT_TRUE(pumpUntil([&] { return rig.dictation->toast().has_value(); }, 1s));
    EXPECT_EQ(rig.toastText(), "One minute left in this recording.");
    EXPECT_TRUE(rig.dictation->isRecording());
    ASSERT_TRUE(pumpUntil([&] { return rig.recorder->stops == 1; }, 1s));
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted.size(), 1u);
}

TEST_F(DictationTest, PasteLastPastesTheNewestGoodDictation) {
    rig.build();
    rig.dictation->handle(E::pasteLast);
    EXPECT_EQ(rig.toastText(), "Nothing dictated yet.");
    EXPECT_TRUE(rig.pasted.empty());

    // The failed row C is the newest and has no text, so it must be skipped. B, a minute old, is
    // then the newest good row and wins over A, an hour old.
    Transcript older = transcriptAt("A", rig.now - 1h), raw = transcriptAt("B", rig.now - 1min), failed = rig.failedRow("C");
    // The row is set to use its raw text, so "raw B" is what must be pasted rather than the
    // formatted text.
    raw.useRaw = true;
    rig.store->save(older);
    rig.store->save(raw);
    rig.dictation->handle(E::pasteLast);
    // The paste comes after handle() has returned, so the event loop has to run first.
    ASSERT_TRUE(pumpUntil([&] { return !rig.pasted.empty(); }, 1s));
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"raw B"});
    EXPECT_EQ(rig.pastedInto, std::vector<std::optional<FrontApp::Info>>{rig.front})
        << "into the window in front at the press, and only there";

    rig.pasteOutcome = PasteOutcome::clipboardOnly;
    // A recording is begun so that the paste and its notice fall in the middle of it.
    rig.dictation->handle(E::pttDown);
    rig.dictation->handle(E::pasteLast);
    ASSERT_TRUE(pumpUntil([&] { return rig.pasted.size() == 2; }, 1s));
    EXPECT_EQ(rig.toastText(), "Couldn't paste here. It's on your clipboard: press Ctrl+V.");
    EXPECT_EQ(rig.dictation->phase().kind, K::recording) << "paste-last leaves the phase alone";
}

// A paste waits with the event loop running (here the stand-in paste runs it until the test lets it go): what
// comes meanwhile goes once the paste under way has answered, never inside it.
TEST(DictationPasteTurn, WhatComesWhileAPasteWaitsGoesAfterIt) {
    // What arrives while the first paste is still waiting.
    enum class Then { pasteLast, secondDictation, recordingBegun, quitWhileTheSecondWaits };
    const struct {
        const char* name;
        Then then;
        std::vector<std::string> pasted;
        K phase;  // once it has all settled
    } cases[] = {
        {"paste-last", Then::pasteLast, {"one", "one"}, K::idle},
        {"a second dictation", Then::secondDictation, {"one", "two"}, K::idle},
        // The first's end leaves the new recording's phase alone.
        {"a recording begun", Then::recordingBegun, {"one"}, K::recording},
        // The program ends with the second's run where it was.
        {"a quit while the second waits", Then::quitWhileTheSecondWaits, {"one"}, K::processing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        // Without clean-up the transcriber's words are pasted as they are, so "one" and "two" tell
        // which dictation a paste belongs to.
        rig.prefs->setCleanup(CleanupLevel::none);
        rig.transcriber.script({{"one"}, {"two"}});
        rig.build();
        std::vector<std::string> pasted;
        // depth counts the pastes under way and deepest keeps its peak; a paste started inside
        // another would take it to 2.
        int depth = 0, deepest = 0;
        // Takes the place of the callback set by build(), so this local list fills up and the
        // rig's own stays empty.
        rig.dictation->pasteText = [&](const std::string& text, const PasteTarget&) {
            deepest = std::max(deepest, ++depth);
            pasted.push_back(text);
            if (pasted.size() == 1) {
                // Queued here and run by the pumpUntil below, so the events arrive while this
                // paste has not returned yet.
                QTimer::singleShot(0, [&] {
                    if (c.then == Then::pasteLast) return void(rig.dictation->handle(E::pasteLast));
                    // Escape ends the first dictation's processing phase; without it the press
                    // that follows would be met with the notice that the last one is still being
                    // transcribed.
                    rig.dictation->handle(E::cancel);
                    rig.dictation->handle(E::pttDown);
                    if (c.then == Then::recordingBegun) return;
                    // 2 s is well over the hold threshold, so the release finishes the second
                    // recording and sends it on to transcription.
                    rig.now += 2s;
                    rig.dictation->handle(E::pttUp);
                });
                // The first paste's wait: until the other is waiting for its turn, or has begun recording.
                EXPECT_TRUE(pumpUntil([&] {
                    // A recording begun has no paste of its own to wait for; the other cases leave
                    // "paste waits" in the log once the next paste is held back.
                    return c.then == Then::recordingBegun ? rig.dictation->isRecording()
                                                          : rig.log().find("paste waits") != std::string::npos;
                }));
                // Called from inside the first paste, with the second already waiting for its
                // turn, which it must then never get.
                if (c.then == Then::quitWhileTheSecondWaits) rig.dictation->stopForQuit();
            }
            --depth;
            return PasteOutcome::pasted;
        };
        rig.holdAndRelease(2.0);
        // A paste is listed when it begins, so depth has to be back at 0 as well before the
        // results are compared.
        EXPECT_TRUE(pumpUntil([&] { return pasted.size() == c.pasted.size() && depth == 0; }));
        // The other two cases end in recording or processing, where waiting for idle would run
        // into the timeout.
        if (c.phase == K::idle) EXPECT_TRUE(rig.waitIdle());
        EXPECT_EQ(pasted, c.pasted);
        EXPECT_EQ(deepest, 1) << "a paste began inside another";
        EXPECT_EQ(rig.dictation->phase().kind, c.phase);
        if (c.then == Then::quitWhileTheSecondWaits) {
            // The row is looked up by its text so that the test does not depend on the order of
            // the history.
            const auto& rows = rig.store->transcripts();
            const auto second = std::find_if(rows.begin(), rows.end(), [](const Transcript& t) { return t.formattedText == "two"; });
            ASSERT_NE(second, rows.end()) << "the second text is kept";
            EXPECT_EQ(second->error.value_or(""), "Not pasted: Tavro was quitting.");
        }
    }
}

// The second notice comes at 100 ms and is checked at about 300 ms. The first one's timer would
// have hidden it at 150 ms, and an ordinary 0.15 s notice would be gone at 250 ms; with Retry it
// lasts 0.4 s, until about 500 ms.
TEST_F(DictationTest, ANoticeReplacesAnotherAndHidesOnTime) {
    rig.timing.notice = 0.15;
    rig.timing.noticeWithRetry = 0.4;
    rig.build();
    rig.dictation->show(ToastKind::info, "First.");
    pumpFor(100ms);
    rig.dictation->show(ToastKind::error, "Second.", std::string("ID"));
    pumpFor(200ms);
    ASSERT_TRUE(rig.dictation->toast()) << "replacing restarts the timer, and Retry keeps it longer";
    EXPECT_EQ(*rig.dictation->toast(), (ToastItem{ToastKind::error, "Second.", std::string("ID")}));
    EXPECT_TRUE(pumpUntil([&] { return !rig.dictation->toast(); }));
}
