// The pipeline after a recording and for a retry: which text is pasted or copied, what the history keeps,
// and what the user is told, step by step and failure by failure.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Support/HangBound.h"

#include "DictationRig.h"
#include "QuilletCore/TextRules/TextRules.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using E = HotkeyEvent;
using K = PillPhase::Kind;
using Answer = ScriptedStep::Answer;

namespace {

// An informational notice without a transcript id. The third member holds the id of a failed row
// when a notice offers Retry, so leaving it empty also asserts that nothing can be retried.
ToastItem info(std::string m) { return {ToastKind::info, std::move(m), std::nullopt}; }

// One row of the clean-up table: the settings and scripted answers that go in, then what must come
// out. The defaults describe a light clean-up that is called once in the formal style and raises
// no notice, so a row names just what differs. Designated initializers must follow the declaration
// order, so a new member has to go where the existing rows still compile.
struct CleanupCase {
    const char* name;
    CleanupLevel level = CleanupLevel::light;
    bool privateMode = false, tidyAI = false;
    std::map<AppCategory, Tone> styles{};
    Answer answer{};
    std::string raw{};
    // expectations
    std::string pasted{};
    // Also fixes the call count: true expects exactly one call to the cleaner, false expects none.
    bool cleanerCalled = true;
    // The rig's front application is in the email category, so a tone set for work leaves this at
    // formal, while one set for email changes it.
    std::string style = "formal";
    // Empty means that no notice may be showing. It is compared in every row, unlike the log text,
    // which is skipped when empty.
    std::optional<ToastItem> toast{};
    std::string logged{};
};

}  // namespace

// Runs each row through a whole dictation on a rig of its own and compares four places: the pasted
// text, the call the cleaner received, the notice with the log, and the saved row. A failed
// clean-up never fails the dictation; the words as spoken are pasted instead and the row is still
// saved as ok.
TEST(Pipeline, ChoosesTidyOrCleanUpAndFallsBackToTheTextAsSpoken) {
    const std::string raw = "so we meet at noon";
    // The expected text for this input is computed with TextRules::basicTidy itself, so that row
    // checks that the rules were applied to it, not what the rules produce.
    const std::string messy = "um so we meet at noon scratch that we meet at one";
    // Scripted even in the rows that must not call the cleaner: if one did, the capital and full
    // stop would show up in the pasted text.
    const Answer tidy("So we meet at noon.");
    // The second argument of APIError marks a failure as transient. With false the user gets a
    // note beside the spoken text; with true, or with an error of another kind, the failure goes
    // to the log alone. In the failing and refused rows the expected text is the raw one, without
    // a capital or full stop, so the fallback does not tidy it.
    const CleanupCase cases[] = {
        {.name = "level none: as spoken", .level = CleanupLevel::none, .answer = tidy, .raw = raw, .pasted = raw,
         .cleanerCalled = false},
        {.name = "private without the local model: the rules tidy", .privateMode = true, .answer = tidy,
         .raw = messy, .pasted = TextRules::basicTidy(messy), .cleanerCalled = false},
        {.name = "cloud: the clean-up is used", .level = CleanupLevel::medium, .answer = tidy, .raw = raw,
         .pasted = "So we meet at noon."},
        {.name = "private with the local model: the clean-up step is asked", .privateMode = true, .tidyAI = true,
         .answer = tidy, .raw = raw, .pasted = "So we meet at noon."},
        {.name = "the style of the front application's category", .styles = {{AppCategory::email, Tone::casual}}, .answer = tidy,
         .raw = raw, .pasted = "So we meet at noon.", .style = "casual"},
        {.name = "a category without a style is formal", .styles = {{AppCategory::work, Tone::casual}}, .answer = tidy, .raw = raw,
         .pasted = "So we meet at noon."},
        {.name = "an answer the guard refuses",
         .answer = Answer("Sure! Here is the cleaned-up text: we will meet at noon, and I hope that helps you today."),
         .raw = raw, .pasted = raw, .logged = "cleanup rejected by guard"},
        {.name = "a refused key: pasted as spoken, with a note",
         .answer = Answer::failing(APIError("Anthropic rejected the API key. Check it in Settings.", false)),
         .raw = raw, .pasted = raw,
         .toast = info("Pasted as spoken. Anthropic rejected the API key. Check it in Settings."),
         .logged = "cleanup failed: Anthropic rejected the API key. Check it in Settings."},
        {.name = "a transient failure: skipped quietly", .answer = Answer::failing(APIError("You're offline.", true)),
         .raw = raw, .pasted = raw, .logged = "cleanup skipped: You're offline."},
        {.name = "any other failure: skipped quietly", .answer = Answer::broken(), .raw = raw, .pasted = raw,
         .logged = "cleanup skipped: Engine broke."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row keeps call counts, notices, log and history from carrying over;
        // the checks below count from zero.
        DictationRig rig;
        rig.prefs->setCleanup(c.level);
        rig.prefs->setPrivateMode(c.privateMode);
        rig.prefs->setPrivateTidyAI(c.tidyAI);
        rig.prefs->setStyles(c.styles);
        rig.transcriber.script({{c.raw}});
        rig.cleaner.script({c.answer});
        rig.build();
        rig.holdAndRelease(2.0);
        ASSERT_TRUE(rig.waitIdle());
        EXPECT_EQ(rig.pasted, std::vector<std::string>{c.pasted});
        // An assertion that stops the test, because the lines below index the first call.
        ASSERT_EQ(rig.cleaner.callCount(), c.cleanerCalled ? 1u : 0u);
        if (c.cleanerCalled) {
            // The cleaner gets the transcript exactly as it was heard.
            EXPECT_EQ(rig.cleaner.calls()[0].text, c.raw);
            EXPECT_EQ(rig.cleaner.calls()[0].level, toText(c.level));
            EXPECT_EQ(rig.cleaner.calls()[0].style, c.style);
        }
        EXPECT_EQ(rig.dictation->toast(), c.toast);
        if (!c.logged.empty()) {
            EXPECT_NE(rig.log().find(c.logged), std::string::npos) << rig.log();
        }
        ASSERT_EQ(rig.store->transcripts().size(), 1u);
        // The history keeps both versions: what was heard and what was pasted. They are equal in
        // the rows that fall back to the spoken text.
        EXPECT_EQ(rig.store->transcripts()[0].rawText, c.raw);
        EXPECT_EQ(rig.store->transcripts()[0].formattedText, c.pasted);
        EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::ok);
    }
}

// Follows a dictionary entry both ways: its spelling goes to the transcriber as vocabulary, and
// its replacement is made in the text that comes back, together with the snippet.
TEST(Pipeline, DictionaryAndSnippetsApplyToTheFinalText) {
    DictationRig rig;
    // With the clean-up off, the pasted text differs from the spoken one through the dictionary
    // and the snippet alone, and it shows that these apply without a clean-up.
    rig.prefs->setCleanup(CleanupLevel::none);
    rig.prefs->setLanguages({"de"});
    rig.store->save(DictEntry{"1", "quilet", std::string("Quillet")});
    // An entry without a replacement changes nothing in the text; it serves as vocabulary.
    rig.store->save(DictEntry{"2", "Ferrandel", std::nullopt});
    rig.store->save(Snippet{"1", "my address", "1 Main Street"});
    rig.transcriber.script({{"quilet lives at my address"}});
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"Quillet lives at 1 Main Street"});
    const auto call = rig.transcriber.calls().at(0);
    EXPECT_EQ(call.language, "de") << "one chosen language is passed on";
    // For an entry with a replacement the right spelling is sent, not the misheard "quilet".
    EXPECT_EQ(call.words, (std::vector<std::string>{"Ferrandel", "Quillet"}));
    const Transcript& row = rig.store->transcripts().at(0);
    // Counted after the replacements: five words were spoken, but "my address" became "1 Main
    // Street", which makes six.
    EXPECT_EQ(row.wordCount, 6);
    EXPECT_EQ(row.language, "de");
}

// The counterpart of the single language above: with two chosen, neither is passed and the call
// carries no language.
TEST(Pipeline, SeveralLanguagesLeaveTheLanguageToTheTranscriber) {
    DictationRig rig;
    rig.prefs->setLanguages({"en", "fr"});
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.transcriber.calls().at(0).language, std::nullopt);
}

TEST(Pipeline, TransientTranscriptionFailureIsTriedOnceMoreWithTheVocabularyReadAgain) {
    DictationRig rig;
    rig.timing.retryWait = 0.6;  // the real wait
    rig.transcriber.script({Answer::failing(APIError("You're offline.", true)), {"hello there"}});
    rig.build();
    rig.holdAndRelease(2.0);
    // Returning as soon as the first attempt is counted leaves the 0.6 s wait still running, so
    // the entry saved next falls between the two attempts.
    ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
    rig.store->save(DictEntry{"1", "Ferrandel", std::nullopt});  // added while the pipeline waits
    ASSERT_TRUE(rig.waitIdle());
    const auto calls = rig.transcriber.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The lower bound is the configured wait; the upper one leaves 300 ms for the event loop and
    // would catch a second or longer wait.
    EXPECT_GE(calls[1].at - calls[0].at, 600ms);
    EXPECT_LT(calls[1].at - calls[0].at, 900ms);
    // The first call went out before the entry was saved, the second after it. Vocabulary read
    // once and reused would leave both lists empty.
    EXPECT_TRUE(calls[0].words.empty());
    EXPECT_EQ(calls[1].words, std::vector<std::string>{"Ferrandel"});
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"Hello there."});
    const std::string log = rig.log();
    const auto first = log.find("transcribe failed once, retrying: You're offline.");
    EXPECT_NE(first, std::string::npos) << log;
    // The search starts one character past the first match, so it finds a second line if there is
    // one.
    EXPECT_EQ(log.find("transcribe failed once", first + 1), std::string::npos) << "one retry line";
}

TEST(Pipeline, FailedDictationKeepsItsRecordingAndRetryFromTheNoticeCopiesTheResult) {
    DictationRig rig;
    // Two failures are needed: a transient one is tried again automatically, so a single one would
    // not end the dictation as failed.
    rig.transcriber.script({Answer::failing(APIError("You're offline.", true)), Answer::failing(APIError("You're offline.", true))});
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.transcriber.callCount(), 2u) << "a second failure is not retried";
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    // A copy, because the retry below changes the row; its id and recording path are compared with
    // the new state afterwards.
    const Transcript failed = rig.store->transcripts()[0];
    EXPECT_EQ(failed.status, TranscriptStatus::failed);
    EXPECT_EQ(failed.error, "You're offline.");
    ASSERT_TRUE(failed.audioPath);
    EXPECT_TRUE(fs::exists(*failed.audioPath));
    // The notice carries the id of the failed row, which ties its Retry to that row.
    EXPECT_EQ(rig.dictation->toast(), (ToastItem{ToastKind::error, "You're offline.", failed.id}));
    EXPECT_NE(rig.log().find("pipeline failed: You're offline."), std::string::npos);
    EXPECT_TRUE(rig.pasted.empty());

    rig.transcriber.script({{"hello there"}});
    rig.dictation->retryFromToast();
    // Checked before the event loop runs again: the retry must enter processing and take the old
    // notice down within the call itself.
    EXPECT_EQ(rig.dictation->phase().kind, K::processing);
    EXPECT_FALSE(rig.dictation->toast());
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.copied, std::vector<std::string>{"Hello there."});
    EXPECT_TRUE(rig.pasted.empty()) << "a retry copies instead of pasting";
    EXPECT_EQ(rig.dictation->toast(), (ToastItem{ToastKind::success, "Transcribed and copied.", std::nullopt}));
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    const Transcript& ok = rig.store->transcripts()[0];
    // The retry updates the failed row in place; together with the count of one above, this
    // excludes a second row for the same dictation.
    EXPECT_EQ(ok.id, failed.id);
    EXPECT_EQ(ok.status, TranscriptStatus::ok);
    EXPECT_EQ(ok.error, std::nullopt);
    EXPECT_EQ(ok.formattedText, "Hello there.");
    EXPECT_FALSE(ok.audioPath);
    // Once the text is there the recording is deleted. The path comes from the earlier copy, as
    // the row no longer has one.
    EXPECT_FALSE(fs::exists(*failed.audioPath));
}

// "Copied" only when the clipboard holds the text: the retry's text is in the history either way.
TEST(Pipeline, ARetryTheClipboardDidNotTakeSaysSo) {
    DictationRig rig;
    rig.transcriber.script({Answer::failing(APIError("You're offline.", true)), Answer::failing(APIError("You're offline.", true))});
    // Makes the rig's clipboard report that it did not take the text. The rig still records the
    // attempt, so its list of copied texts shows what was offered.
    rig.copyTaken = false;
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    rig.transcriber.script({{"hello there"}});
    rig.dictation->retryFromToast();
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.copied, std::vector<std::string>{"Hello there."});
    // An error without a row id: the transcription itself worked, so there is nothing to retry.
    EXPECT_EQ(rig.dictation->toast(), (ToastItem{ToastKind::error,
                                                 "Transcribed, but the clipboard didn't take it. It's in your history.",
                                                 std::nullopt}));
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].formattedText, "Hello there.");
}

TEST(Pipeline, FailureOfAnyKindReachesTheUserAsItsSentence) {
    DictationRig rig;
    // A failure that is not marked transient, so one scripted answer is enough and the automatic
    // second attempt must not happen.
    rig.transcriber.script({Answer::broken()});
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    ASSERT_TRUE(rig.dictation->toast());
    EXPECT_EQ(rig.dictation->toast()->message, "Engine broke.");
    EXPECT_EQ(rig.transcriber.callCount(), 1u) << "only a transient failure is tried again";
    EXPECT_EQ(rig.store->transcripts().at(0).status, TranscriptStatus::failed);
}

// Two dictations on one rig, first a success and then a failure, neither of which may leave a row
// or a recording. Without a row the failure notice has no id and so no Retry.
TEST(Pipeline, WithHistoryOffNothingIsKeptAndFailuresOfferNoRetry) {
    DictationRig rig;
    rig.prefs->setStorage(HistoryStorage::never);
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted.size(), 1u);
    EXPECT_TRUE(rig.store->transcripts().empty());

    rig.transcriber.script({Answer::failing(APIError("Groq returned an error (500).", false))});
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_TRUE(rig.store->transcripts().empty());
    EXPECT_TRUE(rig.recordings().empty());
    EXPECT_EQ(rig.dictation->toast(), (ToastItem{ToastKind::error, "Groq returned an error (500).", std::nullopt}));
}

TEST(Pipeline, RetryingAFailedRowWithHistoryOffRemovesTheRow) {
    DictationRig rig;
    rig.build();
    const Transcript failed = rig.failedRow("F1");
    // Switched off after the row was made, so the retry meets a row that the current setting would
    // not have kept. The text is still copied, but the row and its recording go.
    rig.prefs->setStorage(HistoryStorage::never);
    rig.dictation->retry(failed);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.copied.size(), 1u);
    EXPECT_TRUE(rig.store->transcripts().empty());
    EXPECT_TRUE(rig.recordings().empty());
}

TEST(Pipeline, EscapeDuringARetryKeepsTheFailedRowAndItsRecording) {
    DictationRig rig;
    rig.build();
    const Transcript failed = rig.failedRow("F2");
    // Holds the transcription open, so that the cancel arrives while the retry is under way and
    // not after it.
    rig.transcriber.script({Answer::blocking("words")});
    rig.dictation->retry(failed);
    ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
    EXPECT_TRUE(rig.dictation->handle(E::cancel));
    // Time for a late result to do harm: the checks below are for things that must not happen, and
    // those cannot be waited for.
    pumpFor(100ms);
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::failed);
    EXPECT_EQ(rig.store->transcripts()[0].audioPath, failed.audioPath);
    EXPECT_TRUE(fs::exists(*failed.audioPath));
    EXPECT_TRUE(rig.copied.empty());
    EXPECT_FALSE(rig.dictation->toast());
}

TEST(Pipeline, NothingTranscribedRemovesTheDictation) {
    DictationRig rig;
    rig.transcriber.script({{""}});
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.dictation->toast(), info("Didn't catch any words."));
    EXPECT_TRUE(rig.store->transcripts().empty());
    EXPECT_TRUE(rig.recordings().empty());
    // An empty transcript ends the pipeline before the clean-up step.
    EXPECT_EQ(rig.cleaner.callCount(), 0u);

    const Transcript failed = rig.failedRow("F3");
    // No new script is set, so this part relies on the scripted transcriber giving the empty
    // answer again.
    rig.dictation->retry(failed);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_TRUE(rig.store->transcripts().empty()) << "a retry that hears nothing drops the row";
    EXPECT_FALSE(fs::exists(*failed.audioPath));
}

// The text left on the clipboard is still saved; the notice says why it is there and the history row that it
// was not pasted.
TEST(Pipeline, TextThatCouldOnlyBeCopiedIsStillSaved) {
    // Each row pairs the outcome reported by the paster with its three traces: the notice, the log
    // line and the note in the history row. The kind is an error unless the row says otherwise, as
    // the unconfirmed paste does, since there the text may have arrived.
    const struct {
        const char* name;
        PasteOutcome outcome;
        const char* notice;
        const char* logged;
        std::optional<std::string> rowNote;
        ToastKind kind = ToastKind::error;
    } cases[] = {
        {"no keyboard access", PasteOutcome::clipboardOnly, "Couldn't paste here. It's on your clipboard: press Ctrl+V.",
         "paste failed: accessibility false", "Not pasted: it couldn't be pasted here."},
        {"window gone", PasteOutcome::windowGone,
         "The window you dictated into is gone, so the text is on your clipboard: press Ctrl+V.",
         "paste skipped: window gone", "Not pasted: the window was gone."},
        {"window behind", PasteOutcome::windowNotInFront,
         "The window you dictated into is no longer in front, so the text is on your clipboard: press Ctrl+V.",
         "paste skipped: window not in front", "Not pasted: the window was no longer in front."},
        {"keys sent, text never fetched", PasteOutcome::notTaken,
         "The window didn't take the text, so it's on your clipboard: press Ctrl+V.",
         "paste not taken: nothing asked for the text after the keys", "Not pasted: the window didn't take the text."},
        {"keys sent, the clipboard taken over by a keeper", PasteOutcome::unconfirmed,
         "Tavro couldn't confirm the paste: another program took over the clipboard. The text is in your history.",
         "paste unconfirmed: a clipboard keeper took the text over",
         "Pasted, but it could not be confirmed: another program took over the clipboard.", ToastKind::info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        rig.pasteOutcome = c.outcome;
        rig.build();
        rig.holdAndRelease(2.0);
        ASSERT_TRUE(rig.waitIdle());
        // No row id in any of these notices: the words were transcribed, so Retry has nothing to
        // do.
        EXPECT_EQ(rig.dictation->toast(), (ToastItem{c.kind, c.notice, std::nullopt}));
        ASSERT_EQ(rig.pastedInto.size(), 1u);
        EXPECT_EQ(rig.pastedInto[0], (FrontApp::Info{"Mail", "thunderbird", AppCategory::email}))
            << "only into the application in front when the key went down";
        ASSERT_EQ(rig.store->transcripts().size(), 1u);
        const Transcript row = rig.store->transcripts()[0];
        // The status stays ok while the error member is filled. Here that member is a note about
        // the paste, so code that looks for failed dictations must go by the status.
        EXPECT_EQ(row.status, TranscriptStatus::ok);
        EXPECT_EQ(row.formattedText, "Hello there.");
        EXPECT_EQ(row.appName, "Mail");
        EXPECT_EQ(row.error, c.rowNote);
        EXPECT_NE(rig.log().find(c.logged), std::string::npos) << rig.log();
    }

    // Without history nothing is kept, the notice still says where the text is.
    DictationRig rig;
    rig.pasteOutcome = PasteOutcome::windowGone;
    rig.prefs->setStorage(HistoryStorage::never);
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.toastText(), "The window you dictated into is gone, so the text is on your clipboard: press Ctrl+V.");
    EXPECT_TRUE(rig.store->transcripts().empty());
}

// Where the desktop named no window in front, the paste goes wherever the keyboard is: the log and the
// history row say the window was not checked, and name no application.
TEST(Pipeline, APasteIntoAWindowNobodyNamedSaysItWasNotChecked) {
    DictationRig rig;
    // An empty description, and a window marked as untold: this differs from a window that is
    // known but gone, because the paste is still made.
    rig.front = FrontApp::Info{};
    rig.front.window = FrontApp::Untold{};
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    ASSERT_EQ(rig.pastedInto.size(), 1u);
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    const Transcript row = rig.store->transcripts()[0];
    EXPECT_EQ(row.formattedText, "Hello there.");
    EXPECT_EQ(row.appName, std::nullopt);
    // The note is written although the paste went ahead, as nobody could confirm where it landed.
    EXPECT_EQ(row.error, "Pasted without a check: the desktop didn't say which window was in front.");
    EXPECT_NE(rig.log().find("recording stopping, app in front: (could not be checked)"), std::string::npos) << rig.log();
}

// On Wayland, where nothing may type for the program, the first notice says why and what gets the grant;
// later ones only where the text is.
TEST(Pipeline, WhyNothingCouldTypeThePasteIsSaidOnce) {
    DictationRig rig;
    rig.pasteOutcome = PasteOutcome::keyboardNotGranted;
    rig.build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.toastText(),
              "It's on your clipboard: press Ctrl+V. Tavro can't paste for you until the desktop lets it use the "
              "keyboard (Settings, Permissions).");
    EXPECT_NE(rig.log().find("paste failed: no keyboard granted on Wayland"), std::string::npos) << rig.log();
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].error, "Not pasted: the desktop didn't let Tavro use the keyboard.");

    // The same outcome on the same rig. The explanation has been given, so the notice is now the
    // one used for a plain clipboardOnly outcome.
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.toastText(), "Couldn't paste here. It's on your clipboard: press Ctrl+V.");
    // Pasting the last text again goes through the same choice of notice and must not bring the
    // long explanation back. The notice is read straight after the call, without running the event
    // loop.
    rig.dictation->handle(E::pasteLast);
    EXPECT_EQ(rig.toastText(), "Couldn't paste here. It's on your clipboard: press Ctrl+V.");
}

TEST(Pipeline, RetryOnlyWhileIdle) {
    DictationRig rig;
    rig.build();
    const Transcript failed = rig.failedRow("F4");
    rig.dictation->handle(E::pttDown);
    // Must be ignored: the recording under way goes on, as the phase below shows.
    rig.dictation->retry(failed);
    EXPECT_EQ(rig.dictation->phase().kind, K::recording);
    rig.dictation->cancel();
    // A row whose recording is gone has nothing to transcribe, so a retry of it must leave the
    // program idle.
    Transcript noAudio = failed;
    noAudio.audioPath.reset();
    rig.dictation->retry(noAudio);
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);
    // Lets a wrongly started transcription reach the transcriber before the count is read; the
    // zero covers both refused retries.
    pumpFor(50ms);
    EXPECT_EQ(rig.transcriber.callCount(), 0u);
}

TEST(Pipeline, FailedDictationThatCannotBeSavedOffersNoRetry) {
    DictationRig rig;
    rig.transcriber.script({Answer::failing(APIError("You're offline.", false))});
    rig.build();
    // The file refuses every new row (a lock would only delay it: see RowLifecycle).
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((rig.folder->path() / "data.sqlite").c_str(), &other), SQLITE_OK);
    // A trigger is stored in the database file, so it also binds the store's own connection and
    // outlives the one closed below. RAISE(ABORT) makes the insert itself fail, on every attempt,
    // where a lock would pass.
    ASSERT_EQ(sqlite3_exec(other, "CREATE TRIGGER refuse BEFORE INSERT ON transcripts BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle(testwait::kHangBound));
    // The refused row is not kept as a write still to be made, so it will not turn up later and
    // the notice is right to carry no id.
    EXPECT_FALSE(rig.store->owes());
    EXPECT_EQ(rig.dictation->toast(), (ToastItem{ToastKind::error, "You're offline.", std::nullopt}))
        << "Retry would look for a row that is not there";
}
