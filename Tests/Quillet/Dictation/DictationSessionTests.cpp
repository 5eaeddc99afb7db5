/*
 * Checks the two decisions a dictation session makes, with no controller, recorder or event loop
 * involved. react() turns an event, the phase, the mode and the time held into an action and a
 * swallow flag; judge() decides whether a stopped recording is worth transcribing. Both tests walk
 * a table of inputs and expected results using a default DictationTiming, so the numbers in the
 * rows are tied to its default thresholds and must move with them.
 */
#include "Quillet/Dictation/DictationSession.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using E = HotkeyEvent;
using K = PillPhase::Kind;
using M = DictationMode;
using A = DictationSession::Action;

// One row of the event table. An empty held means that no start time is known, and swallow says
// whether the key press is kept from the application in front.
struct Case {
    E event;
    K phase;
    M mode;
    std::optional<double> held;
    A action;
    bool swallow = false;
};

std::string describe(const Case& c) {
    return std::string(toText(c.event)) + " while " + std::string(toText(c.phase)) + "/" +
           std::string(toText(c.mode)) + (c.held ? " held " + std::to_string(*c.held) : " no start time");
}

}  // namespace

// Every cell of the controller's event table, with the hold and other-key thresholds on both sides.
TEST(DictationSession, ReactsToEachEventByPhaseAndMode) {
    // The recording phase covers both a held key and the wait after a tap, so the mode has to tell
    // them apart: the same press at 0.2 s does nothing in hold but goes hands-free in tapPending.
    // A release at 0.5 s finishes while 0.49 s waits for a second press, and another key cancels
    // at 0.99 s but not at 1.0 s. An unknown start time counts as early on both counts.
    const Case cases[] = {
        // push-to-talk pressed
        {E::pttDown, K::idle, M::hold, std::nullopt, A::beginHold},
        {E::pttDown, K::recording, M::hold, 0.2, A::none},
        {E::pttDown, K::recording, M::tapPending, 0.4, A::toHandsFree},
        {E::pttDown, K::handsFree, M::handsFree, 3.0, A::finish},
        {E::pttDown, K::processing, M::hold, std::nullopt, A::sayStillWorking},
        {E::pttDown, K::error, M::hold, std::nullopt, A::sayStillWorking},
        // push-to-talk released
        {E::pttUp, K::idle, M::hold, std::nullopt, A::none},
        {E::pttUp, K::recording, M::hold, 0.5, A::finish},
        {E::pttUp, K::recording, M::hold, 0.49, A::awaitSecondPress},
        {E::pttUp, K::recording, M::hold, std::nullopt, A::awaitSecondPress},
        {E::pttUp, K::recording, M::tapPending, 0.6, A::none},
        {E::pttUp, K::handsFree, M::handsFree, 2.0, A::none},
        {E::pttUp, K::processing, M::hold, 2.0, A::none},
        // the hands-free shortcut
        {E::handsFree, K::idle, M::hold, std::nullopt, A::beginHandsFree},
        {E::handsFree, K::recording, M::hold, 1.0, A::toHandsFree},
        {E::handsFree, K::recording, M::tapPending, 0.3, A::toHandsFree},
        {E::handsFree, K::handsFree, M::handsFree, 5.0, A::finish},
        {E::handsFree, K::processing, M::handsFree, std::nullopt, A::sayStillWorking},
        {E::handsFree, K::error, M::hold, std::nullopt, A::sayStillWorking},
        // Escape: the application's while idle, ours otherwise
        {E::cancel, K::idle, M::hold, std::nullopt, A::none, false},
        {E::cancel, K::recording, M::hold, 0.2, A::cancel, true},
        {E::cancel, K::recording, M::tapPending, 0.2, A::cancel, true},
        {E::cancel, K::handsFree, M::handsFree, 9.0, A::cancel, true},
        {E::cancel, K::processing, M::hold, std::nullopt, A::cancel, true},
        {E::cancel, K::error, M::hold, std::nullopt, A::cancel, true},
        // paste-last, whatever goes on
        {E::pasteLast, K::idle, M::hold, std::nullopt, A::pasteLast},
        {E::pasteLast, K::recording, M::hold, 0.3, A::pasteLast},
        {E::pasteLast, K::handsFree, M::handsFree, 3.0, A::pasteLast},
        {E::pasteLast, K::processing, M::hold, std::nullopt, A::pasteLast},
        // another key: only early in a held recording, and never swallowed
        {E::otherKey, K::idle, M::hold, std::nullopt, A::none},
        {E::otherKey, K::recording, M::hold, 0.99, A::cancel},
        {E::otherKey, K::recording, M::hold, std::nullopt, A::cancel},
        {E::otherKey, K::recording, M::hold, 1.0, A::none},
        {E::otherKey, K::recording, M::tapPending, 0.2, A::none},
        {E::otherKey, K::handsFree, M::handsFree, 0.2, A::none},
        {E::otherKey, K::processing, M::hold, std::nullopt, A::none},
    };
    const DictationTiming timing;
    for (const auto& c : cases) {
        const auto r = DictationSession::react(c.event, c.phase, c.mode, c.held, timing);
        // Compared as texts so that a failing row prints the names of the actions.
        EXPECT_EQ(toText(r.action), toText(c.action)) << describe(c);
        EXPECT_EQ(r.swallow, c.swallow) << describe(c);
    }
}

// Length is judged before speech and before the missing file: 0.4 s is too short even with 0.3 s
// of speech, and also when there is no file. A recording cut short skips the length check but
// still needs a file and enough speech.
TEST(DictationSession, JudgesStoppedRecordings) {
    using V = DictationSession::Verdict;
    // The shortest row that passes has 0.5 s of sound with 0.15 s of speech; 0.1 s of speech is
    // too little however long the recording is.
    const struct {
        bool hasFile;
        double duration, speech;
        V verdict;
        bool cutShort = false;
    } cases[] = {
        {true, 0.5, 0.15, V::transcribe},
        {true, 12.0, 3.0, V::transcribe},
        {true, 0.4, 0.3, V::tooShort},
        {false, 0.4, 0.0, V::tooShort},
        {true, 2.0, 0.1, V::nothingHeard},
        {false, 3.0, 0.0, V::nothingHeard},  // a long recording that left no file
        // The microphone went away 0.4 s in, not the key: what it heard until then counts.
        {true, 0.4, 0.3, V::transcribe, true},
        {true, 0.4, 0.1, V::nothingHeard, true},
        {false, 0.4, 0.0, V::nothingHeard, true},
        {true, 2.0, 0.1, V::nothingHeard, true},
    };
    const DictationTiming timing;
    for (const auto& c : cases)
        EXPECT_EQ(DictationSession::judge(c.hasFile, c.duration, c.speech, timing, c.cutShort), c.verdict)
            << c.hasFile << " " << c.duration << " s, speech " << c.speech << (c.cutShort ? ", cut short" : "");
}
