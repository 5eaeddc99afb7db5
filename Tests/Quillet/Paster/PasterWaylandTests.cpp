// The paster on a Wayland session, against the fixture's headless sway: native GTK and Qt fields get the
// text through the data-control clipboard and the virtual keyboard, terminals their chord, the window
// dictated into and only that one; and with the desktop portal's keyboard (a stand-in on a private bus)
// the chord goes there, on the keys of the seat's layout, or, refused, the text stays on the clipboard.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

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
#include "Support/XkbKeymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

using namespace std::chrono_literals;
using Toolkit = testwl::WaylandField::Toolkit;

namespace {

// A keyboard of the seat in a layout of the test's choosing (a virtual keyboard with that keymap): once one
// of its keys is pressed it is the seat's keyboard, and the compositor describes its layout to its clients.
class LayoutKeyboard {
public:
    explicit LayoutKeyboard(const std::string& keymap) {
        display_ = wl_display_connect(testwl::socket().c_str());
        if (!display_) return;
        wl_registry* registry = wl_display_get_registry(display_);
        wl_registry_add_listener(registry, &registryListener, this);
        wl_display_roundtrip(display_);
        if (!seat_ || !manager_) return;
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        const int fd = ::memfd_create("layout", MFD_CLOEXEC);
        if (fd < 0 || ::write(fd, keymap.data(), keymap.size()) != ssize_t(keymap.size())) return;
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(keymap.size()));
        ::close(fd);
        ok_ = wl_display_roundtrip(display_) >= 0;
    }
    ~LayoutKeyboard() {
        if (display_) wl_display_disconnect(display_);
    }
    bool ok() const { return ok_; }

    // Presses and releases a key (a kernel key code) of this keyboard.
    bool tap(uint32_t key) {
        if (!ok_) return false;
        for (const uint32_t state : {1u, 0u})
            zwp_virtual_keyboard_v1_key(keyboard_, 0, key, state);
        return wl_display_roundtrip(display_) >= 0;
    }

private:
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* self = static_cast<LayoutKeyboard*>(data);
        if (!std::strcmp(interface, wl_seat_interface.name) && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name))
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    static inline const wl_registry_listener registryListener = {global, [](void*, wl_registry*, uint32_t) {}};

    wl_display* display_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    bool ok_ = false;
};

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
    bool focus() { return testwl::focusWindowOf(process().processId()); }
};

// A desktop whose compositor offers no keyboard of its own, as GNOME's and KDE's: the paster there types
// through the stand-in remote-desktop portal on the test's bus, over a connection named `name`.
struct PortalDesktop {
    PortalDesktop(const std::string& address, const QString& name, bool grants) : standIn(grants), name(name) {
        if (!standIn.start(QString::fromStdString(address)) || !filtered.start({"zwp_virtual_keyboard_manager_v1"}))
            return;
        keyboard = std::make_unique<wl::PortalKeyboard>(
            QDBusConnection::connectToBus(QString::fromStdString(address), name), wl::PortalKeyboard::TokenStore{});
        desktop = std::make_unique<wl::WaylandDesktop>(filtered.socket());
        paster = std::make_unique<WaylandPaster>(*keyboard, *desktop);
    }
    ~PortalDesktop() {
        paster.reset();
        keyboard.reset();
        QDBusConnection::disconnectFromBus(name);
    }
    bool ok() const { return paster && desktop->available() && !desktop->hasVirtualKeyboard(); }

    testbus::RemoteDesktopPortal standIn;
    const QString name;
    testwl::FilteredCompositor filtered;
    std::unique_ptr<wl::PortalKeyboard> keyboard;
    std::unique_ptr<wl::WaylandDesktop> desktop;
    std::unique_ptr<WaylandPaster> paster;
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
        paster = std::make_unique<WaylandPaster>(*portal);
        ASSERT_TRUE(wl::WaylandDesktop::shared().available());
        auto& desktop = wl::WaylandDesktop::shared();
        ASSERT_TRUE(desktop.hasDataControl() && desktop.hasVirtualKeyboard() && desktop.hasToplevels())
            << "sway offers data control, the virtual keyboard and its window list";
        // The rig's seat has no other keyboard: fields made from now on listen to this one from the start.
        ASSERT_TRUE(desktop.prepareKeyboard());
    }

    void TearDown() override {
        paster.reset();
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

    static std::optional<std::string> clipboard() { return testwl::clipboard(); }
    static bool copy(const std::string& text) { return testwl::copy(text); }
    static bool clipboardBecomes(const std::string& text) { return testwl::clipboardBecomes(text); }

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
    std::unique_ptr<WaylandPaster> paster;
};

TEST_F(PasterWaylandTest, TextLandsInNativeFieldsAndTheClipboardComesBack) {
    for (auto toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(toolkit == Toolkit::gtk ? "GTK" : "Qt");
        ASSERT_TRUE(copy("what the user copied"));
        testwl::WaylandField field;
        ASSERT_TRUE(field.start(toolkit, "Notes", "Note: "));
        ASSERT_TRUE(field.focus());
        const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
        ASSERT_TRUE(std::holds_alternative<wl::Toplevel>(into.window));
        EXPECT_EQ(into.bundleID, toolkit == Toolkit::gtk ? "gtk-entry.py" : "paste-target");

        EXPECT_EQ(paster->paste("Hello from Wayland", qtClipboard(), PasteTarget::windowOf(into)),
                  PasteOutcome::pasted);
        EXPECT_TRUE(field.waitForText("Note: Hello from Wayland")) << field.text();
        EXPECT_TRUE(clipboardBecomes("what the user copied")) << clipboard().value_or("(nothing)");
    }
}

// A second paste before the first's restore gives back the clipboard from before the first.
TEST_F(PasterWaylandTest, SecondPasteBeforeTheRestoreStillRestoresTheUsersClipboard) {
    ASSERT_TRUE(copy("before"));
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtk, "Twice", ""));
    ASSERT_TRUE(field.focus());
    const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
    EXPECT_EQ(paster->paste("one", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
    ASSERT_TRUE(field.waitForText("one"));
    EXPECT_EQ(paster->paste("two", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
    ASSERT_TRUE(field.waitForText("onetwo")) << field.text();
    EXPECT_TRUE(clipboardBecomes("before")) << clipboard().value_or("(nothing)");
}

TEST_F(PasterWaylandTest, ATerminalGetsCtrlShiftV) {
    TerminalField terminal;
    ASSERT_TRUE(terminal.start("kitty"));
    ASSERT_TRUE(terminal.focus());
    const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
    ASSERT_TRUE(std::holds_alternative<wl::Toplevel>(into.window));
    EXPECT_EQ(std::get<wl::Toplevel>(into.window).appId, "kitty");
    EXPECT_EQ(paster->paste("ls -l", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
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
        const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
        ASSERT_TRUE(std::holds_alternative<wl::Toplevel>(into.window));
        const uint64_t meantId = std::get<wl::Toplevel>(into.window).id;

        testwl::WaylandField other;
        ASSERT_TRUE(other.start(Toolkit::gtk, "Came in front", "other"));
        ASSERT_TRUE(other.focus());
        ASSERT_TRUE(pumpUntil([&] {
            const auto front = wl::WaylandDesktop::shared().activeToplevel();
            return front && front->id != meantId;
        }));
        if (closeIt) {
            meant.reset();
            ASSERT_TRUE(pumpUntil([&] { return !wl::WaylandDesktop::shared().toplevelExists(meantId); }));
        }

        EXPECT_EQ(paster->paste("private words", qtClipboard(), PasteTarget::windowOf(into)),
                  closeIt ? PasteOutcome::windowGone : PasteOutcome::windowNotInFront);
        EXPECT_EQ(clipboard(), "private words");
        // A paste that did happen would have shown by the time the clipboard is read back.
        EXPECT_TRUE(wl::WaylandDesktop::shared().sendPasteKeys(platform::PasteKeys::ctrlV));
        EXPECT_TRUE(other.waitForText("otherprivate words")) << "the keys work there";
        if (meant) {
            EXPECT_EQ(meant->text(), "meant");
        }
    }
}

TEST_F(PasterWaylandTest, WhereNothingSaysWhichWindowIsInFrontThePasteGoesAheadAndIsLogged) {
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtk, "Unlisted", ""));
    ASSERT_TRUE(field.focus());
    FrontApp::Info into;
    into.window = FrontApp::Untold{};  // as on a compositor that lists no windows
    EXPECT_EQ(paster->paste("anyway", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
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
    into.window = accessibility::ActiveWindow{int32_t(field.pid()), "gtk-entry.py", ":1.42", "/org/a11y/atspi/accessible/1"};
    EXPECT_EQ(paster->paste("for another window", qtClipboard(), PasteTarget::windowOf(into)),
              PasteOutcome::windowNotInFront);
    EXPECT_EQ(clipboard(), "for another window");
    EXPECT_TRUE(wl::WaylandDesktop::shared().sendPasteKeys(platform::PasteKeys::ctrlV));
    EXPECT_TRUE(field.waitForText("keptfor another window")) << "the keys work there: " << field.text();
}

TEST_F(PasterWaylandTest, ThePortalsKeyboardTypesTheChordOrTheTextStaysOnTheClipboard) {
    for (const bool grants : {true, false}) {
        SCOPED_TRACE(grants ? "granted" : "refused");
        PortalDesktop portal(bus.address(), grants ? "portal-granted" : "portal-refused", grants);
        ASSERT_TRUE(portal.ok());
        testbus::RemoteDesktopPortal& standIn = portal.standIn;
        WaylandPaster& through = *portal.paster;

        testwl::WaylandField field;
        ASSERT_TRUE(field.start(Toolkit::gtk, "Portal desktop", "x"));
        ASSERT_TRUE(field.focus());
        const FrontApp::Info into = FrontApp::onWayland(*portal.desktop);
        EXPECT_TRUE(pumpUntil([&] { return through.keyboard() == WaylandPaster::Keyboard::portalNeedsGrant; }));
        const PasteOutcome outcome = through.paste("through the portal", qtClipboard(), PasteTarget::windowOf(into));
        if (grants) {
            // The stand-in types nothing: the chord is lost on the way, nothing fetches the text, and the paste
            // says so, the text left on the clipboard.
            EXPECT_EQ(outcome, PasteOutcome::notTaken);
            EXPECT_EQ(clipboard(), "through the portal");
            EXPECT_EQ(field.text(), "x");
            EXPECT_EQ(through.keyboard(), WaylandPaster::Keyboard::portalGranted);
            // A Shift tap first: the session's first keys may be lost.
            const std::vector<std::pair<int, uint>> chord = {{42, 1}, {42, 0}, {29, 1}, {47, 1}, {47, 0}, {29, 0}};
            EXPECT_EQ(standIn.record().keys, chord);
        } else {
            EXPECT_EQ(outcome, PasteOutcome::keyboardNotGranted);
            EXPECT_TRUE(standIn.record().keys.empty());
            EXPECT_EQ(clipboard(), "through the portal");
            EXPECT_EQ(field.text(), "x");
        }
        // The restore, due later, is this desktop's.
        pumpFor(std::chrono::milliseconds(WaylandPaster::restoreLimitMs + 100));
    }
}

// The user copies something while the paste waits for the window to ask for the dictation: when nothing
// asked, the dictation is not put back over the user's new copy.
TEST_F(PasterWaylandTest, ACopyMadeWhileThePasteWaitsIsKeptWhenTheTextIsNotTaken) {
    PortalDesktop portal(bus.address(), "portal-copy", true);
    ASSERT_TRUE(portal.ok());
    WaylandPaster& through = *portal.paster;
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtk, "Copy meanwhile", "x"));
    ASSERT_TRUE(field.focus());
    const FrontApp::Info into = FrontApp::onWayland(*portal.desktop);
    ASSERT_TRUE(pumpUntil([&] { return through.keyboard() == WaylandPaster::Keyboard::portalNeedsGrant; }));

    // Once the chord has gone (the stand-in types nothing), the user copies, and the copy is on the
    // clipboard before the paste gives up waiting.
    bool pasting = true, copied = false, copiedInTime = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (copied || portal.standIn.record().keys.size() < 6) return;
        copied = true;
        copiedInTime = copy("copied while the paste waited") && clipboardBecomes("copied while the paste waited") && pasting;
    });
    user.start(10);
    EXPECT_EQ(through.paste("never asked for", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::notTaken);
    pasting = false;
    ASSERT_TRUE(copiedInTime);
    EXPECT_EQ(clipboard(), "copied while the paste waited");
    pumpFor(std::chrono::milliseconds(WaylandPaster::restoreLimitMs + 100));
    EXPECT_EQ(clipboard(), "copied while the paste waited");
    // wl-copy serves its copy until the clipboard changes.
    EXPECT_TRUE(testwl::run("wl-copy", {"--clear"}, testwl::clientEnvironment()));
}

// Where the compositor offers its own keyboard, it types the chord: a remote-desktop portal there (another
// desktop's, installed beside it) is not asked, and no dialog of its waits for the user.
TEST_F(PasterWaylandTest, TheCompositorsOwnKeyboardGoesBeforeAnyPortal) {
    testbus::RemoteDesktopPortal standIn(true);
    ASSERT_TRUE(standIn.start(QString::fromStdString(bus.address())));
    wl::PortalKeyboard keyboard(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "portal-beside"), {});
    WaylandPaster through(keyboard);
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtk, "sway with a portal", "x"));
    ASSERT_TRUE(field.focus());
    const FrontApp::Info into = FrontApp::onWayland(wl::WaylandDesktop::shared());
    EXPECT_EQ(through.keyboard(), WaylandPaster::Keyboard::virtualKeyboard);
    EXPECT_EQ(through.paste("no grant needed", qtClipboard(), PasteTarget::windowOf(into)), PasteOutcome::pasted);
    EXPECT_TRUE(field.waitForText("xno grant needed")) << field.text();
    through.askForKeyboard();
    EXPECT_TRUE(standIn.record().selections.empty()) << "the portal was asked for a session";
    EXPECT_TRUE(standIn.record().keys.empty());
    QDBusConnection::disconnectFromBus("portal-beside");
}

// The portal takes key codes: they are the ones that type the chord in the layout of the seat's keyboard.
TEST_F(PasterWaylandTest, ThePortalsChordIsTypedInTheSeatsLayout) {
    PortalDesktop portal(bus.address(), "portal-dvorak", true);
    ASSERT_TRUE(portal.ok());
    WaylandPaster& through = *portal.paster;
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(Toolkit::gtk, "Dvorak desktop", ""));
    ASSERT_TRUE(field.focus());
    const FrontApp::Info into = FrontApp::onWayland(*portal.desktop);

    const std::string dvorak = testxkb::keymapText("us", "dvorak");
    ASSERT_FALSE(dvorak.empty()) << "the system's XKB layouts (xkb-data)";
    LayoutKeyboard typist(dvorak);
    ASSERT_TRUE(typist.ok());
    ASSERT_TRUE(typist.tap(42));  // Shift: types nothing
    ASSERT_TRUE(pumpUntil([&] { return portal.desktop->pasteKeyCodes().v == 52; }))
        << "the compositor describes the Dvorak layout";

    EXPECT_EQ(through.paste("typed on Dvorak", qtClipboard(), PasteTarget::windowOf(into)),
              PasteOutcome::notTaken) << "the stand-in types nothing";
    const std::vector<std::pair<int, uint>> chord = {{42, 1}, {42, 0}, {29, 1}, {52, 1}, {52, 0}, {29, 0}};
    EXPECT_EQ(portal.standIn.record().keys, chord) << "Control, and the key that types \"v\" on Dvorak";
    pumpFor(std::chrono::milliseconds(WaylandPaster::restoreLimitMs + 100));
}

}  // namespace
