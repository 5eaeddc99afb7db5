// The built program on each real desktop (Tests/Support/desktops), started as a user starts it, with the
// private sound server: one dictation per row of a table of where the text goes (a Qt 6, GTK 4 or GTK 3
// field, a terminal, an X11 field on XWayland), who had the clipboard before (the field itself, another
// Wayland program, an X11 program, nobody) and how the shortcut came (the desktop's shortcuts portal, its key
// bindings, the bar's pill). Every row holds the user's view of it: the dictation in the field and nowhere else, nothing else
// typed (the next plain key types plainly), the clipboard as it was, and the history row saying it was pasted.
// A window with no field gets the chord and reads nothing: its row says the text was not pasted and the
// clipboard keeps it. A row whose fault is known today says so and is skipped.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRegularExpression>
#include <string>
#include <utility>
#include <vector>

#include "CompositorBindings.h"
#include "ProgramDesktop.h"
#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Support/RealDesktop.h"
#include "Support/Wayland.h"

namespace {

using Kind = testdesk::Field::Kind;
enum class Owner { target, wayland, x11, nobody };
enum class Source { portal, bindings, kde, pill };

struct Row {
    std::string desktop;
    Kind target;
    Owner owner;
    Source source;
    std::string fault;  // why the row is skipped today; "" when it runs
    // The dictation goes into a field of the program's own (its dictionary's Add a word), clicked into with
    // the desktop's pointer: `target` is not opened.
    bool ownWindow = false;
    int heldMs = 0;     // a shortcut press's row: how long paste-last is held
    bool escape = false;  // ... or Escape during a hands-free dictation
    bool spaceFirst = false;  // the hold chord let go Space first, the modifiers held 0.5 s longer
};

std::string toText(Kind k) {
    switch (k) {
        case Kind::qt6: return "qt6";
        case Kind::gtk4: return "gtk4";
        case Kind::gtk3: return "gtk3";
        case Kind::terminal: return "terminal";
        case Kind::xwayland: return "xwayland";
        case Kind::noField: return "noField";
    }
    return "?";
}
std::string toText(Owner o) {
    switch (o) {
        case Owner::target: return "itsOwnCopy";
        case Owner::wayland: return "waylandCopy";
        case Owner::x11: return "x11Copy";
        case Owner::nobody: return "noClipboard";
    }
    return "?";
}
std::string toText(Source s) {
    switch (s) {
        case Source::portal: return "portal";
        case Source::bindings: return "bindings";
        case Source::kde: return "kdeService";
        case Source::pill: return "pill";
    }
    return "?";
}

std::string rowName(const Row& r) {
    if (r.ownWindow) return r.desktop + "_ownWindow_" + toText(r.owner) + "_" + toText(r.source);
    const std::string name = r.desktop + "_" + toText(r.target) + "_" + toText(r.owner) + "_" + toText(r.source);
    if (r.escape) return name + "_escapeHandsFree";
    if (r.spaceFirst) return name + "_spaceLetGoFirst";
    return r.heldMs ? name + "_pasteLastHeld" + std::to_string(r.heldMs) + "ms" : name;
}

void PrintTo(const Row& r, std::ostream* out) { *out << rowName(r); }

// The rows that make sense on each desktop: every target, every previous owner and every way the desktop has
// of giving the shortcut at least once, not their whole product (each row is a dictation through the
// recognizer).
std::vector<Row> table() {
    std::vector<Row> rows;
    const auto add = [&rows](const std::string& desktop, Source source, std::vector<Row> some) {
        for (Row& r : some) {
            r.desktop = desktop;
            r.source = source;
            rows.push_back(r);
        }
    };
    // sway: no shortcuts portal; its bindings run `quillet --shortcut`.
    add("sway", Source::bindings,
        {{"", Kind::gtk3, Owner::wayland, {}, ""},
         {"", Kind::qt6, Owner::target, {}, ""},
         {"", Kind::gtk4, Owner::target, {}, ""},
         {"", Kind::qt6, Owner::nobody, {}, ""},
         {"", Kind::gtk4, Owner::x11, {}, ""},
         {"", Kind::terminal, Owner::wayland, {}, ""},
         {"", Kind::xwayland, Owner::nobody, {}, ""},
         {"", Kind::noField, Owner::wayland, {}, ""}});
    // KDE's own global-shortcut service, push-to-talk on the chord it bound for Right Ctrl alone, Ctrl+Alt+Space.
    const std::vector<Row> kdeService = {{"", Kind::gtk3, Owner::wayland, {}, ""},
                                         {"", Kind::qt6, Owner::target, {}, ""},
                                         {"", Kind::gtk4, Owner::x11, {}, ""},
                                         {"", Kind::terminal, Owner::nobody, {}, ""},
                                         {"", Kind::xwayland, Owner::wayland, {}, ""},
                                         {"", Kind::noField, Owner::x11, {}, ""}};
    // KDE Plasma 5.27: its portal binds nothing, so KDE's service does.
    add("kde5", Source::kde, kdeService);
    add("kde5", Source::kde, {{"", Kind::gtk3, Owner::wayland, {}, "", true}});
    // The bar's pill, clicked with the desktop's pointer: a hands-free dictation, ended by its stop button.
    add("kde5", Source::pill,
        {{"", Kind::gtk3, Owner::wayland, {}, ""},
         {"", Kind::qt6, Owner::nobody, {}, ""},
         {"", Kind::xwayland, Owner::x11, {}, ""}});
    // Plasma 6.3 as the program runs from its build (./scripts/run.sh): its desktop entry is not installed, so
    // the portal cannot take its application id, and KDE's own service binds the shortcuts.
    add("plasma6", Source::kde, kdeService);
    add("plasma6", Source::kde, {{"", Kind::gtk3, Owner::wayland, {}, "", true}});
    // Plasma 6.3 with the program's desktop entry installed, as a package installs it: the portal takes its
    // application id, binds the shortcuts at once (it opens System Settings' Shortcuts page beside, to show
    // them, and waits for nothing there) and holds push-to-talk through Activated and Deactivated.
    add("plasma6", Source::portal,
        {{"", Kind::qt6, Owner::wayland, {}, ""},
         {"", Kind::gtk3, Owner::nobody, {}, ""},
         {"", Kind::xwayland, Owner::x11, {}, ""}});
    // GNOME: 43 has no shortcuts portal and its custom shortcuts run a command on press only; 48 has the
    // portal.
    add("gnome43", Source::bindings,
        {{"", Kind::gtk3, Owner::wayland, {}, ""},
         {"", Kind::qt6, Owner::target, {}, ""},
         {"", Kind::gtk4, Owner::x11, {}, ""},
         {"", Kind::terminal, Owner::nobody, {}, ""},
         {"", Kind::xwayland, Owner::wayland, {}, ""},
         {"", Kind::noField, Owner::wayland, {}, ""}});
    // GNOME 48: the portal, with the program's desktop entry installed, its dialog answered by the test. The
    // clipboard goes through the portal's Clipboard, given back while the rig's reader still asks for the
    // dictation every few milliseconds.
    add("gnome48", Source::portal,
        {{"", Kind::gtk3, Owner::wayland, {}, ""},
         {"", Kind::qt6, Owner::target, {}, ""},
         {"", Kind::gtk4, Owner::x11, {}, ""},
         {"", Kind::terminal, Owner::nobody, {}, ""},
         {"", Kind::xwayland, Owner::wayland, {}, ""},
         {"", Kind::noField, Owner::x11, {}, ""}});
    add("gnome48", Source::pill, {{"", Kind::gtk3, Owner::wayland, {}, ""}});
    add("gnome48", Source::portal, {{"", Kind::gtk3, Owner::wayland, {}, "", true}});
    // The hold chord let go Space first, Ctrl and Alt 0.5 s later: the desktops report the release at Space.
    for (auto [desktop, source] : {std::pair{"kde5", Source::kde}, std::pair{"plasma6", Source::kde},
                                   std::pair{"gnome48", Source::portal}}) {
        Row r{desktop, Kind::qt6, Owner::wayland, source, ""};
        r.spaceFirst = true;
        rows.push_back(r);
    }
    return rows;
}

class DesktopDictation : public ProgramDesktop, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        const Row& row = GetParam();
        if (testdesk::name() != row.desktop)
            GTEST_SKIP() << "runs on the " << row.desktop << " desktop (its CTest test), not " << testdesk::name();
        if (testdesk::folder().empty())
            GTEST_SKIP() << "the " << row.desktop << " desktop is not in this tree (Tests/Support/desktops/"
                         << row.desktop << ".sh is missing)";
        ProgramDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!rig) GTEST_SKIP() << "needs the private sound server";
        const QProcessEnvironment desktop = testdesk::environment(QProcessEnvironment());
        for (const QString& key : desktop.keys())
            if (key != "XDG_RUNTIME_DIR" && key != "DISPLAY") extra.insert(key, desktop.value(key));
        if (row.source == Source::bindings && row.desktop == "sway") relay = std::make_unique<testwl::Relay>();
    }
    void TearDown() override {
        for (const std::string& keys : bound) testwl::unbind(keys);
        ProgramDesktop::TearDown();
    }

    // The desktop as it is now, as `name`.png among the table's screenshots, kept past the row's own folder:
    // the path to give in a failure.
    static std::string keepShot(const std::string& name) {
        const std::string shot = std::string(DESKTOP_SHOTS_DIR) + "/" + name + ".png";
        fs::create_directories(DESKTOP_SHOTS_DIR);
        return testdesk::screenshot(shot) ? shot : "no screenshot";
    }
    std::string keptShot(const std::string& what) { return keepShot("failed-" + rowName(GetParam()) + "-" + what); }

    // Spoken by espeak-ng, as the microphone takes it.
    std::string speech(const std::string& sentence) {
        const std::string wav = rig->dir + "/table-speech.wav";
        PulseRig::run("espeak-ng -v en-us+f3 -s 150 -w " + rig->dir + "/table-spoken.wav '" + sentence + "' && sox " +
                      rig->dir + "/table-spoken.wav -r 16000 -c 1 -b 16 " + wav);
        return wav;
    }
    void play(const std::string& wav) {
        QProcess p;
        p.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(wav)});
        ASSERT_TRUE(p.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(pumpUntil([&] { return p.state() == QProcess::NotRunning; }));
    }
    std::vector<Transcript> rows() {
        try {
            return Store(folder / "home" / "data.sqlite").transcripts();
        } catch (const std::exception&) {
            return {};
        }
    }
    bool logged(const std::string& line, size_t from = 0) {
        return pumpUntil([&] { return log().find(line, from) != std::string::npos; });
    }

    // sway: the relayed command that contains `part`, run in the program's environment, as the binding's
    // command runs in the user's session.
    void runRelayed(const std::string& part) {
        std::string found;
        ASSERT_TRUE(pumpUntil([&] {
            for (auto& line : relay->take()) commands.push_back(line);
            for (; taken < commands.size(); ++taken)
                if (commands[taken].find(part) != std::string::npos) {
                    found = commands[taken++];
                    return true;
                }
            return false;
        })) << "no relayed command with " << part;
        std::string out;
        ASSERT_TRUE(testdesk::run("/bin/bash", {"-c", QString::fromStdString(found)}, environment(), &out))
            << found << ": " << out;
    }

    // GNOME: Settings' custom shortcut for hands-free (its command as Settings gives it, on Ctrl+Space), written
    // where GNOME's Settings writes it; GNOME runs it on the press only, so push-to-talk cannot be held there.
    void bindCustomShortcut() {
        const PrefsSnapshot defaults;
        std::string command;
        for (const std::string& line : Hotkey::compositorLines({defaults.ptt, defaults.handsFree, defaults.pasteLast},
                                                               QUILLET_PROGRAM))
            if (line.rfind("bindsym ", 0) == 0 && line.find("hands-free press") != std::string::npos)
                command = line.substr(line.find(" exec ") + 6);
        ASSERT_FALSE(command.empty());
        const QString settings = QString::fromStdString(testdesk::folder() + "/gsettings");
        const QString path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quillet/";
        const QString schema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:" + path;
        const auto set = [&](const QString& s, const QString& key, const QString& value) {
            std::string out;
            ASSERT_TRUE(testdesk::run(settings, {"set", s, key, value}, environment(), &out)) << out;
        };
        set(schema, "name", "Tavro hands-free");
        // The command runs in the desktop's session, whose data folder the program of the test does not
        // share: it is given the program's, as a user's session and program have the same.
        set(schema, "command", QString::fromStdString("env QUILLET_HOME=" + (folder / "home").string() + " " + command));
        set(schema, "binding", "<Control>space");
        set("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings", "['" + path + "']");
    }

    // Holds push-to-talk (Right Ctrl, the default) through the desktop's keyboard while the speech plays. sway's
    // virtual keyboard lets its keys go when the call ends, so there the key is held within one call and the
    // bindings' two commands, relayed, run around the speech, as a held key's press and release.
    void dictate(const std::string& wav) {
        const size_t from = log().size();
        const QStringList handsFree = {"down", "Control_L", "key", "space", "up", "Control_L"};
        if (GetParam().source == Source::pill) {
            // The bar sits at the bottom of the screen, in the middle: the idle pill (40 x 8) there, and the
            // hands-free pill (132 x 34) with its stop button at its right end.
            ASSERT_TRUE(pumpUntil([&] {
                return testdesk::keys({"click", "640", "783"}) &&
                       pumpUntil([&] { return log().find("recording started", from) != std::string::npos; }, 2s);
            })) << log();
            play(wav);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(testdesk::keys({"click", "690", "770"}));
            if (!logged("recording stopping", from)) {
                testdesk::screenshot((folder / "screen.png").string());
                FAIL() << "the pill's stop button did not stop it (" << (folder / "screen.png").string() << ")\n" << log();
            }
            return;
        }
        if (GetParam().desktop == "gnome43") {
            // The custom shortcut is ready once gsd-media-keys has taken its keys: until then a press is lost.
            ASSERT_TRUE(pumpUntil([&] {
                return testdesk::keys(handsFree) && pumpUntil([&] { return log().find("recording started", from) != std::string::npos; }, 2s);
            })) << log();
            play(wav);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(testdesk::keys(handsFree));
            ASSERT_TRUE(logged("recording stopping", from)) << log();
            return;
        }
        // KDE's service and the portals bind Right Ctrl alone as the hold chord, Ctrl+Alt+Space.
        const bool chord = GetParam().source == Source::kde || GetParam().source == Source::portal;
        // Whatever fails below, the keys held are let go: a key left down in the desktop's keyboard would
        // repeat into every row after this one.
        struct Release {
            QStringList keys;
            ~Release() {
                if (!keys.isEmpty()) testdesk::keys(keys);
            }
        } release;
        if (relay) {
            ASSERT_TRUE(testdesk::keys({"down", "Control_R", "sleep", "300", "up", "Control_R"}));
            runRelayed("push-to-talk press");
        } else if (chord) {
            release.keys = {"up", "space", "up", "Alt_L", "up", "Control_L"};
            // As a hand often lets go: the key first, the modifiers a while later.
            if (GetParam().spaceFirst) release.keys = {"up", "space", "sleep", "500", "up", "Alt_L", "up", "Control_L"};
            ASSERT_TRUE(testdesk::keys({"down", "Control_L", "down", "Alt_L", "down", "space"}));
        } else {
            release.keys = {"up", "Control_R"};
            ASSERT_TRUE(testdesk::keys({"down", "Control_R"}));
        }
        ASSERT_TRUE(logged("recording started", from)) << log();
        play(wav);
        if (HasFatalFailure()) return;
        if (relay) runRelayed("push-to-talk release");
        else ASSERT_TRUE(testdesk::keys(std::exchange(release.keys, {})));
        ASSERT_TRUE(logged("recording stopping", from)) << log();
    }

    // The program's desktop entry, installed where the desktop's portal looks (its data folder), as a package
    // installs it: the portal takes the program's application id only for an application it knows. Its command
    // is one the portal finds in the Debian 13 root it runs in.
    void installDesktopEntry() {
        std::ifstream in(std::string(QUILLET_SOURCE_DIR) + "/share/applications/org.quillet.Quillet.desktop");
        std::ofstream out(testdesk::variable("QUILLET_DESKTOP_RUNTIME") + "/data/applications/org.quillet.Quillet.desktop");
        for (std::string line; std::getline(in, line);)
            out << (line == "Exec=quillet" ? "Exec=/usr/bin/env quillet" : line) << "\n";
        ASSERT_TRUE(out.good());
    }

    // Run from its build, as ./scripts/run.sh runs it: no desktop entry, which a portal row before installed, so
    // KDE's own service binds on Plasma 6.
    static void removeDesktopEntry() {
        std::error_code none;
        fs::remove(testdesk::variable("QUILLET_DESKTOP_RUNTIME") + "/data/applications/org.quillet.Quillet.desktop", none);
    }

    // GNOME 48: the first bind of the desktop's session opens Settings' "Add Keyboard Shortcuts" dialog, behind
    // the program's window; the user brings it to the front (Super+Tab) and presses Add, with the compositor's
    // pointer, where GNOME places it: the middle of the screen. Add is lit while the dialog is in front. Later
    // binds of the same session are answered without it.
    void addKeyboardShortcuts() {
        const std::string shot = (folder / "screen.png").string();
        const auto screen = [&] { return testdesk::screenshot(shot) ? QImage(QString::fromStdString(shot)) : QImage(); };
        // Add's blue, lighter under the pointer (a click a busy dialog did not take yet leaves it there).
        const auto addLit = [](const QImage& now) {
            if (now.isNull()) return false;
            const QColor c = now.pixelColor(825, 253);
            return c.blue() > 200 && c.red() < 130;
        };
        // A busy shell may take the Super of Super+Tab alone, as the key that opens its overview, whose dark grey
        // is then where the wallpaper was: the user leaves it (Escape) and tries again.
        const auto overview = [](const QImage& now) {
            if (now.isNull()) return false;
            const QColor c = now.pixelColor(60, 400);
            return c.red() < 60 && c.green() < 60 && c.blue() < 60;
        };
        ASSERT_TRUE(pumpUntil([&] {
            if (log().find("the desktop bound push-to-talk") != std::string::npos) return true;
            QImage now = screen();
            if (!overview(now) && !addLit(now) && testdesk::keys({"down", "Super_L", "key", "Tab", "up", "Super_L"}))
                now = screen();
            if (overview(now)) testdesk::keys({"key", "Escape"});
            else if (addLit(now)) testdesk::keys({"click", "839", "253"});
            return false;
        })) << "the shortcuts were not bound, nor did the Add Keyboard Shortcuts dialog come (" << keptShot("add-dialog")
            << ")\n" << log();
    }

    // GNOME: the first paste of a launch opens the portal's "Remote desktop" dialog. A first dictation, into a
    // field of its own, brings it; the user turns on "Allow remote interaction" and presses Share, with the
    // compositor's pointer. Where they are is where GNOME places the dialog: the middle of the screen on 43, over
    // the program's window on 48; the switch is on once Share turns from pale to full blue.
    void allowRemoteInteraction(const std::string& wav) {
        // Where GNOME 43 and GNOME 48 put the switch and Share.
        const bool g43 = GetParam().desktop == "gnome43";
        const QPoint toggle = g43 ? QPoint(820, 340) : QPoint(885, 322);
        const QPoint sharePlace = g43 ? QPoint(842, 288) : QPoint(922, 188);
        const auto click = [](QPoint p) {
            return testdesk::keys({"click", QString::number(p.x()), QString::number(p.y())});
        };
        const std::string shot = (folder / "screen.png").string();
        if (g43) {
            // GNOME 43 may open the dialog below the window in front (its focus-stealing prevention), and the
            // program's window covers the middle of the screen, where the dialog opens: the user puts that window
            // away first, once it shows (a click on its title bar, then Super+H), until the desktop shows there.
            const auto middleClear = [&] {
                if (!testdesk::screenshot(shot)) return false;
                const QColor c = QImage(QString::fromStdString(shot)).pixelColor(640, 450);
                return c.red() < 60 && c.blue() > 100;
            };
            ASSERT_TRUE(pumpUntil([&] { return !middleClear(); }))
                << "the program's window did not show (" << keptShot("remote-desktop") << ")";
            ASSERT_TRUE(pumpUntil([&] {
                return middleClear() ||
                       (click(QPoint(900, 102)) && testdesk::keys({"down", "Super_L", "key", "h", "up", "Super_L"}) &&
                        pumpUntil(middleClear, 3s));
            })) << "the program's window did not go (" << keptShot("remote-desktop") << ")";
        }
        testdesk::Field first;
        ASSERT_TRUE(first.start(Kind::gtk3, "First: "));
        const size_t had = rows().size();
        dictate(wav);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([&] { return rows().size() > had; }, 150s)) << log();
        if (g43) {
            // GNOME 43's dialog is lit once Share is full blue; the switch is clicked until it is.
            const auto shareLit = [&] {
                if (!testdesk::screenshot(shot)) return false;
                const QColor c = QImage(QString::fromStdString(shot)).pixelColor(sharePlace.x(), sharePlace.y());
                return c.blue() > 180 && c.red() < 90;
            };
            // A click turns the switch on, and another off again: on a busy desktop it takes a while to show.
            ASSERT_TRUE(pumpUntil(
                [&] { return shareLit() || (click(toggle) && pumpUntil([&] { return shareLit(); }, 5s)); }, 90s))
                << "the Remote desktop dialog did not come, or its switch did not turn on (" << keptShot("remote-desktop") << ")";
            ASSERT_TRUE(click(sharePlace));
            ASSERT_TRUE(pumpUntil([&] { return !shareLit(); })) << "the dialog stayed (" << keptShot("remote-desktop") << ")";
            return;
        }
        // GNOME 48's Share, pale until the switch is on, then GNOME's blue; the program's window behind it has a
        // blue of its own there, with less green.
        const auto share = [&]() -> std::optional<bool> {
            if (!testdesk::screenshot(shot)) return std::nullopt;
            const QColor c = QImage(QString::fromStdString(shot)).pixelColor(sharePlace.x(), sharePlace.y());
            if (c.blue() > 180 && c.red() < 90 && c.green() > 100) return true;
            if (c.blue() > 200 && c.red() > 120 && c.red() < 200) return false;
            return std::nullopt;
        };
        ASSERT_TRUE(pumpUntil([&] { return share().has_value(); })) << "the Remote desktop dialog did not come (" << keptShot("remote-desktop") << ")";
        ASSERT_TRUE(pumpUntil([&] { return share() == true || (click(toggle) && share() == true); }))
            << "the Remote desktop dialog's switch did not turn on (" << keptShot("remote-desktop") << ")";
        ASSERT_TRUE(click(sharePlace));
        ASSERT_TRUE(pumpUntil([&] { return !share().has_value(); })) << "the dialog stayed (" << keptShot("remote-desktop") << ")";
        // The first paste goes on once the dialog is answered; the row's dictation waits until it is done,
        // as the program takes no new dictation before.
        ASSERT_TRUE(pumpUntil([&] {
            const auto now = rows();
            return now.size() > had && now[0].error.has_value();
        })) << "the first paste did not end\n" << log();
    }

    // The program's window as the X server has it: its left, top, width and height on the screen. Where the
    // window manager frames it (GNOME's title bar), the framed window inside, which names itself the same.
    std::optional<std::array<int, 4>> frame(const std::string& title) const {
        QProcess tree;
        tree.start("xwininfo", {"-display", QString::fromStdString(display), "-root", "-tree"});
        tree.waitForFinished(testwait::kHangBoundMs);
        std::optional<std::array<int, 4>> found;
        // 0x1e00003 "Tavro Beta": ("quillet" "quillet")  920x620+0+37  +176+121
        const QRegularExpression line("\"" + QRegularExpression::escape(QString::fromStdString(title)) +
                                      "\".*\\s(\\d+)x(\\d+)[+-]-?\\d+[+-]-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
        for (const QByteArray& text : tree.readAllStandardOutput().split('\n')) {
            const auto m = line.match(QString::fromUtf8(text));
            if (!m.hasMatch()) continue;
            const std::array<int, 4> at = {m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                                           m.captured(2).toInt()};
            if (!found || at[1] > (*found)[1]) found = at;
        }
        return found;
    }

    // A dictation into the program's own field: the dictionary's Add a word, opened with the pointer as a user
    // does. It goes into the field as typed: the clipboard is not touched, the row says nothing went wrong, and
    // Add keeps the word.
    void ownWindowRow(const std::optional<std::string>& previous, const std::string& wav) {
        const auto window = frame("Tavro Beta");
        ASSERT_TRUE(window) << "the program's window was not found";
        const auto [x, y, width, height] = *window;
        const auto click = [](int cx, int cy) { return testdesk::keys({"click", QString::number(cx), QString::number(cy)}); };
        // The side bar's Dictionary, then its page's Add word (at the window's top right).
        ASSERT_TRUE(pumpUntil([&] { return click(x + 77, y + 100) && click(x + width - 75, y + 43) && pumpUntil([&] { return hasWindow("Add a word"); }, 2s); }))
            << keepShot("failed-" + rowName(GetParam()) + "-no-sheet");
        const size_t had = rows().size();
        const size_t dictated = log().size();
        dictate(wav);
        if (HasFatalFailure()) return;
        std::vector<Transcript> kept;
        ASSERT_TRUE(pumpUntil([&] { return (kept = rows()).size() > had; }, 150s)) << log();
        const std::string text = kept[0].useRaw ? kept[0].rawText : kept[0].formattedText;
        ASSERT_FALSE(text.empty()) << "nothing heard";
        EXPECT_TRUE(pumpUntil([&] { return testdesk::clipboard() == previous; }))
            << "the clipboard holds \"" << testdesk::clipboard().value_or("(nothing)") << "\"";
        // Add (the sheet's default button) keeps what the field holds.
        ASSERT_TRUE(testdesk::keys({"key", "Return"}));
        std::vector<DictEntry> words;
        EXPECT_TRUE(pumpUntil([&] {
            try {
                words = Store(folder / "home" / "data.sqlite").words();
            } catch (const std::exception&) {
                return false;
            }
            return words.size() == 1;
        })) << keepShot(rowName(GetParam()));
        if (words.size() == 1) {
            EXPECT_EQ(words[0].word, text);
        }
        // By now the paste has answered: the row has no note, and the log no failed or skipped paste.
        EXPECT_EQ(rows()[0].error, std::nullopt) << log();
        for (const char* wrong : {"paste failed", "paste skipped", "paste not taken", "paste unconfirmed"})
            EXPECT_EQ(log().find(wrong, dictated), std::string::npos) << log();
        keepShot(rowName(GetParam()));
    }

    std::unique_ptr<testwl::Relay> relay;
    std::vector<std::string> commands;
    size_t taken = 0;
    std::vector<std::string> bound;
};

TEST_P(DesktopDictation, Row) {
    const Row& row = GetParam();
    if (!row.fault.empty()) GTEST_SKIP() << row.fault;
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    const std::string wav = speech("please call me back tonight");
    if (row.source == Source::portal) installDesktopEntry();
    if (HasFatalFailure()) return;
    if (row.source == Source::kde) removeDesktopEntry();
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    if (row.source == Source::bindings) {
        ASSERT_TRUE(logged(row.desktop == "gnome43" ? "shortcuts through GNOME's custom shortcuts"
                                                    : "shortcuts through the compositor's key bindings"))
            << log();
        if (row.desktop == "sway") bindSettingsLines(bound);
        if (row.desktop == "gnome43") bindCustomShortcut();
    } else if (row.source == Source::portal) {
        ASSERT_TRUE(logged("shortcuts through the desktop's shortcuts portal")) << log();
        ASSERT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << log();
        if (row.desktop == "gnome48") addKeyboardShortcuts();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(logged("the desktop bound push-to-talk")) << log();
        // Plasma binds the chord offered, and says so: the keys shown are the ones read back from it.
        if (row.desktop == "plasma6") {
            EXPECT_TRUE(logged("the desktop bound push-to-talk Ctrl+Alt+Space")) << log();
        }
    } else if (row.source == Source::kde) {
        ASSERT_TRUE(logged("shortcuts through KDE's global-shortcut service")) << log();
        ASSERT_TRUE(logged("KDE bound push-to-talk Ctrl+Alt+Space")) << log();
        // A custom shortcut's command reaches the program beside KDE's service (cancel, while idle, does nothing).
        std::string out;
        EXPECT_TRUE(testdesk::run(QUILLET_PROGRAM, {"--shortcut", "cancel", "press"}, environment(), &out)) << out;
    }
    ASSERT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << log();
    if (row.desktop == "gnome43" || row.desktop == "gnome48") allowRemoteInteraction(wav);
    if (HasFatalFailure()) return;

    // Who had the clipboard: opened before the field, which the user comes to last.
    const std::string before = "copied before the dictation";
    testdesk::Field other;
    std::optional<std::string> previous = before;
    switch (row.owner) {
        case Owner::wayland: ASSERT_TRUE(testdesk::copy(before)); break;
        case Owner::x11:
            ASSERT_TRUE(other.start(Kind::xwayland, "other: "));
            ASSERT_TRUE(other.copy(before));
            break;
        case Owner::nobody:
            ASSERT_TRUE(testdesk::copy(std::nullopt));
            previous.reset();
            break;
        case Owner::target: break;
    }
    if (row.ownWindow) {
        ownWindowRow(previous, wav);
        return;
    }
    testdesk::Field field;
    const std::string start = "Note: ";
    ASSERT_TRUE(field.start(row.target, start));
    if (row.desktop == "sway") {
        ASSERT_TRUE(testwl::focusWindowOf(field.pid()));
    }
    if (row.owner == Owner::target) {
        // The user copies the field's text in the field: Ctrl+A, Ctrl+C, then End (Shift first: the first key
        // a window gets may go to taking the keymap). sway may not have put the window it was told to focus on
        // the screen yet, and keys pressed before go nowhere: the user presses them again until they copy.
        previous = start;
        const QStringList copyKeys = {"key", "Shift_L", "down", "Control_L", "key", "a", "c", "up", "Control_L", "key", "End"};
        ASSERT_TRUE(pumpUntil([&] {
            return testdesk::keys(copyKeys) && pumpUntil([&] { return testdesk::clipboard() == previous; }, 2s);
        })) << "the field's own copy did not reach the clipboard: it holds \""
            << testdesk::clipboard().value_or("(nothing)") << "\", the field \"" << field.text() << "\"";
    }
    ASSERT_TRUE(pumpUntil([&] { return testdesk::clipboard() == previous; }))
        << "the clipboard before is not set: it holds \"" << testdesk::clipboard().value_or("(nothing)")
        << "\", the field \"" << field.text() << "\"";

    const size_t had = rows().size();
    const size_t dictated = log().size();
    dictate(wav);
    if (HasFatalFailure()) return;
    if (row.desktop == "plasma6") {
        // Plasma 6.3 asks before it first gives the keyboard ("Remote control requested"; later launches restore
        // the grant kept in the keyring): the paste waits while the user presses Share.
        ASSERT_TRUE(pumpUntil([&] {
            testdesk::shareRemoteControl();
            return field.text() != start || log().find("paste ", dictated) != std::string::npos;
        }, 150s)) << "no paste: the Remote control requested dialog did not come, or Share did not grant the keyboard\n"
                  << log();
    }
    std::vector<Transcript> kept;
    ASSERT_TRUE(pumpUntil([&] { return (kept = rows()).size() > had; }, 150s)) << log();
    ASSERT_NE(kept[0].rawText.find_first_not_of(' '), std::string::npos) << "nothing heard";
    const std::string text = kept[0].useRaw ? kept[0].rawText : kept[0].formattedText;
    if (row.target == Kind::noField) {
        // The chord reached a window with nothing to paste into: nothing asked for the text after it, so the
        // paste is not claimed, and the dictation stays on the clipboard for the user.
        EXPECT_TRUE(field.got("v")) << "the chord did not reach the window";
        ASSERT_TRUE(logged("paste not taken")) << log();
        EXPECT_TRUE(pumpUntil([&] { return rows()[0].error == "Not pasted: the window didn't take the text."; }))
            << rows()[0].error.value_or("(no note)");
        // A read of the clipboard where the compositor has no data control needs a window of the reader's to get
        // the focus, which a busy desktop may take a moment to give.
        EXPECT_TRUE(pumpUntil([&] { return testdesk::clipboard() == text; }))
            << "the clipboard holds \"" << testdesk::clipboard().value_or("(nothing)") << "\"";
        if (row.owner == Owner::x11) {
            EXPECT_EQ(other.text(), "other: ");
        }
        ASSERT_TRUE(testdesk::keys({"key", "x"}));
        EXPECT_TRUE(field.got("x")) << "the next plain key";
        return;
    }
    EXPECT_TRUE(field.waitForText(start + text)) << "the field holds \"" << field.text() << "\"\n" << log();
    // Read again: the paste's outcome is written to the row after the text has gone.
    const Transcript t = rows()[0];
    if (row.owner == Owner::x11) {
        EXPECT_EQ(other.text(), "other: ");
    }
    // The history says it was pasted, and so does the log. GNOME names no window to a Wayland client, and the
    // rig's fields but GNOME 43's terminal are not on the accessibility bus: there the row says the window was
    // not checked.
    const bool unnamed = (row.desktop == "gnome43" || row.desktop == "gnome48") && !field.accessible();
    if (unnamed) {
        const std::string unchecked = "Pasted without a check: the desktop didn't say which window was in front.";
        EXPECT_TRUE(pumpUntil([&] {
            const auto now = rows();
            return !now.empty() && now[0].error == unchecked;
        })) << rows()[0].error.value_or("(no note)");
        EXPECT_NE(log().find("paste target could not be checked"), std::string::npos) << log();
        EXPECT_EQ(t.appName, std::nullopt) << "not the shell's own window";
    } else {
        EXPECT_EQ(t.error, std::nullopt);
    }
    EXPECT_EQ(log().find("paste failed"), std::string::npos) << log();
    EXPECT_EQ(log().find("paste skipped"), std::string::npos) << log();
    EXPECT_TRUE(pumpUntil([&] { return testdesk::clipboard() == previous; }))
        << "the clipboard holds \"" << testdesk::clipboard().value_or("(nothing)") << "\"\n" << log();
    // No key left down: the next plain key types plainly. On nested GNOME 43 that lone key once never arrived
    // (one row in 35, the dictation in place): the user presses it again. A key left down would spoil the
    // second press as it did the first, and a repeated one shows as more text.
    ASSERT_TRUE(testdesk::keys({"key", "x"}));
    if (!field.waitForText(start + text + "x", 3s) && field.text() == start + text) {
        std::cerr << "the plain key did not arrive; pressed again\n";
        ASSERT_TRUE(testdesk::keys({"key", "x"}));
    }
    EXPECT_TRUE(field.waitForText(start + text + "x")) << "the field holds \"" << field.text() << "\"\n" << log();
    keepShot(rowName(row));
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopDictation, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Row>& info) { return rowName(info.param); });

// GNOME 43: the keyboard row's "Add shortcuts" on the permissions step, clicked with the desktop's pointer,
// puts the program's custom shortcuts in GNOME's settings beside the user's own; Ctrl+Space pressed through
// the desktop's keyboard then starts a dictation and pressed again stops it, and Continue waits while the row
// still asks for the paste's keyboard. Taken out again, only the user's own shortcut is left.
class GnomeCustomShortcuts : public DesktopDictation {};

TEST_P(GnomeCustomShortcuts, TheAddedHandsFreeShortcutStartsAndStopsADictation) {
    settings("onboarded=false\nprivateMode=true\ncleanup=light\n");
    const std::string wav = speech("please call me back tonight");
    // The program shares the desktop's settings (dconf), as a program of the user's session does.
    const std::string runtime = testdesk::variable("QUILLET_DESKTOP_RUNTIME");
    ASSERT_FALSE(runtime.empty());
    fs::create_symlink(runtime + "/home/.config/dconf", folder / "config" / "dconf");
    fs::create_symlink(runtime + "/dconf", folder / "dconf");
    extra.insert("GSETTINGS_BACKEND", "dconf");

    const QString gsettings = QString::fromStdString(testdesk::folder() + "/gsettings");
    const QString list = "org.gnome.settings-daemon.plugins.media-keys";
    const QString folderPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
    const QString entry = list + ".custom-keybinding:" + folderPath;
    const auto get = [&](const QString& schema, const QString& key) {
        std::string out;
        EXPECT_TRUE(testdesk::run(gsettings, {"get", schema, key}, environment(), &out)) << out;
        return out;
    };
    const auto set = [&](const QString& schema, const QString& key, const QString& value) {
        std::string out;
        ASSERT_TRUE(testdesk::run(gsettings, {"set", schema, key, value}, environment(), &out)) << out;
    };
    set(entry + "custom0/", "name", "Terminal");
    set(entry + "custom0/", "command", "true");
    set(entry + "custom0/", "binding", "<Super>t");
    set(list, "custom-keybindings", "['" + folderPath + "custom0/']");
    const std::string ownOnly = "['" + (folderPath + "custom0/']\n").toStdString();
    const std::string withOurs = "['" + (folderPath + "custom0/', '" + folderPath + "quillet-hands-free/', '" +
                                         folderPath + "quillet-paste-last/']\n").toStdString();

    launch();
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(logged("shortcuts through GNOME's custom shortcuts")) << log();
    ASSERT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << log();
    // GNOME centres the window (1280 x 800 screen): the first step's Private card and Continue at the footer's
    // right, then the permissions step's keyboard row and its button (a click lost to a window not yet drawn is
    // clicked again; on the permissions step the first two land on nothing that acts).
    const std::string shot = (folder / "screen.png").string();
    ASSERT_TRUE(pumpUntil([&] {
        return testdesk::keys({"click", "470", "380"}) && testdesk::keys({"click", "915", "706"}) &&
               testdesk::keys({"click", "910", "379"}) &&
               pumpUntil([&] { return get(list, "custom-keybindings") == withOurs; }, 2s);
    })) << "the button did not add them (" << (testdesk::screenshot(shot), shot) << "): "
        << get(list, "custom-keybindings");
    EXPECT_EQ(get(entry + "quillet-hands-free/", "binding"), "'<Control>space'\n");
    EXPECT_EQ(get(entry + "quillet-hands-free/", "command"),
              "'env QUILLET_HOME=" + (folder / "home").string() + " " + QUILLET_PROGRAM + " --shortcut hands-free press'\n");

    const size_t had = rows().size();
    const size_t from = log().size();
    const QStringList press = {"down", "Control_L", "key", "space", "up", "Control_L"};
    // gsd-media-keys takes the new keys from the shell a moment after the settings change: until then a press
    // is lost, and the user presses again.
    ASSERT_TRUE(pumpUntil([&] {
        return testdesk::keys(press) &&
               pumpUntil([&] { return log().find("recording started", from) != std::string::npos; }, 2s);
    })) << log();
    play(wav);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testdesk::keys(press));
    ASSERT_TRUE(logged("recording stopping", from)) << log();
    std::vector<Transcript> kept;
    ASSERT_TRUE(pumpUntil([&] { return (kept = rows()).size() > had; }, 150s)) << log();
    EXPECT_NE(kept[0].rawText.find_first_not_of(' '), std::string::npos) << "nothing heard";
    keepShot("gnome43_custom_shortcuts");

    // Taken out by the program's own writer, as Settings' "Remove from GNOME's shortcuts" does.
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::setenv("XDG_CONFIG_HOME", (runtime + "/home/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Prefs prefs(QString::fromStdString((folder / "config" / "Quillet" / "Quillet.conf").string()));
    const auto custom = CustomShortcuts::gnome(prefs, QUILLET_PROGRAM);
    ASSERT_TRUE(custom->handsFree());
    EXPECT_EQ(custom->handsFree()->keys, (QStringList{"Ctrl", "Space"})) << "shown as GNOME binds it";
    ASSERT_EQ(custom->remove(), std::nullopt);
    EXPECT_EQ(get(list, "custom-keybindings"), ownOnly);
}

// The shortcut presses people make, beside the dictations: paste-last held 60, 100 and 300 ms (people let go
// after 80-300 ms), the keys let go as a hand does, all at once. Each row checks the field (the last dictation
// once, no other key: a paste typed while the shortcut's keys were down reached the application with them
// added, and the desktop took it as paste-last again), the clipboard after, the next plain key and the history
// (paste-last adds no row). The last dictation is in the history before the launch.
class ShortcutPresses : public DesktopDictation {};

TEST_P(ShortcutPresses, Row) {
    const Row& row = GetParam();
    if (!row.fault.empty()) GTEST_SKIP() << row.fault;
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    Transcript last;
    last.id = "the-last-dictation";
    last.createdAt = std::chrono::system_clock::now();
    last.rawText = "please call me back tonight";
    last.formattedText = "Please call me back tonight.";
    last.status = TranscriptStatus::ok;
    ASSERT_TRUE(Store(folder / "home" / "data.sqlite").save(last));
    if (row.source == Source::portal) {
        // Installed as a package installs it, launched once (the portal binds, and Plasma 6.3 opens System
        // Settings' Shortcuts page), quit, and launched again: the desktop holds the shortcuts, and the second
        // launch binds none again.
        installDesktopEntry();
        if (HasFatalFailure()) return;
        launch({"--autostart"});
        ASSERT_TRUE(launched()) << errors();
        ASSERT_TRUE(logged("the desktop bound push-to-talk")) << log();
        program.terminate();
        if (!program.waitForFinished(testwait::kHangBoundMs)) {
            program.kill();
            ASSERT_TRUE(program.waitForFinished(testwait::kHangBoundMs));
        }
        const size_t again = log().size();
        launch({"--autostart"});
        ASSERT_TRUE(logged("launched: ", again)) << errors();
        ASSERT_TRUE(logged("the desktop held the shortcuts already", again)) << log().substr(again);
        ASSERT_TRUE(logged("the desktop bound push-to-talk", again)) << log().substr(again);
    } else {
        removeDesktopEntry();
        launch({"--autostart"});
        ASSERT_TRUE(launched()) << errors();
        ASSERT_TRUE(logged("KDE bound push-to-talk Ctrl+Alt+Space")) << log();
    }
    ASSERT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << log();

    const std::string before = "copied before the paste";
    ASSERT_TRUE(testdesk::copy(before));
    testdesk::Field field;
    const std::string start = "Note: ";
    ASSERT_TRUE(field.start(row.target, start));
    ASSERT_TRUE(pumpUntil([&] { return testdesk::clipboard() == before; }));

    const size_t from = log().size();
    if (row.escape) {
        // Hands-free (Ctrl+Space, as KDE binds the dictation key with Space), then Escape: the dictation is
        // dropped, nothing is typed and no row is kept; Escape is the applications' again afterwards.
        ASSERT_TRUE(testdesk::keys({"down", "Control_L", "key", "space", "up", "Control_L"}));
        ASSERT_TRUE(logged("recording started", from)) << log();
        ASSERT_TRUE(pumpUntil([&] {
            return testdesk::keys({"key", "Escape"}) &&
                   pumpUntil([&] { return log().find("cancelled while handsFree", from) != std::string::npos; }, 2s);
        })) << "Escape did not cancel (" << keptShot("escape") << ")\n" << log();
        EXPECT_TRUE(pumpUntil([&] { return testdesk::clipboard() == before; }));
        ASSERT_TRUE(testdesk::keys({"key", "x"}));
        EXPECT_TRUE(field.waitForText(start + "x")) << "the field holds \"" << field.text() << "\"\n" << log();
        EXPECT_EQ(rows().size(), 1u) << "a cancelled dictation keeps no row";
        EXPECT_EQ(log().find("transcribed:", from), std::string::npos) << log().substr(from);
        keepShot(rowName(row));
        return;
    }
    struct Release {
        QStringList keys = {"up", "v", "up", "Control_L", "up", "Super_L"};
        ~Release() {
            if (!keys.isEmpty()) testdesk::keys(keys);
        }
    } release;
    ASSERT_TRUE(testdesk::keys({"down", "Super_L", "down", "Control_L", "down", "v", "sleep",
                                QString::number(row.heldMs)}));
    ASSERT_TRUE(testdesk::keys(std::exchange(release.keys, {})));
    ASSERT_TRUE(logged("key event pasteLast", from)) << log();
    const std::string text = last.formattedText;
    if (row.desktop == "plasma6") {
        // Plasma 6.3 asks before it first gives the keyboard: the paste waits while the user presses Share.
        ASSERT_TRUE(pumpUntil([&] {
            testdesk::shareRemoteControl();
            const std::string since = log().substr(from);
            return field.text() != start || since.find("paste failed") != std::string::npos ||
                   since.find("paste skipped") != std::string::npos || since.find("paste not taken") != std::string::npos;
        }, 150s)) << log();
    }
    EXPECT_TRUE(field.waitForText(start + text)) << "the field holds \"" << field.text() << "\" ("
                                                 << keptShot("paste-last") << ")\n" << log();
    EXPECT_TRUE(pumpUntil([&] { return testdesk::clipboard() == before; }))
        << "the clipboard holds \"" << testdesk::clipboard().value_or("(nothing)") << "\"\n" << log();
    ASSERT_TRUE(testdesk::keys({"key", "x"}));
    EXPECT_TRUE(field.waitForText(start + text + "x")) << "the field holds \"" << field.text() << "\"\n" << log();
    // One paste-last, not a second one set off by the first's keys.
    const std::string since = log().substr(from);
    size_t presses = 0;
    for (size_t at = since.find("key event pasteLast"); at != std::string::npos;
         at = since.find("key event pasteLast", at + 1))
        ++presses;
    EXPECT_EQ(presses, 1u) << since;
    EXPECT_EQ(since.find("paste skipped"), std::string::npos) << since;
    EXPECT_EQ(rows().size(), 1u) << "paste-last adds no row";
    keepShot(rowName(row));
}

std::vector<Row> pressTable() {
    std::vector<Row> rows;
    for (const std::string desktop : {"kde5", "plasma6"})
        for (const int held : {60, 100, 300}) {
            Row r{desktop, held == 100 ? Kind::gtk3 : Kind::qt6, Owner::wayland, Source::kde, ""};
            r.heldMs = held;
            rows.push_back(r);
        }
    for (const std::string desktop : {"kde5", "plasma6"}) {
        Row r{desktop, Kind::qt6, Owner::wayland, Source::kde, ""};
        r.escape = true;
        rows.push_back(r);
    }
    // A second launch on a desktop that holds the keys already (the portal, with the desktop entry installed).
    Row again{"plasma6", Kind::gtk3, Owner::wayland, Source::portal, ""};
    again.heldMs = 100;
    rows.push_back(again);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Desktops, ShortcutPresses, ::testing::ValuesIn(pressTable()),
                         [](const ::testing::TestParamInfo<Row>& info) { return rowName(info.param); });

INSTANTIATE_TEST_SUITE_P(Desktops, GnomeCustomShortcuts,
                         ::testing::Values(Row{"gnome43", Kind::gtk3, Owner::nobody, Source::bindings, ""}),
                         [](const ::testing::TestParamInfo<Row>& info) { return rowName(info.param); });

}  // namespace
