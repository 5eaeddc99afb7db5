// The paster on the real sway desktop (Tests/Support/desktops/sway.sh), through data control and the
// virtual keyboard: fields of the toolkits users have get the dictation whoever had the clipboard before, a
// clipboard manager's copy of each selection is not the target's, and the user's clipboard comes back whole.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Support/EventLoop.h"
#include "Support/FixtureFolder.h"
#include "Support/HangBound.h"
#include "Support/ReportingProcess.h"
#include "Support/TempFolder.h"
#include "Support/Wayland.h"

using namespace std::chrono_literals;

namespace {

std::string desktop() { return testfix::folder("QUILLET_TEST_DESKTOP"); }
std::string variable(const std::string& name) { return testfix::envVariable(desktop(), name); }

QProcessEnvironment clientEnvironment() {
    auto env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "XDG_RUNTIME_DIR"})
        env.insert(name, QString::fromStdString(variable(name)));
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("GSETTINGS_BACKEND", "memory");
    env.insert("NO_AT_BRIDGE", "1");
    return env;
}

bool run(const QString& program, const QStringList& args, std::string* output = nullptr) {
    return testwl::run(program, args, clientEnvironment(), output);
}

// The clipboard as another client reads it; nothing when it is empty or could not be read.
std::optional<std::string> clipboard() { return testwl::clipboard(clientEnvironment()); }
bool copy(const std::optional<std::string>& text) {
    return text ? run("wl-copy", {"--", QString::fromStdString(*text)}) : run("wl-copy", {"--clear"});
}

enum class Kind { qt6, gtk4, gtk3, foot };
enum class Owner { target, other, nobody };

// A window with one text field; a terminal's text is what its program was sent.
class Field : public ReportingProcess {
public:
    bool start(Kind kind, const std::string& text, int lateMs = 0) {
        kind_ = kind;
        QString program;
        QStringList args;
        auto env = clientEnvironment();
        switch (kind) {
            case Kind::qt6:
                env.insert("QT_QPA_PLATFORM", "wayland");
                program = PASTE_TARGET_PATH;
                args = {"--text", QByteArray::fromStdString(text).toHex()};
                break;
            case Kind::gtk4:
                env.insert("GDK_BACKEND", "wayland");
                program = "/usr/bin/python3";
                args = {QUILLET_TEST_SUPPORT_DIR "/gtk4-entry.py", "--text", QString::fromStdString(text), "--late", QString::number(lateMs)};
                break;
            case Kind::gtk3:
                env.insert("GDK_BACKEND", "wayland");
                program = "/usr/bin/python3";
                args = {QUILLET_TEST_SUPPORT_DIR "/gtk-entry.py", "--text", QString::fromStdString(text)};
                break;
            case Kind::foot:
                // What the terminal sends its program, written to a file as it comes.
                program = "foot";
                args = {"--app-id", "foot", "--", "/bin/sh", "-c",
                        "stty raw -echo && echo ready && exec cat >" + QString::fromStdString((file_.path() / "typed").string())};
                break;
        }
        process().setProcessEnvironment(env);
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start(program, args);
        if (!process().waitForStarted(testwait::kHangBoundMs)) return false;
        setText(text);
        if (kind == Kind::foot) {
            if (!pumpUntil([&] { return std::ifstream((file_.path() / "typed")).good(); })) return false;
        } else if (!next("ready", testwait::kHangBound)) {
            return false;
        }
        const auto pid = process().processId();
        std::string answer;
        return pumpUntil([&] {
            return run("swaymsg", {"-s", QString::fromStdString(variable("SWAYSOCK")),
                                   "[pid=" + QString::number(pid) + "] focus"}, &answer);
        });
    }

    std::string shown() {
        if (kind_ != Kind::foot) return text();
        std::ifstream in((file_.path() / "typed"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool shows(const std::string& expected) {
        return pumpUntil([&] { return shown() == expected; }, testwait::kHangBound);
    }

    ~Field() {
        if (process().state() != QProcess::NotRunning) process().kill();
    }

private:
    Kind kind_ = Kind::gtk3;
    TempFolder file_;
};

const char* name(Kind k) {
    switch (k) {
        case Kind::qt6: return "Qt 6";
        case Kind::gtk4: return "GTK 4";
        case Kind::gtk3: return "GTK 3";
        case Kind::foot: return "foot";
    }
    return "";
}
const char* name(Owner o) {
    switch (o) {
        case Owner::target: return "its own copy";
        case Owner::other: return "another client's copy";
        case Owner::nobody: return "nothing";
    }
    return "";
}

class PasterSwayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (desktop().empty()) GTEST_SKIP() << "needs the sway desktop (Tests/Support/desktops/sway.sh)";
        ::setenv("WAYLAND_DISPLAY", variable("WAYLAND_DISPLAY").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", variable("XDG_RUNTIME_DIR").c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        ::setenv("QUILLET_HOME", home.path().c_str(), 1);
        eventLoopApplication<QGuiApplication>("PasterSwayTests");
        // No portal here: the compositor's own keyboard.
        portal = std::make_unique<wl::PortalKeyboard>(QDBusConnection(QString()), wl::PortalKeyboard::TokenStore{});
        paster = std::make_unique<WaylandPaster>(*portal);
        ASSERT_EQ(paster->keyboard(), WaylandPaster::Keyboard::virtualKeyboard);
        ASSERT_TRUE(wl::WaylandDesktop::shared().hasDataControl());
        // Applications listen to a new keyboard of the seat a moment after it appears: it is there before the
        // fields open, as a user's keyboard is.
        ASSERT_TRUE(wl::WaylandDesktop::shared().prepareKeyboard());
    }
    void TearDown() override {
        settle();
        paster.reset();
    }

    // Whatever restore is due comes before the next row's clipboard.
    static void settle() {
        QElapsedTimer t;
        t.start();
        pumpUntil([&] { return t.elapsed() > WaylandPaster::restoreLimitMs + 200; }, 10s);
    }

    PasteOutcome paste(const std::string& text) {
        return paster->paste(QString::fromStdString(text), QGuiApplication::clipboard(),
                             PasteTarget::windowOf(FrontApp::onWayland(wl::WaylandDesktop::shared())));
    }

    TempFolder home;
    std::unique_ptr<wl::PortalKeyboard> portal;
    std::unique_ptr<WaylandPaster> paster;
};

// clipboard-owner: text, and a picture it gives only after `slowMs`.
class SlowOwner : public ReportingProcess {
public:
    bool start(const std::string& text, int slowMs) {
        process().setProcessEnvironment(clientEnvironment());
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start(CLIPBOARD_OWNER_PATH, {QString::fromStdString(text), QString::number(slowMs)});
        return process().waitForStarted(testwait::kHangBoundMs) && next("ready", testwait::kHangBound).has_value();
    }
};

struct Row {
    Kind kind;
    Owner owner;
};

// Whoever had the clipboard, the field gets the dictation, and then the clipboard holds what it held.
TEST_F(PasterSwayTest, EachFieldGetsTheDictationWhoeverHadTheClipboard) {
    const Row rows[] = {
        {Kind::qt6, Owner::target},  {Kind::qt6, Owner::other},  {Kind::qt6, Owner::nobody},
        {Kind::gtk4, Owner::target}, {Kind::gtk4, Owner::other}, {Kind::gtk4, Owner::nobody},
        // A GTK 3 entry here takes no Ctrl+C from a virtual keyboard made for it (wtype's), and a terminal's
        // own copy needs its text selected with the pointer: neither has its own copy on the clipboard here.
        {Kind::gtk3, Owner::other}, {Kind::gtk3, Owner::nobody},
        {Kind::foot, Owner::other},  {Kind::foot, Owner::nobody},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(name(row.kind)) + ", the clipboard holding " + name(row.owner));
        const std::string start = row.kind == Kind::foot ? "" : "Note: ";
        std::optional<std::string> before = "copied before " + std::to_string(++n);
        bool selected = false;
        if (row.owner != Owner::target) ASSERT_TRUE(copy(row.owner == Owner::other ? before : std::nullopt));
        if (row.owner == Owner::nobody) before.reset();
        Field field;
        ASSERT_TRUE(field.start(row.kind, start));
        if (row.owner == Owner::target) {
            // The user copies the field's text in it (Ctrl+A, Ctrl+C); the dictation then replaces it, still
            // selected. Shift first: the first key of a keyboard may go to taking its keymap; Control as a
            // modifier: sway's virtual keyboard holds the modifiers its client states, not those of the keys
            // held.
            before = start;
            selected = true;
            for (int attempt = 0; attempt < 3 && clipboard() != before; ++attempt) {
                ASSERT_TRUE(run("wtype", {"-s", "200", "-k", "Shift_L", "-M", "ctrl", "a", "c", "-m", "ctrl"}));
                pumpUntil([&] { return clipboard() == before; }, 2s);
            }
        }
        ASSERT_TRUE(pumpUntil([&] { return clipboard() == before; })) << "the clipboard before: " << clipboard().value_or("-");

        const std::string dictation = "dictated " + std::to_string(n);
        EXPECT_EQ(paste(dictation), PasteOutcome::pasted);
        EXPECT_TRUE(field.shows((selected ? "" : start) + dictation)) << "the field holds \"" << field.shown() << "\"";
        EXPECT_TRUE(pumpUntil([&] { return clipboard() == before; })) << clipboard().value_or("(nothing)");
        settle();
    }
}

// A window that takes keys and has nothing to paste into: Ctrl+V there reads no clipboard.
class NoField : public ReportingProcess {
public:
    bool start() {
        auto env = clientEnvironment();
        env.insert("GDK_BACKEND", "wayland");
        process().setProcessEnvironment(env);
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start("/usr/bin/python3", {QUILLET_TEST_SUPPORT_DIR "/desktops/colour-window.py", "--title",
                                             "No field", "--colour", "808080"});
        if (!process().waitForStarted(testwait::kHangBoundMs) || !next("ready", testwait::kHangBound)) return false;
        const QString pid = QString::number(process().processId());
        return pumpUntil([&] {
            return run("swaymsg", {"-s", QString::fromStdString(variable("SWAYSOCK")), "[pid=" + pid + "] focus"});
        });
    }
    // The window reported the key pressed in it.
    bool got(const QByteArray& key) { return next("key " + key, testwait::kHangBound).has_value(); }
    ~NoField() {
        if (process().state() != QProcess::NotRunning) process().kill();
    }
};

// Only a fetch after the chord is the paste arriving, and a clipboard manager copies each new selection at
// once (wl-paste --watch, as cliphist and clipman run): that copy is not the target's. A target that asks late
// still gets the dictation, not the clipboard before; where nothing asks after the chord (a window with
// nothing to paste into), the paste is not claimed and the text stays on the clipboard.
TEST_F(PasterSwayTest, OnlyAFetchAfterTheChordIsThePasteAClipboardManagersCopyIsNot) {
    for (const bool manager : {false, true}) {
        for (const bool field : {true, false}) {
            SCOPED_TRACE(std::string(manager ? "with a clipboard manager" : "alone") +
                         (field ? ", a field that asks late" : ", a window with no field"));
            QProcess watcher;
            if (manager) {
                watcher.setProcessEnvironment(clientEnvironment());
                watcher.start("wl-paste", {"--watch", "cat"});
                ASSERT_TRUE(watcher.waitForStarted(testwait::kHangBoundMs));
            }
            ASSERT_TRUE(copy("the user's clipboard"));
            if (manager) ASSERT_TRUE(pumpUntil([&] { return watcher.readAllStandardOutput().contains("the user's clipboard"); }));
            if (field) {
                Field late;
                ASSERT_TRUE(late.start(Kind::gtk4, "", 1200));
                EXPECT_EQ(paste("asked for late"), PasteOutcome::pasted);
                EXPECT_TRUE(late.shows("asked for late")) << "the field holds \"" << late.shown() << "\"";
                EXPECT_TRUE(pumpUntil([&] { return clipboard() == "the user's clipboard"; }));
            } else {
                NoField window;
                ASSERT_TRUE(window.start());
                EXPECT_EQ(paste("nobody reads this"), PasteOutcome::notTaken);
                EXPECT_TRUE(window.got("v")) << "the chord reached the window";
                if (manager) EXPECT_TRUE(watcher.readAllStandardOutput().contains("nobody reads this")) << "the manager's copy";
                settle();
                EXPECT_EQ(clipboard(), "nobody reads this");
            }
            watcher.kill();
            watcher.waitForFinished(1000);
            settle();
        }
    }
}

// What Retry copies goes where a paste's text goes: native windows paste it with their own Ctrl+V, and it stays.
TEST_F(PasterSwayTest, TheCopyStepReachesNativeFields) {
    ASSERT_TRUE(copy("the user's clipboard"));
    EXPECT_TRUE(paster->leaveOnClipboard("copied by Retry", QGuiApplication::clipboard()));
    for (const Kind kind : {Kind::qt6, Kind::gtk4}) {
        SCOPED_TRACE(name(kind));
        Field field;
        ASSERT_TRUE(field.start(kind, ""));
        // Shift first: the first key of a keyboard may go to taking its keymap.
        ASSERT_TRUE(run("wtype", {"-s", "200", "-k", "Shift_L", "-M", "ctrl", "v", "-m", "ctrl"}));
        EXPECT_TRUE(field.shows("copied by Retry")) << "the field holds \"" << field.shown() << "\"";
    }
    settle();
    EXPECT_EQ(clipboard(), "copied by Retry");
}

// One format of the user's clipboard that its owner is slow to give leaves the others to come back.
TEST_F(PasterSwayTest, ASlowFormatDoesNotEmptyTheClipboardThatComesBack) {
    SlowOwner owner;
    ASSERT_TRUE(owner.start("held by a slow owner", 1500));
    Field field;
    ASSERT_TRUE(field.start(Kind::gtk3, ""));
    EXPECT_EQ(paste("over a slow owner"), PasteOutcome::pasted);
    EXPECT_TRUE(field.shows("over a slow owner")) << field.shown();
    EXPECT_TRUE(pumpUntil([&] { return clipboard() == "held by a slow owner"; }))
        << clipboard().value_or("(nothing)");
}

// clipboard-owner --keep: a clipboard keeper, which takes each new selection over with a copy of its text.
class Keeper : public ReportingProcess {
public:
    bool start() {
        process().setProcessEnvironment(clientEnvironment());
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start(CLIPBOARD_OWNER_PATH, {"--keep"});
        return process().waitForStarted(testwait::kHangBoundMs) && next("ready", testwait::kHangBound).has_value();
    }
    bool kept(const std::string& text) { return next("kept " + QByteArray::fromStdString(text), testwait::kHangBound).has_value(); }
    ~Keeper() {
        if (process().state() != QProcess::NotRunning) process().kill();
    }
};

// With a clipboard keeper (wl-clip-persist, clipman's persist mode), the target reads the keeper's copy of the
// dictation: nothing tells whether it did, so the paste says it could not be confirmed, and the user's
// clipboard still comes back (the keeper then keeps that).
TEST_F(PasterSwayTest, WithAClipboardKeeperThePasteIsUnconfirmedAndTheClipboardComesBack) {
    Keeper keeper;
    ASSERT_TRUE(keeper.start());
    ASSERT_TRUE(copy("the user's clipboard"));
    ASSERT_TRUE(keeper.kept("the user's clipboard"));
    Field field;
    ASSERT_TRUE(field.start(Kind::gtk4, ""));
    EXPECT_EQ(paste("kept dictation"), PasteOutcome::unconfirmed);
    EXPECT_TRUE(keeper.kept("kept dictation"));
    EXPECT_TRUE(field.shows("kept dictation")) << "the field holds \"" << field.shown() << "\"";
    EXPECT_TRUE(pumpUntil([&] { return clipboard() == "the user's clipboard"; })) << clipboard().value_or("(nothing)");
}

// A reader that polls the clipboard (a manager, a history tool) fetches the dictation after the keys too: once
// it has been seen fetching the clipboard by itself, a fetch after the keys is not taken for the target's, and
// the paste says it could not be confirmed; into a window that ignores the keys, the text is not claimed.
TEST_F(PasterSwayTest, WithAReaderThatPollsAFetchAfterTheKeysIsNotClaimed) {
    ASSERT_TRUE(copy("the user's clipboard"));
    QProcess poller;
    poller.setProcessEnvironment(clientEnvironment());
    poller.start("/bin/sh", {"-c", "while :; do wl-paste -n >/dev/null 2>&1; sleep 0.25; done"});
    ASSERT_TRUE(poller.waitForStarted(testwait::kHangBoundMs));
    {
        Field field;
        ASSERT_TRUE(field.start(Kind::gtk4, ""));
        const PasteOutcome first = paste("before the reader was seen");
        EXPECT_TRUE(first == PasteOutcome::pasted || first == PasteOutcome::unconfirmed);
        EXPECT_TRUE(field.shows("before the reader was seen")) << "the field holds \"" << field.shown() << "\"";
        EXPECT_TRUE(pumpUntil([&] { return clipboard() == "the user's clipboard"; }));
    }
    // The reader fetches the clipboard given back, which no paste waits for.
    pumpFor(2s);
    NoField window;
    ASSERT_TRUE(window.start());
    EXPECT_EQ(paste("nobody reads this"), PasteOutcome::unconfirmed);
    EXPECT_TRUE(window.got("v")) << "the chord reached the window";
    EXPECT_TRUE(pumpUntil([&] { return clipboard() == "the user's clipboard"; })) << clipboard().value_or("(nothing)");
    poller.kill();
    poller.waitForFinished(1000);
}

// A clipboard larger than a pipe holds (a long text, a picture) comes back whole after each of two dictations:
// after the first, the clipboard is the program's own offer of it, which the second one's snapshot reads.
TEST_F(PasterSwayTest, ALargeClipboardComesBackWholeAcrossTwoDictations) {
    std::string text;
    for (int i = 0; text.size() < 100'000; ++i) text += "line " + std::to_string(i) + " of a long text\n";
    std::string picture = "\x89PNG\r\n\x1a\n";
    for (uint32_t x = 1; picture.size() < 300'000; x = x * 1103515245u + 12345u) picture += char(x >> 16);
    struct Case {
        const char* name;
        std::string type;
        const std::string& bytes;
    };
    const Case cases[] = {{"100 KB of text", "text/plain;charset=utf-8", text}, {"a 300 KB picture", "image/png", picture}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testwl::copyAs(c.type, c.bytes, clientEnvironment()));
        const auto held = [&] { return testwl::clipboard(clientEnvironment(), c.type) == c.bytes; };
        ASSERT_TRUE(pumpUntil(held));
        Field field;
        ASSERT_TRUE(field.start(Kind::gtk4, ""));
        for (const char* dictation : {"first dictation", "second dictation"}) {
            SCOPED_TRACE(dictation);
            EXPECT_EQ(paste(dictation), PasteOutcome::pasted);
            settle();
            EXPECT_TRUE(pumpUntil(held)) << "the clipboard holds " << testwl::clipboard(clientEnvironment(), c.type).value_or("nothing").size()
                                         << " bytes of " << c.type;
        }
        EXPECT_TRUE(field.shows("first dictationsecond dictation")) << "the field holds \"" << field.shown() << "\"";
    }
}

}  // namespace
