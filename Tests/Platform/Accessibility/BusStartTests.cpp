// A session where nothing has asked for the accessibility bus yet: the reader starts its launcher, as a
// screen reader does, instead of waiting for somebody else to. Runs in a process of its own: the reader
// connects once per process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include "Paster/PrivateSessionBus.h"
#include "Platform/Accessibility/FocusedText.h"
#include "Support/EventLoop.h"

using namespace std::chrono_literals;

TEST(AccessibilityBusStart, TheFirstQueryStartsTheAccessibilityBus) {
    eventLoopApplication("BusStartTests");
    testbus::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok()) << bus.problem();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    const auto launched = [&] {
        QProcess ask;
        ask.start("dbus-send", {"--bus=" + QString::fromStdString(bus.address()), "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"});
        ask.waitForFinished(3000);
        return ask.readAllStandardOutput().contains("boolean true");
    };
    ASSERT_FALSE(launched());
    EXPECT_FALSE(accessibility::focusedText(3s)) << "nothing is focused on an empty desktop";
    EXPECT_TRUE(pumpUntil(launched, 20s)) << "the launcher starts within the bound even on a busy machine";
}
