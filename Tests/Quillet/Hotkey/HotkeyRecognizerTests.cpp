/*
 * Feeds hand-built key inputs straight to HotkeyRecognizer, with no display or real keyboard, and
 * checks two results of each input: the events reported through the handler and whether handle()
 * asks for the key to be swallowed. Most behaviour sits in one table of cases, each a sequence of
 * steps, because whether push-to-talk is held carries over from one input to the next. Separate
 * tests cover pausing in the middle of a hold and the static mods() rule that decides which
 * modifiers count for a key.
 */
#include "Quillet/Hotkey/HotkeyRecognizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using S = Shortcut;
using Type = keys::KeyInput::Type;
using E = HotkeyEvent;

// kLeft and kF5 are the two codes here at or above 96, where the dictation key's bit stops
// counting; the table relies on that.
constexpr int64_t kSpace = 49, kV = 9, kEsc = 53, kA = 0, kD = 2, kLeft = 123, kF5 = 96;

// The order is push-to-talk, hands-free, paste-last. Push-to-talk has modifiers and no key, so it
// follows modifier changes alone, and its bit is also part of hands-free. This must stay above
// kKeyedPtt, which copies from it during initialisation.
const HotkeyShortcuts kDefaults{S(S::fn), S(S::fn, kSpace, "Space"), S(S::ctrl | S::cmd, kV, "V")};
// Push-to-talk on Ctrl+Alt+D, the others as by default.
const HotkeyShortcuts kKeyedPtt{S(S::ctrl | S::opt, kD, "D"), kDefaults.handsFree, kDefaults.pasteLast};

// `held` is the whole set of modifier bits down at that moment, not just the latest one, so each
// step has to spell out the full set.
keys::KeyInput down(int64_t key, int64_t held, bool repeat = false) {
    return {Type::keyDown, key, held, repeat, false};
}
keys::KeyInput up(int64_t key, int64_t held) { return {Type::keyUp, key, held, false, false}; }
// The key is 0 for want of one, yet 0 is also kA, so only the type tells a modifier change from
// the A key.
keys::KeyInput flags(int64_t held) { return {Type::flagsChanged, 0, held, false, false}; }
// Wraps any of the builders above, so a step can send the same input once marked as the program's
// own and once as the user's.
keys::KeyInput own(keys::KeyInput in) {
    in.own = true;
    return in;
}

// An empty `events` is a check in itself: the step must report nothing.
struct Step {
    keys::KeyInput in;
    std::vector<E> events;  // reported by this step, in order
    bool swallow;
};

struct Case {
    const char* name;
    HotkeyShortcuts shortcuts;
    std::vector<Step> steps;
    bool cancelAnswer = false;  // what the handler answers for `cancel`
};

// Comparing text makes a failure readable: no events give "[]", and two give both names with a
// comma between.
std::string describe(const std::vector<E>& events) {
    std::string s;
    for (E e : events) s += std::string(s.empty() ? "" : ",") + std::string(toText(e));
    return "[" + s + "]";
}

}  // namespace

// Push-to-talk without a key holds only while the modifiers match exactly: fn gives down, fn with
// shift gives up, fn again gives down. With a key it starts on the key and ends on whichever goes
// first: after Ctrl+Alt+D, dropping to Ctrl alone reports up, pressing Alt again restarts nothing,
// and D's key up then passes because the hold is already over.
TEST(HotkeyRecognizer, Sequences) {
    const Case cases[] = {
        {"dictation key held alone: down and up, the change itself passes", kDefaults,
         {{flags(S::fn), {E::pttDown}, false}, {flags(0), {E::pttUp}, false}}},
        {"space while dictation key held is hands-free and swallowed; releasing reports up", kDefaults,
         {{flags(S::fn), {E::pttDown}, false},
          {down(kSpace, S::fn), {E::handsFree}, true},
          {up(kSpace, S::fn), {}, false},
          {flags(0), {E::pttUp}, false}}},
        {"shift added to the held dictation key breaks it, releasing shift restores it", kDefaults,
         {{flags(S::fn), {E::pttDown}, false},
          {flags(S::fn | S::shift), {E::pttUp}, false},
          {flags(S::fn), {E::pttDown}, false}}},
        {"keys from 96 up don't count the dictation key as held", kDefaults,
         {{flags(S::fn), {E::pttDown}, false},
          {down(kLeft, S::fn), {E::otherKey}, false},
          {down(kF5, S::fn), {E::otherKey}, false}}},
        {"escape with the dictation key held still cancels; with Super held it is another key", kDefaults,
         {{flags(S::fn), {E::pttDown}, false},
          {down(kEsc, S::fn), {E::cancel}, true},
          {down(kEsc, S::cmd), {E::otherKey}, false}},
         true},
        {"escape takes the handler's answer", kDefaults, {{down(kEsc, 0), {E::cancel}, false}}, false},
        {"escape with any modifier but push-to-talk's is another key", kDefaults,
         {{down(kEsc, S::ctrl), {E::otherKey}, false}}, true},
        {"escape with a keyed push-to-talk's modifiers held is another key", kKeyedPtt,
         {{down(kEsc, S::ctrl | S::opt), {E::otherKey}, false}}, true},
        {"hands-free needs its exact modifiers: Left Ctrl+Space passes", kDefaults,
         {{down(kSpace, S::ctrl), {E::otherKey}, false}, {down(kSpace, S::fn | S::shift), {E::otherKey}, false}}},
        {"auto-repeated shortcut keys are swallowed silently", kDefaults,
         {{down(kSpace, S::fn), {E::handsFree}, true},
          {down(kSpace, S::fn, true), {}, true},
          {down(kV, S::ctrl | S::cmd), {E::pasteLast}, true},
          {down(kV, S::ctrl | S::cmd, true), {}, true}}},
        {"the paste-last key up passes", kDefaults,
         {{down(kV, S::ctrl | S::cmd), {E::pasteLast}, true}, {up(kV, S::ctrl | S::cmd), {}, false}}},
        {"held keyed push-to-talk reports one down; its key up is swallowed", kKeyedPtt,
         {{flags(S::ctrl), {}, false},
          {flags(S::ctrl | S::opt), {}, false},
          {down(kD, S::ctrl | S::opt), {E::pttDown}, true},
          {down(kD, S::ctrl | S::opt, true), {}, true},
          {down(kD, S::ctrl | S::opt), {}, true},
          {up(kD, S::ctrl | S::opt), {E::pttUp}, true},
          {up(kD, S::ctrl | S::opt), {}, false}}},
        {"keyed push-to-talk released modifier first: up at the change, the key up passes", kKeyedPtt,
         {{down(kD, S::ctrl | S::opt), {E::pttDown}, true},
          {flags(S::ctrl), {E::pttUp}, false},
          {flags(S::ctrl | S::opt), {}, false},
          {up(kD, S::ctrl | S::opt), {}, false}}},
        {"keyed push-to-talk: other keys and plain D are other keys", kKeyedPtt,
         {{down(kA, 0), {E::otherKey}, false}, {down(kD, S::ctrl), {E::otherKey}, false}}},
        {"modifier-only push-to-talk: every other key down is another key and passes", kDefaults,
         {{down(kA, 0), {E::otherKey}, false}, {down(kA, S::fn), {E::otherKey}, false}, {up(kA, S::fn), {}, false}}},
        {"own events pass untouched, even on paste-last's own keys", HotkeyShortcuts{S(S::fn), kDefaults.handsFree, S(S::ctrl, kV, "V")},
         {{own(flags(S::ctrl)), {}, false},
          {own(down(kV, S::ctrl)), {}, false},
          {own(up(kV, S::ctrl)), {}, false},
          {down(kV, S::ctrl), {E::pasteLast}, true}}},
        {"own modifier changes leave push-to-talk alone", kDefaults,
         {{own(flags(S::fn)), {}, false}, {flags(S::fn | S::ctrl), {}, false}, {flags(S::fn), {E::pttDown}, false}}},
        {"a hands-free or paste-last shortcut without a key never matches", HotkeyShortcuts{S(S::fn), S(S::ctrl | S::opt), S(S::ctrl | S::shift)},
         {{flags(S::ctrl | S::opt), {}, false}, {down(kA, S::ctrl | S::opt), {E::otherKey}, false}}},
    };
    for (const auto& c : cases) {
        // A fresh recognizer per case is needed because some cases end with push-to-talk still
        // held, which would change the first step of the next.
        HotkeyRecognizer r;
        std::vector<E> seen;
        // The same answer is returned for every event, but the table expects it to matter for
        // cancel alone: hands-free is swallowed where the answer is false, and another key passes
        // where it is true.
        r.handler = [&](E e) {
            seen.push_back(e);
            return c.cancelAnswer;
        };
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // Cleared before each input so that the comparison covers this step alone. It is read
            // right after handle() returns, so events must be reported within that call.
            seen.clear();
            const Step& st = c.steps[i];
            const bool swallow = r.handle(st.in, c.shortcuts);
            EXPECT_EQ(describe(seen), describe(st.events)) << c.name << ", step " << i;
            EXPECT_EQ(swallow, st.swallow) << c.name << ", step " << i;
        }
    }
}

// Pausing freezes the push-to-talk state instead of resetting it, so a key released during the
// pause is noticed only at the first modifier change after it.
TEST(HotkeyRecognizer, PausedReportsNothingAndLeavesPushToTalkAlone) {
    HotkeyRecognizer r;
    std::vector<E> seen;
    r.handler = [&](E e) {
        seen.push_back(e);
        // Answering true makes the Escape below telling: had cancel been reported while paused,
        // the key would have been swallowed.
        return true;
    };
    ASSERT_FALSE(r.handle(flags(S::fn), kDefaults));
    ASSERT_TRUE(r.pttHeld());
    r.paused = true;
    // Unpaused, these would report push-to-talk up, hands-free, cancel, paste-last and
    // push-to-talk down, in that order.
    for (const auto& in : {flags(0), down(kSpace, S::fn), down(kEsc, 0), down(kV, S::ctrl | S::cmd), flags(S::fn)}) {
        EXPECT_FALSE(r.handle(in, kDefaults));
    }
    EXPECT_TRUE(r.pttHeld());
    EXPECT_EQ(seen, std::vector<E>{E::pttDown});
    r.paused = false;
    r.handle(flags(0), kDefaults);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces; the single-element list above needs none.
    EXPECT_EQ(seen, (std::vector<E>{E::pttDown, E::pttUp}));
}

// The limit is inclusive: 95 keeps all five bits, while 96 and 1099 lose fn and keep the other
// four. With no key nothing is dropped. This is why an arrow or F5 pressed with the dictation key
// held counts as having no modifiers.
TEST(HotkeyRecognizer, ModsDropTheDictationKeyFromKey96Up) {
    const int64_t all = S::fn | S::ctrl | S::opt | S::shift | S::cmd;
    EXPECT_EQ(HotkeyRecognizer::mods(all, std::nullopt), all);
    EXPECT_EQ(HotkeyRecognizer::mods(all, 95), all);
    EXPECT_EQ(HotkeyRecognizer::mods(all, 96), all & ~S::fn);
    EXPECT_EQ(HotkeyRecognizer::mods(all, 1000 + 99), all & ~S::fn);
}
