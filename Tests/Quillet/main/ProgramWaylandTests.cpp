// The built program on the headless Wayland desktop (sway, its windows on XWayland), with the private sound
// server: the compositor's key bindings, written as Settings gives them, run `quillet --shortcut`, which
// reaches the running program over the session bus. The bindings' commands come through the rig's relay and
// run in the program's environment, as the compositor of the user's own session runs them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ProgramDesktop.h"
#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Support/Wayland.h"

namespace {

class ProgramWayland : public ProgramDesktop {
protected:
    void SetUp() override {
        ProgramDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (testwl::folder().empty()) GTEST_SKIP() << "needs the Wayland fixture";
        extra.insert("WAYLAND_DISPLAY", QString::fromStdString(testwl::socket()));
        extra.insert("XDG_SESSION_TYPE", "wayland");
        relay = std::make_unique<testwl::Relay>();
    }
    void TearDown() override {
        for (const std::string& keys : bound) testwl::unbind(keys);
        ProgramDesktop::TearDown();
    }

    // Adds Settings' lines for the default shortcuts to the compositor, cancel on F9.
    void bindSettingsLines() {
        const PrefsSnapshot defaults;
        for (std::string line : Hotkey::compositorLines({defaults.ptt, defaults.handsFree, defaults.pasteLast},
                                                        QUILLET_PROGRAM)) {
            if (line.rfind("# bindsym KEYS ", 0) == 0) line = "bindsym --no-repeat F9 " + line.substr(15);
            ASSERT_EQ(line.rfind("bindsym ", 0), 0u) << line;
            ASSERT_TRUE(testwl::bind(line)) << line;
            // What unbindsym takes: the --release flag and the keys.
            std::istringstream words(line.substr(8));
            std::string keys;
            for (std::string w; words >> w;) {
                if (w == "--release") keys = "--release ";
                else if (w.rfind("--", 0) != 0) {
                    bound.push_back(keys + w);
                    break;
                }
            }
        }
    }

    // Waits for `count` commands from the bindings; false if they did not come.
    bool relayed(size_t count) {
        return pumpUntil([&] {
            for (auto& line : relay->take()) commands.push_back(line);
            return commands.size() >= count;
        });
    }
    // Runs a relayed command to its end in the program's environment.
    void run(const std::string& command) {
        std::string out;
        ASSERT_TRUE(testwl::run("/bin/bash", {"-c", QString::fromStdString(command)}, environment(), &out))
            << command << ": " << out;
    }
    // The relayed command that contains `part` (" press", "hands-free"...).
    std::string command(const std::string& part) const {
        for (const std::string& c : commands)
            if (c.find(part) != std::string::npos) return c;
        return "(none with " + part + ")";
    }
    bool logged(const std::string& line) {
        return pumpUntil([&] { return log().find(line) != std::string::npos; });
    }

    std::unique_ptr<testwl::Relay> relay;
    std::vector<std::string> commands;
    std::vector<std::string> bound;
};

// The dictation held through the compositor's bindings while a native Wayland GTK field has the focus lands in
// that field, through the compositor's clipboard and keyboard, and the history keeps it under the field's id.
TEST_F(ProgramWayland, HoldingTheBoundKeyDictatesIntoTheNativeField) {
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    const std::string wav = rig->dir + "/wayland-speech.wav";
    PulseRig::run("espeak-ng -v en-us+f3 -s 150 -w " + rig->dir + "/wayland-spoken.wav 'please call me back tonight' && sox " +
                  rig->dir + "/wayland-spoken.wav -r 16000 -c 1 -b 16 " + wav);
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(logged("shortcuts through the compositor's key bindings")) << log();
    bindSettingsLines();
    // This desktop has no tray: the program's window opens once it has waited for one. The field is opened
    // after it, as the user comes to it.
    ASSERT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << log();
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(testwl::WaylandField::Toolkit::gtk, "Wayland notes", "Note: "));
    ASSERT_TRUE(field.focus());

    // Each binding's command is a process of its own: the test runs the press's, plays the speech while the
    // key is held, then runs the release's.
    ASSERT_TRUE(testwl::wtype({"-P", "Control_R", "-s", "300", "-p", "Control_R"}));
    ASSERT_TRUE(relayed(2)) << commands.size() << " commands relayed";
    run(command("push-to-talk press"));
    ASSERT_TRUE(logged("recording started")) << log();
    QProcess play;
    play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(wav)});
    ASSERT_TRUE(play.waitForStarted(testwait::kHangBoundMs));
    ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }));
    run(command("push-to-talk release"));
    ASSERT_TRUE(logged("key event pttUp while recording")) << log();

    // The recognizer loads its model for every dictation, which takes long on a busy machine.
    ASSERT_TRUE(pumpUntil([&] { return log().find("transcribed: ") != std::string::npos; }, 150s)) << log();
    // The history's row, read while the program may be writing (a busy database is read again).
    std::optional<Transcript> row;
    ASSERT_TRUE(pumpUntil([&] {
        try {
            Store store(folder / "home" / "data.sqlite");
            const auto rows = store.transcripts();
            if (rows.empty()) return false;
            row = rows[0];
            return true;
        } catch (const std::exception&) {
            return false;
        }
    })) << log();
    ASSERT_NE(row->rawText.find_first_not_of(' '), std::string::npos) << "nothing heard";
    EXPECT_EQ(row->appBundleID, "gtk-entry.py");
    const std::string written = row->useRaw ? row->rawText : row->formattedText;
    EXPECT_TRUE(field.waitForText("Note: " + written)) << "the field holds \"" << field.text() << "\"\n" << log();
    EXPECT_EQ(log().find("paste target could not be checked"), std::string::npos) << log();
}

TEST_F(ProgramWayland, TheOtherBindingsReachItAndTheXKeysDoNot) {
    settings("onboarded=true\nprivateMode=true\n");
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(logged("shortcuts through the compositor's key bindings")) << log();
    bindSettingsLines();

    // Hands-free from its chord, then cancel from the key the user gave it.
    ASSERT_TRUE(testwl::wtype({"-M", "ctrl", "-k", "space", "-m", "ctrl"}));
    ASSERT_TRUE(relayed(1));
    run(command("hands-free press"));
    ASSERT_TRUE(logged("key event handsFree while idle")) << log();
    ASSERT_TRUE(logged("recording started")) << log();
    ASSERT_TRUE(testwl::wtype({"-k", "F9"}));
    ASSERT_TRUE(relayed(2));
    run(command("cancel press"));
    ASSERT_TRUE(logged("key event cancel while handsFree")) << log();

    // One source per session: the dictation key pressed on XWayland gives no event; paste-last's binding,
    // run after it, shows the program has seen everything before.
    client->press(testx::kc::controlR);
    client->release(testx::kc::controlR);
    client->sync();
    ASSERT_TRUE(testwl::wtype({"-M", "ctrl", "-M", "logo", "-k", "v", "-m", "logo", "-m", "ctrl"}));
    ASSERT_TRUE(relayed(3));
    run(command("paste-last press"));
    ASSERT_TRUE(logged("key event pasteLast")) << log();
    EXPECT_EQ(log().find("key event pttDown"), std::string::npos) << log();
}

TEST_F(ProgramWayland, AShortcutWithNothingRunningSaysSo) {
    std::string out;
    EXPECT_FALSE(testwl::run(QUILLET_PROGRAM, {"--shortcut", "push-to-talk", "press"}, environment(), &out));
    // The first line is ours; Qt's bus thread may add its own at exit.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "quillet: the shortcut did not reach Tavro: it is not running\n") << out;
}

}  // namespace
