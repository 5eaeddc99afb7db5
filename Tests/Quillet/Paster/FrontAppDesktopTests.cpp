// The window a dictation is meant for, as each real desktop (Tests/Support/desktops) names it: KWin through
// its own report (its scripting interface), GNOME, which names no window to a Wayland client, only where an
// application on the accessibility bus is active, never the shell's own window, which is active there at
// all times.
#include <cstdlib>
#include <memory>
#include <variant>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QClipboard>
#include <QColor>
#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "Platform/Wayland/KWinWindows.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Platform/Wayland/PortalKeyboard.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Support/EventLoop.h"
#include "Support/RealDesktop.h"
#include "Support/Wayland.h"

namespace {

using Kind = testdesk::Field::Kind;

class FrontAppDesktop : public testing::Test {
protected:
    void SetUp() override {
        if (testdesk::folder().empty()) GTEST_SKIP() << "needs a real desktop (" << testdesk::name() << ")";
        // The desktop's session bus, where KWin and the accessibility bus are found.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", testdesk::variable("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        static int argc = 1;
        static char name[] = "FrontAppDesktopTests";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(testdesk::variable("DBUS_SESSION_BUS_ADDRESS")), "front-app-desktop"));
        ASSERT_TRUE(bus->isConnected());
        // One for the process, as the program has: a paste's restore may come after its test has ended.
        static auto* compositor = new wl::WaylandDesktop(testdesk::variable("WAYLAND_DISPLAY"));
        desktop = compositor;
        ASSERT_TRUE(desktop->available());
        kde = testdesk::variable("XDG_CURRENT_DESKTOP") == "KDE";
        EXPECT_EQ(wl::KWinWindows::offered(*bus), kde);
        if (kde) {
            kwin = std::make_unique<wl::KWinWindows>(*bus);
            kwin->start();
        }
    }
    void TearDown() override {
        kwin.reset();
        bus.reset();
        QDBusConnection::disconnectFromBus("front-app-desktop");
    }

    FrontApp::WaylandWindows windows() const { return {*desktop, kwin.get()}; }
    FrontApp::Info front() const { return FrontApp::onWayland(windows()); }
    // KWin names the field's window as the one in front.
    bool reportsInFront(const testdesk::Field& field) const {
        return pumpUntil([&] {
            const auto w = kwin->active();
            return w && w->pid == int32_t(field.pid());
        });
    }

    std::unique_ptr<QDBusConnection> bus;
    wl::WaylandDesktop* desktop = nullptr;
    std::unique_ptr<wl::KWinWindows> kwin;
    bool kde = false;
};

TEST_F(FrontAppDesktop, TheWindowNamedIsTheApplicationsNeverTheShells) {
    testdesk::Field field;
    ASSERT_TRUE(field.start(Kind::gtk3, "x"));
    if (kde) {
        ASSERT_TRUE(reportsInFront(field));
        const FrontApp::Info info = front();
        ASSERT_TRUE(std::holds_alternative<wl::ReportedWindow>(info.window));
        const auto& window = std::get<wl::ReportedWindow>(info.window);
        EXPECT_EQ(window.pid, int32_t(field.pid()));
        EXPECT_EQ(info.bundleID, window.resourceClass);
        EXPECT_FALSE(window.resourceClass.empty());
        EXPECT_EQ(window.caption, "GTK 3 field");
        EXPECT_EQ(FrontApp::check(info.window, windows()), FrontApp::Check::inFront);
        return;
    }
    // GNOME: the field is not on the accessibility bus (the rig's fields are not) and GNOME lists no window;
    // the shell's own window, active there, is not taken for it.
    const FrontApp::Info info = front();
    EXPECT_TRUE(std::holds_alternative<FrontApp::Untold>(info.window))
        << "named " << info.name.value_or("(no name)");
    EXPECT_EQ(info.name, std::nullopt);
    EXPECT_EQ(FrontApp::check(info.window, windows()), FrontApp::Check::unchecked);
    // A window that can be named, raised before the paste (gnome-terminal is on the accessibility bus): not the
    // one meant, which nothing could name.
    testdesk::Field terminal;
    ASSERT_TRUE(terminal.start(Kind::terminal, ""));
    ASSERT_TRUE(pumpUntil([&] { return FrontApp::told(front()); })) << "the terminal was never named";
    EXPECT_EQ(FrontApp::check(info.window, windows()), FrontApp::Check::notInFront);
}

// A window raised after the stop, and the one meant closed, are told from the one meant.
TEST_F(FrontAppDesktop, KWinTellsAnotherWindowInFrontAndTheOneMeantClosed) {
    if (!kde) GTEST_SKIP() << "KWin's own report";
    // An X11 window, off the accessibility bus (as the rig's fields are, and Qt's by default).
    auto meant = std::make_unique<testdesk::Field>();
    ASSERT_TRUE(meant->start(Kind::xwayland, "meant"));
    ASSERT_TRUE(reportsInFront(*meant));
    const FrontApp::Info into = front();
    ASSERT_TRUE(std::holds_alternative<wl::ReportedWindow>(into.window));

    testdesk::Field other;
    ASSERT_TRUE(other.start(Kind::gtk3, "other"));
    ASSERT_TRUE(reportsInFront(other));
    EXPECT_EQ(FrontApp::check(into.window, windows()), FrontApp::Check::notInFront);
    EXPECT_EQ(FrontApp::check(front().window, windows()), FrontApp::Check::inFront);
    meant.reset();
    EXPECT_TRUE(pumpUntil([&] { return FrontApp::check(into.window, windows()) == FrontApp::Check::gone; }));
}

// A dictation right after launch: KWin has not reported yet when the window in front is first asked for. The
// answer waits for KWin's first report, which names the window in front from the start, before any window is
// activated anew. An X11 window, as it is off the accessibility bus, which would answer otherwise.
TEST_F(FrontAppDesktop, RightAfterLaunchTheWindowInFrontIsKWinsReport) {
    if (!kde) GTEST_SKIP() << "KWin's own report";
    testdesk::Field field;
    ASSERT_TRUE(field.start(Kind::xwayland, "x"));
    ASSERT_TRUE(reportsInFront(field));
    // The launch: the script loaded anew, replacing the one before.
    kwin.reset();
    kwin = std::make_unique<wl::KWinWindows>(*bus);
    kwin->start();
    const FrontApp::Info info = front();
    ASSERT_TRUE(std::holds_alternative<wl::ReportedWindow>(info.window)) << "no report of KWin's taken";
    EXPECT_EQ(std::get<wl::ReportedWindow>(info.window).pid, int32_t(field.pid()));
    EXPECT_EQ(FrontApp::check(info.window, windows()), FrontApp::Check::inFront);
}

// Anyone on the session bus can call the report's receiver: only KWin's calls count.
TEST_F(FrontAppDesktop, OnlyKWinsReportCounts) {
    if (!kde) GTEST_SKIP() << "KWin's own report";
    testdesk::Field field;
    ASSERT_TRUE(field.start(Kind::gtk3, "x"));
    ASSERT_TRUE(reportsInFront(field));
    const auto before = kwin->active();
    QDBusConnection peer = QDBusConnection::connectToBus(
        QString::fromStdString(testdesk::variable("DBUS_SESSION_BUS_ADDRESS")), "front-app-peer");
    ASSERT_TRUE(peer.isConnected());
    QDBusMessage fake = QDBusMessage::createMethodCall(bus->baseService(), "/org/quillet/KWinWindows",
                                                       "org.quillet.KWinWindows", "Active");
    fake << QString("{forged}") << QString("Forged") << QString("forged") << QString("1");
    // Answered once the receiver has taken the call.
    EXPECT_EQ(peer.call(fake, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    QDBusMessage closed = QDBusMessage::createMethodCall(bus->baseService(), "/org/quillet/KWinWindows",
                                                         "org.quillet.KWinWindows", "Closed");
    closed << QString::fromStdString(before->id);
    EXPECT_EQ(peer.call(closed, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(kwin->active(), before);
    EXPECT_TRUE(kwin->exists(before->id));
    QDBusConnection::disconnectFromBus("front-app-peer");
}

// The paste on KWin: into the window meant while it is in front, through the desktop's remote-desktop
// keyboard; a window raised after the dictation's end gets nothing, and the text waits on the clipboard.
TEST_F(FrontAppDesktop, OnKWinOnlyTheWindowMeantGetsTheKeys) {
    if (!kde) GTEST_SKIP() << "KWin's own report";
    wl::PortalKeyboard keyboard(*bus, {});
    WaylandPaster paster(keyboard, *desktop, kwin.get());
    if (testdesk::name() == "plasma6") {
        // Plasma 6.3 asks the user first ("Remote control requested"); the paste would wait for the answer.
        keyboard.ask();
        ASSERT_TRUE(pumpUntil([&] {
            testdesk::shareRemoteControl();
            return keyboard.grant() == wl::PortalKeyboard::Grant::granted;
        })) << "the Remote control requested dialog did not come, or Share did not grant the keyboard";
    }
    testdesk::Field meant;
    ASSERT_TRUE(meant.start(Kind::gtk3, "meant: "));
    ASSERT_TRUE(reportsInFront(meant));
    const FrontApp::Info into = front();
    ASSERT_EQ(paster.paste("first words", QGuiApplication::clipboard(), PasteTarget::windowOf(into)),
              PasteOutcome::pasted)
        << "the desktop's keyboard: " << int(paster.keyboard());
    EXPECT_TRUE(meant.waitForText("meant: first words")) << meant.text();

    testdesk::Field raised;
    ASSERT_TRUE(raised.start(Kind::xwayland, "raised: "));
    ASSERT_TRUE(reportsInFront(raised));
    EXPECT_EQ(paster.paste("second words", QGuiApplication::clipboard(), PasteTarget::windowOf(into)),
              PasteOutcome::windowNotInFront);
    EXPECT_TRUE(pumpUntil([] { return testdesk::clipboard() == "second words"; }));
    EXPECT_EQ(raised.text(), "raised: ");
    EXPECT_EQ(meant.text(), "meant: first words");
}

// On KWin 5.27's data control, as on sway's: a clipboard larger than a pipe holds (a long text, a picture) comes
// back whole after each of two dictations, the second one's snapshot reading the program's own offer of it.
TEST_F(FrontAppDesktop, OnKWinsDataControlALargeClipboardComesBackWholeAcrossTwoDictations) {
    if (testdesk::name() != "kde5") GTEST_SKIP() << "KWin 5.27's data control, its keyboard granted unasked";
    ASSERT_TRUE(desktop->hasDataControl());
    wl::PortalKeyboard keyboard(*bus, {});
    WaylandPaster paster(keyboard, *desktop, kwin.get());
    std::string text;
    for (int i = 0; text.size() < 100'000; ++i) text += "line " + std::to_string(i) + " of a long text\n";
    std::string picture = "\x89PNG\r\n\x1a\n";
    for (uint32_t x = 1; picture.size() < 300'000; x = x * 1103515245u + 12345u) picture += char(x >> 16);
    const std::pair<std::string, const std::string&> cases[] = {{"text/plain;charset=utf-8", text}, {"image/png", picture}};
    for (const auto& [type, bytes] : cases) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(testwl::copyAs(type, bytes, testdesk::environment()));
        const auto held = [&, &type = type, &bytes = bytes] {
            return testwl::clipboard(testdesk::environment(), type) == bytes;
        };
        ASSERT_TRUE(pumpUntil(held));
        testdesk::Field field;
        ASSERT_TRUE(field.start(Kind::gtk3, ""));
        ASSERT_TRUE(reportsInFront(field));
        for (const char* dictation : {"first dictation", "second dictation"}) {
            SCOPED_TRACE(dictation);
            EXPECT_EQ(paster.paste(dictation, QGuiApplication::clipboard(), PasteTarget::windowOf(front())),
                      PasteOutcome::pasted);
            EXPECT_TRUE(pumpUntil(held)) << "the clipboard holds "
                                         << testwl::clipboard(testdesk::environment(), type).value_or("nothing").size()
                                         << " bytes of " << type;
        }
        EXPECT_TRUE(field.waitForText("first dictationsecond dictation")) << field.text();
    }
}

// GNOME 48 keeps the grant (RemoteDesktop version 2): once the user has allowed it in GNOME's dialog, the
// session ends a few seconds after the paste, and the next one starts with the kept token, unasked.
TEST_F(FrontAppDesktop, WhereGnomeKeepsTheGrantTheSessionLastsOnlyWhilePasting) {
    if (testdesk::name() != "gnome48") GTEST_SKIP() << "GNOME 48's portal";
    std::optional<std::string> kept;
    wl::PortalKeyboard keyboard(*bus, {[&](std::function<void(wl::PortalKeyboard::Token)> then) { then(kept); },
                                       [&](const std::string& token) { kept = token; }});
    keyboard.ask();
    // The user turns on "Allow Remote Interaction" and presses Share, which turns from pale to full blue.
    const std::string shot = testdesk::folder() + "/dialog.png";
    const auto shareLit = [&] {
        if (!testdesk::screenshot(shot)) return false;
        const QColor c = QImage(QString::fromStdString(shot)).pixelColor(922, 188);
        return c.blue() > 180 && c.red() < 90;
    };
    ASSERT_TRUE(pumpUntil([&] { return shareLit() || (testdesk::keys({"click", "885", "322"}) && shareLit()); }))
        << "the Remote Desktop dialog did not come, or its switch did not turn on (" << shot << ")";
    ASSERT_TRUE(testdesk::keys({"click", "922", "188"}));
    ASSERT_TRUE(pumpUntil([&] { return keyboard.grant() == wl::PortalKeyboard::Grant::granted; }));
    EXPECT_EQ(keyboard.keepsGrant(), true);
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(pumpUntil([&] { return !keyboard.ready(); }, std::chrono::seconds(20))) << "the session stayed";
    EXPECT_EQ(keyboard.grant(), wl::PortalKeyboard::Grant::granted) << "GNOME keeps it";

    // Nobody answers a dialog now: the session must start unasked.
    ASSERT_EQ(keyboard.askAndWait(std::chrono::seconds(20)), wl::PortalKeyboard::Grant::granted);
    EXPECT_TRUE(keyboard.ready());
    testdesk::Field field;
    ASSERT_TRUE(field.start(Kind::gtk3, "x"));
    EXPECT_TRUE(keyboard.sendPasteKeys(platform::PasteKeys::ctrlV));
}

}  // namespace
