// The paster on a Wayland compositor without data control (GNOME's has none), against the fixture's headless
// sway seen through a filter that hides that protocol: the text goes on XWayland's clipboard, which the
// compositor hands on to Wayland windows, and the user's clipboard comes back to them the same way.
// Sway's XWayland bridge (wlroots') takes an X11 client's clipboard, and lets X11 clients read the Wayland
// one, only while an X11 window has the focus (GNOME's asks for none): here the window in front is an X11
// one whenever the clipboard changes hands.
#include <cstdlib>
#include <memory>

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "PrivateSessionBus.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Support/EventLoop.h"
#include "Support/TempFolder.h"
#include "Support/Wayland.h"

using Toolkit = testwl::WaylandField::Toolkit;

namespace {

class PasterXWaylandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testwl::folder().empty()) return;
        filter = new testwl::FilteredCompositor;
        if (!filter->start({"zwlr_data_control_manager_v1"})) return;
        // The program's windows and clipboard are XWayland's; its compositor is the filtered one.
        ::setenv("WAYLAND_DISPLAY", filter->socket().c_str(), 1);
        ::setenv("DISPLAY", testwl::xDisplay().c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        eventLoopApplication<QGuiApplication>("PasterXWaylandTests");
    }
    static void TearDownTestSuite() {
        delete filter;
        filter = nullptr;
    }

    void SetUp() override {
        if (testwl::folder().empty()) GTEST_SKIP() << "needs the Wayland fixture";
        ASSERT_TRUE(filter && !filter->socket().empty() && QCoreApplication::instance()) << "the filter did not start";
        ASSERT_TRUE(bus.ok()) << bus.problem();
        ::setenv("QUILLET_HOME", home.path().c_str(), 1);
        // A session bus with no portal: the chord goes through the compositor's virtual keyboard.
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "paster-xwayland"));
        portal = std::make_unique<wl::PortalKeyboard>(*connection, wl::PortalKeyboard::TokenStore{});
        paster = std::make_unique<WaylandPaster>(*portal);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(wl::WaylandDesktop::shared().available());
        auto& desktop = wl::WaylandDesktop::shared();
        ASSERT_FALSE(desktop.hasDataControl()) << "the filter hides data control";
        ASSERT_TRUE(desktop.hasVirtualKeyboard() && desktop.hasToplevels());
        ASSERT_TRUE(desktop.prepareKeyboard());
    }

    void TearDown() override {
        paster.reset();
        portal.reset();
        connection.reset();
        QDBusConnection::disconnectFromBus("paster-xwayland");
        // Whatever restore is due comes before the next test's clipboard.
        pumpFor(std::chrono::milliseconds(WaylandPaster::restoreLimitMs + 100));
    }

    static inline testwl::FilteredCompositor* filter = nullptr;
    TempFolder home;
    testbus::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> connection;
    std::unique_ptr<wl::PortalKeyboard> portal;
    std::unique_ptr<WaylandPaster> paster;
};

TEST_F(PasterXWaylandTest, TheUsersWaylandClipboardComesBackThroughXWayland) {
    for (auto toolkit : {Toolkit::gtkOnXWayland, Toolkit::qtOnXWayland}) {
        SCOPED_TRACE(toolkit == Toolkit::gtkOnXWayland ? "GTK" : "Qt");
        ASSERT_TRUE(testwl::copy("what the user copied"));
        testwl::WaylandField field;
        ASSERT_TRUE(field.start(toolkit, "Notes", "Note: "));
        ASSERT_TRUE(field.focus());
        const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
        ASSERT_TRUE(std::holds_alternative<wl::Toplevel>(into.window));

        EXPECT_EQ(paster->paste("Hello through XWayland", QGuiApplication::clipboard(), PasteTarget::windowOf(into)),
                  PasteOutcome::pasted);
        EXPECT_TRUE(field.waitForText("Note: Hello through XWayland")) << field.text();
        EXPECT_TRUE(testwl::clipboardBecomes("what the user copied")) << testwl::clipboard().value_or("(nothing)");
    }
}

// A second paste before the first's restore gives back the clipboard from before the first.
TEST_F(PasterXWaylandTest, SecondPasteBeforeTheRestoreStillRestoresTheUsersClipboard) {
    ASSERT_TRUE(testwl::copy("before"));
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtkOnXWayland, "Twice", ""));
    ASSERT_TRUE(field.focus());
    const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
    EXPECT_EQ(paster->paste("one", QGuiApplication::clipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
    ASSERT_TRUE(field.waitForText("one"));
    EXPECT_EQ(paster->paste("two", QGuiApplication::clipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
    ASSERT_TRUE(field.waitForText("onetwo")) << field.text();
    EXPECT_TRUE(testwl::clipboardBecomes("before")) << testwl::clipboard().value_or("(nothing)");
}

// A dictation that could not be pasted waits on XWayland's clipboard, where native Wayland windows paste it.
TEST_F(PasterXWaylandTest, ADictationLeftOnTheClipboardReachesNativeFields) {
    testwl::WaylandField meant;
    ASSERT_TRUE(meant.start(Toolkit::gtkOnXWayland, "Dictated into", "meant"));
    ASSERT_TRUE(meant.focus());
    const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
    ASSERT_TRUE(std::holds_alternative<wl::Toplevel>(into.window));
    const uint64_t meantId = std::get<wl::Toplevel>(into.window).id;
    testwl::WaylandField other;
    ASSERT_TRUE(other.start(Toolkit::qtOnXWayland, "Came in front", "other"));
    ASSERT_TRUE(other.focus());
    ASSERT_TRUE(pumpUntil([&] {
        const auto front = wl::WaylandDesktop::shared().activeToplevel();
        return front && front->id != meantId;
    }));

    EXPECT_EQ(paster->paste("waiting words", QGuiApplication::clipboard(), PasteTarget::windowOf(into)),
              PasteOutcome::windowNotInFront);
    EXPECT_TRUE(testwl::clipboardBecomes("waiting words")) << testwl::clipboard().value_or("(nothing)");
    EXPECT_EQ(meant.text(), "meant");
    for (auto toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(toolkit == Toolkit::gtk ? "GTK" : "Qt");
        testwl::WaylandField native;
        ASSERT_TRUE(native.start(toolkit, "Native notes", "Note: "));
        ASSERT_TRUE(native.focus());
        EXPECT_TRUE(wl::WaylandDesktop::shared().sendPasteKeys(platform::PasteKeys::ctrlV));
        EXPECT_TRUE(native.waitForText("Note: waiting words")) << native.text();
    }
}

}  // namespace
