// The listener end to end: real key events through XTest on a private Xvfb, recognised, delivered on
// the main thread, and swallowed or passed to a focused probe window.
#include "Quillet/Hotkey/Hotkey.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "Platform/Keys/SyntheticKeyLedger.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/Prefs/Prefs.h"
#include "Support/TempFolder.h"
#include "Support/XvfbTest.h"

using E = HotkeyEvent;
using S = Shortcut;
using testx::ProbeKey;
namespace kc = testx::kc;

namespace {

// A scratch folder for the settings file; the keyring is never asked under QUILLET_HOME.
std::filesystem::path scratchHome(const TempFolder& home) {
    setenv("QUILLET_HOME", home.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
    return home.path();
}

QString settingsFile(const std::filesystem::path& dir) { return QString::fromStdString((dir / "Quillet.conf").string()); }

class HotkeyTest : public testx::XvfbTest<> {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "HotkeyTests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qputenv("DISPLAY", QByteArray::fromStdString(display));
        client->showProbe();
        keys::SyntheticKeyLedger::shared().clear();
        dir = scratchHome(home);
        ASSERT_FALSE(dir.empty());
        prefs = std::make_unique<Prefs>(settingsFile(dir));
        hotkey = std::make_unique<Hotkey>(prefs.get());
        hotkey->handler = [this](E e) { events.push_back(e); };
        hotkey->log = [this](const std::string& line) { logged.push_back(line); };
        ASSERT_TRUE(hotkey->start());
        ASSERT_TRUE(hotkey->backend().sync());
    }

    void TearDown() override {
        hotkey.reset();
        prefs.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Applies pending shortcut or phase changes before the next keys.
    void settle() { ASSERT_TRUE(hotkey->backend().sync()); }

    // Types the marker through, then answers what reached the probe before it and the events reported
    // (the marker's own otherKey dropped).
    std::pair<std::vector<ProbeKey>, std::vector<E>> afterMarker() {
        auto probe = client->probeKeysUntilMarker();
        EXPECT_TRUE(hotkey->backend().sync());
        QCoreApplication::processEvents();
        std::vector<E> got = events;
        if (!hotkey->paused() && !got.empty() && got.back() == E::otherKey) got.pop_back();
        events.clear();
        return {probe, got};
    }

    TempFolder home;
    std::filesystem::path dir;
    std::unique_ptr<Prefs> prefs;
    std::unique_ptr<Hotkey> hotkey;
    std::vector<E> events;
    std::vector<std::string> logged;
};

using Keys = std::vector<ProbeKey>;
using Events = std::vector<E>;

Keys pressed(std::initializer_list<uint8_t> keys) {
    Keys out;
    for (uint8_t k : keys) out.push_back({k, true});
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) out.push_back({*it, false});
    return out;
}

}  // namespace

TEST_F(HotkeyTest, DefaultShortcuts) {
    // Right Ctrl held alone is push-to-talk, and the key itself reaches the application.
    client->chord({kc::controlR});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlR}), Events{E::pttDown, E::pttUp}));

    // Right Ctrl+Space: hands-free, the Space swallowed.
    client->chord({kc::controlR, kc::space});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlR}), Events{E::pttDown, E::handsFree, E::pttUp}));

    // Left Ctrl+Space is an ordinary key.
    client->chord({kc::controlL, kc::space});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlL, kc::space}), Events{E::otherKey}));

    // Ctrl+Super+V: paste-last, the V swallowed.
    client->chord({kc::controlL, kc::superL, kc::v});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlL, kc::superL}), Events{E::pasteLast}));

    // Right Ctrl, then Shift: the held bits are no longer push-to-talk's.
    client->press(kc::controlR);
    client->chord({kc::shiftL});
    client->release(kc::controlR);
    EXPECT_EQ(afterMarker().second, (Events{E::pttDown, E::pttUp, E::pttDown, E::pttUp}));
    EXPECT_FALSE(hotkey->pttHeld());
}

TEST_F(HotkeyTest, EscapeIsSwallowedOnlyWhileADictationIsActive) {
    client->tap(kc::escape);
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::escape}), Events{E::cancel}));

    hotkey->setDictationActive(true);
    settle();
    client->tap(kc::escape);
    EXPECT_EQ(afterMarker(), std::make_pair(Keys{}, Events{E::cancel}));
    client->chord({kc::controlR, kc::escape});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlR}), Events{E::pttDown, E::cancel, E::pttUp}));
    // With Super held it is another key, and passes.
    client->chord({kc::superL, kc::escape});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::superL, kc::escape}), Events{E::otherKey}));

    hotkey->setDictationActive(false);
    settle();
    client->tap(kc::escape);
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::escape}), Events{E::cancel}));
}

TEST_F(HotkeyTest, PausedReportsNothingAndSwallowsNothing) {
    hotkey->setPaused(true);
    hotkey->setDictationActive(true);
    settle();
    client->chord({kc::controlR, kc::space});
    client->tap(kc::escape);
    auto [probe, got] = afterMarker();
    Keys expected = pressed({kc::controlR, kc::space});
    for (const auto& k : pressed({kc::escape})) expected.push_back(k);
    EXPECT_EQ(probe, expected);
    EXPECT_EQ(got, Events{});

    hotkey->setPaused(false);
    client->chord({kc::controlR, kc::space});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlR}), Events{E::pttDown, E::handsFree, E::pttUp}));
}

TEST_F(HotkeyTest, ChangingAShortcutSettingMovesTheGrab) {
    // Push-to-talk on Ctrl+Alt+D, hands-free on Alt+Space.
    prefs->setPtt(S(S::ctrl | S::opt, 2, "D"));
    prefs->setHandsFree(S(S::opt, 49, "Space"));
    settle();
    client->chord({kc::controlR, kc::space});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlR, kc::space}), Events{E::otherKey}));
    client->chord({kc::altL, kc::space});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::altL}), Events{E::handsFree}));

    // A held keyed push-to-talk: one down however long it is held, and its key never reaches the window.
    client->press(kc::controlL);
    client->press(kc::altL);
    client->press(kc::d);
    client->sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client->release(kc::d);
    client->release(kc::altL);
    client->release(kc::controlL);
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlL, kc::altL}), Events{E::pttDown, E::pttUp}));
    EXPECT_TRUE(logged.empty());
}

TEST_F(HotkeyTest, TheProgramsOwnPasteIsNotAShortcut) {
    prefs->setPasteLast(S(S::ctrl, 9, "V"));
    settle();
    keys::SyntheticKeyLedger::shared().record({{kc::controlL, true}, {kc::v, true}, {kc::v, false}, {kc::controlL, false}});
    client->chord({kc::controlL, kc::v});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlL, kc::v}), Events{}));
    client->chord({kc::controlL, kc::v});
    EXPECT_EQ(afterMarker(), std::make_pair(pressed({kc::controlL}), Events{E::pasteLast}));
}

TEST_F(HotkeyTest, APasteWhileTheDictationKeyIsHeldLeavesTheNextPressWorking) {
    // The key held through XTEST, as a remote desktop sends it: the paster lets go of the modifiers still
    // down before its Ctrl+V, which ends the key in the server, so the user's own release gives no event.
    for (const auto keys : {platform::PasteKeys::ctrlV, platform::PasteKeys::shiftInsert}) {
        SCOPED_TRACE(keys == platform::PasteKeys::ctrlV ? "Ctrl+V" : "Shift+Insert");
        client->press(kc::controlR);
        client->sync();
        ASSERT_TRUE(hotkey->backend().sync());
        ASSERT_TRUE(x11::X11Desktop::shared().sendPasteKeystroke(keys));
        client->release(kc::controlR);
        client->chord({kc::controlR});
        EXPECT_EQ(afterMarker().second, (Events{E::pttDown, E::pttUp, E::pttDown, E::pttUp}))
            << "the press after the paste must start the next dictation";
        EXPECT_FALSE(hotkey->pttHeld());
    }
}

TEST(HotkeyStart, AnswersFalseWithoutAnXDisplayAndTriesAgainLater) {
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":9731");
    const TempFolder home;
    const auto dir = scratchHome(home);
    ASSERT_FALSE(dir.empty());
    {
        Prefs prefs(settingsFile(dir));
        Hotkey hotkey(&prefs);
        std::vector<std::string> logged;
        hotkey.log = [&](const std::string& line) { logged.push_back(line); };
        EXPECT_FALSE(hotkey.start());
        EXPECT_FALSE(hotkey.start());
        EXPECT_EQ(logged.size(), 2u);
        const std::string display = testx::fixtureDisplay();
        if (!display.empty()) {
            qputenv("DISPLAY", QByteArray::fromStdString(display));
            EXPECT_TRUE(hotkey.start());
        }
    }
    qputenv("DISPLAY", saved);
    std::filesystem::remove_all(dir);
}

TEST_F(HotkeyTest, CanGrabTellsACombinationAnotherClientHoldsFromAFreeOne) {
    // Ctrl+Alt+A held by the other client; Ctrl+Alt+D free.
    ASSERT_TRUE(client->grabKey(kc::a, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    client->sync();
    EXPECT_FALSE(hotkey->canGrab(S(S::ctrl | S::opt, 0, "A")));
    EXPECT_TRUE(hotkey->canGrab(S(S::ctrl | S::opt, 2, "D")));
    // The trial grab was let go at once: the other client can take that combination now.
    EXPECT_TRUE(client->grabKey(kc::d, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    // Our own shortcuts and modifier-only ones can always be caught.
    EXPECT_TRUE(hotkey->canGrab(hotkey->shortcuts().handsFree));
    EXPECT_TRUE(hotkey->canGrab(S(S::fn)));
    // Nothing is known while the listener is not running.
    Hotkey idle(prefs.get());
    EXPECT_EQ(keys::X11KeyBackend::check(testx::fixtureDisplay()), keys::X11KeyBackend::Support::ok);
    EXPECT_EQ(keys::X11KeyBackend::check(":4099"), keys::X11KeyBackend::Support::noDisplay);
    EXPECT_TRUE(idle.canGrab(S(S::ctrl | S::opt, 0, "A")));
    EXPECT_TRUE(logged.empty());
}

TEST_F(HotkeyTest, AKeyTapSeesEveryKeyUntilItIsRemoved) {
    std::vector<keys::KeyInput> tapped;
    hotkey->setPaused(true);
    ASSERT_TRUE(hotkey->setKeyTap([&](const keys::KeyInput& in) { tapped.push_back(in); }));
    client->chord({kc::controlL, kc::altL, kc::d});
    afterMarker();
    using T = keys::KeyInput::Type;
    ASSERT_GE(tapped.size(), 3u);
    EXPECT_EQ(tapped[0].type, T::flagsChanged);
    EXPECT_EQ(tapped[0].held, S::ctrl);
    EXPECT_EQ(tapped[1].held, S::ctrl | S::opt);
    EXPECT_EQ(tapped[2].type, T::keyDown);
    EXPECT_EQ(tapped[2].key, 2);  // D
    EXPECT_EQ(tapped[2].held, S::ctrl | S::opt);

    ASSERT_FALSE(hotkey->setKeyTap({}));
    tapped.clear();
    client->chord({kc::controlL, kc::d});
    afterMarker();
    EXPECT_TRUE(tapped.empty());

    Hotkey idle(prefs.get());
    EXPECT_FALSE(idle.setKeyTap([](const keys::KeyInput&) {}));
}
