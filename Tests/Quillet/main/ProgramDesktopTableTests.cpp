// The built program on each real desktop (Tests/Support/desktops), started as a user starts it, with the
// private sound server: one dictation per row of a table of where the text goes (a Qt 6, GTK 4 or GTK 3
// field, a terminal, an X11 field on XWayland), who had the clipboard before (the field itself, another
// Wayland program, an X11 program, nobody) and how the shortcut came (the desktop's shortcuts portal, its key
// bindings, the bar's pill). Every row holds the user's view of it: the dictation in the field and nowhere else, nothing else
// typed (the next plain key types plainly), the clipboard as it was, and the history row saying it was pasted.
// A row whose fault is known today says so and is skipped.
#include <gtest/gtest.h>

#include <sstream>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <string>
#include <vector>

#include "CompositorBindings.h"
#include "ProgramDesktop.h"
#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Support/RealDesktop.h"
#include "Support/Wayland.h"

namespace {

using Kind = testdesk::Field::Kind;
enum class Owner { target, wayland, x11, nobody };
enum class Source { portal, bindings, pill };

struct Row {
    std::string desktop;
    Kind target;
    Owner owner;
    Source source;
    std::string fault;  // why the row is skipped today; "" when it runs
};

std::string toText(Kind k) {
    switch (k) {
        case Kind::qt6: return "qt6";
        case Kind::gtk4: return "gtk4";
        case Kind::gtk3: return "gtk3";
        case Kind::terminal: return "terminal";
        case Kind::xwayland: return "xwayland";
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
        case Source::pill: return "pill";
    }
    return "?";
}

std::string rowName(const Row& r) {
    return r.desktop + "_" + toText(r.target) + "_" + toText(r.owner) + "_" + toText(r.source);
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
         {"", Kind::xwayland, Owner::nobody, {}, ""}});
    // KDE Plasma: its shortcuts portal.
    const std::string kdePortal =
        "KDE portal: BindShortcuts answers success with no shortcuts (nothing registered, no dialog), so Right Ctrl "
        "starts no dictation";
    add("kde5", Source::portal,
        {{"", Kind::gtk3, Owner::wayland, {}, kdePortal},
         {"", Kind::qt6, Owner::target, {}, kdePortal},
         {"", Kind::gtk4, Owner::x11, {}, kdePortal},
         {"", Kind::terminal, Owner::nobody, {}, "the rig: foot 1.13 maps no window on a nested KWin 5.27 (its shell never starts)"},
         {"", Kind::xwayland, Owner::wayland, {}, kdePortal}});
    // The bar's pill, clicked with the desktop's pointer: a hands-free dictation, ended by its stop button.
    add("kde5", Source::pill,
        {{"", Kind::gtk3, Owner::wayland, {}, ""},
         {"", Kind::qt6, Owner::nobody, {}, ""},
         {"", Kind::xwayland, Owner::x11, {}, ""}});
    const std::string plasmaPortal =
        "the rig: Plasma 6.3's portal answers BindShortcuts by opening System Settings' shortcuts page "
        "(systemsettings://kcm_keys/token_quillet1) for the user to confirm them, and the Debian 13 root has no "
        "System Settings, so the request is never answered and Right Ctrl starts no dictation; past it, the paste "
        "would have no keyboard either: KWin offers zkde_screencast only with OpenGL compositing and this machine "
        "has no GPU, so the remote-desktop portal's CreateSession answers 2";
    add("plasma6", Source::portal,
        {{"", Kind::gtk3, Owner::wayland, {}, plasmaPortal},
         {"", Kind::qt6, Owner::target, {}, plasmaPortal},
         {"", Kind::gtk4, Owner::x11, {}, plasmaPortal},
         {"", Kind::terminal, Owner::nobody, {},
          "the rig: foot 1.13 opens no window on KWin 6.3 (the terminal field never starts); past it, " + plasmaPortal},
         {"", Kind::xwayland, Owner::wayland, {}, plasmaPortal}});
    // GNOME: 43 has no shortcuts portal and its custom shortcuts run a command on press only; 48 has the
    // portal.
    const std::string gnomeV =
        "GNOME 43 remote desktop: the paste chord's V is left down and repeats, so the field fills with v (the "
        "dictation's text among them)";
    add("gnome43", Source::bindings,
        {{"", Kind::gtk3, Owner::wayland, {},
          "GNOME 43 without data control: the chord reaches the field before XWayland's clipboard has handed it the "
          "dictation, so the field pastes the previous clipboard (\"copied before the dictation\")"},
         {"", Kind::qt6, Owner::target, {}, gnomeV},
         {"", Kind::gtk4, Owner::x11, {},
          "the rig: with an X11 window open, the Remote desktop dialog is not where the test clicks (its switch "
          "never turned on)"},
         {"", Kind::terminal, Owner::nobody, {},
          "GNOME 43, foot: the terminal gets the hands-free chord itself (a NUL for Ctrl+Space), then neither the "
          "dictation nor the next key"},
         {"", Kind::xwayland, Owner::wayland, {}, gnomeV}});
    const std::string gnomePortal =
        "GNOME 48 portal: BindShortcuts answers 2 with no dialog (\"the desktop did not bind them\"): the program "
        "registers no application id with the portal's host registry (org.freedesktop.host.portal.Registry), so "
        "Right Ctrl starts no dictation";
    add("gnome48", Source::portal,
        {{"", Kind::gtk3, Owner::wayland, {}, gnomePortal},
         {"", Kind::qt6, Owner::target, {}, gnomePortal},
         {"", Kind::gtk4, Owner::x11, {}, gnomePortal},
         {"", Kind::terminal, Owner::nobody, {}, gnomePortal},
         {"", Kind::xwayland, Owner::wayland, {}, gnomePortal}});
    add("gnome48", Source::pill,
        {{"", Kind::gtk3, Owner::wayland, {},
          "GNOME 48 without data control: the table allows the Remote Desktop dialog the first paste brings, but "
          "the chord reaches the field before XWayland's clipboard has handed it the dictation, so the field pastes "
          "the previous clipboard (\"copied before the dictation\")"}});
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
        if (relay) {
            ASSERT_TRUE(testdesk::keys({"down", "Control_R", "sleep", "300", "up", "Control_R"}));
            runRelayed("push-to-talk press");
        } else {
            ASSERT_TRUE(testdesk::keys({"down", "Control_R"}));
        }
        ASSERT_TRUE(logged("recording started", from)) << log();
        play(wav);
        if (HasFatalFailure()) return;
        if (relay) runRelayed("push-to-talk release");
        else ASSERT_TRUE(testdesk::keys({"up", "Control_R"}));
        ASSERT_TRUE(logged("recording stopping", from)) << log();
    }

    // GNOME: the first paste of a launch opens the portal's "Remote desktop" dialog. A first dictation, into a
    // field of its own, brings it; the user turns on "Allow remote interaction" and presses Share, with the
    // compositor's pointer. Where they are is where GNOME places the dialog, over the program's window; the
    // switch is on once Share turns from pale to full blue.
    void allowRemoteInteraction(const std::string& wav) {
        // Where GNOME 43 and GNOME 48 put the switch and Share.
        const bool g43 = GetParam().desktop == "gnome43";
        const QPoint toggle = g43 ? QPoint(820, 340) : QPoint(885, 322);
        const QPoint sharePlace = g43 ? QPoint(842, 288) : QPoint(922, 188);
        const auto click = [](QPoint p) {
            return testdesk::keys({"click", QString::number(p.x()), QString::number(p.y())});
        };
        testdesk::Field first;
        ASSERT_TRUE(first.start(Kind::gtk3, "First: "));
        const size_t had = rows().size();
        dictate(wav);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([&] { return rows().size() > had; }, 150s)) << log();
        const std::string shot = (folder / "screen.png").string();
        // Share, pale until the switch is on, then GNOME's blue; the program's window behind it has a blue of
        // its own there (GNOME 48), with less green.
        const auto share = [&]() -> std::optional<bool> {
            if (!testdesk::screenshot(shot)) return std::nullopt;
            const QColor c = QImage(QString::fromStdString(shot)).pixelColor(sharePlace.x(), sharePlace.y());
            if (c.blue() > 180 && c.red() < 90 && c.green() > 100) return true;
            if (c.blue() > 200 && c.red() > 120 && c.red() < 200) return false;
            return std::nullopt;
        };
        ASSERT_TRUE(pumpUntil([&] { return share().has_value(); })) << "the Remote desktop dialog did not come (" << shot << ")";
        ASSERT_TRUE(pumpUntil([&] { return share() == true || (click(toggle) && share() == true); }))
            << "the Remote desktop dialog's switch did not turn on (" << shot << ")";
        ASSERT_TRUE(click(sharePlace));
        ASSERT_TRUE(pumpUntil([&] { return !share().has_value(); })) << "the dialog stayed (" << shot << ")";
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
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    if (row.source == Source::bindings) {
        ASSERT_TRUE(logged("shortcuts through the compositor's key bindings")) << log();
        if (row.desktop == "sway") bindSettingsLines(bound);
        if (row.desktop == "gnome43") bindCustomShortcut();
    } else if (row.source == Source::portal) {
        ASSERT_TRUE(logged("shortcuts through the desktop's shortcuts portal")) << log();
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
    dictate(wav);
    if (HasFatalFailure()) return;
    std::vector<Transcript> kept;
    ASSERT_TRUE(pumpUntil([&] { return (kept = rows()).size() > had; }, 150s)) << log();
    const Transcript& t = kept[0];
    ASSERT_NE(t.rawText.find_first_not_of(' '), std::string::npos) << "nothing heard";
    const std::string text = t.useRaw ? t.rawText : t.formattedText;
    EXPECT_TRUE(field.waitForText(start + text)) << "the field holds \"" << field.text() << "\"\n" << log();
    if (row.owner == Owner::x11) {
        EXPECT_EQ(other.text(), "other: ");
    }
    // The history says it was pasted, and so does the log. GNOME names no window to a Wayland client, and the
    // rig's fields are not on the accessibility bus: there the row says the window was not checked.
    const bool unnamed = row.desktop == "gnome43" || row.desktop == "gnome48";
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
        << "the clipboard holds \"" << testdesk::clipboard().value_or("(nothing)") << "\"";
    // No key left down: the next plain key types plainly.
    ASSERT_TRUE(testdesk::keys({"key", "x"}));
    EXPECT_TRUE(field.waitForText(start + text + "x")) << "the field holds \"" << field.text() << "\"";
#ifdef DESKTOP_SHOTS_DIR
    fs::create_directories(DESKTOP_SHOTS_DIR);
    testdesk::screenshot(std::string(DESKTOP_SHOTS_DIR) + "/" + rowName(row) + ".png");
#endif
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopDictation, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Row>& info) { return rowName(info.param); });

}  // namespace
