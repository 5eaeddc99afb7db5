#pragma once
// What the controller and its pipeline tell the user, word for word, and the fixed parts of their
// debug-log lines.

#include <string>

namespace dictation_texts {

// Notices.
inline constexpr const char* tapHint = "Hold the key while you speak, or press it twice to go hands-free.";
inline constexpr const char* oneMinuteLeft = "One minute left in this recording.";
inline constexpr const char* tooShort = "That was too short to catch.";
inline constexpr const char* nothingHeard = "Didn't hear anything.";
inline constexpr const char* nothingDictated = "Nothing dictated yet.";
inline constexpr const char* couldNotPaste = "Couldn't paste here. It's on your clipboard: press Ctrl+V.";
// On Wayland, the first time in a launch nothing may type for the program (the desktop's keyboard grant
// refused or not given, no virtual keyboard); later times say only couldNotPaste.
inline constexpr const char* keyboardNotGranted =
    "It's on your clipboard: press Ctrl+V. Tavro can't paste for you until the desktop lets it use the "
    "keyboard (Settings, Permissions).";
// The window dictated into closed, or another came in front, before the text was ready.
inline constexpr const char* windowGone =
    "The window you dictated into is gone, so the text is on your clipboard: press Ctrl+V.";
inline constexpr const char* windowNotInFront =
    "The window you dictated into is no longer in front, so the text is on your clipboard: press Ctrl+V.";
// On Wayland, the keys went but the window never asked for the text.
inline constexpr const char* notTaken = "The window didn't take the text, so it's on your clipboard: press Ctrl+V.";
// The user still held a key of the shortcut when the text was ready, and went on holding it: no key is typed
// with the user's own added.
inline constexpr const char* keysStillHeld =
    "The shortcut's keys were still held, so the text wasn't pasted. It's on your clipboard: press Ctrl+V.";
// What the history keeps beside a dictation left on the clipboard.
inline constexpr const char* notPastedKeysHeld = "Not pasted: the shortcut's keys were still held.";
inline constexpr const char* notPastedWindowGone = "Not pasted: the window was gone.";
inline constexpr const char* notPastedWindowNotInFront = "Not pasted: the window was no longer in front.";
inline constexpr const char* notPastedNotTaken = "Not pasted: the window didn't take the text.";
// On Wayland, the keys went while another program (a clipboard keeper) had taken the clipboard over with the
// text: nothing can tell whether the window took it.
inline constexpr const char* pasteUnconfirmed =
    "Tavro couldn't confirm the paste: another program took over the clipboard. The text is in your history.";
inline constexpr const char* pastedUnconfirmed = "Pasted, but it could not be confirmed: another program took over the clipboard.";
inline constexpr const char* notPastedNoKeyboard = "Not pasted: the desktop didn't let Tavro use the keyboard.";
inline constexpr const char* notPastedHere = "Not pasted: it couldn't be pasted here.";
inline constexpr const char* notPastedQuit = "Not pasted: Tavro was quitting.";
// Beside a dictation pasted where no window could be named (GNOME names none of an application off its
// accessibility bus): wherever the keyboard was.
inline constexpr const char* pastedUnchecked = "Pasted without a check: the desktop didn't say which window was in front.";
inline constexpr const char* noWords = "Didn't catch any words.";
inline constexpr const char* pastedAsSpoken = "Pasted as spoken. ";  // followed by the clean-up error
inline constexpr const char* copied = "Transcribed and copied.";
// A retry's text the clipboard did not take (the history row has it).
inline constexpr const char* notCopied = "Transcribed, but the clipboard didn't take it. It's in your history.";
// The microphone being recorded went away mid-recording (pill and notice).
inline std::string microphoneLost(const std::string& device) { return "Lost the microphone \u201C" + device + "\u201D."; }
// The default transcribe step in Private mode, with neither the local model nor the system recognizer.
inline constexpr const char* stillDownloading = "The private speech model is still downloading. Try again in a minute.";

// A dictation's row that a run left before its text came, as the next launch finds it (it keeps Retry).
inline constexpr const char* endedBeforeTranscribed = "The program ended before this dictation was transcribed.";
// A press while the last dictation is still being transcribed (a slow or stalled server).
inline constexpr const char* stillTranscribing =
    "The last dictation is still being transcribed. Press Escape to stop waiting; it stays in your history.";
// Escape ended the wait for a dictation's text: its row, with Retry (notice and history row).
inline constexpr const char* stoppedWaiting = "Stopped waiting for this dictation's text. You can try it again.";
// Retry on a notice whose dictation is no longer in the history.
inline constexpr const char* retryRowGone = "That dictation is no longer in your history, so it can't be tried again.";
// Retry on a notice while another dictation is under way.
inline constexpr const char* retryWhenIdle = "Finish the dictation under way first, then try again.";
// A take the program was still recording when it ended (killed, crashed, the desktop gone), as the next
// launch finds it.
inline constexpr const char* endedWhileRecording =
    "The program ended during this recording. What it recorded until then is kept, to try again.";
// The history could not keep a dictation's text (a full disk): why (StoreError::reason), whether it is
// still to be written, and whether the clipboard holds the text.
inline std::string notKept(const std::string& reason, bool owed, bool onClipboard) {
    std::string sentence = owed ? "This dictation isn't in your history yet: " : "Couldn't save this dictation to your history: ";
    sentence += reason.empty() ? "the history couldn't be written." : reason;
    if (onClipboard) sentence += " Its text is on your clipboard.";
    return sentence;
}
// Retry of a dictation whose recording is no longer there (notice and history row).
inline constexpr const char* recordingGone = "The recording of this dictation is gone, so it can't be tried again.";

// Debug-log lines (each followed by its detail).
inline constexpr const char* logKeyEvent = "key event ";
inline constexpr const char* logKeyboardNotGranted = "paste failed: no keyboard granted on Wayland";
inline constexpr const char* logRecordStartFailed = "record start failed: ";
inline constexpr const char* logRecordingStarted = "recording started, app in front: ";
inline constexpr const char* logRecordingStopping = "recording stopping, app in front: ";
inline constexpr const char* logCancelled = "cancelled while ";
inline constexpr const char* logTranscribeRetry = "transcribe failed once, retrying: ";
inline constexpr const char* logCleanupRejected = "cleanup rejected by guard";
inline constexpr const char* logCleanupFailed = "cleanup failed: ";
inline constexpr const char* logCleanupSkipped = "cleanup skipped: ";
inline constexpr const char* logPasteFailed = "paste failed: accessibility ";
inline constexpr const char* logFrontUntold = "(could not be checked)";  // the app in front, when none is named
inline constexpr const char* logPasteSkipped = "paste skipped: ";  // "window gone", "window not in front"
inline constexpr const char* logPasteNotTaken = "paste not taken: nothing asked for the text after the keys";
inline constexpr const char* logPasteWaitsForKeys = "paste waits for the shortcut's keys to be let go";
inline constexpr const char* logPasteKeysHeld = "paste skipped: the shortcut's keys were still held";
inline constexpr const char* logPasteUnconfirmed = "paste unconfirmed: a clipboard keeper took the text over";
inline constexpr const char* logPasteQueued = "paste waits for the paste under way";
inline constexpr const char* logPasteStopped = "paste stopped: the program is quitting";
inline constexpr const char* logPipelineFailed = "pipeline failed: ";
inline constexpr const char* logMicrophoneLost = "microphone lost: ";
inline constexpr const char* logRowGone = "result dropped: the history row was deleted meanwhile";
inline constexpr const char* logOwedLost = "quit: history writes another program's lock refused are lost";
inline constexpr const char* logOwedKept = "quit: history writes still refused wait in the journal for the next launch";
inline constexpr const char* logRecordingGone = "retry refused: recording gone: ";
inline constexpr const char* logRetryRowGone = "retry refused: row gone: ";
inline constexpr const char* logTextNotKept = "text not kept in the history: put on the clipboard";
inline constexpr const char* logTakeRecovered = "take an earlier run left recovered: ";
inline constexpr const char* logWaitEnded = "wait for the text ended, kept for Retry: ";

}  // namespace dictation_texts
