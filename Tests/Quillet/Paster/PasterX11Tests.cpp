// The paster and the front-application lookup against a real X server (the fixture's Xvfb), with a
// separate target process holding a focused line edit, and AT-SPI on a private session bus.
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "PasteAnywhere.h"
#include <xcb/xcb.h>

#include "Platform/Accessibility/FocusedText.h"
#include "Platform/Keys/SyntheticKeyLedger.h"
#include "Platform/Keys/X11KeyBackend.h"
#include "PasteTargetClient.h"
#include "PrivateSessionBus.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/Paster.h"
#include "Support/XvfbTest.h"

using namespace std::chrono_literals;
namespace kc = testx::kc;
using testx::ProbeKey;

namespace {

using Target = PasteTargetClient;

QByteArray hex(const std::string& s) { return QByteArray::fromStdString(s).toHex(); }

QByteArray smallPng() {
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(qRgb(200, 30, 40));
    image.setPixel(1, 1, qRgb(0, 90, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class PasterX11Test : public testx::XvfbTest<> {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        clearRootProperty("_NET_ACTIVE_WINDOW");
        testx::application<QGuiApplication>(display, "PasterX11Tests");
        clipboard = QGuiApplication::clipboard();
    }

    void TearDown() override {
        if (client) clearRootProperty("_NET_ACTIVE_WINDOW");
    }

    xcb_atom_t atom(const char* name) {
        auto* c = client->connection();
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(client->connection())).data->root; }
    void clearRootProperty(const char* name) {
        xcb_delete_property(client->connection(), root(), atom(name));
        client->sync();
    }

    // Starts a private session bus and has it start the accessibility bus; the reason when it cannot.
    std::optional<std::string> startAccessibility() {
        bus = std::make_unique<testbus::PrivateSessionBus>();
        if (!bus->ok()) return "no private D-Bus session bus: " + bus->problem();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        QProcess ask;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        ask.setProcessEnvironment(env);
        ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                "org.a11y.Bus.GetAddress"});
        if (!ask.waitForFinished(testwait::kHangBoundMs) || ask.exitCode() != 0)
            return "the accessibility bus does not start (at-spi2-core): " + ask.readAllStandardError().toStdString();
        return std::nullopt;
    }

    std::unique_ptr<testbus::PrivateSessionBus> bus;
    QClipboard* clipboard = nullptr;
};

// What the user had on the clipboard comes back once the target has taken the text.
struct RestoreCase {
    const char* name;
    const char* type;  // nullptr: the clipboard was empty
    QByteArray data;
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class PasterRestoreTest : public PasterX11Test, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(PasterRestoreTest, TargetReceivesTextAndPreviousClipboardComesBack) {
    const auto& c = GetParam();
    Target target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    if (c.type) ASSERT_TRUE(target.copy(c.type, c.data));
    else clipboard->clear();

    ASSERT_TRUE(pasteAnywhere("hi", clipboard));
    // Marked for clipboard managers while it is there. Read from what the clipboard offers before the event
    // loop runs again: on a busy machine the target takes the text later than the restore is due.
    const QMimeData* offered = clipboard->mimeData();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->data("x-kde-passwordManagerHint"), QByteArray("secret"));
    EXPECT_TRUE(target.waitForText("hi")) << "the line edit holds \"" << target.text() << "\"";

    // The restore comes after the delay, later still on a busy machine.
    pumpFor(std::chrono::milliseconds(Paster::restoreDelayMs));
    const QString type = c.type ? c.type : "text/plain";
    std::optional<QByteArray> back;
    pumpUntil([&] { return (back = target.clip(type)) == (c.type ? std::optional(c.data) : std::nullopt); });
    if (c.type) EXPECT_EQ(back, c.data);
    else EXPECT_FALSE(back.has_value()) << "the clipboard should be empty again";
    EXPECT_FALSE(target.clip("x-kde-passwordManagerHint").has_value());
}

INSTANTIATE_TEST_SUITE_P(Clipboard, PasterRestoreTest,
                         ::testing::Values(RestoreCase{"text", "text/plain", "before"},
                                           RestoreCase{"image", "image/png", smallPng()},
                                           RestoreCase{"empty", nullptr, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasterX11Test, CopyMadeBeforeTheRestoreIsKept) {
    Target target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    ASSERT_TRUE(target.copy("text/plain", "before"));
    ASSERT_TRUE(pasteAnywhere("hi", clipboard));
    ASSERT_TRUE(target.waitForText("hi"));
    ASSERT_TRUE(target.copy("text/plain", "mine"));
    pumpFor(std::chrono::milliseconds(Paster::restoreDelayMs + 300));
    EXPECT_EQ(target.clip("text/plain"), QByteArray("mine"));
}

TEST_F(PasterX11Test, SecondPasteBeforeTheRestoreStillRestoresTheUsersClipboard) {
    Target target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    ASSERT_TRUE(target.copy("text/plain", "before"));
    ASSERT_TRUE(pasteAnywhere("one", clipboard));
    ASSERT_TRUE(target.waitForText("one"));
    ASSERT_TRUE(pasteAnywhere("two", clipboard));
    ASSERT_TRUE(target.waitForText("onetwo"));
    std::optional<QByteArray> back;
    EXPECT_TRUE(pumpUntil([&] { return (back = target.clip("text/plain")) == QByteArray("before"); }))
        << "the clipboard holds \"" << back.value_or("(nothing)").toStdString() << "\", not the user's";
}

TEST_F(PasterX11Test, KeyboardGrabbedByAnotherClientLeavesTheTextOnTheClipboard) {
    Target target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    ASSERT_TRUE(target.copy("text/plain", "before"));
    auto* c = client->connection();
    auto* grab = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    free(grab);

    EXPECT_FALSE(pasteAnywhere("hi", clipboard));
    pumpFor(std::chrono::milliseconds(Paster::restoreDelayMs + 200));
    EXPECT_EQ(target.clip("text/plain"), QByteArray("hi"));
    EXPECT_EQ(target.text(), "");

    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    client->sync();
}

TEST_F(PasterX11Test, ClipboardOwnerThatNeverAnswersDoesNotHoldThePasteUp) {
    Target target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    // A second connection takes the clipboard and never reads its requests.
    xcb_connection_t* silent = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(silent));
    const xcb_window_t w = xcb_generate_id(silent);
    const xcb_window_t r = xcb_setup_roots_iterator(xcb_get_setup(silent)).data->root;
    xcb_create_window(silent, XCB_COPY_FROM_PARENT, w, r, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(silent, w, atom("CLIPBOARD"), XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(silent, xcb_get_input_focus(silent), nullptr));

    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(pasteAnywhere("hi", clipboard));
    // The paste gives the owner a second; Qt would wait five for every type it offers.
    EXPECT_LT(t.elapsed(), 4000) << "the paste waited for the silent owner";
    EXPECT_TRUE(target.waitForText("hi"));
    xcb_disconnect(silent);
}

// On a busy machine the clipboard's owner answers late (here it is stopped for a moment, as a loaded desktop
// leaves it without the processor): the paste still takes what the user had, and gives it back.
TEST_F(PasterX11Test, AClipboardOwnerThatAnswersLateGetsItsClipboardBack) {
    Target owner;
    ASSERT_TRUE(owner.start({}, display, nullptr));
    ASSERT_TRUE(owner.copy("text/plain", "before"));
    const auto pid = pid_t(owner.process().processId());
    ::kill(pid, SIGSTOP);
    std::thread thaw([pid] {
        std::this_thread::sleep_for(500ms);
        ::kill(pid, SIGCONT);
    });
    const bool sent = pasteAnywhere("hi", clipboard);
    thaw.join();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(owner.waitForText("hi")) << "the line edit holds \"" << owner.text() << "\"";
    std::optional<QByteArray> back;
    EXPECT_TRUE(pumpUntil([&] { return (back = owner.clip("text/plain")) == QByteArray("before"); }))
        << "the clipboard holds \"" << back.value_or("(nothing)").toStdString() << "\", not the user's";
}

// The keystroke: Ctrl+V, or Ctrl+Shift+V for a terminal; a modifier the user still holds is released first;
// the shortcut listener recognises every one of these keys as the program's own.
struct ChordCase {
    const char* name;
    const char* wmClass;
    std::optional<uint8_t> held;
    std::vector<ProbeKey> expected;
};

void PrintTo(const ChordCase& c, std::ostream* os) { *os << c.name; }

class PasterChordTest : public PasterX11Test, public ::testing::WithParamInterface<ChordCase> {};

TEST_P(PasterChordTest, ProbeWindowReceivesTheChord) {
    const auto& c = GetParam();
    std::mutex mutex;
    std::vector<keys::KeyInput> seen;
    keys::SyntheticKeyLedger::shared().clear();
    keys::X11KeyBackend listener;
    ASSERT_TRUE(listener.start(
        [&](const keys::KeyInput& in) {
            std::lock_guard lock(mutex);
            seen.push_back(in);
            return false;
        },
        [](const std::string&) {}, display));

    client->showProbe();
    client->setProbeWmClass(c.wmClass, c.wmClass);
    if (c.held) {
        client->press(*c.held);
        client->probeKeysUntilMarker();  // the probe's record starts after the held key
    }
    client->sync();
    ASSERT_TRUE(listener.sync());
    {
        std::lock_guard lock(mutex);
        seen.clear();
    }

    ASSERT_TRUE(pasteAnywhere("hi", clipboard));
    EXPECT_EQ(client->probeKeysUntilMarker(), c.expected);
    constexpr int64_t kMacZ = 6;  // the marker key, which comes after the paste
    EXPECT_TRUE(testx::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !seen.empty() && seen.back().type == keys::KeyInput::Type::keyUp && seen.back().key == kMacZ;
    }));
    std::lock_guard lock(mutex);
    size_t own = 0;
    for (const auto& in : seen) own += in.own ? 1 : 0;
    EXPECT_EQ(own, c.expected.size()) << "keys of the paste the listener took for the user's";
}

INSTANTIATE_TEST_SUITE_P(
    Keystroke, PasterChordTest,
    ::testing::Values(
        ChordCase{"editor", "gedit", std::nullopt,
                  {{kc::controlL, true}, {kc::v, true}, {kc::v, false}, {kc::controlL, false}}},
        ChordCase{"terminal", "kitty", std::nullopt,
                  {{kc::controlL, true}, {kc::shiftL, true}, {kc::v, true}, {kc::v, false},
                   {kc::shiftL, false}, {kc::controlL, false}}},
        ChordCase{"xterm", "XTerm", std::nullopt,
                  {{kc::shiftL, true}, {kc::insert, true}, {kc::insert, false}, {kc::shiftL, false}}},
        ChordCase{"heldSuper", "gedit", kc::superL,
                  {{kc::superL, false}, {kc::controlL, true}, {kc::v, true}, {kc::v, false},
                   {kc::controlL, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The front application from the active window's properties.
struct WindowCase {
    const char* name;
    const char* wmClass;           // nullptr: the window has none (its parent does)
    const char* gtkId;             // nullptr: no _GTK_APPLICATION_ID
    const char* leaderName;        // nullptr: no client leader
    bool viaFocus;                 // no _NET_ACTIVE_WINDOW: the input focus tells
    bool vanished;                 // the active window is destroyed before the lookup
    FrontApp::Info expected;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class FrontAppTest : public PasterX11Test, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(FrontAppTest, CurrentDescribesTheActiveWindow) {
    const auto& c = GetParam();
    auto* x = client->connection();
    auto window = [&](xcb_window_t parent) {
        const xcb_window_t w = xcb_generate_id(x);
        xcb_create_window(x, XCB_COPY_FROM_PARENT, w, parent, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(x, w);
        return w;
    };
    auto setString = [&](xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, prop, type, 8, uint32_t(v.size()), v.data());
    };
    const xcb_window_t top = window(root());
    xcb_window_t active = top;
    if (c.wmClass) setString(top, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string(c.wmClass) + '\0' + c.wmClass + '\0');
    else {
        setString(top, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("thunderbird\0thunderbird\0", 24));
        active = window(top);
    }
    if (c.gtkId) setString(top, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"), c.gtkId);
    if (c.leaderName) {
        const xcb_window_t leader = window(root());
        setString(leader, atom("_NET_WM_NAME"), atom("UTF8_STRING"), c.leaderName);
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, top, atom("WM_CLIENT_LEADER"), XCB_ATOM_WINDOW, 32, 1, &leader);
    }
    client->sync();
    if (c.viaFocus) {
        xcb_set_input_focus(x, XCB_INPUT_FOCUS_PARENT, active, XCB_CURRENT_TIME);
    } else {
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                            &active);
    }
    if (c.vanished) xcb_destroy_window(x, top);
    client->sync();

    FrontApp::Info front = FrontApp::current();
    // The window comes with it: a dictation begun now is pasted there only.
    const auto named = FrontApp::x11Window(front);
    if (c.vanished) {
        EXPECT_TRUE(std::holds_alternative<FrontApp::NoWindow>(front.window));
    } else {
        ASSERT_TRUE(named);
        EXPECT_EQ(named->window, top);
    }
    front.window = FrontApp::NoWindow{};
    EXPECT_EQ(front, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FrontAppTest,
    ::testing::Values(
        WindowCase{"wmClass", "Slack", nullptr, nullptr, false, false, {"Slack", "slack", AppCategory::work}},
        WindowCase{"gtkId", "Evolution", "org.gnome.Evolution", nullptr, false, false,
                   {"Evolution", "org.gnome.Evolution", AppCategory::email}},
        WindowCase{"leaderName", "TelegramDesktop", nullptr, "Telegram", false, false,
                   {"Telegram", "telegramdesktop", AppCategory::personal}},
        WindowCase{"unknown", "gedit", nullptr, nullptr, false, false, {"gedit", "gedit", AppCategory::other}},
        WindowCase{"focusedChild", nullptr, nullptr, nullptr, true, false,
                   {"thunderbird", "thunderbird", AppCategory::email}},
        WindowCase{"vanished", "Slack", nullptr, nullptr, false, true, {std::nullopt, std::nullopt, AppCategory::other}}),
    [](const auto& info) { return std::string(info.param.name); });

// With AT-SPI: the character before the caret decides the leading space; a password field gets no keys.
struct FieldCase {
    const char* name;
    std::string initial;
    bool password;
    std::string after;  // the field's text after pasting "world" ("" with password: unchanged)
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class PasterFieldTest : public PasterX11Test, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(PasterFieldTest, FocusedFieldDecides) {
    const auto& c = GetParam();
    if (auto problem = startAccessibility()) GTEST_SKIP() << *problem << "; the accessibility part is not checked";
    Target target;
    QStringList args{"--text", QString::fromLatin1(hex(c.initial))};
    if (c.password) args << "--password";
    ASSERT_TRUE(target.start(args, display, bus.get()));
    // Qt registers with the accessibility bus shortly after its window appears.
    std::optional<accessibility::FocusedText> focused;
    const bool seen = pumpUntil([&] { return (focused = accessibility::focusedText(500ms)).has_value(); });
    ASSERT_TRUE(seen) << "the target's focused field never showed over AT-SPI";
    EXPECT_EQ(focused->password, c.password);

    const bool sent = pasteAnywhere("world", clipboard);
    EXPECT_EQ(sent, !c.password);
    if (c.password) {
        pumpFor(300ms);
        EXPECT_EQ(target.text(), "");
        EXPECT_EQ(target.clip("text/plain"), QByteArray("world"));
    } else {
        EXPECT_TRUE(target.waitForText(c.after)) << "the field holds \"" << target.text() << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Accessibility, PasterFieldTest,
                         ::testing::Values(FieldCase{"afterWord", "hello", false, "hello world"},
                                           FieldCase{"afterBracket", "(", false, "(world"},
                                           FieldCase{"atStart", "", false, "world"},
                                           FieldCase{"password", "secret", true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasterX11Test, ChainedDictationsStaySeparated) {
    if (auto problem = startAccessibility()) GTEST_SKIP() << *problem << "; the accessibility part is not checked";
    Target target;
    ASSERT_TRUE(target.start({}, display, bus.get()));
    ASSERT_TRUE(pumpUntil([&] { return accessibility::focusedText(500ms).has_value(); }))
        << "the target's focused field never showed over AT-SPI";
    ASSERT_TRUE(pasteAnywhere("one", clipboard));
    ASSERT_TRUE(target.waitForText("one"));
    // The second paste must see the field as it is now, not as it was at the first.
    ASSERT_TRUE(pasteAnywhere("two", clipboard));
    EXPECT_TRUE(target.waitForText("one two")) << "the field holds \"" << target.text() << "\"";
}

TEST_F(PasterX11Test, RestoreWaitsForTheTargetToFetchTheText) {
    Target owner;
    ASSERT_TRUE(owner.start({}, display, nullptr));
    ASSERT_TRUE(owner.copy("text/plain", "before"));
    client->showProbe();  // takes the focus; it receives the keys and never fetches the text
    QElapsedTimer sincePaste;
    sincePaste.start();
    ASSERT_TRUE(pasteAnywhere("hi", clipboard));
    pumpFor(std::chrono::milliseconds(Paster::restoreDelayMs + 200));
    // Still the dictation: a slow target must not get the old clipboard. (The marker is not the text, so
    // reading it does not count as fetching.) Only an answer read before the limit says so: on a machine
    // busy enough that the read ends later, the clipboard has rightly come back already.
    const auto marker = owner.clip("x-kde-passwordManagerHint");
    if (sincePaste.elapsed() < Paster::restoreLimitMs) EXPECT_EQ(marker, QByteArray("secret"));
    // By the limit, later on a busy machine, it comes back all the same.
    std::optional<QByteArray> back;
    EXPECT_TRUE(pumpUntil([&] { return (back = owner.clip("text/plain")) == QByteArray("before"); }))
        << "the clipboard holds \"" << back.value_or("(nothing)").toStdString() << "\", not the user's";
}

// A clipboard manager reads every new text at once, and a busy target handles its keys late (here it is
// stopped until the restore is long due): the target still gets the dictation, never the clipboard the
// user had before; the others get that back at the limit, and the target too once it has its text.
TEST_F(PasterX11Test, ALateTargetGetsTheDictationWhateverAClipboardReaderFetched) {
    Target reader;
    ASSERT_TRUE(reader.start({}, display, nullptr));
    ASSERT_TRUE(reader.copy("text/plain", "before"));
    Target target;
    ASSERT_TRUE(target.start({}, display, nullptr));  // takes the focus from the reader
    const auto pid = pid_t(target.process().processId());
    ::kill(pid, SIGSTOP);
    const bool sent = pasteAnywhere("hi", clipboard);
    reader.clip("text/plain");  // as a clipboard manager does, before the target could ask
    std::optional<QByteArray> others;
    const bool givenBack = pumpUntil([&] { return (others = reader.clip("text/plain")) == QByteArray("before"); });
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(givenBack) << "the others' clipboard holds \"" << others.value_or("(nothing)").toStdString() << "\"";
    EXPECT_TRUE(target.waitForText("hi")) << "the line edit holds \"" << target.text() << "\"";
    std::optional<QByteArray> back;
    EXPECT_TRUE(pumpUntil([&] { return (back = target.clip("text/plain")) == QByteArray("before"); }))
        << "the target's clipboard holds \"" << back.value_or("(nothing)").toStdString() << "\"";
    EXPECT_EQ(reader.clip("text/plain"), QByteArray("before"));
}

// The keys go only to the window that was in front when the paste began (paste-last has no window of a
// dictation to name): one raised while the paste asks the clipboard's owner for what it holds gets none.
TEST_F(PasterX11Test, AWindowRaisedWhileThePasteLooksGetsNoKeys) {
    Target target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    // Another client owns the clipboard; when the paste asks it what it holds, it raises a window of its
    // own first, then answers (nothing) and gives the clipboard up.
    xcb_connection_t* other = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t r = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    const xcb_window_t owner = xcb_generate_id(other), raised = xcb_generate_id(other);
    xcb_create_window(other, XCB_COPY_FROM_PARENT, owner, r, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_create_window(other, XCB_COPY_FROM_PARENT, raised, r, 0, 0, 80, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string wmClass("raised\0Raised\0", 14);
    xcb_change_property(other, XCB_PROP_MODE_REPLACE, raised, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(wmClass.size()), wmClass.data());
    xcb_set_selection_owner(other, owner, atom("CLIPBOARD"), XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    ASSERT_TRUE(pumpUntil([&] { return !clipboard->ownsClipboard(); })) << "this process still owns the clipboard";
    std::thread owning([&] {
        const auto end = std::chrono::steady_clock::now() + testwait::kHangBound;
        while (std::chrono::steady_clock::now() < end) {
            xcb_generic_event_t* event = xcb_poll_for_event(other);
            if (!event) {
                pollfd p{xcb_get_file_descriptor(other), POLLIN, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            const bool request = (event->response_type & 0x7f) == XCB_SELECTION_REQUEST;
            if (request) {
                const auto* asked = reinterpret_cast<xcb_selection_request_event_t*>(event);
                xcb_map_window(other, raised);
                xcb_set_input_focus(other, XCB_INPUT_FOCUS_PARENT, raised, XCB_CURRENT_TIME);
                xcb_set_selection_owner(other, XCB_NONE, asked->selection, XCB_CURRENT_TIME);
                xcb_selection_notify_event_t refused{};
                refused.response_type = XCB_SELECTION_NOTIFY;
                refused.time = asked->time;
                refused.requestor = asked->requestor;
                refused.selection = asked->selection;
                refused.target = asked->target;
                refused.property = XCB_NONE;
                xcb_send_event(other, 0, asked->requestor, 0, reinterpret_cast<const char*>(&refused));
                free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
            }
            free(event);
            if (request) return;
        }
    });

    const bool sent = pasteAnywhere("hi", clipboard);
    owning.join();
    EXPECT_FALSE(sent) << "the keys went to the window raised meanwhile";
    EXPECT_EQ(target.clip("text/plain"), QByteArray("hi")) << "the text stays on the clipboard";
    EXPECT_EQ(target.text(), "");
    xcb_disconnect(other);
}

}  // namespace
