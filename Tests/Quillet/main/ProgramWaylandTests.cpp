// The built program on the headless Wayland desktop (sway, its windows on XWayland), with the private sound
// server: the compositor's key bindings, written as Settings gives them, run `quillet --shortcut`, which
// reaches the running program over the session bus. The bindings' commands come through the rig's relay and
// run in the program's environment, as the compositor of the user's own session runs them.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "CompositorBindings.h"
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
    void bindSettingsLines() { ::bindSettingsLines(bound, "F9"); }

    // A dictation through the bindings: the keys that start it (each binding's command a process of its own,
    // run by the test in the program's environment), the speech played into the microphone meanwhile, and
    // the keys that end it (none: the start's keys relayed the end's command too, as a held key's release).
    struct Take {
        const char* name;
        QStringList startKeys;
        std::string startCommand;
        QStringList endKeys;
        std::string endCommand;
        std::string ended;  // the program's log line for the end
    };
    void dictate(const Take& take, const std::string& wav) {
        logOffset = log().size();
        fire(take.startKeys, take.startCommand);
        ASSERT_TRUE(logged("recording started")) << log();
        QProcess play;
        play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(wav)});
        ASSERT_TRUE(play.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }));
        if (take.endKeys.isEmpty()) run(nextCommand(take.endCommand));
        else fire(take.endKeys, take.endCommand);
        ASSERT_TRUE(logged(take.ended)) << log();
    }
    // Types `keys` (wtype's arguments) and runs the command their binding relayed that contains `part`.
    void fire(const QStringList& keys, const std::string& part) {
        ASSERT_TRUE(testwl::wtype(keys));
        ASSERT_TRUE(pumpUntil([&] {
            for (auto& line : relay->take()) commands.push_back(line);
            return taken < commands.size();
        })) << "no command relayed";
        run(nextCommand(part));
    }
    // The first relayed command not run yet, which must contain `part`; the ones before it are passed over.
    std::string nextCommand(const std::string& part) {
        pumpUntil([&] {
            for (auto& line : relay->take()) commands.push_back(line);
            for (size_t i = taken; i < commands.size(); ++i)
                if (commands[i].find(part) != std::string::npos) return true;
            return false;
        });
        for (; taken < commands.size(); ++taken)
            if (commands[taken].find(part) != std::string::npos) return commands[taken++];
        return "false # no relayed command with " + part;
    }
    // Spoken by espeak-ng, as the microphone takes it.
    std::string speech(const std::string& sentence) {
        const std::string wav = rig->dir + "/wayland-speech.wav";
        PulseRig::run("espeak-ng -v en-us+f3 -s 150 -w " + rig->dir + "/wayland-spoken.wav '" + sentence + "' && sox " +
                      rig->dir + "/wayland-spoken.wav -r 16000 -c 1 -b 16 " + wav);
        return wav;
    }
    // The history, newest first, read while the program may be writing (a busy database is read again).
    std::vector<Transcript> rows() {
        try {
            return Store(folder / "home" / "data.sqlite").transcripts();
        } catch (const std::exception&) {
            return {};
        }
    }

    // Runs a relayed command to its end in the program's environment.
    void run(const std::string& command) {
        std::string out;
        ASSERT_TRUE(testwl::run("/bin/bash", {"-c", QString::fromStdString(command)}, environment(), &out))
            << command << ": " << out;
    }
    // The line is in the log, after what the dictations before the last one wrote.
    bool logged(const std::string& line) {
        return pumpUntil([&] { return log().find(line, logOffset) != std::string::npos; });
    }

    std::unique_ptr<testwl::Relay> relay;
    std::vector<std::string> commands;
    size_t taken = 0;  // commands run so far
    size_t logOffset = 0;
    std::vector<std::string> bound;
};

// The dictations held and hands-free through the compositor's bindings, while a native Wayland GTK field has
// the focus, land in that field through the compositor's clipboard and keyboard, and the history keeps them
// under the field's id; paste-last's binding types the last one again.
TEST_F(ProgramWayland, TheBoundKeysDictateIntoTheNativeFieldAndPasteTheLastAgain) {
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    const std::string wav = speech("please call me back tonight");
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

    const Take takes[] = {
        {"held", {"-P", "Control_R", "-s", "300", "-p", "Control_R"}, "push-to-talk press", {}, "push-to-talk release",
         "key event pttUp while recording"},
        {"hands-free", {"-M", "ctrl", "-k", "space", "-m", "ctrl"}, "hands-free press",
         {"-M", "ctrl", "-k", "space", "-m", "ctrl"}, "hands-free press", "key event handsFree while handsFree"},
    };
    std::string expected = "Note: ";
    std::string last;
    for (size_t i = 0; i < std::size(takes); ++i) {
        SCOPED_TRACE(takes[i].name);
        dictate(takes[i], wav);
        if (HasFatalFailure()) return;
        // The recognizer loads its model for every dictation, which takes long on a busy machine.
        std::vector<Transcript> kept;
        ASSERT_TRUE(pumpUntil([&] { return (kept = rows()).size() > i; }, 150s)) << log();
        const Transcript& row = kept[0];
        ASSERT_NE(row.rawText.find_first_not_of(' '), std::string::npos) << "nothing heard";
        EXPECT_EQ(row.appBundleID, "gtk-entry.py");
        last = row.useRaw ? row.rawText : row.formattedText;
        expected += last;
        EXPECT_TRUE(field.waitForText(expected)) << "the field holds \"" << field.text() << "\"\n" << log();
    }
    EXPECT_EQ(log().find("paste target could not be checked"), std::string::npos) << log();

    fire({"-M", "ctrl", "-M", "logo", "-k", "v", "-m", "logo", "-m", "ctrl"}, "paste-last press");
    EXPECT_TRUE(field.waitForText(expected + last)) << "the field holds \"" << field.text() << "\"\n" << log();
}

// Cancel, from the key the user gave it, throws a hands-free dictation away: nothing is transcribed, kept or
// pasted. One source per session: the dictation key pressed on XWayland gives no event.
TEST_F(ProgramWayland, CancelThrowsTheDictationAwayAndTheXKeysDoNothing) {
    settings("onboarded=true\nprivateMode=true\n");
    const std::string wav = speech("this is not for the notes");
    launch({"--autostart"});
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(logged("shortcuts through the compositor's key bindings")) << log();
    bindSettingsLines();
    ASSERT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); })) << log();
    testwl::WaylandField field;
    ASSERT_TRUE(field.start(testwl::WaylandField::Toolkit::gtk, "Wayland notes", "Kept: "));
    ASSERT_TRUE(field.focus());

    dictate({"hands-free", {"-M", "ctrl", "-k", "space", "-m", "ctrl"}, "hands-free press", {"-k", "F9"},
             "cancel press", "key event cancel while handsFree"},
            wav);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(logged("cancelled while ")) << log();

    // paste-last's binding, run after the X keys, shows the program has seen everything before; with nothing
    // kept it has nothing to paste.
    client->press(testx::kc::controlR);
    client->release(testx::kc::controlR);
    client->sync();
    fire({"-M", "ctrl", "-M", "logo", "-k", "v", "-m", "logo", "-m", "ctrl"}, "paste-last press");
    ASSERT_TRUE(logged("key event pasteLast")) << log();
    EXPECT_EQ(log().find("key event pttDown"), std::string::npos) << log();
    EXPECT_EQ(log().find("recording stopping"), std::string::npos) << log();
    EXPECT_EQ(log().find("transcribed: "), std::string::npos) << log();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(field.text(), "Kept: ");
}

TEST_F(ProgramWayland, AShortcutWithNothingRunningSaysSo) {
    std::string out;
    EXPECT_FALSE(testwl::run(QUILLET_PROGRAM, {"--shortcut", "push-to-talk", "press"}, environment(), &out));
    // The first line is ours; Qt's bus thread may add its own at exit.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "quillet: the shortcut did not reach Tavro: it is not running\n") << out;
}

}  // namespace
