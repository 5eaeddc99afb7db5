// The paster on a Wayland session, against the fixture's headless sway: native GTK and Qt fields get the
// text through the data-control clipboard and the virtual keyboard, terminals their chord, the window
// dictated into and only that one; and with the desktop portal's keyboard (a stand-in on a private bus)
// the chord goes there, or, refused, the text stays on the clipboard.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "PrivateSessionBus.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "RemoteDesktopPortal.h"
#include "Support/EventLoop.h"
#include "Support/TempFolder.h"
#include "Support/Wayland.h"

using namespace std::chrono_literals;
using Toolkit = testwl::WaylandField::Toolkit;

namespace {

// A GTK entry listed under a terminal's application id, which pastes on Ctrl+Shift+V only.
class TerminalField : public ReportingProcess {
public:
    bool start(const std::string& appId) {
        auto env = testwl::clientEnvironment();
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("GDK_BACKEND", "wayland");
        env.insert("GSETTINGS_BACKEND", "memory");
        env.insert("NO_AT_BRIDGE", "1");
        process().setProcessEnvironment(env);
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start("/usr/bin/python3", {TERMINAL_FIELD_PATH, QString::fromStdString(appId)});
        return process().waitForStarted(testwait::kHangBoundMs) && next("ready", testwait::kHangBound).has_value();
    }
    bool focus() { return testwl::sway("[pid=" + std::to_string(process().processId()) + "] focus"); }
};

class PasterWaylandTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testwl::folder().empty()) GTEST_SKIP() << "needs the Wayland fixture";
        ASSERT_TRUE(bus.ok()) << bus.problem();
        // The program on this desktop: its compositor, a session bus of its own (no portal unless a test
        // serves one), its data folder for the debug log.
        ::setenv("WAYLAND_DISPLAY", testwl::socket().c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        ::setenv("QUILLET_HOME", home.path().c_str(), 1);
        eventLoopApplication<QGuiApplication>("PasterWaylandTests");
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "paster-wayland"));
        portal = std::make_unique<wl::PortalKeyboard>(*connection, wl::PortalKeyboard::TokenStore{});
        WaylandPaster::usePortalKeyboard(portal.get());
        ASSERT_TRUE(WaylandPaster::active());
        auto& desktop = wl::WaylandDesktop::shared();
        ASSERT_TRUE(desktop.hasDataControl() && desktop.hasVirtualKeyboard() && desktop.hasToplevels())
            << "sway offers data control, the virtual keyboard and its window list";
        // The rig's seat has no other keyboard: fields made from now on listen to this one from the start.
        ASSERT_TRUE(desktop.prepareKeyboard());
    }

    void TearDown() override {
        WaylandPaster::usePortalKeyboard(nullptr);
        portal.reset();
        connection.reset();
        QDBusConnection::disconnectFromBus("paster-wayland");
        // Whatever restore is due comes before the next test's clipboard.
        pumpFor(std::chrono::milliseconds(WaylandPaster::restoreLimitMs + 100));
    }

    static void pumpFor(std::chrono::milliseconds time) {
        QElapsedTimer t;
        t.start();
        pumpUntil([&] { return t.elapsed() >= time.count(); }, time + testwait::kHangBound);
    }

    // The clipboard as another Wayland client reads it. The owner may be this process: its events run
    // meanwhile.
    static std::optional<std::string> clipboard() {
        QProcess p;
        p.setProcessEnvironment(testwl::clientEnvironment());
        p.start("wl-paste", {"--no-newline"});
        if (!pumpUntil([&] { return p.state() == QProcess::NotRunning; })) {
            p.kill();
            p.waitForFinished(1000);
            return std::nullopt;
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
        return p.readAllStandardOutput().toStdString();
    }
    static bool copy(const std::string& text) {
        return testwl::run("wl-copy", {"--", QString::fromStdString(text)}, testwl::clientEnvironment());
    }
    static bool clipboardBecomes(const std::string& text) {
        return pumpUntil([&] { return clipboard() == text; });
    }

    std::string debugLogText() const {
        std::ifstream in(debugLogPath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    QClipboard* qtClipboard() { return QGuiApplication::clipboard(); }

    TempFolder home;
    testbus::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> connection;
    std::unique_ptr<wl::PortalKeyboard> portal;
};

TEST_F(PasterWaylandTest, TextLandsInNativeFieldsAndTheClipboardComesBack) {
    for (auto toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(toolkit == Toolkit::gtk ? "GTK" : "Qt");
        ASSERT_TRUE(copy("what the user copied"));
        testwl::WaylandField field;
        ASSERT_TRUE(field.start(toolkit, "Notes", "Note: "));
        ASSERT_TRUE(field.focus());
        const FrontApp::Info into = FrontApp::current();
        ASSERT_TRUE(into.toplevel);
        EXPECT_TRUE(into.frontKnown);
        EXPECT_EQ(into.bundleID, toolkit == Toolkit::gtk ? "gtk-entry.py" : "paste-target");

        EXPECT_EQ(WaylandPaster::paste("Hello from Wayland", qtClipboard(), PasteTarget::windowOf(into)),
                  PasteOutcome::pasted);
        EXPECT_TRUE(field.waitForText("Note: Hello from Wayland")) << field.text();
        EXPECT_TRUE(clipboardBecomes("what the user copied")) << clipboard().value_or("(nothing)");
    }
}

TEST_F(PasterWaylandTest, ATerminalGetsCtrlShiftV) {
    TerminalField terminal;
    ASSERT_TRUE(terminal.start("kitty"));
    ASSERT_TRUE(terminal.focus());
    const FrontApp::Info into = FrontApp::current();
    ASSERT_TRUE(into.toplevel);
    EXPECT_EQ(into.toplevel->appId, "kitty");
    EXPECT_EQ(WaylandPaster::paste("ls -l", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
    EXPECT_TRUE(terminal.waitForText("ls -l")) << "\"" << terminal.text() << "\" (a plain Ctrl+V shows as ^V)";
}

// The text goes only into the window dictated into: when that one has closed, or another has come in
// front, no key is sent and the text waits on the clipboard.
TEST_F(PasterWaylandTest, OnlyTheWindowDictatedIntoGetsTheText) {
    for (const bool closeIt : {true, false}) {
        SCOPED_TRACE(closeIt ? "closed" : "behind");
        auto meant = std::make_unique<testwl::WaylandField>();
        ASSERT_TRUE(meant->start(Toolkit::gtk, "Dictated into", "meant"));
        ASSERT_TRUE(meant->focus());
        const FrontApp::Info into = FrontApp::current();
        ASSERT_TRUE(into.toplevel);

        testwl::WaylandField other;
        ASSERT_TRUE(other.start(Toolkit::gtk, "Came in front", "other"));
        ASSERT_TRUE(other.focus());
        ASSERT_TRUE(pumpUntil([&] {
            const auto front = wl::WaylandDesktop::shared().activeToplevel();
            return front && front->id != into.toplevel->id;
        }));
        if (closeIt) {
            meant.reset();
            ASSERT_TRUE(pumpUntil([&] { return !wl::WaylandDesktop::shared().toplevelExists(into.toplevel->id); }));
        }

        EXPECT_EQ(WaylandPaster::paste("private words", qtClipboard(), PasteTarget::windowOf(into)),
                  closeIt ? PasteOutcome::windowGone : PasteOutcome::windowNotInFront);
        EXPECT_EQ(clipboard(), "private words");
        // A paste that did happen would have shown by the time the clipboard is read back.
        EXPECT_TRUE(wl::WaylandDesktop::shared().sendPasteKeys(x11::PasteKeys::ctrlV));
        EXPECT_TRUE(other.waitForText("otherprivate words")) << "the keys work there";
        if (meant) EXPECT_EQ(meant->text(), "meant");
    }
}

TEST_F(PasterWaylandTest, WhereNothingSaysWhichWindowIsInFrontThePasteGoesAheadAndIsLogged) {
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtk, "Unlisted", ""));
    ASSERT_TRUE(field.focus());
    FrontApp::Info into;
    into.frontKnown = false;  // as on a compositor that lists no windows
    EXPECT_EQ(WaylandPaster::paste("anyway", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
    EXPECT_TRUE(field.waitForText("anyway"));
    EXPECT_NE(debugLogText().find("paste target could not be checked"), std::string::npos) << debugLogText();
}

// Where the accessibility bus named the window dictated into, that window must still be the active one
// there: here no application on it is active, so the field in front gets nothing.
TEST_F(PasterWaylandTest, AWindowTheAccessibilityBusNamedGetsTheTextOnlyWhileActiveThere) {
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtk, "Not the one meant", "kept"));
    ASSERT_TRUE(field.focus());
    FrontApp::Info into;
    into.accessibleWindow = accessibility::ActiveWindow{int32_t(field.pid()), "gtk-entry.py", ":1.42", "/org/a11y/atspi/accessible/1"};
    EXPECT_EQ(WaylandPaster::paste("for another window", qtClipboard(), PasteTarget::windowOf(into)),
              PasteOutcome::windowNotInFront);
    EXPECT_EQ(clipboard(), "for another window");
    EXPECT_TRUE(wl::WaylandDesktop::shared().sendPasteKeys(x11::PasteKeys::ctrlV));
    EXPECT_TRUE(field.waitForText("keptfor another window")) << "the keys work there: " << field.text();
}

TEST_F(PasterWaylandTest, ThePortalsKeyboardTypesTheChordOrTheTextStaysOnTheClipboard) {
    for (const bool grants : {true, false}) {
        SCOPED_TRACE(grants ? "granted" : "refused");
        testbus::RemoteDesktopPortal standIn(grants);
        ASSERT_TRUE(standIn.start(QString::fromStdString(bus.address())));
        const QString name = grants ? "portal-granted" : "portal-refused";
        wl::PortalKeyboard keyboard(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name), {});
        WaylandPaster::usePortalKeyboard(&keyboard);

        testwl::WaylandField field;
        ASSERT_TRUE(field.start(Toolkit::gtk, "Portal desktop", "x"));
        ASSERT_TRUE(field.focus());
        const FrontApp::Info into = FrontApp::current();
        EXPECT_EQ(WaylandPaster::keyboard(), WaylandPaster::Keyboard::portalNeedsGrant);
        const PasteOutcome outcome =
            WaylandPaster::paste("through the portal", qtClipboard(), PasteTarget::windowOf(into));
        if (grants) {
            EXPECT_EQ(outcome, PasteOutcome::pasted);
            EXPECT_EQ(WaylandPaster::keyboard(), WaylandPaster::Keyboard::portalGranted);
            const std::vector<std::pair<int, uint>> chord = {{29, 1}, {47, 1}, {47, 0}, {29, 0}};
            EXPECT_EQ(standIn.record().keys, chord);
        } else {
            EXPECT_EQ(outcome, PasteOutcome::keyboardNotGranted);
            EXPECT_TRUE(standIn.record().keys.empty());
            EXPECT_EQ(clipboard(), "through the portal");
            EXPECT_EQ(field.text(), "x") << "the virtual keyboard does not stand in for a refused grant";
        }
        WaylandPaster::usePortalKeyboard(portal.get());
        QDBusConnection::disconnectFromBus(name);
    }
}

}  // namespace
