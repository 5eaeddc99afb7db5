// An application on the accessibility bus that names children D-Bus would refuse (careless-atspi-peer.py,
// on a bus of the test's own): the reader passes over them and still finds the focused field behind them.
// Runs under G_DEBUG=fatal-criticals, so a name handed on to GDBus unchecked ends the test. In a process
// of its own: the reader connects to the accessibility bus once per process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include "Paster/PrivateSessionBus.h"
#include "Platform/Accessibility/FocusedText.h"
#include "Support/EventLoop.h"

using namespace std::chrono_literals;

TEST(AccessibilityCarelessPeer, ChildrenWithInvalidBusNamesAreSkippedAndTheFocusedFieldStillFound) {
    eventLoopApplication("CarelessPeerTests");
    ASSERT_STREQ(std::getenv("G_DEBUG"), "fatal-criticals") << "the test needs GLib's criticals to be fatal";
    testbus::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok()) << bus.problem();
    ::setenv("AT_SPI_BUS_ADDRESS", bus.address().c_str(), 1);

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start("/usr/bin/python3", {CARELESS_PEER_PATH, QString::fromStdString(bus.address())});
    ASSERT_TRUE(peer.waitForStarted(5000));
    QByteArray said;
    ASSERT_TRUE(pumpUntil([&] { return (said += peer.readAllStandardOutput()).contains("ready\n"); }, 20s))
        << "the peer said: " << said.toStdString();

    std::optional<accessibility::FocusedText> focused;
    // The peer's answers take a moment under load: ask again until one comes.
    pumpUntil([&] { return (focused = accessibility::focusedText(2s)).has_value(); }, 20s);
    ASSERT_TRUE(focused) << "the focused field behind the invalid names was not found";
    EXPECT_FALSE(focused->password);
    EXPECT_EQ(focused->characterCount, 5);
    EXPECT_EQ(focused->location, 5);
    EXPECT_EQ(focused->previous, U'o');

    peer.closeWriteChannel();
    EXPECT_TRUE(peer.waitForFinished(5000));
}
