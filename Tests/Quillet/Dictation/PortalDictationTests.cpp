// Dictations driven by a Wayland desktop's shortcuts portal (a stand-in on the test's private session bus):
// its Activated and Deactivated signals are the keys' presses and releases.
#include <gtest/gtest.h>

#include <future>

#include <QDBusConnection>

#include "DictationRig.h"
#include "Platform/Keys/ShortcutCommands.h"
#include "Support/ShortcutsPortal.h"

using namespace std::chrono_literals;
using K = PillPhase::Kind;

namespace {

class PortalDictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs a session bus (with-keyring.sh)";
        ASSERT_TRUE(desktop->serve());
        start();
    }
    void start() {
        rig.build();
        Hotkey& hotkey = rig.dictation->hotkey();
        hotkey.useDesktop(platform::DesktopChoice::Shortcuts::portal);
        ASSERT_TRUE(hotkey.start());
        EXPECT_EQ(hotkey.source(), Hotkey::Source::portal);
        EXPECT_FALSE(hotkey.backend().running()) << "one source per session: the X listener stays off";
        ASSERT_TRUE(pumpUntil([&] { return hotkey.portal()->isBound(); }));
    }

    K phase() const { return rig.dictation->phase().kind; }
    bool waitFor(K kind) {
        return pumpUntil([&] { return phase() == kind; });
    }
    void hold(std::chrono::milliseconds span) {
        rig.now += std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
    }

    std::unique_ptr<testbus::ShortcutsPortal> desktop = std::make_unique<testbus::ShortcutsPortal>();
    DictationRig rig;
};

TEST_F(PortalDictation, EveryShortcutOfSettingsIsBoundWithOurChords) {
    const auto sessions = desktop->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    std::map<QString, QVariantMap> bound;
    for (const auto& s : sessions[0].shortcuts) bound[s.id] = s.properties;
    ASSERT_EQ(bound.size(), 4u);
    EXPECT_EQ(bound["push-to-talk"].value("preferred_trigger").toString(), "CTRL+ALT+space") << "a chord that can be held";
    EXPECT_EQ(bound["hands-free"].value("preferred_trigger").toString(), "CTRL+space");
    EXPECT_EQ(bound["paste-last"].value("preferred_trigger").toString(), "LOGO+CTRL+v");
    EXPECT_FALSE(bound["cancel"].contains("preferred_trigger")) << "Escape stays the applications'";
    for (const auto& [id, properties] : bound)
        EXPECT_FALSE(properties.value("description").toString().isEmpty()) << id.toStdString();
}

TEST_F(PortalDictation, AHeldShortcutRecordsUntilItGoesUp) {
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(waitFor(K::recording));
    hold(2s);
    ASSERT_TRUE(desktop->release("push-to-talk"));
    ASSERT_TRUE(pumpUntil([&] { return phase() != K::recording; }));
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"Hello there."});
    EXPECT_EQ(rig.store->transcripts().size(), 1u);
}

TEST_F(PortalDictation, ATapAndAPressGoHandsFreeAndThePortalsHandsFreeEndsIt) {
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(desktop->release("push-to-talk"));
    ASSERT_TRUE(pumpUntil([&] { return rig.dictation->mode() == Dictation::Mode::tapPending; }));
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(waitFor(K::handsFree));
    ASSERT_TRUE(desktop->release("push-to-talk"));
    hold(3s);
    ASSERT_TRUE(desktop->press("hands-free"));
    ASSERT_TRUE(waitFor(K::processing));
    // The paste waits until the desktop has reported the shortcut let go.
    ASSERT_TRUE(desktop->release("hands-free"));
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.recorder->starts, 1) << "one recording throughout";
    EXPECT_EQ(rig.pasted.size(), 1u);
}

TEST_F(PortalDictation, HandsFreeStartsAloneAndCancelDropsIt) {
    ASSERT_TRUE(desktop->press("hands-free"));
    ASSERT_TRUE(waitFor(K::handsFree));
    ASSERT_TRUE(desktop->release("hands-free"));
    ASSERT_TRUE(desktop->press("cancel"));
    ASSERT_TRUE(waitFor(K::idle));
    EXPECT_EQ(rig.recorder->cancels, 1);
    EXPECT_TRUE(rig.pasted.empty());
    EXPECT_EQ(rig.transcriber.callCount(), 0u);
}

TEST_F(PortalDictation, AShortcutChangedInSettingsIsBoundAgain) {
    rig.prefs->setPtt(Shortcut(Shortcut::ctrl | Shortcut::opt, 96));  // Ctrl+Alt+F5
    ASSERT_TRUE(pumpUntil([&] {
        const auto s = desktop->sessions();
        return s.size() == 2 && s[1].binds == 1 && rig.dictation->hotkey().portal()->isBound();
    }));
    const auto sessions = desktop->sessions();
    EXPECT_TRUE(sessions[0].closed);
    bool found = false;
    for (const auto& s : sessions[1].shortcuts)
        if (s.id == "push-to-talk") {
            found = true;
            EXPECT_EQ(s.properties.value("preferred_trigger").toString(), "CTRL+ALT+F5");
        }
    EXPECT_TRUE(found);
    // The new session's shortcut dictates.
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(waitFor(K::recording));
}

// Any desktop's custom shortcut may run `quillet --shortcut`: it reaches the program beside the portal.
TEST_F(PortalDictation, TheShortcutCommandsReachTheProgramBesideThePortal) {
    // The answer comes from this thread's loop, which a blocking call here would not run: sent from another.
    auto pressed = std::async(std::launch::async, [] {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("command"));
        auto problem = keys::ShortcutCommands::send(bus, Hotkey::commandService(), keys::ShortcutAction::pushToTalk,
                                                    true, keys::ShortcutCommands::now());
        QDBusConnection::disconnectFromBus(QStringLiteral("command"));
        return problem;
    });
    ASSERT_TRUE(pumpUntil([&] { return pressed.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(pressed.get(), std::nullopt);
    ASSERT_TRUE(waitFor(K::recording));
    EXPECT_EQ(rig.dictation->hotkey().source(), Hotkey::Source::portal);
}

// A release the desktop lost: the key is taken as up once the longest take is over, and the next press dictates.
TEST_F(PortalDictation, APressWhoseReleaseNeverComesEndsAfterTheLongestTake) {
    Hotkey& hotkey = rig.dictation->hotkey();
    // Longer than a key's repeats last: the next press is not taken for one.
    hotkey.longestHold = std::chrono::milliseconds(keys::PortalShortcuts::kRepeatWindowMs + 200);
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(waitFor(K::recording));
    ASSERT_TRUE(pumpUntil([&] { return !hotkey.pttHeld(); }));
    ASSERT_TRUE(pumpUntil([&] { return phase() != K::recording; }));
    ASSERT_TRUE(rig.waitIdle());
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(waitFor(K::recording)) << "the next press dictates";
}

// Paste-last's keys typed while the user still holds the shortcut would reach the application with the user's
// added: the paste waits for the desktop's Deactivated, into the window in front at the press; held past the
// wait's bound, nothing is typed, and the text is on the clipboard.
TEST_F(PortalDictation, PasteLastWaitsUntilTheDesktopReportsTheShortcutLetGo) {
    rig.timing.letGoWait = 0.3;
    ASSERT_NO_FATAL_FAILURE(start());
    Transcript last = rig.failedRow("A");
    last.status = TranscriptStatus::ok;
    last.error.reset();
    last.audioPath.reset();
    last.formattedText = "Said before.";
    ASSERT_TRUE(rig.store->save(last));

    ASSERT_TRUE(desktop->press("paste-last"));
    ASSERT_TRUE(pumpUntil([&] { return rig.dictation->toast().has_value(); }));
    EXPECT_EQ(rig.toastText(), "The shortcut's keys were still held, so the text wasn't pasted. It's on your clipboard: "
                               "press Ctrl+V.");
    EXPECT_TRUE(rig.pasted.empty());
    EXPECT_EQ(rig.copied, std::vector<std::string>{"Said before."});
    ASSERT_TRUE(desktop->release("paste-last"));
    ASSERT_TRUE(pumpUntil([&] { return !rig.dictation->hotkey().shortcutKeysHeld(); }));

    rig.front.name = "Editor";
    ASSERT_TRUE(desktop->press("paste-last"));
    ASSERT_TRUE(desktop->release("paste-last"));
    ASSERT_TRUE(pumpUntil([&] { return !rig.pasted.empty(); }));
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"Said before."});
    ASSERT_EQ(rig.pastedInto.size(), 1u);
    EXPECT_EQ(rig.pastedInto[0], std::optional(rig.front)) << "checked as a dictation's window is";
}

// Plasma 6.3 opens System Settings' Shortcuts page at each bind: a second launch, where the desktop holds the
// shortcuts already, binds nothing and dictates with them; a shortcut changed in Settings is bound anew.
TEST_F(PortalDictation, ASecondLaunchWhereTheDesktopHoldsTheShortcutsBindsNothing) {
    desktop->keepBinds(true);
    ASSERT_NO_FATAL_FAILURE(start());  // the first launch after keeping began: it binds
    ASSERT_EQ(desktop->sessions().back().binds, 1);
    ASSERT_NO_FATAL_FAILURE(start());  // launched again
    const auto sessions = desktop->sessions();
    EXPECT_EQ(sessions.back().binds, 0) << "bound again: the desktop's settings would open";
    EXPECT_TRUE(sessions.back().listed);
    EXPECT_EQ(rig.dictation->hotkey().boundKeys(keys::ShortcutAction::pushToTalk), "CTRL+ALT+space");
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(waitFor(K::recording));
    ASSERT_TRUE(desktop->release("push-to-talk"));
    ASSERT_TRUE(pumpUntil([&] { return phase() != K::recording; }));

    rig.prefs->setHandsFree(Shortcut(Shortcut::ctrl | Shortcut::opt, 96));  // Ctrl+Alt+F5
    ASSERT_TRUE(pumpUntil([&] {
        const auto s = desktop->sessions();
        return s.back().binds == 1 && rig.dictation->hotkey().portal()->isBound();
    })) << "a changed shortcut is bound";
}

// The portal ended and started again (the desktop's portal restarted): the shortcuts are bound in a new session.
TEST_F(PortalDictation, APortalThatComesBackIsBoundAgain) {
    desktop.reset();
    desktop = std::make_unique<testbus::ShortcutsPortal>();
    ASSERT_TRUE(desktop->serve());
    ASSERT_TRUE(pumpUntil([&] { return desktop->sessions().size() == 1 && rig.dictation->hotkey().portal()->isBound(); }));
    EXPECT_EQ(desktop->sessions()[0].shortcuts.size(), 4u);
    ASSERT_TRUE(desktop->press("push-to-talk"));
    ASSERT_TRUE(waitFor(K::recording));
}

}  // namespace
