// The Wayland sources of the shortcuts on buses of the test's own (dbus-daemon): across a session bus that goes
// away and comes back, the second named where the session's address points once the first has gone; and the
// desktop's shortcuts portal (a stand-in) before and after it binds them.
#include "Quillet/Hotkey/Hotkey.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include "Paster/PrivateSessionBus.h"
#include "Platform/Keys/ShortcutCommands.h"
#include "Quillet/Prefs/Prefs.h"
#include "Support/EventLoop.h"
#include "Support/ShortcutsPortal.h"
#include "Support/TempFolder.h"

namespace {

using E = Hotkey::Event;

// A command's call on the bus at `address`, from a connection and a thread of its own, as `quillet --shortcut`
// makes it while the listener answers on this thread.
std::optional<std::string> command(const std::string& address, bool pressed) {
    auto answer = std::async(std::launch::async, [address, pressed] {
        std::optional<std::string> problem;
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("command"));
            problem = keys::ShortcutCommands::send(bus, Hotkey::commandService(), keys::ShortcutAction::pushToTalk,
                                                   pressed, keys::ShortcutCommands::now());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("command"));
        return problem;
    });
    pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
}

bool owned(const std::string& address) {
    bool has = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("probe"));
        has = bus.isConnected() && bus.interface()->isServiceRegistered(Hotkey::commandService()).value();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
    return has;
}

TEST(HotkeyBus, TheShortcutCommandsAreTakenAgainOnASessionBusThatCameBack) {
    eventLoopApplication<QCoreApplication>("hotkey-bus-test");
    TempFolder home;
    setenv("QUILLET_HOME", home.path().c_str(), 1);
    auto first = std::make_unique<testbus::PrivateSessionBus>();
    ASSERT_TRUE(first->ok()) << first->problem();
    setenv("DBUS_SESSION_BUS_ADDRESS", first->address().c_str(), 1);

    Prefs prefs(QString::fromStdString((home.path() / "Quillet.conf").string()));
    Hotkey hotkey(&prefs);
    std::vector<E> events;
    std::vector<std::string> logged;
    hotkey.handler = [&](E e) { events.push_back(e); };
    hotkey.log = [&](const std::string& line) { logged.push_back(line); };
    hotkey.useDesktop(platform::DesktopChoice::Shortcuts::commands);
    ASSERT_TRUE(hotkey.start());
    ASSERT_EQ(command(first->address(), true), std::nullopt);
    ASSERT_EQ(command(first->address(), false), std::nullopt);
    ASSERT_EQ(command(first->address(), true), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 3; }));

    // The session's bus restarts: the old one ends, the session's address names the new one.
    auto second = std::make_unique<testbus::PrivateSessionBus>();
    ASSERT_TRUE(second->ok()) << second->problem();
    setenv("DBUS_SESSION_BUS_ADDRESS", second->address().c_str(), 1);
    first.reset();
    ASSERT_TRUE(pumpUntil([&] { return owned(second->address()); }))
        << "the name is not taken on the new bus: " << ::testing::PrintToString(logged);
    EXPECT_EQ(hotkey.source(), Hotkey::Source::commands);
    // The key held as the bus went is let go: its release went with the bus.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back(), E::pttUp);
    ASSERT_EQ(command(second->address(), true), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 5; }));
    EXPECT_EQ(events.back(), E::pttDown);

    // sway binds the dictation key held with Space as either Ctrl: the keys shown are what its lines bind, and
    // the chords it binds as they are (Right Ctrl alone, Ctrl+Super+V) show as Settings has them.
    EXPECT_EQ(hotkey.boundKeys(keys::ShortcutAction::handsFree), "Ctrl+space");
    EXPECT_EQ(hotkey.boundKeys(keys::ShortcutAction::pushToTalk), "");
    EXPECT_EQ(hotkey.boundKeys(keys::ShortcutAction::pasteLast), "");
}

// Until the desktop binds the portal's shortcuts (GNOME 48 waits for the user's Add in its dialog, which the
// user may also cancel), the keys shown are the chord it is asked for, as no lone Right Ctrl works there; once
// bound, the desktop's own words.
TEST(HotkeyBus, UntilThePortalBindsThemTheKeysShownAreTheChordAskedFor) {
    eventLoopApplication<QCoreApplication>("hotkey-bus-test");
    TempFolder home;
    setenv("QUILLET_HOME", home.path().c_str(), 1);
    testbus::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok()) << bus.problem();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    testbus::ShortcutsPortal desktop;
    desktop.confirm(false);
    ASSERT_TRUE(desktop.serve());

    Prefs prefs(QString::fromStdString((home.path() / "Quillet.conf").string()));
    Hotkey hotkey(&prefs);
    std::vector<std::string> logged;
    hotkey.log = [&](const std::string& line) { logged.push_back(line); };
    hotkey.useDesktop(platform::DesktopChoice::Shortcuts::portal);
    ASSERT_TRUE(hotkey.start());
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
            return line.rfind("the desktop's shortcuts portal: ", 0) == 0;
        });
    })) << ::testing::PrintToString(logged);
    EXPECT_EQ(hotkey.boundKeys(keys::ShortcutAction::pushToTalk), "");
    EXPECT_EQ(hotkey.askedKeys(keys::ShortcutAction::pushToTalk), "CTRL+ALT+space") << "refused: still the one to confirm";
    EXPECT_EQ(hotkey.askedKeys(keys::ShortcutAction::cancel), "") << "cancel is offered no key";

    desktop.confirm(true);
    hotkey.askAgain();
    ASSERT_TRUE(pumpUntil([&] { return !hotkey.boundKeys(keys::ShortcutAction::pushToTalk).isEmpty(); }))
        << ::testing::PrintToString(logged);
    EXPECT_EQ(hotkey.askedKeys(keys::ShortcutAction::pushToTalk), "");
}

}  // namespace
