#pragma once
// The session controller's decisions, with no Qt, no clock and no recorder: what a shortcut event means
// in each phase and mode, and whether a finished recording is worth transcribing. The controller
// (Dictation.h) carries them out and owns the state.

#include <array>
#include <optional>

#include "Base/EnumText.h"
#include "Quillet/DictationPhase/DictationPhase.h"
#include "Quillet/Hotkey/HotkeyRecognizer.h"

// How the current recording ends.
enum class DictationMode {
    hold,        // push-to-talk: releasing the key ends it
    tapPending,  // a short tap was seen; a second press soon after goes hands-free
    handsFree,   // it goes on until the next press of either shortcut, or the pill's stop button
};

// Every duration of the controller and its pipeline, in seconds; tests shrink them.
struct DictationTiming {
    double tapWait = 0.5;         // after a short tap, how long a second press may take
    double minimumHold = 0.5;     // a press held this long is push-to-talk, a shorter one a tap
    double minimumRecording = 0.5;  // recordings shorter than this are dropped unheard, as a slip of the key
    double otherKeyGrace = 1.0;   // another key typed this early in a held recording cancels it
    double capWarning = 1140;     // into a recording, the "one minute left" notice
    double capFinal = 60;         // after that notice, the recording ends by itself
    double notice = 4;            // how long a notice stays
    double noticeWithRetry = 10;  // ... one that offers Retry
    double retryWait = 0.6;       // before the second try of a transcription that may succeed later
    double letGoWait = 3;         // how long a paste waits for the user to let go of the shortcut's keys
};

struct DictationSession {
    using Phase = PillPhase;

    enum class Action {
        none,
        beginHold,         // start a push-to-talk recording
        beginHandsFree,    // start a hands-free recording
        finish,            // stop the recording and transcribe it
        cancel,            // drop the session
        pasteLast,         // paste the last good dictation again
        toHandsFree,       // the recording goes on, hands-free (no new recording)
        awaitSecondPress,  // a short tap: wait for a second press before giving up
        sayStillWorking,   // a press while the last dictation is still being transcribed: say so
    };

    struct Reaction {
        Action action = Action::none;
        bool swallow = false;  // the key event that caused it is kept from the application
        bool operator==(const Reaction&) const = default;
    };

    // What `event` means now. `held` is the time since the recording started (none: no start time).
    static Reaction react(HotkeyEvent event, Phase::Kind phase, DictationMode mode, std::optional<double> held,
                          const DictationTiming& timing);

    enum class Verdict { transcribe, tooShort, nothingHeard };

    // Whether a stopped recording goes on to transcription. `duration` and `speech` are in seconds; one shorter
    // than the timing's minimum recording is too short. A recording `cutShort`
    // by its microphone's loss is as long as the microphone lasted, not as the key was held: it is
    // never too short, only without speech.
    static Verdict judge(bool hasFile, double duration, double speech, const DictationTiming& timing,
                         bool cutShort = false);
};

// The cases' names, as the debug log writes them.
constexpr std::array<EnumText<PillPhase::Kind>, 5> enumTexts(PillPhase::Kind) {
    using K = PillPhase::Kind;
    return {{{K::idle, "idle"},
             {K::recording, "recording"},
             {K::handsFree, "handsFree"},
             {K::processing, "processing"},
             {K::error, "error"}}};
}
constexpr std::array<EnumText<DictationMode>, 3> enumTexts(DictationMode) {
    using M = DictationMode;
    return {{{M::hold, "hold"}, {M::tapPending, "tapPending"}, {M::handsFree, "handsFree"}}};
}
constexpr std::array<EnumText<DictationSession::Action>, 9> enumTexts(DictationSession::Action) {
    using A = DictationSession::Action;
    return {{{A::none, "none"},
             {A::beginHold, "beginHold"},
             {A::beginHandsFree, "beginHandsFree"},
             {A::finish, "finish"},
             {A::cancel, "cancel"},
             {A::pasteLast, "pasteLast"},
             {A::toHandsFree, "toHandsFree"},
             {A::awaitSecondPress, "awaitSecondPress"},
             {A::sayStillWorking, "sayStillWorking"}}};
}
