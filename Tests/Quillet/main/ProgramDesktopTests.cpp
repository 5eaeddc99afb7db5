// The program on a desktop of the test's own: a private Xvfb, the private sound server with its virtual
// microphones, a private session bus (with a keyring) on which the test serves the panel's tray, and the
// paste-target window. The program is started as a user starts it, with its own data folder and settings.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Paster/PasteTargetClient.h"
#include "Support/PulseRig.h"
#include "Support/TempFolder.h"
#include "Support/XTestClient.h"
#include "TrayHost.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QGuiApplication* application(const std::string& display) {
    static QGuiApplication* app = [&] {
        ::setenv("DISPLAY", display.c_str(), 1);
        static int argc = 1;
        static char name[] = "QuilletProgramDesktopTests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return app;
}

class ProgramDesktop : public testing::Test {
protected:
    void SetUp() override {
        display = testx::fixtureDisplay();
        if (display.empty()) GTEST_SKIP() << "needs the Xvfb fixture";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus) GTEST_SKIP() << "needs the private session bus";
        busAddress = bus;
        rig = &PulseRig::get();
        application(display);
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "config" / "Quillet");
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(3000);
        }
    }

    void settings(const std::string& lines) {
        std::ofstream(folder / "config" / "Quillet" / "Quillet.conf") << "[General]\n" << lines;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env;
        const auto set = [&env](const char* name, const std::string& value) {
            env.insert(name, QString::fromStdString(value));
        };
        set("PATH", "/usr/bin:/bin");
        set("HOME", folder.path().string());
        set("TMPDIR", folder.path().string());
        set("XDG_RUNTIME_DIR", folder.path().string());
        set("QUILLET_HOME", (folder / "home").string());
        set("XDG_CONFIG_HOME", (folder / "config").string());
        set("DISPLAY", display);
        set("DBUS_SESSION_BUS_ADDRESS", busAddress);
        set("PULSE_SERVER", rig->server);
        set("GSETTINGS_BACKEND", "memory");
        // Nothing but loopback: the private model's download at launch fails at once.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) set(proxy, "http://127.0.0.1:9");
        return env;
    }

    void launch(const QStringList& args = {}) {
        program.setProcessEnvironment(environment());
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(QUILLET_PROGRAM, args);
        ASSERT_TRUE(program.waitForStarted(5000));
    }
    std::string log() const { return readFile(folder / "home" / "debug.log"); }
    bool launched() {
        return pumpUntil([&] { return log().find("launched: ") != std::string::npos; }, 30s);
    }
    std::string errors() { return program.readAllStandardError().toStdString(); }

    // Whether the X server has a window with this title (the program's main window, say).
    bool hasWindow(const std::string& title) const {
        QProcess tree;
        tree.start("xwininfo", {"-display", QString::fromStdString(display), "-root", "-tree"});
        tree.waitForFinished(5000);
        return tree.readAllStandardOutput().contains(QByteArray::fromStdString("\"" + title + "\""));
    }

    std::string display, busAddress;
    const PulseRig* rig = nullptr;
    TempFolder folder;
    QProcess program;
};

class ProgramTray : public ProgramDesktop {};
class ProgramDictation : public ProgramDesktop {};
class ProgramMicTest : public ProgramDesktop {};

std::optional<int> itemId(const std::vector<testbus::TrayHost::MenuItem>& menu, const QString& label) {
    for (const auto& item : menu)
        if (item.label == label) return item.id;
    return std::nullopt;
}

}  // namespace

TEST_F(ProgramTray, TheStatusMenuOpensTheMainWindowAndQuits) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    settings("onboarded=true\n");
    launch();
    ASSERT_TRUE(launched()) << errors();
    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); }, 10s)) << "the tray icon never registered";
    std::optional<std::vector<testbus::TrayHost::MenuItem>> menu;
    ASSERT_TRUE(pumpUntil([&] { return (menu = tray.menu()) && !menu->empty(); }, 5s));

    std::vector<QString> labels;
    for (const auto& item : *menu) labels.push_back(item.separator ? "-" : item.label);
    ASSERT_EQ(labels.size(), 8u);
    EXPECT_TRUE(labels[0].startsWith("Tavro")) << labels[0].toStdString();
    EXPECT_FALSE(menu->front().enabled) << "the name and version line is not an action";
    EXPECT_EQ(std::vector<QString>(labels.begin() + 1, labels.end()),
              (std::vector<QString>{"-", "Open Tavro", "Paste Last Dictation", "Settings\u2026", "Acknowledgements", "-",
                                    "Quit"}));

    EXPECT_FALSE(hasWindow("Tavro Beta")) << "onboarded: no window at launch";
    ASSERT_TRUE(tray.click(*itemId(*menu, "Open Tavro")));
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); }, 5s)) << "Open Tavro showed no window";

    ASSERT_TRUE(tray.click(*itemId(*menu, "Quit")));
    EXPECT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }, 5s));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST_F(ProgramTray, OnboardingOpensAtLaunchUntilItIsFinished) {
    launch();
    ASSERT_TRUE(launched()) << errors();
    EXPECT_TRUE(pumpUntil([&] { return hasWindow("Tavro Beta"); }, 5s)) << "a first run shows the main window";
}

TEST_F(ProgramDictation, HoldingTheKeyWhileSpeakingPastesTheTextAndTheMenuPastesItAgain) {
    testbus::TrayHost tray(busAddress);
    ASSERT_TRUE(tray.ok());
    // Private mode with no speech model on disk: the system recognizer hears it, on this computer.
    settings("onboarded=true\nprivateMode=true\ncleanup=light\n");
    const std::string sentence = "please call me back when you get home tonight";
    const std::string wav = rig->dir + "/program-speech.wav";
    PulseRig::run("espeak-ng -v en-us+f3 -s 150 -w " + rig->dir + "/program-spoken.wav '" + sentence + "' && sox " +
                  rig->dir + "/program-spoken.wav -r 16000 -c 1 -b 16 " + wav);

    PasteTargetClient target;
    ASSERT_TRUE(target.start({}, display, nullptr));
    launch();
    ASSERT_TRUE(launched()) << errors();
    ASSERT_NE(log().find("launched: accessibility true"), std::string::npos) << log();

    testx::XTestClient keyboard(display);
    ASSERT_TRUE(keyboard.ok());
    keyboard.press(testx::kc::controlR);
    keyboard.sync();
    ASSERT_TRUE(pumpUntil([&] { return log().find("recording started") != std::string::npos; }, 5s)) << log();
    QProcess play;
    play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(wav)});
    ASSERT_TRUE(play.waitForStarted(3000));
    ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; }, 15s));
    keyboard.release(testx::kc::controlR);
    keyboard.sync();

    // The recognizer loads its model for every dictation, which takes long on a busy machine.
    ASSERT_TRUE(pumpUntil([&] { return !target.text().empty(); }, 150s)) << log();
    const std::string pasted = target.text();
    EXPECT_NE(pasted.find_first_not_of(' '), std::string::npos);

    ASSERT_TRUE(pumpUntil([&] { return !tray.items().isEmpty(); }, 5s));
    const auto menu = tray.menu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(tray.click(*itemId(*menu, "Paste Last Dictation")));
    EXPECT_TRUE(target.waitForText(pasted + pasted, 10s)) << "the window holds \"" << target.text() << "\"";
    EXPECT_TRUE(fs::is_empty(folder / "home" / "audio")) << "the recording goes once transcribed";
}

TEST_F(ProgramMicTest, ReportsTheMicrophoneAndTheSpeechItHeard) {
    launch({"--mictest"});
    ASSERT_TRUE(pumpUntil([&] { return program.canReadLine(); }, 10s)) << errors();
    EXPECT_EQ(program.readLine().toStdString(), "Recording 4 seconds. Say something.\n");
    rig->playSpeech("usb_sink");
    ASSERT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(program.exitCode(), 0) << errors();
    const std::string report = program.readAllStandardOutput().toStdString();
    double seconds = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "mic used: USB Microphone, speech heard: %lf s", &seconds), 1) << report;
    EXPECT_GT(seconds, 0.5) << report;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("tavro-mictest-", 0), std::string::npos)
            << "the recording's folder outlived the test";
}
