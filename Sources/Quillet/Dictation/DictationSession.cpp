/*
 * Both functions work from their arguments alone and keep no state: one maps a shortcut event,
 * read against phase and mode, to a single action, the other grades a stopped recording by length
 * and speech. The caller must pass current values and carry out the answer.
 */
#include "Quillet/Dictation/DictationSession.h"

#include "QuilletCore/TextRules/VoiceCheck.h"

using Action = DictationSession::Action;
using Kind = PillPhase::Kind;

DictationSession::Reaction DictationSession::react(HotkeyEvent event, Kind phase, DictationMode mode,
                                                   std::optional<double> held, const DictationTiming& timing) {
    const bool recording = phase == Kind::recording || phase == Kind::handsFree;
    // Processing, or the error shown while a take whose microphone went is transcribed.
    const bool working = phase == Kind::processing || phase == Kind::error;
    switch (event) {
        case HotkeyEvent::pttDown:
            if (phase == Kind::idle) return {Action::beginHold};
            if (working) return {Action::sayStillWorking};
            if (!recording) return {};
            if (mode == DictationMode::tapPending) return {Action::toHandsFree};
            if (mode == DictationMode::handsFree) return {Action::finish};
            // Still in hold mode: a repeated press without a release must not end the recording.
            return {};
        case HotkeyEvent::pttUp:
            // The release after a press that went hands-free lands here and is ignored, or it
            // would end the recording at once.
            if (!recording || mode != DictationMode::hold) return {};
            // By default 0.5 s finishes and 0.4 s waits; an unknown hold time counts as a tap.
            if (held && *held >= timing.minimumHold) return {Action::finish};
            return {Action::awaitSecondPress};
        case HotkeyEvent::handsFree:
            if (phase == Kind::idle) return {Action::beginHandsFree};
            if (working) return {Action::sayStillWorking};
            if (!recording) return {};
            return {mode == DictationMode::handsFree ? Action::finish : Action::toHandsFree};
        case HotkeyEvent::cancel:
            // Escape while idle belongs to the application in front.
            if (phase == Kind::idle) return {};
            return {Action::cancel, true};
        case HotkeyEvent::pasteLast:
            return {Action::pasteLast};
        case HotkeyEvent::otherKey:
            // Typing right after pressing the dictation key means it was pressed for a shortcut of the
            // application (Right Ctrl + C), not to dictate.
            if (recording && mode == DictationMode::hold && (!held || *held < timing.otherKeyGrace))
                return {Action::cancel};
            return {};
    }
    return {};
}

DictationSession::Verdict DictationSession::judge(bool hasFile, double duration, double speech,
                                                  const DictationTiming& timing, bool cutShort) {
    const bool tooShort = duration < timing.minimumRecording && !cutShort;
    if (hasFile && !tooShort && speech >= VoiceCheck::minimumSeconds) return Verdict::transcribe;
    // Too short wins over a missing file or silence: by default 0.3 s gives tooShort, but with
    // cutShort the same take without enough speech gives nothingHeard.
    return tooShort ? Verdict::tooShort : Verdict::nothingHeard;
}
