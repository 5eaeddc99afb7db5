// The shortcut recorder: the recording's state machine by table, and the row over the window's own key
// events (no listener running) and over the listener's keys.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include "Quillet/Hub/ShortcutCapture.h"
#include "Quillet/Hub/ShortcutRow.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Text.h"
#include "RowsFixture.h"

using S = Shortcut;
using T = ShortcutCapture::Key::Type;

// GoogleTest finds this by the argument's namespace, so it has to stay outside the unnamed one;
// failed comparisons then print the shortcut as JSON.
void PrintTo(const Shortcut& s, std::ostream* os) { *os << s.toJsonText(); }

namespace {

// The capture alone, without a widget. A chord of modifiers ends when one is let go and keeps the
// fullest set held: Ctrl, Ctrl+Super, Ctrl gives Ctrl+Super. A chord with a key ends as the key
// goes down.
TEST(ShortcutCapture, RecordingsEndAsTheModifiersAndKeysSay) {
    using K = ShortcutCapture::Key;
    struct Case {
        const char* what;
        std::vector<K> keys;
        bool done;
        // Read together with done: done without a candidate is a cancelled recording, not done
        // means that it still listens.
        std::optional<S> candidate;
    } cases[] = {
        {"dictation key pressed and let go", {{T::flagsChanged, S::fn}, {T::flagsChanged, 0}}, true, S(S::fn)},
        {"Ctrl, then Super, then Super let go",
         {{T::flagsChanged, S::ctrl}, {T::flagsChanged, S::ctrl | S::cmd}, {T::flagsChanged, S::ctrl}},
         true, S(S::ctrl | S::cmd)},
        {"switching to as many modifiers keeps choosing",
         {{T::flagsChanged, S::ctrl}, {T::flagsChanged, S::opt}}, false, std::nullopt},
        {"a release before anything was held keeps listening", {{T::flagsChanged, 0}}, false, std::nullopt},
        {"Ctrl+Super held and V", {{T::flagsChanged, S::ctrl | S::cmd}, {T::keyDown, S::ctrl | S::cmd, 9, "v"}},
         true, S(S::ctrl | S::cmd, 9, "V")},
        {"dictation key and Space", {{T::keyDown, S::fn, 49, " "}}, true, S(S::fn, 49, "Space")},
        {"F5 with the dictation key drops that bit", {{T::keyDown, S::fn, 96, ""}}, true, S(0, 96, "F5")},
        {"Escape alone cancels", {{T::keyDown, 0, 53, ""}}, true, std::nullopt},
        {"Alt and Escape is a candidate", {{T::keyDown, S::opt, 53, ""}}, true, S(S::opt, 53, "Esc")},
        {"arrows have their own caps", {{T::keyDown, S::ctrl, 126, ""}}, true, S(S::ctrl, 126, "↑")},
        {"a key with no character shows the table's name", {{T::keyDown, S::shift, 117, ""}}, true,
         S(S::shift, 117, "Delete")},
    };
    for (const auto& c : cases) {
        // A new capture for each case, since it remembers the modifiers held from one key to the
        // next.
        ShortcutCapture capture;
        ShortcutCapture::Outcome last;
        for (const auto& k : c.keys) last = capture.feed(k);
        EXPECT_EQ(last.done, c.done) << c.what;
        EXPECT_EQ(last.candidate, c.candidate) << c.what;
    }
}

// X keycodes of the default keymap and their keysyms.
struct NativeKey {
    // Qt gives both Ctrl keys the same value, so only the two native codes below tell left from
    // right.
    Qt::Key key;
    quint32 scan;
    quint32 sym;
};
// These are not the codes a shortcut stores: D is sent with keycode 40 and saved as key 2.
constexpr NativeKey ctrlL{Qt::Key_Control, 37, 0xffe3}, ctrlR{Qt::Key_Control, 105, 0xffe4},
    superL{Qt::Key_Super_L, 133, 0xffeb}, altL{Qt::Key_Alt, 64, 0xffe9}, keyV{Qt::Key_V, 55, 'v'},
    keyC{Qt::Key_C, 54, 'c'}, keyD{Qt::Key_D, 40, 'd'}, escape{Qt::Key_Escape, 9, 0xff1b}, f5{Qt::Key_F5, 71, 0xffc2},
    keyX{Qt::Key_X, 53, 'x'};

// The row under test shares its window with a text field that holds the focus, so a key the
// recording fails to take shows up as typed text.
class ShortcutRowTest : public rows::RowsTest {
protected:
    void SetUp() override {
        window.resize(480, 200);
        auto* column = new QVBoxLayout(&window);
        row = new ShortcutRow(services, ShortcutRow::Slot::ptt, "Hold to dictate", "Hold, speak, let go.");
        column->addWidget(row);
        field = new QLineEdit;
        column->addWidget(field);
        window.show();
        // A failure here skips the test's body, which needs a window on screen to give the field
        // its focus.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        field->setFocus();
    }

    // A key event as the X11 platform delivers it, with native codes, to the focused widget.
    void send(QEvent::Type type, const NativeKey& k, Qt::KeyboardModifiers mods = {}) {
        // No widget has the focus while the window is inactive or hidden; the window itself then
        // gets the event.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        // Only a printable key without Ctrl, Alt or Super carries text: V alone gives "v", while
        // Ctrl+V and Escape give none.
        const QString text = (k.sym < 0x7f && !(mods & ~Qt::ShiftModifier)) ? QString(QChar(k.sym)) : QString();
        QKeyEvent event(type, k.key, mods, k.scan, k.sym, 0, type == QEvent::KeyPress ? text : QString());
        // Delivered before the call returns, so a test can check the result on its next line.
        QCoreApplication::sendEvent(target, &event);
    }
    void press(const NativeKey& k, Qt::KeyboardModifiers mods = {}) { send(QEvent::KeyPress, k, mods); }
    void release(const NativeKey& k, Qt::KeyboardModifiers mods = {}) { send(QEvent::KeyRelease, k, mods); }

    void click() { row->capsButton()->click(); }
    // Depends on the order of the row's texts: the second is the explanation, or the reason for a
    // refusal in its place.
    QString detail() const { return row->findChildren<Text*>().at(1)->text(); }
    QStringList caps() const { return row->findChild<KeyCaps*>()->keys(); }

    // Being a member of the derived fixture, the window is destroyed with its rows before the
    // preferences and services they use, which belong to the base.
    QWidget window;
    ShortcutRow* row = nullptr;
    QLineEdit* field = nullptr;
};

TEST_F(ShortcutRowTest, ModifierChordsAndKeyedChordsAreSavedAsRecorded) {
    EXPECT_EQ(caps(), QStringList{"Right Ctrl"});
    EXPECT_EQ(row->capsButton()->accessibleName(), "Hold to dictate shortcut: Right Ctrl. Activate to change.");

    // Ctrl, Super, then Super let go: Ctrl+Super.
    click();
    EXPECT_TRUE(row->listening());
    EXPECT_TRUE(caps().isEmpty());
    press(ctrlL);
    // The modifiers are those held before the event: pressing Super reports only Ctrl, and letting
    // it go still reports Super. The row has to account for the key itself.
    press(superL, Qt::ControlModifier);
    release(superL, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_FALSE(row->listening());
    EXPECT_EQ(prefs.ptt(), S(S::ctrl | S::cmd));
    EXPECT_EQ(caps(), (QStringList{"Ctrl", "Super"}));
    // The recording ended with Super, so this late release belongs to none and must not change
    // what was saved.
    release(ctrlL, Qt::ControlModifier);

    // Ctrl+Alt held and D: a keyed shortcut, labelled by the key's character.
    click();
    press(ctrlL);
    press(altL, Qt::ControlModifier);
    press(keyD, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(prefs.ptt(), S(S::ctrl | S::opt, 2, "D"));
    EXPECT_EQ(row->capsButton()->accessibleName(), "Hold to dictate shortcut: Ctrl Alt D. Activate to change.");

    // Right Ctrl alone is the dictation key.
    click();
    press(ctrlR);
    release(ctrlR, Qt::ControlModifier);
    EXPECT_EQ(prefs.ptt(), S(S::fn));
    // Three recordings, each pausing the listener once and resuming it once; a stray key between
    // them adds nothing.
    EXPECT_EQ(dictation->pauses, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_FALSE(row->error());
}

TEST_F(ShortcutRowTest, RefusedChordsShowTheirReasonAndKeepTheShortcut) {
    dictation->taken = {S(S::ctrl | S::opt, 7, "X")};
    struct Case {
        const char* what;
        std::vector<NativeKey> held;
        // What the final key's own event reports as held. The presses before it are sent without
        // modifiers.
        Qt::KeyboardModifiers mods;
        NativeKey key;
        const char* message;
    } cases[] = {
        {"a clash with paste-last", {ctrlL, superL}, Qt::ControlModifier | Qt::MetaModifier, keyV,
         "Already used by another shortcut."},
        {"reserved by the desktop", {ctrlL}, Qt::ControlModifier, keyC, "Your desktop already uses that one."},
        {"held by another program", {ctrlL, altL}, Qt::ControlModifier | Qt::AltModifier, keyX,
         "Your desktop already uses that one."},
        {"F5 alone: the dictation key's bit never goes with it", {ctrlR}, Qt::ControlModifier, f5,
         "Include Right Ctrl, Ctrl, Alt, Shift or Super."},
    };
    // Each refusal must leave the default in place, so the cases don't depend on their order. In
    // the last one Right Ctrl's bit is dropped from F5, which leaves a key with no modifier.
    for (const auto& c : cases) {
        click();
        for (const auto& h : c.held) press(h);
        press(c.key, c.mods);
        // The recording is already over when these arrive; they must neither clear the message nor
        // save a chord of modifiers.
        for (const auto& h : c.held) release(h);
        EXPECT_FALSE(row->listening()) << c.what;
        // Stops the test here, because the next line reads the message and there would be none.
        ASSERT_TRUE(row->error()) << c.what;
        EXPECT_EQ(row->error()->toStdString(), c.message) << c.what;
        EXPECT_EQ(detail().toStdString(), c.message) << c.what;
        EXPECT_EQ(prefs.ptt(), S(S::fn)) << c.what;
        EXPECT_EQ(caps(), QStringList{"Right Ctrl"}) << c.what;
    }
    // The next recording clears the message.
    click();
    EXPECT_FALSE(row->error());
    EXPECT_EQ(detail(), "Hold, speak, let go.");
}

TEST_F(ShortcutRowTest, EscapeAloneCancelsAndAltEscapeIsAShortcut) {
    click();
    press(escape);
    EXPECT_FALSE(row->listening());
    EXPECT_EQ(prefs.ptt(), S(S::fn));
    EXPECT_FALSE(row->error());
    // Cancelling has to resume the listener as saving does, or the shortcuts would stay dead.
    EXPECT_FALSE(dictation->paused);

    click();
    press(altL);
    press(escape, Qt::AltModifier);
    EXPECT_EQ(prefs.ptt(), S(S::opt, 53, "Esc"));
}

TEST_F(ShortcutRowTest, WhileRecordingNoKeyReachesAControlOrAWindowShortcut) {
    int fired = 0;
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), &window);
    QObject::connect(shortcut, &QShortcut::activated, [&] { ++fired; });
    click();
    // Ctrl+N is the recording's candidate: neither the window's shortcut nor the focused field sees it.
    QTest::keyClick(field, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(row->listening());
    // Once stopped, keys reach the field again.
    QTest::keyClicks(field, "ok");
    // No wait is needed: with no listener running, the keys are free as soon as the recording
    // stops.
    EXPECT_EQ(field->text(), "ok");
    QTest::keyClick(field, Qt::Key_N, Qt::ControlModifier);
    // The same chord now fires, which shows that the zero above came from the recording and not
    // from a shortcut that never worked.
    EXPECT_EQ(fired, 1);
}

TEST_F(ShortcutRowTest, HidingOrDestroyingTheRowStopsAndResumesTheListener) {
    click();
    EXPECT_TRUE(dictation->paused);
    window.hide();
    EXPECT_FALSE(row->listening());
    EXPECT_FALSE(dictation->paused);

    window.show();
    click();
    EXPECT_TRUE(dictation->paused);
    // Deleted in the middle of a recording. The window forgets a deleted child, so it is not freed
    // twice, but the helpers that use row must not be called after this.
    delete row;
    EXPECT_FALSE(dictation->paused);
    // A row that left its hold on the application's keys behind would keep these from the field.
    QTest::keyClicks(field, "ok");
    EXPECT_EQ(field->text(), "ok");
}

TEST_F(ShortcutRowTest, OnlyOneRowRecordsAtATime) {
    auto* other = new ShortcutRow(services, ShortcutRow::Slot::handsFree, "Hands-free", "Toggle.");
    window.layout()->addWidget(other);
    click();
    other->capsButton()->click();
    EXPECT_FALSE(row->listening());
    EXPECT_TRUE(other->listening());
    // The first row has to resume the listener before the second pauses it; in the other order the
    // listener would run during the second recording.
    EXPECT_TRUE(dictation->paused);
    press(altL);
    press(keyD, Qt::AltModifier);
    EXPECT_EQ(prefs.handsFree(), S(S::opt, 2, "D"));
    EXPECT_EQ(prefs.ptt(), S(S::fn));
    EXPECT_FALSE(dictation->paused);
}

TEST_F(ShortcutRowTest, WithTheListenerRunningKeysComeFromItAndTheWindowsAreSwallowed) {
    // Set before the click, because the row learns from tapKeys, when it starts recording, whether
    // the listener will supply the keys.
    dictation->listenerRuns = true;
    click();
    ASSERT_TRUE(dictation->tap);
    using KI = keys::KeyInput;
    // The window's own events neither count nor reach the field.
    press(keyD);
    EXPECT_TRUE(row->listening());
    EXPECT_TRUE(field->text().isEmpty());
    // The program's own synthetic keys and repeats don't count either.
    dictation->tap({KI::Type::keyDown, 2, 0, false, /*own=*/true});
    dictation->tap({KI::Type::keyDown, 2, 0, /*autoRepeat=*/true, false});
    // Either D would have ended the recording, had it been counted.
    EXPECT_TRUE(row->listening());
    // The listener reports the whole set of modifiers now held, unlike the window's events, which
    // report the set before the key.
    dictation->tap({KI::Type::flagsChanged, 0, S::ctrl});
    dictation->tap({KI::Type::flagsChanged, 0, S::ctrl | S::opt});
    dictation->tap({KI::Type::keyDown, 2, S::ctrl | S::opt});
    EXPECT_FALSE(row->listening());
    EXPECT_EQ(prefs.ptt(), S(S::ctrl | S::opt, 2, "D"));
    // The row gives up its tap once it stops, so later keys from the listener no longer reach it.
    EXPECT_FALSE(dictation->tap);
    // The window's copy of the last key may come a moment later: still taken.
    press(keyD, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(field->text().isEmpty());
    // Longer than the row goes on taking the window's late copies; after that, typing must work
    // again.
    QTest::qWait(400);
    QTest::keyClicks(field, "ok");
    EXPECT_EQ(field->text(), "ok");
}

}  // namespace
